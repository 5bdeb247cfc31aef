// Byte streams for the encrypters: a source yields bytes until its end, a sink takes them.
//
// Memory-backed streams serve short values (keys); file-backed ones serve recordings of any size,
// which pass through in bounded chunks. Errors of file streams read like the system's own:
// "read /path: input/output error", "write /path: no space left on device".
//
// A stream object is used by one operation at a time.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include "platform/libs/errors/errors.h"

namespace rc::crypto {

class Reader {
 public:
  virtual ~Reader() = default;
  // Reads up to n bytes into buf and returns how many were read; 0 means the end of the stream.
  virtual errors::Result<size_t> Read(char* buf, size_t n) = 0;
};

class Writer {
 public:
  virtual ~Writer() = default;
  // Writes all of data, or returns the error that stopped it.
  virtual errors::Error Write(std::string_view data) = 0;
};

// Yields the bytes of a string that it does not own; the string must outlive the reader.
class StringReader : public Reader {
 public:
  explicit StringReader(std::string_view data) : data_(data) {}
  errors::Result<size_t> Read(char* buf, size_t n) override;

 private:
  std::string_view data_;
};

// Collects everything written to it.
class StringWriter : public Writer {
 public:
  errors::Error Write(std::string_view data) override;
  const std::string& data() const { return data_; }
  std::string Release() { return std::move(data_); }

 private:
  std::string data_;
};

// Reads from an open file descriptor that it does not own; path names it in error texts.
class FdReader : public Reader {
 public:
  FdReader(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  errors::Result<size_t> Read(char* buf, size_t n) override;

 private:
  int fd_;
  std::string path_;
};

// Writes to an open file descriptor that it does not own; path names it in error texts.
class FdWriter : public Writer {
 public:
  FdWriter(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  errors::Error Write(std::string_view data) override;

 private:
  int fd_;
  std::string path_;
};

}  // namespace rc::crypto
