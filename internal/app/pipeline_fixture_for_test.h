// The fixture of the end-to-end tests (*_e2e_test.cpp beside it): the real record_converter
// binary (RC_RECORD_CONVERTER) against the real S3 server (RC_TEST_S3_*), the platform stand-in
// and the real ffmpeg behind a wrapper that counts its runs (RC_FFMPEG_COUNTER,
// ffmpeg_counter_for_test.sh). Each test gets its own buckets, working directory and stand-in.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/app/child_process_for_test.h"
#include "internal/record_converter/repositories/s3.h"
#include "internal/record_converter/services/media_for_test.h"
#include "platform/libs/s3/s3.h"
#include "platform/libs/text/hex.h"
#include "testing/platform_standin/standin.h"
#include "tools/pkg/crypto/keychain.h"

namespace rc::app::testing {

// Ties the fixture together: the default event, the queued tasks, the master key and the service's
// ORGANIZATION setting carry this value.
inline constexpr char kOrg[] = "org-e2e";

class PipelineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const app::testing::TestS3 server = app::testing::TestS3FromEnvironment();
    ASSERT_TRUE(server.complete()) << app::testing::TestS3::kMissing;
    endpoint_ = server.endpoint;
    accessKey_ = server.access_key;
    secretKey_ = server.secret_key;
    // Looked up under the test's own PATH, where the wrapper's directory has not been added by the
    // fixture; ServiceEnv adds it for the service.
    realFfmpeg_ = Which("ffmpeg");
    ASSERT_FALSE(realFfmpeg_.empty()) << "ffmpeg is not installed";

    auto client = s3::Client::New(server.ClientOptions());
    ASSERT_TRUE(client.ok()) << client.error().text();
    s3_ = *client;
    // Four random bytes make eight hex digits, so that runs sharing one server do not meet in the
    // same buckets.
    auto suffix = crypto::RandBytes(4);
    std::string tag = text::HexEncode(*suffix);
    bucket_ = "rc-e2e-" + tag;
    oldBucket_ = "rc-e2e-old-" + tag;
    ASSERT_TRUE(s3_->MakeBucket(bucket_).ok()) << "S3 server at " << endpoint_ << " unusable";
    ASSERT_TRUE(s3_->MakeBucket(oldBucket_).ok());

    // mkdtemp writes the chosen name over the X's, hence an array and not a pointer to a literal.
    char tmpl[] = "/tmp/rc-e2e-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    tmp_ = tmpl;
    // Just a path at this point: SetUp creates countDir_ and bin, not this directory.
    workingDir_ = tmp_ + "/records";
    countDir_ = tmp_ + "/ffcount";
    std::filesystem::create_directories(countDir_);
    std::filesystem::create_directories(tmp_ + "/bin");
    // The real path is written into the script because bin comes first in the service's PATH: a
    // lookup by name from the wrapper would find the wrapper again.
    WriteFile(tmp_ + "/bin/ffmpeg",
              "#!/bin/sh\nreal='" + realFfmpeg_ + "'\n" + Slurp(RC_FFMPEG_COUNTER));
    std::filesystem::permissions(tmp_ + "/bin/ffmpeg", std::filesystem::perms(0755));

    auto standin = platform_standin::Standin::Start({});
    ASSERT_TRUE(standin.ok()) << standin.error().text();
    standin_ = std::move(*standin);
    // A 32-byte key and a 16-byte vector, the sizes that AES-256 in Seal needs.
    masterKey_ = *crypto::NewRandomKeychain(32, 16);
    standin_->SetMasterKey(kOrg, {masterKey_.KeyHexString(), masterKey_.InitVectorHexString()});
    AddEvent("ev-1", kOrg);
  }

  void TearDown() override {
    app::testing::Kill(child_);
    app::testing::KillGroup(child_);
    // Must come before remove_all, which would otherwise descend into the mounted file system.
    // MNT_DETACH takes the mount out of the tree even while something holds it open.
    if (!mounted_.empty()) ::umount2(mounted_.c_str(), MNT_DETACH);
    if (standin_) standin_->Shutdown();
    // After a failure the directory stays, with the service's stdout and stderr in it. A fatal
    // failure in SetUp counts as well, so an unset tmp_ is not passed on.
    if (!HasFailure()) std::filesystem::remove_all(tmp_);
  }

  // The organization is a parameter, whereas Enqueue stamps kOrg on its tasks, so an event can
  // belong to another organization than the task that names it.
  void AddEvent(const std::string& id, const std::string& org) {
    evnt::Event e;
    e.set_id(id);
    e.set_orgid(org);
    standin_->SetEvent(e);
  }

  // For an encrypted recording, keyText and ivText are the key_text and iv_text that Seal returned
  // with the stored body.
  void Enqueue(const std::string& id, const std::string& key, const std::string& keyText = "",
               const std::string& ivText = "", const std::string& eventId = "ev-1") {
    platform_standin::QueuedTask q;
    q.Task.set_id(id);
    q.Task.set_event_id(eventId);
    q.Task.set_s3_source_path(key);
    q.Task.set_file_enc_key(keyText);
    q.Task.set_file_enc_iv(ivText);
    // The start depends on the length of the id: "t1" starts at 1700000002, "t10" at 1700000003.
    // Ids of equal length share a start.
    q.Task.mutable_record_start_at()->set_seconds(1700000000 + static_cast<int>(id.size()));
    q.Task.mutable_record_end_at()->set_seconds(1700000900);
    q.OrganizationID = kOrg;
    standin_->Enqueue(q);
    ++enqueued_;
  }

  // PutObject reads from a file source, so the data takes a detour through one scratch file that
  // each call overwrites; calls must not overlap. A failed ASSERT leaves this method, not the test
  // that called it.
  void Put(const std::string& bucket, const std::string& key, const std::string& data) {
    std::string path = tmp_ + "/upload.tmp";
    WriteFile(path, data);
    auto src = s3::FileSource::Open(path);
    ASSERT_TRUE(src.ok());
    auto put = s3_->PutObject(bucket, key, **src, static_cast<int64_t>(data.size()));
    ASSERT_TRUE(put.ok()) << put.error().text();
  }

  // Reads from bucket_, not from oldBucket_. A read that fails midway gives nullopt as well, so a
  // partial object is not mistaken for a whole one; an empty object gives an empty string.
  std::optional<std::string> Get(const std::string& key) {
    auto r = s3_->GetObject(bucket_, key);
    if (!r.ok()) return std::nullopt;
    std::string data;
    char buf[65536];
    for (;;) {
      auto n = (*r)->Read(std::span<char>(buf, sizeof buf));
      if (!n.ok()) return std::nullopt;
      if (*n == 0) break;
      data.append(buf, *n);
    }
    return data;
  }

  std::string Sample(const std::string& kind) {
    std::string path = tmp_ + "/sample" + kind;
    errors::Error err = services::testing::MakeMedia(kind, path);
    // EXPECT, because gtest's ASSERT macros need a function that returns void.
    EXPECT_TRUE(err.ok()) << err.text();
    return Slurp(path);
  }

  // Also writes the wrapper's delay file into countDir_, so a call changes the delay even if the
  // result is dropped.
  std::vector<std::string> ServiceEnv(const std::map<std::string, std::string>& overrides = {}) {
    std::map<std::string, std::string> env = {
        {"MAX_TASKS_PROCESSING_COUNT", "2"},
        {"CLEANING_TIME_SEC", "1"},
        {"SUPPORT_ENCRYPTED_RECORDS", "true"},
        {"GRPC_CLIENTS_POOL_CAPACITY", "2"},
        {"S3_OLD_API_URL", endpoint_},
        {"S3_OLD_ACCESS_KEY", accessKey_},
        {"S3_OLD_SECRET_KEY", secretKey_},
        {"S3_OLD_BUCKET_NAME", oldBucket_},
        {"ORGANIZATION", kOrg},
        {"PATH", tmp_ + "/bin:" + Env("PATH")},
    };
    // Applied after the defaults, so an override replaces a default of the same name, PATH
    // included.
    for (const auto& [k, v] : overrides) env[k] = v;
    // The wrapper's delay is not the service's setting.
    WriteFile(countDir_ + "/delay", env.count("RC_FFMPEG_DELAY") ? env["RC_FFMPEG_DELAY"] : "0.5");
    env.erase("RC_FFMPEG_DELAY");
    return app::testing::ServiceEnvironment(
        {standin_->Address(), endpoint_, accessKey_, secretKey_, bucket_, workingDir_, FreePort()},
        env);
  }

  void StartService(const std::map<std::string, std::string>& overrides = {}) {
    app::testing::KillGroup(child_);
    child_ = app::testing::Spawn({RC_RECORD_CONVERTER}, ServiceEnv(overrides), tmp_ + "/stdout",
                                 tmp_ + "/stderr", /*ownGroup=*/true);
    ASSERT_GT(child_.pid, 0);
  }

  // Waits until every enqueued task has been reported.
  bool WaitForReports(std::chrono::seconds timeout = std::chrono::seconds(180)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      // Both counts run over the whole test: with two tasks reported and a third enqueued, this
      // waits for the third update. Checked before the process, so a service that reported
      // everything and then exited still counts as done.
      if (standin_->StatusUpdates().size() >= enqueued_) return true;
      if (app::testing::WaitFor(child_, std::chrono::milliseconds(0)))
        return false;  // the service died
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }

  // Waits until the service has polled for tasks more often than `seen` times, which it does only
  // once start-up is over (and its signals are handled); false when it died or took too long.
  bool WaitUntilPolling(size_t seen = 0, std::chrono::seconds timeout = std::chrono::seconds(60)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      // After a restart, pass the number of requests seen so far: with 5 recorded earlier, seen =
      // 5 waits for the sixth, which the new process must send.
      if (standin_->FetchRequests().size() > seen) return true;
      if (app::testing::WaitFor(child_, std::chrono::milliseconds(0))) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  // Sends sig and returns the exit status (or -1 when it did not exit normally within 20 s).
  int StopWith(int sig) {
    ::kill(child_.pid, sig);
    auto status = app::testing::WaitFor(child_, std::chrono::seconds(20));
    // The process is reaped and its pid may be reused. Call StartService before another StopWith,
    // as kill takes pid -1 for every process the caller may signal.
    child_.pid = -1;
    // Death by a signal lands here too; -1 cannot be confused with an exit status, which lies
    // between 0 and 255.
    if (!status || !WIFEXITED(*status)) return -1;
    return WEXITSTATUS(*status);
  }

  std::map<std::string, vazureza::RecordConvertTaskUpdateStatusRequest> Reports() {
    std::map<std::string, vazureza::RecordConvertTaskUpdateStatusRequest> out;
    for (const auto& u : standin_->StatusUpdates()) out[u.id()] = u;
    return out;
  }
  std::map<std::string, vazureza::RecordCreateRequest> Records() {
    std::map<std::string, vazureza::RecordCreateRequest> out;
    for (const auto& r : standin_->Records()) out[r.convert_task_id()] = r;
    return out;
  }
  int MaxConcurrentFfmpeg() {
    std::ifstream in(countDir_ + "/max");
    // Stays 0 when the file does not exist, that is, before the wrapper has written it.
    int n = 0;
    in >> n;
    return n;
  }
  int FfmpegRuns() {
    std::ifstream in(countDir_ + "/log");
    int n = 0;
    for (std::string line; std::getline(in, line);) ++n;
    return n;
  }

  // plain encrypted as the platform stores recordings, with the openssl tool: the body under a
  // fresh record key (OFB), and that key's hex texts sealed under the master key (CBC).
  struct Sealed {
    // body is what to Put; the other two go to Enqueue.
    std::string body, key_text, iv_text;
  };
  // OFB keeps the length, so body is as long as plain. CBC pads to whole blocks: the 32-byte key
  // becomes 48 bytes, or 96 hex digits, and the 16-byte vector 32 bytes, or 64 digits.
  Sealed Seal(const std::string& plain) {
    const crypto::Keychain recordKey = *crypto::NewRandomKeychain(32, 16);
    const std::string mk = masterKey_.KeyHexString(), miv = masterKey_.InitVectorHexString();
    WriteFile(tmp_ + "/seal.plain", plain);
    WriteFile(tmp_ + "/seal.key", recordKey.Key);
    WriteFile(tmp_ + "/seal.iv", recordKey.InitVector);
    EXPECT_TRUE(OpenSsl("aes-256-ofb", false, recordKey.KeyHexString(),
                        recordKey.InitVectorHexString(), tmp_ + "/seal.plain",
                        tmp_ + "/seal.body"));
    EXPECT_TRUE(
        OpenSsl("aes-256-cbc", false, mk, miv, tmp_ + "/seal.key", tmp_ + "/seal.key.sealed"));
    EXPECT_TRUE(
        OpenSsl("aes-256-cbc", false, mk, miv, tmp_ + "/seal.iv", tmp_ + "/seal.iv.sealed"));
    return {Slurp(tmp_ + "/seal.body"), text::HexEncode(Slurp(tmp_ + "/seal.key.sealed")),
            text::HexEncode(Slurp(tmp_ + "/seal.iv.sealed"))};
  }

  // Every directory and file under dir, with its permission bits.
  static std::map<std::string, unsigned> Modes(const std::string& dir) {
    std::map<std::string, unsigned> out;
    std::error_code ec;
    // The error_code forms do not throw when the service removes a directory during the walk; the
    // walk then ends with what it has. A missing dir gives an empty map.
    for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      struct stat st {};
      // lstat describes a symbolic link itself, not its target. The mask drops the file type and
      // keeps the setuid, setgid and sticky bits beside the permissions.
      if (::lstat(it->path().c_str(), &st) == 0) out[it->path().string()] = st.st_mode & 07777;
    }
    return out;
  }

  // openssl enc with a raw key and vector (hex), file to file; true on success.
  bool OpenSsl(const std::string& cipher, bool decrypt, const std::string& keyHex,
               const std::string& ivHex, const std::string& in, const std::string& out) {
    std::vector<std::string> argv = {"openssl",    "enc",  decrypt ? "-d" : "-e",
                                     "-" + cipher, "-K",   keyHex,
                                     "-iv",        ivHex,  "-in",
                                     in,           "-out", out};
    return RunCommand(argv, tmp_ + "/openssl").first == 0;
  }

  std::string endpoint_, accessKey_, secretKey_, realFfmpeg_;
  std::shared_ptr<s3::Client> s3_;
  std::string bucket_, oldBucket_, tmp_, workingDir_, countDir_;
  std::unique_ptr<platform_standin::Standin> standin_;
  crypto::Keychain masterKey_;
  std::string mounted_;  // a file system mounted by the test, unmounted at its end
  size_t enqueued_ = 0;
  Child child_;
};

}  // namespace rc::app::testing
