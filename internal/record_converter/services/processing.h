// The free functions of a task's processing (processing.cpp); the processing itself is the task
// pipeline's (task_pipeline.h).
#pragma once

#include <string>
#include <string_view>

#include "internal/record_converter/grpc/clients/task.h"
#include "internal/record_converter/services/file_progress.h"
#include "platform/libs/errors/errors.h"
#include "platform/libs/posix/jail.h"
#include "platform/libs/s3/object.h"

namespace rc::services {

// "unknown file type": the recording's extension has no conversion.
extern const errors::Error ErrUnknownFileType;

// Writes the whole stream to a new file at path (created 0600, or truncated), through 4096-byte
// buffers. Errors: "open <path>: <reason>", "write <path>: <reason>", or the stream's read error as
// it came. A failed copy leaves the partial file in place. With progress, every flushed write and
// the end (or failure) are reported there. With jail, path is reached through it.
errors::Error saveRecordFileToDisk(s3::ObjectReader& reader, const std::string& path,
                                   FileProgress* progress = nullptr,
                                   const posix::Jail* jail = nullptr);

// Whether the recording must be converted: false for keys ending in ".mp4", also with one further
// extension behind it (".mp4.enc"); exact, case-sensitive comparison.
bool isNeedConvert(const clients::Task& task);

// What the conversion of input to target writes: input with its extension (recording::Extension)
// replaced by target.
std::string ConvertedPath(const std::string& input, std::string_view target);

}  // namespace rc::services
