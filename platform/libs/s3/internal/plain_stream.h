// One object read as one stream (private to the S3 client; s3.h states the reader's contract).
//
// The transfer runs on a thread of its own and fills a bounded ring buffer that Read drains; a
// waiting reader is woken once a good stretch has arrived, a waiting transfer once a good
// stretch is free. A broken transfer is resumed by a ranged request from where the delivered
// bytes end, under If-Match of the first answer's entity tag, with the repetition rules of
// retrier.h (a transfer that moved bytes starts a fresh count and budget). A resumed answer
// that does not continue the object exactly, an answer that runs past the stretch asked for,
// and a body shorter than its length are errors, never taken for the whole object.
//
// A stream may cover a stretch of the object instead of all of it (Stretch): the stretched
// reads of stretched_stream.h run several of them at once.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "platform/libs/errors/errors.h"
#include "platform/libs/locks/mutex.h"
#include "platform/libs/s3/object.h"
#include "platform/libs/s3/object_stream.h"
#include "platform/libs/s3/transport.h"

namespace rc::s3::internal {

// The bytes of the object that one stream covers: the whole object, or length bytes from
// offset. A stream of a later stretch knows the object's size and entity tag from the stream of
// the first, and asks for its bytes only while the object is still that one.
struct Stretch {
  bool ranged = false;
  int64_t offset = 0;
  int64_t length = 0;
  int64_t object_size = -1;  // known for every stretch after the first
  std::string etag;
};

class PlainStream final : public ObjectReader, private BodySink {
 public:
  // Reads stretch of the object through transport (kept alive by the stream), holding up to
  // buffer bytes ahead of the reader. Nothing is sent before Start or Open.
  PlainStream(std::shared_ptr<Transport> transport, std::string bucket, std::string key,
              Stretch stretch = {}, size_t buffer = kStreamBufferSize);
  // Cancels the transfer and waits for its thread.
  ~PlainStream() override;

  // Starts the transfer; its failures show in Read.
  errors::Error Start();
  // Starts the transfer and waits for the first answer: its error, or none once the object's
  // headers arrived.
  errors::Error Open();

  errors::Result<size_t> Read(std::span<char> buf) override;
  errors::Result<ObjectInfo> Stat() override;

  // After Open: the bytes this stream delivers in all (the whole object when the storage
  // answered a stretch's request with all of it); -1 when the storage sent no length.
  int64_t Expected();

 private:
  // The transferring thread: the first request, then resumed requests after broken transfers.
  void Run();
  bool OnHeaders(const Response& response) override;
  bool OnData(const char* data, size_t n) override;
  void Finish(errors::Error err);

  int64_t Delivered();
  bool Closed();

  // Where the stream's bytes begin in the object.
  int64_t Base() const { return ranged_ ? stretch_.offset : 0; }

  const std::shared_ptr<Transport> owner_;
  Transport& transport_;
  const Stretch stretch_;
  const size_t wake_;
  Request request_;
  std::thread worker_;
  std::atomic<bool> cancel_{false};

  // Owned by the transferring thread.
  bool headers_seen_ = false;  // the first answer arrived; later requests resume
  bool resuming_ = false;
  int64_t skip_ = 0;
  errors::Error stream_error_;

  locks::Mutex mu_;
  std::condition_variable_any changed_;
  std::vector<char> ring_;  // its bytes guarded by mu_; the vector itself is never resized
  size_t head_ GUARDED_BY(mu_) = 0;
  size_t used_ GUARDED_BY(mu_) = 0;
  bool reader_waiting_ GUARDED_BY(mu_) = false;
  bool writer_waiting_ GUARDED_BY(mu_) = false;
  int64_t delivered_ GUARDED_BY(mu_) = 0;  // bytes of the object put into the ring so far
  // Set with the first answer (before opened_) by the transferring thread, or at construction
  // for a later stretch: whether the stream holds a stretch (206) and how many bytes it delivers
  // (-1: as many as come). That thread reads them without the lock.
  bool ranged_ = false;
  int64_t expected_ = -1;
  // Written by the transferring thread under mu_ before opened_ is set, read-only afterwards:
  // that thread reads it without the lock.
  ObjectInfo info_;
  bool opened_ GUARDED_BY(mu_) = false;
  bool finished_ GUARDED_BY(mu_) = false;
  bool closed_ GUARDED_BY(mu_) = false;
  errors::Error error_ GUARDED_BY(mu_);
};

}  // namespace rc::s3::internal
