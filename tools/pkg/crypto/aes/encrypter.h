// AES stream encrypter over a keychain, in mode "cbc" or "ofb".
//
// "cbc": the whole input is read into memory, padded after PKCS#7 (1 to 16 bytes, a full block
// when the input is a whole number of blocks) and written in one write; meant for short values
// such as keys. Decryption removes the padding leniently: n = last byte; if n <= length the last n
// bytes are dropped, otherwise nothing is (no other checks, no error for bad padding). Encrypted
// input that is not a whole number of 16-byte blocks is refused with
// "input length %d is not a multiple of the block size 16".
// "ofb": streams in chunks of up to 32 KiB, no padding, output exactly as long as input; encryption
// and decryption are the same transformation. Each ofb operation computes its key stream ahead on
// a helper thread of its own (joined before the operation returns), so file I/O overlaps the
// cipher. The helper hands it over in a ring of kOFBKeyStreamSlots slots of up to
// kOFBKeyStreamSlotSize (the first slots grow from 32 KiB, so short data costs at most 224 KiB of
// key stream computed ahead), so past the first MiB the two threads meet about once per MiB.
// Memory per operation, whatever the data's size: the slots and one data chunk, at most
// 3 MiB + 32 KiB (under 3.1 MiB).
//
// Every operation starts afresh from the keychain's vector and keeps its cipher state to itself,
// so one Encrypter may serve several operations at once.
//
// Errors: "create aes cipher: <cause>", "read from reader: <cause>", "write encrypted data:
// <cause>", "write decrypted data: <cause>" (cbc); "encrypt reader data: <cause>", "decrypt reader
// data: <cause>" (ofb, for failed reads or writes).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/libs/errors/errors.h"
#include "tools/pkg/crypto/keychain.h"
#include "tools/pkg/crypto/reader_encrypter.h"
#include "tools/pkg/crypto/stream.h"

namespace rc::aes {

// "cbc" or "ofb", compared exactly (lower case).
using Mode = std::string;
inline constexpr std::string_view kModeCBC = "cbc";
inline constexpr std::string_view kModeOFB = "ofb";

// Chunk size of the streaming mode: the most it reads, XORs and writes at a time.
inline constexpr size_t kOFBChunkSize = size_t{32} * 1024;
// The key stream's hand-over from its helper thread: slots of this size, this many of them.
inline constexpr size_t kOFBKeyStreamSlotSize = size_t{1024} * 1024;
inline constexpr size_t kOFBKeyStreamSlots = 3;

class Encrypter : public crypto::ReaderEncrypter {
 public:
  errors::Error EncryptReader(crypto::Reader& source, crypto::Writer& sink) const override;
  errors::Error DecryptReader(crypto::Reader& source, crypto::Writer& sink) const override;

  // A copy of the keychain.
  crypto::Keychain Key() const { return key_; }
  const Mode& mode() const { return mode_; }

 private:
  friend errors::Result<Encrypter> NewEncrypter(Mode mode,
                                                std::optional<crypto::Keychain> keychain);
  Encrypter(Mode mode, crypto::Keychain key) : mode_(std::move(mode)), key_(std::move(key)) {}

  errors::Error encryptCBC(crypto::Reader& source, crypto::Writer& sink) const;
  errors::Error decryptCBC(crypto::Reader& source, crypto::Writer& sink) const;
  errors::Error encryptOFB(crypto::Reader& source, crypto::Writer& sink) const;
  errors::Error decryptOFB(crypto::Reader& source, crypto::Writer& sink) const;

  Mode mode_;
  crypto::Keychain key_;  // held by value: nobody can change it under a running operation
};

// Builds an encrypter; without a keychain a random 32-byte key and 16-byte vector are made.
// Checks, in this order: "create random keychain: <cause>", "invalid key size: %d" (not 16, 24 or
// 32), "invalid init vector size: expected=16, actual=%d", "unknown mode: %s".
errors::Result<Encrypter> NewEncrypter(Mode mode,
                                       std::optional<crypto::Keychain> keychain = std::nullopt);

}  // namespace rc::aes
