// Running an encrypter from one file into another.
//
// The output is created (mode 0600 whatever the umask) or truncated; a symbolic link in its place
// is not followed ("create output file: open <path>: too many levels of symbolic links"). Errors:
// "open input file: <cause>" (no output is made), "create output file: <cause>", otherwise the
// encrypter's error unchanged; a failure part-way leaves the output with whatever was written. Both
// files are closed on every way out.
#pragma once

#include <string>

#include "platform/libs/errors/errors.h"
#include "tools/pkg/crypto/reader_encrypter.h"

namespace rc::crypto {

errors::Error EncryptFile(const ReaderEncrypter& encrypter, const std::string& input_path,
                          const std::string& output_path);
errors::Error DecryptFile(const ReaderEncrypter& encrypter, const std::string& input_path,
                          const std::string& output_path);

}  // namespace rc::crypto
