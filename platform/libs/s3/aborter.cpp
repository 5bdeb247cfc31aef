#include "platform/libs/s3/aborter.h"

#include <algorithm>
#include <system_error>

#include "platform/libs/s3/retrier.h"
#include "platform/libs/s3/sigv4.h"

namespace rc::s3::internal {
namespace {

// Kept for the report at Stop when the storage never confirmed; bounded so that a storage that
// stays broken can't grow the list without end.
constexpr size_t kMaxAbandoned = 1024;

}  // namespace

Aborter::Aborter(std::shared_ptr<Transport> transport) : transport_(std::move(transport)) {}

Aborter::~Aborter() { Stop(); }

void Aborter::Add(PendingAbort upload) {
  auto now = clock::OrReal(transport_->options().clock).Now();
  {
    locks::MutexLock lock(mu_);
    queue_.push_back(Item{std::move(upload), 0, now, now});
    if (!stopped_ && !worker_.joinable()) {
      try {
        worker_ = std::thread([this] { Run(); });
      } catch (const std::system_error&) {
        // No thread: the abort stays queued and is reported by Stop.
      }
    }
  }
  changed_.notify_all();
}

std::vector<PendingAbort> Aborter::Stop(std::chrono::milliseconds last_try) {
  {
    locks::MutexLock lock(mu_);
    stopped_ = true;
  }
  cancel_.store(true);
  changed_.notify_all();
  if (worker_.joinable()) worker_.join();
  locks::MutexLock lock(mu_);
  std::vector<PendingAbort> pending = std::move(abandoned_);
  abandoned_.clear();
  for (Item& item : queue_) pending.push_back(std::move(item.upload));
  queue_.clear();
  lock.Unlock();
  if (pending.empty() || last_try.count() <= 0) return pending;
  return LastTry(std::move(pending), last_try);
}

std::vector<PendingAbort> Aborter::LastTry(std::vector<PendingAbort> uploads,
                                           std::chrono::milliseconds last_try) {
  // The requests check a flag, not a clock: a timer turns it at the end of the time.
  std::atomic<bool> expired{false};
  locks::Mutex mu;
  std::condition_variable_any finished;
  clock::Clock& clock = clock::OrReal(transport_->options().clock);
  bool done = false;
  std::thread timer;
  try {
    timer = std::thread([&] {
      locks::MutexLock lock(mu);
      if (!clock.WaitFor(finished, lock.native(), {}, last_try,
                         [&]() REQUIRES(mu) { return done; }))
        expired.store(true);
    });
  } catch (const std::system_error&) {
    return uploads;  // no timer, no unbounded requests either
  }
  std::vector<PendingAbort> left;
  for (PendingAbort& upload : uploads) {
    if (expired.load() || !AbortOnce(upload, &expired)) left.push_back(std::move(upload));
  }
  {
    locks::MutexLock lock(mu);
    done = true;
  }
  finished.notify_all();
  timer.join();
  return left;
}

bool Aborter::AbortOnce(const PendingAbort& upload, const std::atomic<bool>* cancel) {
  Request req;
  req.method = "DELETE";
  req.bucket = upload.bucket;
  req.key = upload.key;
  req.query.emplace_back("uploadId", upload.upload_id);
  Response resp;
  Attempt a = transport_->Perform(req, kEmptyPayloadHash, resp, nullptr, cancel);
  if (!a.error.ok()) return false;
  // 404: the upload (NoSuchUpload) or its bucket is gone already; nothing is left stored.
  return (resp.status >= 200 && resp.status < 300) || resp.status == 404;
}

void Aborter::Run() {
  const Options& options = transport_->options();
  clock::Clock& clock = clock::OrReal(options.clock);
  // Pauses between aborts grow further than a call's: the abort has minutes, not seconds.
  RetryPolicy policy = options.retry;
  policy.max_delay = std::max(policy.max_delay * 6, std::chrono::milliseconds(10));
  locks::MutexLock lock(mu_);
  for (;;) {
    if (stopped_) return;
    auto due = std::min_element(queue_.begin(), queue_.end(),
                                [](const Item& a, const Item& b) { return a.next < b.next; });
    if (due == queue_.end()) {
      clock.WaitUntil(changed_, lock.native(), {}, clock::Clock::TimePoint::max(),
                      [this]() REQUIRES(mu_) { return stopped_ || !queue_.empty(); });
      continue;
    }
    if (due->next > clock.Now()) {
      // Until it is due, or an upload is added (which may be due sooner), or the stop.
      clock.WaitUntil(changed_, lock.native(), {}, due->next,
                      [this, queued = queue_.size()]()
                          REQUIRES(mu_) { return stopped_ || queue_.size() != queued; });
      continue;
    }
    PendingAbort upload = due->upload;
    lock.Unlock();
    bool confirmed = AbortOnce(upload, &cancel_);
    lock.Lock();
    auto it = std::find_if(queue_.begin(), queue_.end(), [&](const Item& i) {
      return i.upload.upload_id == upload.upload_id && i.upload.key == upload.key &&
             i.upload.bucket == upload.bucket;
    });
    if (it == queue_.end()) continue;
    if (confirmed) {
      queue_.erase(it);
      continue;
    }
    if (stopped_) return;
    auto now = clock.Now();
    it->attempts++;
    if (now - it->first >= options.abort_retry_for) {
      if (abandoned_.size() >= kMaxAbandoned) abandoned_.erase(abandoned_.begin());
      abandoned_.push_back(std::move(it->upload));
      queue_.erase(it);
      continue;
    }
    it->next = now + std::max(Retrier::Pause(policy, it->attempts), std::chrono::milliseconds(10));
  }
}

}  // namespace rc::s3::internal
