// Test doubles for the conversion service: a records/KMS/event client pool and an in-memory
// object repository, both thread-safe and inspectable, and a log sink that keeps records.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/record_converter/grpc/clients/pool.h"
#include "internal/record_converter/repositories/s3.h"
#include "platform/libs/clock/clock.h"
#include "platform/libs/logger/logger.h"
#include "tools/pkg/grpc/grpcclient/not_reached.h"

namespace rc::services::testing {

// Keeps every JSON record written to it.
class CapturingSink : public logger::Sink {
 public:
  // The JSON parser throws on text that is not JSON, so this sink needs a logger with the json
  // encoding, as MakeLogger sets it.
  errors::Error Write(std::string_view record) override {
    std::lock_guard lock(mu_);
    records_.push_back(nlohmann::json::parse(record));
    return {};
  }
  // Returns a copy made under the lock, so a test can walk through it while other threads still
  // log.
  std::vector<nlohmann::json> Records() const {
    std::lock_guard lock(mu_);
    return records_;
  }
  // The messages of the records at level ("debug", "info", "error", ...).
  std::vector<std::string> Messages(const std::string& level) const {
    std::vector<std::string> out;
    for (const auto& r : Records()) {
      // The defaults stand in for absent keys: a record without a level matches only an empty
      // level, and one without a message gives an empty string.
      if (r.value("level", "") == level) out.push_back(r.value("msg", ""));
    }
    return out;
  }
  // Counts messages equal to msg as a whole; a message that merely contains it does not count, and
  // repeated ones count each time.
  int Count(const std::string& level, const std::string& msg) const {
    auto m = Messages(level);
    return static_cast<int>(std::count(m.begin(), m.end(), msg));
  }
  bool Has(const std::string& level, const std::string& msg) const { return Count(level, msg) > 0; }

 private:
  mutable std::mutex mu_;
  std::vector<nlohmann::json> records_;
};

// The debug level lets debug records through to the sink, which tests count, and the json encoding
// gives Write text that it can parse.
inline logger::SugaredLogger MakeLogger(std::shared_ptr<CapturingSink> sink) {
  logger::Config cfg;
  cfg.Level = "debug";
  cfg.Encoding = "json";
  cfg.DisableStacktrace = true;
  auto built = logger::NewLogger(cfg, std::move(sink));
  return logger::SugaredLogger(built->BaseLogger());
}

// The arguments of a successful RecordCreate. That method fills the struct by position, so the
// fields must stay in the order of its parameters; swapped strings would still compile.
struct CreatedRecord {
  std::string s3_file_path, event_id, convert_task_id;
  clients::TimePoint start_at, end_at;
  std::string file_enc_key, file_enc_iv;
};

// Filled by position in RecordConvertTaskUpdateStatus, so the field order matters here too.
struct StatusUpdate {
  std::string task_id, error_text;
  clients::TaskStatus status;
};

// The records service: a task queue plus everything the service sent.
class FakeVazureza : public clients::VazurezaClient {
 public:
  // The call is counted, timed and its arguments kept before the outcome is chosen, so polls that
  // fail or find nothing are visible as well. A set error leaves the queue untouched, and the
  // tasks come out once it is cleared.
  errors::Result<std::optional<clients::Task>> RecordConvertTaskFetch(
      const std::string& organizationId, bool isOnCloud) const override {
    std::lock_guard lock(mu_);
    ++fetches_;
    fetchTimes_.push_back(clock_->Now());
    lastOrg_ = organizationId;
    lastOnCloud_ = isOnCloud;
    if (!fetchError_.ok()) return fetchError_;
    // An empty queue is a success without a task, which callers can tell from a failed fetch.
    if (queue_.empty()) return std::optional<clients::Task>();
    clients::Task t = queue_.front();
    queue_.pop_front();
    return std::optional<clients::Task>(std::move(t));
  }
  // Passes the gate first, then counts the call, then picks the outcome: an unreached failure, the
  // set error, or a stored record. With FailUnreached(2, 0) and a create error both set, the first
  // two calls return Unreached() and the third the create error.
  errors::Error RecordCreate(const std::string& s3FilePath, const std::string& eventId,
                             const std::string& convertTaskId, clients::TimePoint startAt,
                             clients::TimePoint endAt, const std::string& fileEncKey,
                             const std::string& fileEncIv) const override {
    // The gate is copied and run with the lock released, because it may block: holding mu_
    // meanwhile would stop the other methods, including those a test uses to look at the fake, and
    // would let only one worker into the gate at a time.
    std::function<void()> gate;
    {
      std::lock_guard lock(mu_);
      gate = createGate_;
    }
    if (gate) gate();
    std::lock_guard lock(mu_);
    // Counted after the gate, so a call still held there does not show in CreateCalls() yet.
    ++createCalls_;
    if (unreachedCreates_ > 0) {
      --unreachedCreates_;
      return Unreached();
    }
    if (!createError_.ok()) return createError_;
    records_.push_back({s3FilePath, eventId, convertTaskId, startAt, endAt, fileEncKey, fileEncIv});
    changed_.notify_all();
    return {};
  }
  // An update answered with updateError_ is stored all the same, unlike a refused RecordCreate, so
  // WaitForUpdates counts it. Only the unreached failures are left out of updates_.
  errors::Error RecordConvertTaskUpdateStatus(const std::string& taskId,
                                              const std::string& errorText,
                                              clients::TaskStatus status) const override {
    std::lock_guard lock(mu_);
    ++updateCalls_;
    if (unreachedUpdates_ > 0) {
      --unreachedUpdates_;
      return Unreached();
    }
    updates_.push_back({taskId, errorText, status});
    changed_.notify_all();
    return updateError_;
  }
  // Counts the purge before choosing the result, so failed purges satisfy WaitForPurges too. A
  // waiter may wake before this call's result has been handled by its caller: a log line written
  // after the purge need not be there yet.
  errors::Result<std::int64_t> CleanExpiredTasks() const override {
    std::lock_guard lock(mu_);
    ++purges_;
    changed_.notify_all();
    if (!purgeError_.ok()) return purgeError_;
    return purgeCount_;
  }

  // Tasks are handed out in the order they were added, each to a single fetch.
  void Enqueue(clients::Task t) {
    std::lock_guard lock(mu_);
    queue_.push_back(std::move(t));
  }
  // The error stays for later fetches until it is replaced; a default Error clears it. The create
  // and update errors work the same way.
  void SetFetchError(errors::Error e) {
    std::lock_guard l(mu_);
    fetchError_ = std::move(e);
  }
  void SetCreateError(errors::Error e) {
    std::lock_guard l(mu_);
    createError_ = std::move(e);
  }
  void SetUpdateError(errors::Error e) {
    std::lock_guard l(mu_);
    updateError_ = std::move(e);
  }
  // Sets count and error together, so leaving out the error clears an earlier one: after
  // SetPurge(0, e), SetPurge(7) makes purges succeed with 7. While an error is set the count is
  // not returned.
  void SetPurge(std::int64_t count, errors::Error e = {}) {
    std::lock_guard l(mu_);
    purgeCount_ = count;
    purgeError_ = std::move(e);
  }
  // The next n calls of each kind fail as calls that reached no server, and leave no trace but
  // their count.
  void FailUnreached(int creates, int updates) {
    // Replaces what is left of an earlier setting and does not add to it.
    std::lock_guard l(mu_);
    unreachedCreates_ = creates;
    unreachedUpdates_ = updates;
  }
  // Calls made, reached or not.
  int CreateCalls() const {
    std::lock_guard l(mu_);
    return createCalls_;
  }
  int UpdateCalls() const {
    std::lock_guard l(mu_);
    return updateCalls_;
  }
  // Carries ErrNotReached as its cause besides a text in the form of a gRPC status, so that the
  // failure can be recognised without comparing messages.
  static errors::Error Unreached() {
    return errors::Error::WithCause(
        "rpc error: code = Unavailable desc = failed to connect to all addresses; last error: "
        "UNKNOWN: ipv4:127.0.0.1:1: Failed to connect to remote host: Connection refused",
        grpcclient::ErrNotReached);
  }
  // Runs before every RecordCreate (outside the lock), e.g. to hold task workers.
  void SetCreateGate(std::function<void()> gate) {
    std::lock_guard l(mu_);
    createGate_ = std::move(gate);
  }

  // The clock FetchTimes reads (default: the steady clock).
  void SetClock(std::shared_ptr<clock::Clock> clock) {
    // Set it before the first fetch: times taken from two clocks cannot be compared with each
    // other.
    std::lock_guard l(mu_);
    clock_ = std::move(clock);
  }
  int Fetches() const {
    std::lock_guard l(mu_);
    return fetches_;
  }
  std::vector<std::chrono::steady_clock::time_point> FetchTimes() const {
    std::lock_guard l(mu_);
    return fetchTimes_;
  }
  int Purges() const {
    std::lock_guard l(mu_);
    return purges_;
  }
  std::string LastOrg() const {
    std::lock_guard l(mu_);
    return lastOrg_;
  }
  bool LastOnCloud() const {
    std::lock_guard l(mu_);
    return lastOnCloud_;
  }
  // Holds only the creations that succeeded; CreateCalls() also counts the failed ones.
  std::vector<CreatedRecord> Records() const {
    std::lock_guard l(mu_);
    return records_;
  }
  std::vector<StatusUpdate> Updates() const {
    std::lock_guard l(mu_);
    return updates_;
  }

  // Waits until n status updates arrived; false on time-out.
  bool WaitForUpdates(size_t n,
                      std::chrono::milliseconds timeout = std::chrono::seconds(60)) const {
    // The condition is checked under the lock before sleeping, so updates that came before this
    // call are not missed. n is the total since construction: after one update, waiting for 2
    // needs just one more. The time-out runs in real time, whatever clock was set.
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, timeout, [&] { return updates_.size() >= n; });
  }
  bool WaitForPurges(int n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, timeout, [&] { return purges_ >= n; });
  }

 private:
  // The client interface declares its calls const, yet they must record what was sent, hence the
  // mutable members.
  mutable std::mutex mu_;
  // Shared by waiters for updates and for purges, so it is signalled with notify_all: waking a
  // single thread could pick one whose condition has not changed.
  mutable std::condition_variable changed_;
  mutable std::deque<clients::Task> queue_;
  mutable int fetches_ = 0;
  mutable std::vector<std::chrono::steady_clock::time_point> fetchTimes_;
  std::shared_ptr<clock::Clock> clock_ = clock::Real();
  mutable int purges_ = 0;
  mutable std::string lastOrg_;
  mutable bool lastOnCloud_ = false;
  mutable std::vector<CreatedRecord> records_;
  mutable std::vector<StatusUpdate> updates_;
  errors::Error fetchError_, createError_, updateError_, purgeError_;
  std::int64_t purgeCount_ = 0;
  std::function<void()> createGate_;
  mutable int unreachedCreates_ = 0, unreachedUpdates_ = 0;
  mutable int createCalls_ = 0, updateCalls_ = 0;
};

// Maps events to organizations. Calls are counted before the outcome is chosen, and a set error
// comes before the lookup.
class FakeEvents : public clients::EventServiceClient {
 public:
  errors::Result<clients::Event> GetByID(const std::string& eventId) const override {
    std::lock_guard l(mu_);
    ++calls_;
    if (!error_.ok()) return error_;
    clients::Event e;
    e.ID = eventId;
    // An event that was not registered is still found, with an empty organization, so a test gets
    // a missing event only through SetError.
    e.OrgID = orgs_.count(eventId) ? orgs_.at(eventId) : "";
    return e;
  }
  void SetOrg(const std::string& eventId, const std::string& org) {
    std::lock_guard l(mu_);
    orgs_[eventId] = org;
  }
  void SetError(errors::Error e) {
    std::lock_guard l(mu_);
    error_ = std::move(e);
  }
  int Calls() const {
    std::lock_guard l(mu_);
    return calls_;
  }

 private:
  mutable std::mutex mu_;
  mutable int calls_ = 0;
  std::map<std::string, std::string> orgs_;
  errors::Error error_;
};

// Gives out master keys by organization; a set error hides the stored keys until it is cleared.
class FakeKms : public clients::KmsClient {
 public:
  errors::Result<crypto::Keychain> GetRecordsMasterKey(const std::string& org) const override {
    std::lock_guard l(mu_);
    ++calls_;
    if (!error_.ok()) return error_;
    // Unlike an unknown event in FakeEvents, an organization without a key is a failure.
    if (!keys_.count(org)) return errors::Error::New("rpc error: code = NotFound desc = no key");
    return keys_.at(org);
  }
  void SetKey(const std::string& org, crypto::Keychain k) {
    std::lock_guard l(mu_);
    keys_[org] = std::move(k);
  }
  void SetError(errors::Error e) {
    std::lock_guard l(mu_);
    error_ = std::move(e);
  }
  int Calls() const {
    std::lock_guard l(mu_);
    return calls_;
  }

 private:
  mutable std::mutex mu_;
  mutable int calls_ = 0;
  std::map<std::string, crypto::Keychain> keys_;
  errors::Error error_;
};

// Hands out the same three fakes on each request, so what a test sets on the public members
// reaches the service. The pointers are read without a lock: replace one only while no other
// thread uses the pool.
class FakePool : public clients::ClientsPool {
 public:
  std::shared_ptr<clients::VazurezaClient> GetVazurezaClient() const override { return vazureza; }
  std::shared_ptr<clients::EventServiceClient> GetEventServiceClient() const override {
    return events;
  }
  errors::Result<std::shared_ptr<clients::KmsClient>> GetKmsClient() const override {
    // Resetting kms to null gives a pool without a KMS client, the one getter that can report a
    // failure.
    if (!kms) return errors::Error::New("kms client is not initialized");
    return std::shared_ptr<clients::KmsClient>(kms);
  }
  std::shared_ptr<FakeVazureza> vazureza = std::make_shared<FakeVazureza>();
  std::shared_ptr<FakeEvents> events = std::make_shared<FakeEvents>();
  std::shared_ptr<FakeKms> kms = std::make_shared<FakeKms>();
};

// Reads a string in chunks of at most chunk bytes; optionally fails after failAfter bytes.
class StringObjectReader : public s3::ObjectReader {
 public:
  StringObjectReader(std::string data, size_t chunk, std::optional<size_t> failAfter)
      : data_(std::move(data)), chunk_(chunk), failAfter_(failAfter) {}
  // With 10 bytes of data, a chunk of 4 and failAfter 6, reads return 4 bytes, then 2, then the
  // error. Without failAfter, a return of 0 marks the end.
  errors::Result<size_t> Read(std::span<char> buf) override {
    if (failAfter_ && pos_ >= *failAfter_) return errors::Error::New("connection reset by peer");
    // failAfter takes the place of the data's length as the bound of the copy, so it must not be
    // larger than that length.
    size_t limit = failAfter_ ? *failAfter_ : data_.size();
    size_t n = std::min({buf.size(), chunk_, limit - pos_});
    std::copy_n(data_.data() + pos_, n, buf.data());
    pos_ += n;
    return n;
  }
  // Reports the full length even if reads are set to fail earlier, as with a download that breaks
  // off.
  errors::Result<s3::ObjectInfo> Stat() override {
    s3::ObjectInfo info;
    info.size = static_cast<int64_t>(data_.size());
    return info;
  }

 private:
  std::string data_;
  size_t chunk_;
  std::optional<size_t> failAfter_;
  size_t pos_ = 0;
};

// Object storage in memory.
class FakeRepository : public repositories::S3Repository {
 public:
  // The key is recorded before the gate and the object looked up after it: Gets() shows a request
  // that is still held, and an object stored meanwhile is found.
  errors::Result<std::unique_ptr<s3::ObjectReader>> GetObject(const std::string& key) override {
    std::function<void(const std::string&)> gate;
    {
      std::lock_guard l(mu_);
      gets_.push_back(key);
      gate = getGate_;
    }
    if (gate) gate(key);
    std::lock_guard l(mu_);
    auto it = objects_.find(key);
    if (it == objects_.end()) {
      return errors::Wrap(not_found, "NoSuchKey: The specified key does not exist.");
    }
    // The reader takes its own copy of the data and the current read settings, so a later Put,
    // SetReadChunk or FailReadsAfter affects only objects opened afterwards.
    return std::unique_ptr<s3::ObjectReader>(
        new StringObjectReader(it->second, readChunk_, failAfter_));
  }
  // Removing a key that does not exist succeeds too, as it does in S3.
  errors::Error RemoveFile(const std::string& key) override {
    std::lock_guard l(mu_);
    objects_.erase(key);
    return {};
  }
  // Reads the source with the lock released, since ReadAt may wait for another thread to write the
  // bytes, as ProgressSource does; other storage calls go on meanwhile.
  errors::Error UploadFile(const s3::UploadSource& reader, const std::string& key,
                           int64_t size) override {
    {
      std::lock_guard l(mu_);
      // Counted on entry, so this can exceed the number of Attempts() while an upload is reading
      // or after its source failed.
      ++uploadCalls_;
    }
    std::string data;
    // Read in two uneven halves to catch a source that is not read by offset.
    std::vector<char> buf(static_cast<size_t>(size));
    int64_t off = 0;
    while (off < size) {
      // A size of 2500 is read as 1000 bytes at offset 0, 1000 at 1000 and 500 at 2000; a short
      // read simply moves the next offset.
      size_t want = std::min<int64_t>(size - off, 1000);
      auto n = reader.ReadAt(off, std::span<char>(buf.data() + off, want));
      // A failing source leaves no attempt and no object, and does not use up one of the failures
      // set by FailUploads.
      if (!n.ok()) return n.error();
      if (*n == 0) break;
      off += static_cast<int64_t>(*n);
    }
    data.assign(buf.data(), static_cast<size_t>(off));
    std::lock_guard l(mu_);
    // Stored before the failure is decided, so Attempts() also shows what a failed upload would
    // have written.
    attempts_.push_back({key, data});
    if (failUploads_ > 0) {
      --failUploads_;
      return errors::Error::New("InternalError: upload failed");
    }
    objects_[key] = std::move(data);
    return {};
  }

  void Put(const std::string& key, std::string data) {
    std::lock_guard l(mu_);
    objects_[key] = std::move(data);
  }
  // Tells a missing object (nullopt) from an empty one (an empty string).
  std::optional<std::string> Get(const std::string& key) const {
    std::lock_guard l(mu_);
    auto it = objects_.find(key);
    if (it == objects_.end()) return std::nullopt;
    return it->second;
  }
  void FailUploads(int n) {
    std::lock_guard l(mu_);
    failUploads_ = n;
  }
  // n must be above 0, since a read of 0 bytes means the end of the object.
  void SetReadChunk(size_t n) {
    std::lock_guard l(mu_);
    readChunk_ = n;
  }
  // Applies to every object opened from now on; nullopt turns the failure off.
  void FailReadsAfter(std::optional<size_t> n) {
    std::lock_guard l(mu_);
    failAfter_ = n;
  }
  void SetGetGate(std::function<void(const std::string&)> g) {
    std::lock_guard l(mu_);
    getGate_ = std::move(g);
  }
  std::vector<std::string> Gets() const {
    std::lock_guard l(mu_);
    return gets_;
  }
  int UploadCalls() const {
    std::lock_guard l(mu_);
    return uploadCalls_;
  }
  std::vector<std::pair<std::string, std::string>> Attempts() const {
    std::lock_guard l(mu_);
    return attempts_;
  }

  const errors::Error not_found = errors::Error::New("file not found");

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::string> objects_;
  std::vector<std::string> gets_;
  std::vector<std::pair<std::string, std::string>> attempts_;
  int failUploads_ = 0;
  int uploadCalls_ = 0;
  size_t readChunk_ = 1 << 20;
  std::optional<size_t> failAfter_;
  std::function<void(const std::string&)> getGate_;
};

}  // namespace rc::services::testing
