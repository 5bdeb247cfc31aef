/*
 * Reads one object on a worker thread and hands its bytes to the caller through a ring buffer. Run
 * performs the requests; OnHeaders accepts or refuses an answer, and OnData fills the ring and
 * blocks while it is full, so a slow reader slows the transfer. When a transfer breaks in a way
 * worth repeating, Run asks again from the count of delivered bytes, and the reader sees one
 * unbroken sequence. Finish publishes the outcome, which Read reports only once the buffered bytes
 * are used up.
 */
#include "platform/libs/s3/object_stream.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/libs/locks/mutex.h"
#include "platform/libs/s3/response_error.h"
#include "platform/libs/s3/sigv4.h"
#include "platform/libs/text/quote.h"

namespace s3::internal {
namespace {

// Parses "bytes <first>-<last>/<total>".
bool ParseContentRange(const std::string& v, int64_t& first, int64_t& total) {
  long long f = 0, l = 0, t = 0;
  if (std::sscanf(v.c_str(), "bytes %lld-%lld/%lld", &f, &l, &t) != 3) return false;
  first = f;
  total = t;
  return true;
}

constexpr size_t kWakeSpace = kStreamBufferSize / 4;
// A waiting reader is woken once a good stretch has arrived (or the transfer ends), not for each
// of the many small pieces that the network delivers.
constexpr size_t kWakeData = kStreamBufferSize / 4;

class ObjectStream final : public ObjectReader, private BodySink {
 public:
  ObjectStream(std::shared_ptr<Transport> transport, std::string bucket, std::string key)
      : owner_(std::move(transport)), transport_(*owner_), ring_(kStreamBufferSize) {
    request_.method = "GET";
    request_.bucket = std::move(bucket);
    request_.key = std::move(key);
    info_.bucket = request_.bucket;
    info_.key = request_.key;
  }

  // Setting closed_ under mu_ keeps a waiter from missing it between testing its condition and
  // going to sleep. The join must come before the members are destroyed, since the worker uses
  // them until Finish is done.
  ~ObjectStream() override {
    {
      locks::MutexLock lock(mu_);
      closed_ = true;
    }
    cancel_.store(true);
    changed_.notify_all();
    if (worker_.joinable()) worker_.join();
  }

  // Starts the transfer and waits for the first answer.
  errors::Error Open() {
    try {
      worker_ = std::thread([this] { Run(); });
    } catch (const std::system_error& e) {
      return errors::Error::New("GET " + transport_.Url(request_) +
                                ": cannot start a thread: " + e.what());
    }
    locks::MutexLock lock(mu_);
    changed_.wait(lock.native(), [this]() REQUIRES(mu_) { return opened_ || finished_; });
    // opened_ is tested first: a short object may have finished, or even failed, by now, and that
    // later error is for Read to report.
    if (opened_) return errors::Error();
    return error_;
  }

  errors::Result<size_t> Read(std::span<char> buf) override {
    if (buf.empty()) return size_t{0};
    locks::MutexLock lock(mu_);
    reader_waiting_ = true;
    changed_.wait(lock.native(), [this]() REQUIRES(mu_) { return used_ > 0 || finished_; });
    reader_waiting_ = false;
    if (used_ == 0) {
      if (error_) return error_;
      return size_t{0};
    }
    size_t n = std::min(buf.size(), used_);
    // The filled part may wrap round. In the ring of 262144 bytes, with head_ at 262000 and n of
    // 300, 144 bytes come from the end, 156 from the start, and head_ becomes 156.
    size_t first = std::min(n, ring_.size() - head_);
    std::memcpy(buf.data(), ring_.data() + head_, first);
    std::memcpy(buf.data() + first, ring_.data(), n - first);
    head_ = (head_ + n) % ring_.size();
    used_ -= n;
    // Small reads wake the transfer only once a good stretch of the buffer is free again.
    bool wake = writer_waiting_ && ring_.size() - used_ >= kWakeSpace;
    lock.Unlock();
    if (wake) changed_.notify_all();
    return n;
  }

  errors::Result<ObjectInfo> Stat() override {
    locks::MutexLock lock(mu_);
    if (!opened_) return error_;
    return info_;
  }

 private:
  // The transferring thread: the first request, then resumed requests after broken transfers.
  void Run() {
    Retrier retrier(transport_.options().retry);
    errors::Error failure;
    for (;;) {
      int64_t before = Delivered();
      // A new copy each round, so that request_ doesn't collect the range headers of earlier
      // resumptions.
      Request req = request_;
      if (headers_seen_) {
        resuming_ = true;
        // After 1000 delivered bytes the range is "bytes=1000-". The etag was stored without
        // quotes, so they are put back; if the object has been replaced, the condition fails with
        // 412 instead of joining bytes of two versions.
        req.headers.emplace_back("range", "bytes=" + std::to_string(before) + "-");
        if (!info_.etag.empty()) req.headers.emplace_back("if-match", "\"" + info_.etag + "\"");
      }
      Response resp;
      Attempt a = transport_.Perform(req, kEmptyPayloadHash, resp, this, &cancel_);
      if (Closed()) return Finish(errors::Error::New("object stream closed"));
      // A refusal by OnHeaders is final: it becomes the stream's error without a retry, whatever
      // Perform reported.
      if (stream_error_) return Finish(stream_error_);
      bool retry = false;
      if (a.error) {
        failure = a.error;
        retry = a.transient;
      } else if (resp.status >= 200 && resp.status < 300) {
        return Finish(errors::Error());
      } else {
        failure = Transport::ErrorFromAnswer(req, resp);
        if (resuming_ && resp.status == 412) {
          failure = errors::Wrap(failure, "object changed while being read");
        }
        auto r = AsErrorResponse(failure);
        retry = Transport::RetryableAnswer(resp.status, r ? r->code : "");
      }
      // A transfer that moved bytes starts a fresh count and budget.
      if (Delivered() > before) retrier.Progressed();
      std::optional<std::chrono::milliseconds> pause;
      if (retry) pause = retrier.Next();
      if (!pause) {
        int attempts = retry ? retrier.attempts() : retrier.attempts() + 1;
        if (a.error && attempts > 1) {
          failure = errors::Error::WithCause(
              failure.text() + " (after " + std::to_string(attempts) + " attempts)", failure);
        }
        return Finish(failure);
      }
      locks::MutexLock lock(mu_);
      // The pause waits on changed_ rather than in a plain sleep, so that the destructor can end
      // it early.
      if (clocks::OrReal(transport_.options().clock)
              .WaitFor(changed_, lock.native(), {}, *pause,
                       [this]() REQUIRES(mu_) { return closed_; })) {
        // Finish locks mu_ itself.
        lock.Unlock();
        return Finish(errors::Error::New("object stream closed"));
      }
    }
  }

  // Returns false to refuse the answer. The first one fills info_ and releases Open; later ones
  // are checked against it, since the reader may already hold bytes and information from the
  // first.
  bool OnHeaders(const Response& response) override {
    if (!resuming_) {
      headers_seen_ = true;
      locks::MutexLock lock(mu_);
      std::string length = response.Header("content-length");
      info_.size = length.empty() ? -1 : std::strtoll(length.c_str(), nullptr, 10);
      info_.etag = text::TrimQuotes(response.Header("etag"));
      info_.content_type = response.Header("content-type");
      info_.last_modified = response.Header("last-modified");
      opened_ = true;
      changed_.notify_all();
      return true;
    }
    // A resumed request must continue exactly where the delivered bytes end.
    int64_t delivered = Delivered();
    if (response.status == 206) {
      int64_t first = -1, total = -1;
      // With 1000 of 5000 bytes delivered, "bytes 1000-4999/5000" passes, while another start or
      // total is refused. An unknown size (-1) leaves the total unchecked.
      if (!ParseContentRange(response.Header("content-range"), first, total) ||
          first != delivered || (info_.size >= 0 && total != info_.size)) {
        stream_error_ =
            errors::Error::New("GET " + transport_.Url(request_) +
                               ": resumed answer does not continue the object (Content-Range \"" +
                               response.Header("content-range") + "\")");
        return false;
      }
      // Clears what an earlier resumption left behind if it broke off while still skipping.
      skip_ = 0;
      return true;
    }
    // The whole object again (a server that ignores ranges): drop what was delivered already.
    if (!info_.etag.empty() && text::TrimQuotes(response.Header("etag")) != info_.etag) {
      stream_error_ = errors::Error::New("GET " + transport_.Url(request_) +
                                         ": object changed while being read");
      return false;
    }
    skip_ = delivered;
    return true;
  }

  bool OnData(const char* data, size_t n) override {
    // With skip_ at 1000 and pieces of 600 bytes, the first piece is dropped whole; the second
    // loses 400 bytes and its last 200 go into the ring.
    if (skip_ > 0) {
      size_t drop = static_cast<size_t>(std::min<int64_t>(skip_, static_cast<int64_t>(n)));
      skip_ -= static_cast<int64_t>(drop);
      data += drop;
      n -= drop;
    }
    locks::MutexLock lock(mu_);
    while (n > 0) {
      writer_waiting_ = true;
      changed_.wait(lock.native(),
                    [this]() REQUIRES(mu_) { return used_ < ring_.size() || closed_; });
      writer_waiting_ = false;
      if (closed_) return false;
      size_t tail = (head_ + used_) % ring_.size();
      size_t space = ring_.size() - used_;
      // Copies no further than the physical end of the ring and leaves the wrapped rest to the
      // next round: head_ at 262000 and used_ of 100 give tail 262100, so at most 44 bytes go in
      // now.
      size_t chunk = std::min({n, space, ring_.size() - tail});
      std::memcpy(ring_.data() + tail, data, chunk);
      used_ += chunk;
      // Read doesn't reduce this: bytes waiting in the ring outlive a broken transfer, so a
      // resumption starts after them.
      delivered_ += static_cast<int64_t>(chunk);
      data += chunk;
      n -= chunk;
      if (reader_waiting_ && used_ >= kWakeData) changed_.notify_all();
    }
    return true;
  }

  void Finish(errors::Error err) {
    {
      locks::MutexLock lock(mu_);
      // Even a successful transfer has to match the announced length: 600 of 1000 bytes becomes an
      // error here. A size of -1 can't be checked.
      if (!err && info_.size >= 0 && delivered_ != info_.size) {
        err = errors::Error::New("GET " + transport_.Url(request_) + ": object ended after " +
                                 std::to_string(delivered_) + " of " + std::to_string(info_.size) +
                                 " bytes");
      }
      error_ = err;
      finished_ = true;
    }
    changed_.notify_all();
  }

  int64_t Delivered() {
    locks::MutexLock lock(mu_);
    return delivered_;
  }
  bool Closed() {
    locks::MutexLock lock(mu_);
    return closed_;
  }

  // Declared before transport_, which is bound to *owner_: members are initialized in the order of
  // declaration.
  const std::shared_ptr<Transport> owner_;
  Transport& transport_;
  Request request_;
  std::thread worker_;
  std::atomic<bool> cancel_{false};

  // Owned by the transferring thread.
  bool headers_seen_ = false;  // the first answer arrived; later requests resume
  bool resuming_ = false;
  int64_t skip_ = 0;
  errors::Error stream_error_;

  locks::Mutex mu_;
  // Shared by Open, Read, OnData and the retry pause, each with its own condition; hence
  // notify_all, as notify_one could wake the wrong waiter.
  std::condition_variable_any changed_;
  std::vector<char> ring_;  // its bytes guarded by mu_; the vector itself is never resized
  size_t head_ GUARDED_BY(mu_) = 0;
  size_t used_ GUARDED_BY(mu_) = 0;
  bool reader_waiting_ GUARDED_BY(mu_) = false;
  bool writer_waiting_ GUARDED_BY(mu_) = false;
  int64_t delivered_ GUARDED_BY(mu_) = 0;  // bytes of the object put into the ring so far
  // Written by the transferring thread under mu_ before opened_ is set, read-only afterwards:
  // that thread reads it without the lock.
  ObjectInfo info_;
  bool opened_ GUARDED_BY(mu_) = false;
  bool finished_ GUARDED_BY(mu_) = false;
  bool closed_ GUARDED_BY(mu_) = false;
  errors::Error error_ GUARDED_BY(mu_);
};

}  // namespace

errors::Result<std::unique_ptr<ObjectReader>> OpenObjectStream(std::shared_ptr<Transport> transport,
                                                               std::string bucket,
                                                               std::string key) {
  auto stream =
      std::make_unique<ObjectStream>(std::move(transport), std::move(bucket), std::move(key));
  if (errors::Error err = stream->Open()) return err;
  return std::unique_ptr<ObjectReader>(std::move(stream));
}

}  // namespace s3::internal
