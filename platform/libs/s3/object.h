// Objects as the S3 client reads and writes them: their information, the stream of an object
// being read, and the source of an object being written.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "platform/libs/errors/errors.h"
#include "platform/libs/posix/unique_fd.h"

namespace rc::s3 {

// What the storage says about an object.
struct ObjectInfo {
  std::string bucket;
  std::string key;
  int64_t size = 0;           // bytes; -1 when the storage sent no length
  std::string etag;           // without the surrounding double quotes
  std::string content_type;   // empty when the storage sent none
  std::string last_modified;  // as the storage sent it (an HTTP date); empty when absent
};

// The result of a finished upload.
struct UploadInfo {
  std::string bucket;
  std::string key;
  std::string etag;  // without quotes; a multipart upload's ETag ends in "-<number of parts>"
  int64_t size = 0;
  int parts = 0;  // 0 for a single PUT

  // Default text form, e.g. {bucket:b key:a/b.mp4 etag:9b2c...-3 size:52428800 parts:3}
  std::string String() const;
};

// The bytes of one object being read. Owned by the caller, who reads it and releases it
// (destroying it ends the transfer and frees its connection). Not safe for concurrent use by
// several threads; different readers are independent.
class ObjectReader {
 public:
  virtual ~ObjectReader() = default;

  // Reads up to buf.size() bytes into buf. Returns the number of bytes read, 0 only at the end
  // of the object (or for an empty buf), or an error, after which every further Read returns an
  // error too. A read blocks until bytes arrive; the bytes of the whole object arrive in order.
  virtual errors::Result<size_t> Read(std::span<char> buf) = 0;

  // The object's information, known from the answer to the request that opened the stream.
  virtual errors::Result<ObjectInfo> Stat() = 0;
};

// The bytes of an object to be written. PutObject reads parts of it from several threads at
// once, and reads a part again when it repeats a request, so a source gives access by offset.
class UploadSource {
 public:
  virtual ~UploadSource() = default;

  // Reads up to buf.size() bytes starting at offset. Returns fewer only at the end of the
  // source (0 at or past it). Safe to call from several threads at once.
  virtual errors::Result<size_t> ReadAt(int64_t offset, std::span<char> buf) const = 0;
};

// A source over a regular file, read with pread(2).
class FileSource final : public UploadSource {
 public:
  // Opens path for reading. Errors: "open <path>: <reason>".
  static errors::Result<std::unique_ptr<FileSource>> Open(const std::string& path);
  // Uses an already open descriptor without owning it (it is not closed).
  explicit FileSource(int fd);
  ~FileSource() override;
  FileSource(const FileSource&) = delete;
  FileSource& operator=(const FileSource&) = delete;

  // The file's current size from fstat(2).
  errors::Result<int64_t> Size() const;
  errors::Result<size_t> ReadAt(int64_t offset, std::span<char> buf) const override;

 private:
  FileSource(int fd, posix::UniqueFd owned, std::string path);
  posix::UniqueFd owned_;  // empty for a borrowed descriptor
  int fd_;
  std::string path_;
};

}  // namespace rc::s3
