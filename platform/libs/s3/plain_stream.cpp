/*
 * Moves an object's bytes from a transferring thread to a reader through a ring guarded by mu_.
 * Run sends the requests, and during each one the transport hands the answer to OnHeaders, which
 * checks where it begins, and OnData, which fills the ring. Read empties it, and Finish publishes
 * the outcome once, after which no more bytes arrive. One condition variable, changed_, serves the
 * opener, the reader, a blocked transfer and the pause between attempts, so wake-ups go to all of
 * them and each wait tests its own condition.
 */
#include "platform/libs/s3/internal/plain_stream.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <system_error>
#include <utility>

#include "platform/libs/s3/response_error.h"
#include "platform/libs/s3/retrier.h"
#include "platform/libs/s3/sigv4.h"
#include "platform/libs/text/quote.h"

namespace rc::s3::internal {
namespace {

// Reads the decimal digits at the front of v into n and drops them from v; false when there are
// none or they do not fit.
bool TakeCount(std::string_view& v, int64_t& n) {
  // from_chars would accept a leading minus for a signed type, so the first character must be a
  // digit.
  if (v.empty() || v.front() < '0' || v.front() > '9') return false;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec != std::errc()) return false;
  v.remove_prefix(static_cast<size_t>(end - v.data()));
  return true;
}

// Parses "bytes <first>-<last>/<total>", a range that lies within the object.
bool ParseContentRange(std::string_view v, int64_t& first, int64_t& total) {
  constexpr std::string_view kUnit = "bytes ";
  if (v.substr(0, kUnit.size()) != kUnit) return false;
  v.remove_prefix(kUnit.size());
  int64_t f = 0, l = 0, t = 0;
  auto take = [&v](char c) {
    if (v.empty() || v.front() != c) return false;
    v.remove_prefix(1);
    return true;
  };
  // "bytes 100-199/1000" gives first 100 and total 1000. An unknown total ("*"), trailing text or
  // a last byte at or past the total fails, and the outputs are then left untouched.
  if (!TakeCount(v, f) || !take('-') || !TakeCount(v, l) || !take('/') || !TakeCount(v, t) ||
      !v.empty() || f > l || l >= t) {
    return false;
  }
  first = f;
  total = t;
  return true;
}

// With the default ring of 256 KiB this is 64 KiB, so a reader taking 4 KiB at a time wakes a
// transfer blocked on a full ring after 16 reads, not after the first.
constexpr size_t kWakeSpace = kStreamBufferSize / 4;
// A waiting reader is woken once a good stretch has arrived (or the transfer ends), not for each
// of the many small pieces that the network delivers.
constexpr size_t kWakeData = kStreamBufferSize / 4;

}  // namespace

// owner_ is declared before transport_, so the pointer is in place when the reference is bound to
// it. wake_ is at most a quarter of this ring: 4 KiB for a ring of 16 KiB.
PlainStream::PlainStream(std::shared_ptr<Transport> transport, std::string bucket, std::string key,
                         Stretch stretch, size_t buffer)
    : owner_(std::move(transport)),
      transport_(*owner_),
      stretch_(std::move(stretch)),
      wake_(std::min(buffer / 4, kWakeData)),
      ring_(buffer) {
  request_.method = "GET";
  request_.bucket = std::move(bucket);
  request_.key = std::move(key);
  info_.bucket = request_.bucket;
  info_.key = request_.key;
  info_.size = stretch_.object_size;
  info_.etag = stretch_.etag;
  // A later stretch asks for its bytes as a resumed request would: from where its delivered
  // bytes end, while the object is the one the first answer described.
  if (stretch_.ranged && stretch_.object_size >= 0) {
    // With headers_seen_ set, even the first request takes the resuming path in Run and OnHeaders.
    // opened_ is set as well, so Open does not wait for the network here and a refusal shows in
    // Read.
    headers_seen_ = true;
    ranged_ = true;
    expected_ = stretch_.length;
    locks::MutexLock lock(mu_);
    opened_ = true;
  }
}

// closed_ ends a wait for ring space or a retry pause, and cancel_ ends a running transfer. The
// join must come before the members go away, since the thread uses them up to its end.
PlainStream::~PlainStream() {
  {
    locks::MutexLock lock(mu_);
    closed_ = true;
  }
  cancel_.store(true);
  changed_.notify_all();
  if (worker_.joinable()) worker_.join();
}

errors::Error PlainStream::Start() {
  try {
    // Call Start or Open once per stream: assigning to a std::thread that is still joinable
    // terminates the program.
    worker_ = std::thread([this] { Run(); });
  } catch (const std::system_error& e) {
    return errors::Error::New("GET " + transport_.Url(request_) +
                              ": cannot start a thread: " + e.what());
  }
  return {};
}

errors::Error PlainStream::Open() {
  if (errors::Error err = Start(); !err.ok()) return err;
  locks::MutexLock lock(mu_);
  changed_.wait(lock.native(), [this]() REQUIRES(mu_) { return opened_ || finished_; });
  // opened_ is tested first because a transfer can open and fail before this thread wakes; that
  // later error belongs to Read.
  if (opened_) return errors::Error();
  return error_;
}

errors::Result<size_t> PlainStream::Read(std::span<char> buf) {
  if (buf.empty()) return size_t{0};
  locks::MutexLock lock(mu_);
  reader_waiting_ = true;
  changed_.wait(lock.native(), [this]() REQUIRES(mu_) { return used_ > 0 || finished_; });
  reader_waiting_ = false;
  // Buffered bytes go out before an error does, so the reader gets everything that arrived ahead
  // of a failure. finished_ stays set, so later calls return the same outcome at once.
  if (used_ == 0) {
    if (!error_.ok()) return error_;
    return size_t{0};
  }
  size_t n = std::min(buf.size(), used_);
  // The data may wrap past the end of the ring. With a ring of 8, head_ 6 and n 5, the first copy
  // takes 2 bytes, the second 3 from the front, and head_ becomes 3.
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

errors::Result<ObjectInfo> PlainStream::Stat() {
  locks::MutexLock lock(mu_);
  if (!opened_) return error_;
  return info_;
}

int64_t PlainStream::Expected() {
  locks::MutexLock lock(mu_);
  return expected_;
}

// Each round sends one request and then finishes the stream or pauses before the next. The ring
// and delivered_ carry over between rounds, so the reader does not notice a resumed transfer.
void PlainStream::Run() {
  Retrier retrier(transport_.options().retry);
  errors::Error failure;
  for (;;) {
    int64_t before = Delivered();
    // A fresh copy each round keeps the range headers of earlier attempts from piling up.
    Request req = request_;
    if (headers_seen_) {
      resuming_ = true;
      std::string last = ranged_ ? std::to_string(Base() + expected_ - 1) : "";
      // A stretch of 500 bytes from 1000 with 200 delivered asks for "bytes=1200-1499"; a whole
      // object with 200 delivered asks for "bytes=200-".
      req.headers.emplace_back("range", "bytes=" + std::to_string(Base() + before) + "-" + last);
      if (!info_.etag.empty()) req.headers.emplace_back("if-match", "\"" + info_.etag + "\"");
    } else if (stretch_.ranged) {
      req.headers.emplace_back("range", "bytes=" + std::to_string(stretch_.offset) + "-" +
                                            std::to_string(stretch_.offset + stretch_.length - 1));
    }
    Response resp;
    Attempt a = transport_.Perform(req, kEmptyPayloadHash, resp, this, &cancel_);
    // The order matters: closing the stream or refusing an answer also makes the transfer fail, so
    // both causes are looked at before a.error, which would hide them behind a general transfer
    // error.
    if (Closed()) return Finish(errors::Error::New("object stream closed"));
    if (!stream_error_.ok()) return Finish(stream_error_);
    bool retry = false;
    if (!a.error.ok()) {
      failure = a.error;
      retry = a.transient;
    } else if (resp.status >= 200 && resp.status < 300) {
      return Finish(errors::Error());
    } else {
      failure = Transport::ErrorFromAnswer(req, resp);
      // 412 means the If-Match condition failed, so the object is no longer the one whose bytes
      // were delivered.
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
      // Next was not called for a failure that is not retried, so the current attempt is added
      // here.
      int attempts = retry ? retrier.attempts() : retrier.attempts() + 1;
      if (!a.error.ok() && attempts > 1) {
        failure = errors::Error::WithCause(
            failure.text() + " (after " + std::to_string(attempts) + " attempts)", failure);
      }
      return Finish(failure);
    }
    locks::MutexLock lock(mu_);
    // Waiting on changed_ instead of sleeping lets the destructor cut the pause short.
    if (clock::OrReal(transport_.options().clock)
            .WaitFor(changed_, lock.native(), {}, *pause,
                     [this]() REQUIRES(mu_) { return closed_; })) {
      lock.Unlock();
      return Finish(errors::Error::New("object stream closed"));
    }
  }
}

// The first answer defines the object and the length to deliver; a later one is only checked
// against them. Returning false refuses the answer, with the reason left in stream_error_ for Run.
bool PlainStream::OnHeaders(const Response& response) {
  if (!resuming_) {
    headers_seen_ = true;
    std::string length = response.Header("content-length");
    int64_t size = length.empty() ? -1 : std::strtoll(length.c_str(), nullptr, 10);
    int64_t first = -1, total = -1;
    if (response.status == 206 &&
        (!ParseContentRange(response.Header("content-range"), first, total) ||
         first != stretch_.offset)) {
      stream_error_ = errors::Error::New(
          "GET " + transport_.Url(request_) + ": answer does not hold the stretch asked for " +
          "(Content-Range \"" + response.Header("content-range") + "\")");
      return false;
    }
    locks::MutexLock lock(mu_);
    ranged_ = response.status == 206;
    info_.size = ranged_ ? total : size;
    // The object may end inside the stretch: asking for 1000 bytes from 0 of a 600-byte object
    // gives 600.
    expected_ = ranged_ ? std::min(stretch_.length, total - first) : size;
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
    if (!ParseContentRange(response.Header("content-range"), first, total) ||
        first != Base() + delivered || (info_.size >= 0 && total != info_.size)) {
      stream_error_ =
          errors::Error::New("GET " + transport_.Url(request_) +
                             ": resumed answer does not continue the object (Content-Range \"" +
                             response.Header("content-range") + "\")");
      return false;
    }
    // An earlier whole-object answer may have broken off before its skip was used up, and that
    // remainder must not eat into this one.
    skip_ = 0;
    return true;
  }
  if (ranged_) {
    stream_error_ = errors::Error::New("GET " + transport_.Url(request_) +
                                       ": resumed answer does not continue the object (no range)");
    return false;
  }
  // The whole object again (a server that ignores ranges): drop what was delivered already.
  if (!info_.etag.empty() && text::TrimQuotes(response.Header("etag")) != info_.etag) {
    stream_error_ =
        errors::Error::New("GET " + transport_.Url(request_) + ": object changed while being read");
    return false;
  }
  // With 200 bytes delivered, the first 200 of this answer are dropped by OnData and the 201st is
  // the next to enter the ring.
  skip_ = delivered;
  return true;
}

bool PlainStream::OnData(const char* data, size_t n) {
  if (skip_ > 0) {
    size_t drop = static_cast<size_t>(std::min<int64_t>(skip_, static_cast<int64_t>(n)));
    skip_ -= static_cast<int64_t>(drop);
    data += drop;
    n -= drop;
  }
  locks::MutexLock lock(mu_);
  // Tested before anything is copied: with 490 of 500 bytes delivered, a piece of 20 is refused
  // whole. An unranged answer of the wrong length is caught in Finish.
  if (ranged_ && delivered_ + static_cast<int64_t>(n) > expected_) {
    stream_error_ = errors::Error::New("GET " + transport_.Url(request_) +
                                       ": answer runs past the stretch asked for");
    return false;
  }
  while (n > 0) {
    writer_waiting_ = true;
    // A piece larger than the free space goes in over several rounds, so a slow reader holds the
    // transfer back here instead of memory growing.
    changed_.wait(lock.native(),
                  [this]() REQUIRES(mu_) { return used_ < ring_.size() || closed_; });
    writer_waiting_ = false;
    if (closed_) return false;
    size_t tail = (head_ + used_) % ring_.size();
    size_t space = ring_.size() - used_;
    // The copy stops at the ring's end: with a ring of 8, head_ 6 and used_ 1, tail is 7 and one
    // byte fits before the next round starts at 0.
    size_t chunk = std::min({n, space, ring_.size() - tail});
    std::memcpy(ring_.data() + tail, data, chunk);
    used_ += chunk;
    // Counts bytes put into the ring, not bytes read, so a resumed request does not fetch again
    // what is still buffered.
    delivered_ += static_cast<int64_t>(chunk);
    data += chunk;
    n -= chunk;
    // Less than wake_ stays unannounced until more arrives or Finish wakes the reader.
    if (reader_waiting_ && used_ >= wake_) changed_.notify_all();
  }
  return true;
}

void PlainStream::Finish(errors::Error err) {
  {
    locks::MutexLock lock(mu_);
    // A transfer that ended well can still be short or long; the count decides. The message gives
    // positions in the object: 200 bytes of a stretch from 1000 read as "ended after 1200".
    if (err.ok() && expected_ >= 0 && delivered_ != expected_) {
      err = errors::Error::New("GET " + transport_.Url(request_) + ": object ended after " +
                               std::to_string(Base() + delivered_) + " of " +
                               std::to_string(info_.size) + " bytes");
    }
    error_ = err;
    finished_ = true;
  }
  changed_.notify_all();
}

int64_t PlainStream::Delivered() {
  locks::MutexLock lock(mu_);
  return delivered_;
}

bool PlainStream::Closed() {
  locks::MutexLock lock(mu_);
  return closed_;
}

}  // namespace rc::s3::internal
