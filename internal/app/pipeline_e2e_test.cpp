// End-to-end: the real record_converter binary against the real S3 server (RC_TEST_S3_*), the
// platform stand-in and the real ffmpeg.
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

namespace app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using app::testing::Child;
using app::testing::Env;
using app::testing::FreePort;
using app::testing::RunCommand;
using app::testing::Slurp;
using app::testing::Which;
using app::testing::WriteFile;

const char kOrg[] = "org-e2e";

// Counts the ffmpeg processes running at once: a wrapper first in PATH that records its start
// and end under a lock and runs the real ffmpeg ($real, set in front of it) in between, after the
// delay in seconds written to ffcount/delay. ffmpeg gets no environment to speak of, so the wrapper
// finds its directory beside its own and keeps the environment it was given in ffcount/environ.
const char kFfmpegWrapper[] = R"(d="${0%/bin/ffmpeg}/ffcount"
cat /proc/$$/environ > "$d/environ"
echo $$ >> "$d/pids"
( flock 9
  n=$(( $(cat "$d/current" 2>/dev/null || echo 0) + 1 ))
  echo $n > "$d/current"
  m=$(cat "$d/max" 2>/dev/null || echo 0)
  [ $n -gt $m ] && echo $n > "$d/max"
  echo started >> "$d/log"
) 9>"$d/lock"
delay=$(cat "$d/delay" 2>/dev/null || echo 0)
sleep "$delay"
"$real" "$@"
rc=$?
( flock 9
  echo $(( $(cat "$d/current") - 1 )) > "$d/current"
) 9>"$d/lock"
exit $rc
)";

class PipelineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const app::testing::TestS3 server = app::testing::TestS3FromEnvironment();
    ASSERT_TRUE(server.complete()) << app::testing::TestS3::kMissing;
    endpoint_ = server.endpoint;
    accessKey_ = server.accessKey;
    secretKey_ = server.secretKey;
    realFfmpeg_ = Which("ffmpeg");
    ASSERT_FALSE(realFfmpeg_.empty()) << "ffmpeg is not installed";

    s3::Options o;
    o.endpoint = endpoint_;
    o.access_key = accessKey_;
    o.secret_key = secretKey_;
    auto client = s3::Client::New(o);
    ASSERT_TRUE(client.ok()) << client.error().text();
    s3_ = *client;
    auto suffix = crypto::RandBytes(4);
    std::string tag = text::HexEncode(*suffix);
    bucket_ = "rc-e2e-" + tag;
    oldBucket_ = "rc-e2e-old-" + tag;
    ASSERT_TRUE(s3_->MakeBucket(bucket_).ok()) << "S3 server at " << endpoint_ << " unusable";
    ASSERT_TRUE(s3_->MakeBucket(oldBucket_).ok());

    char tmpl[] = "/tmp/rc-e2e-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    tmp_ = tmpl;
    workingDir_ = tmp_ + "/records";
    countDir_ = tmp_ + "/ffcount";
    fs::create_directories(countDir_);
    fs::create_directories(tmp_ + "/bin");
    WriteFile(tmp_ + "/bin/ffmpeg", "#!/bin/sh\nreal='" + realFfmpeg_ + "'\n" + kFfmpegWrapper);
    fs::permissions(tmp_ + "/bin/ffmpeg", fs::perms(0755));

    auto standin = platform_standin::Standin::Start({});
    ASSERT_TRUE(standin.ok()) << standin.error().text();
    standin_ = std::move(*standin);
    masterKey_ = *crypto::NewRandomKeychain(32, 16);
    standin_->SetMasterKey(kOrg, {masterKey_.KeyHexString(), masterKey_.InitVectorHexString()});
    AddEvent("ev-1", kOrg);
  }

  void TearDown() override {
    app::testing::Kill(child_);
    app::testing::KillGroup(child_);
    if (!mounted_.empty()) ::umount2(mounted_.c_str(), MNT_DETACH);
    if (standin_) standin_->Shutdown();
    if (!HasFailure()) fs::remove_all(tmp_);
  }

  void AddEvent(const std::string& id, const std::string& org) {
    evnt::Event e;
    e.set_id(id);
    e.set_orgid(org);
    standin_->SetEvent(e);
  }

  void Enqueue(const std::string& id, const std::string& key, const std::string& keyText = "",
               const std::string& ivText = "", const std::string& eventId = "ev-1") {
    platform_standin::QueuedTask q;
    q.Task.set_id(id);
    q.Task.set_event_id(eventId);
    q.Task.set_s3_source_path(key);
    q.Task.set_file_enc_key(keyText);
    q.Task.set_file_enc_iv(ivText);
    q.Task.mutable_record_start_at()->set_seconds(1700000000 + static_cast<int>(id.size()));
    q.Task.mutable_record_end_at()->set_seconds(1700000900);
    q.OrganizationID = kOrg;
    standin_->Enqueue(q);
    ++enqueued_;
  }

  void Put(const std::string& bucket, const std::string& key, const std::string& data) {
    std::string path = tmp_ + "/upload.tmp";
    WriteFile(path, data);
    auto src = s3::FileSource::Open(path);
    ASSERT_TRUE(src.ok());
    auto put = s3_->PutObject(bucket, key, **src, static_cast<int64_t>(data.size()));
    ASSERT_TRUE(put.ok()) << put.error().text();
  }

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
    EXPECT_TRUE(err.ok()) << err.text();
    return Slurp(path);
  }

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
  bool WaitForReports(std::chrono::seconds timeout = 180s) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      if (standin_->StatusUpdates().size() >= enqueued_) return true;
      if (app::testing::WaitFor(child_, 0ms)) return false;  // the service died
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }

  // Waits until the service has polled for tasks more often than `seen` times, which it does only
  // once start-up is over (and its signals are handled); false when it died or took too long.
  bool WaitUntilPolling(size_t seen = 0, std::chrono::seconds timeout = 60s) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      if (standin_->FetchRequests().size() > seen) return true;
      if (app::testing::WaitFor(child_, 0ms)) return false;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  // Sends sig and returns the exit status (or -1 when it did not exit normally within 20 s).
  int StopWith(int sig) {
    ::kill(child_.pid, sig);
    auto status = app::testing::WaitFor(child_, 20s);
    child_.pid = -1;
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
    std::string body, keyText, ivText;
  };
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
    for (auto it = fs::recursive_directory_iterator(dir, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      struct stat st {};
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

TEST_F(PipelineTest, ConvertsEveryKindReportsEveryOutcomeAndHoldsTheLimit) {
  // Sources of every kind, one of them only in the old storage.
  Put(bucket_, "e2e/ev1/rec.ts", Sample(".ts"));
  Put(bucket_, "e2e/ev1/cam.webm", Sample(".webm"));
  Put(bucket_, "e2e/ev1/screen.mkv", Sample(".mkv"));
  Put(bucket_, "e2e/ev2/talk.ogg", Sample(".ogg"));
  Put(bucket_, "e2e/ev2/ready.mp4", Sample(".mp4"));
  Put(oldBucket_, "e2e/ev3/old.ts", Sample(".ts"));
  Put(bucket_, "e2e/ev4/second.ts", Sample(".ts"));
  // An encrypted WebM, encrypted and keyed with the openssl tool: the record key (OFB over the
  // file) sealed under the organisation's master key (CBC), as the platform stores it.
  const crypto::Keychain recordKey = *crypto::NewRandomKeychain(32, 16);
  WriteFile(tmp_ + "/cam.webm", Sample(".webm"));
  ASSERT_TRUE(OpenSsl("aes-256-ofb", false, recordKey.KeyHexString(),
                      recordKey.InitVectorHexString(), tmp_ + "/cam.webm", tmp_ + "/cam.webm.enc"));
  WriteFile(tmp_ + "/rk.key", recordKey.Key);
  WriteFile(tmp_ + "/rk.iv", recordKey.InitVector);
  const std::string mk = masterKey_.KeyHexString(), miv = masterKey_.InitVectorHexString();
  ASSERT_TRUE(OpenSsl("aes-256-cbc", false, mk, miv, tmp_ + "/rk.key", tmp_ + "/rk.key.sealed"));
  ASSERT_TRUE(OpenSsl("aes-256-cbc", false, mk, miv, tmp_ + "/rk.iv", tmp_ + "/rk.iv.sealed"));
  const std::string keyText = text::HexEncode(Slurp(tmp_ + "/rk.key.sealed"));
  const std::string ivText = text::HexEncode(Slurp(tmp_ + "/rk.iv.sealed"));
  Put(bucket_, "e2e/ev5/cam.webm.enc", Slurp(tmp_ + "/cam.webm.enc"));
  // Broken inputs.
  Put(bucket_, "e2e/bad/rec.avi", Sample(".mkv"));
  Put(bucket_, "e2e/bad/broken.webm", std::string(20000, '\x42'));
  Put(bucket_, "e2e/bad/cut.ts", Sample(".ts").substr(0, 700));
  Put(bucket_, "e2e/bad/badkey.webm.enc", Slurp(tmp_ + "/cam.webm.enc"));
  Put(bucket_, "e2e/bad/shortmaster.webm.enc", Slurp(tmp_ + "/cam.webm.enc"));
  AddEvent("ev-short", "org-short");
  standin_->SetMasterKey("org-short", {"0011223344", masterKey_.InitVectorHexString()});

  Enqueue("ts", "e2e/ev1/rec.ts");
  Enqueue("webm", "e2e/ev1/cam.webm");
  Enqueue("mkv", "e2e/ev1/screen.mkv");
  Enqueue("ogg", "e2e/ev2/talk.ogg");
  Enqueue("mp4", "e2e/ev2/ready.mp4");
  Enqueue("mp4enc", "e2e/ev2/sealed.mp4.enc", "aa11", "bb22");
  Enqueue("old", "e2e/ev3/old.ts");
  Enqueue("second", "e2e/ev4/second.ts");
  Enqueue("enc", "e2e/ev5/cam.webm.enc", keyText, ivText);
  Enqueue("avi", "e2e/bad/rec.avi");
  Enqueue("missing", "e2e/bad/none.ts");
  Enqueue("broken", "e2e/bad/broken.webm");
  Enqueue("cut", "e2e/bad/cut.ts");
  Enqueue("badkey", "e2e/bad/badkey.webm.enc", "zz" + keyText.substr(2), ivText);
  Enqueue("shortmaster", "e2e/bad/shortmaster.webm.enc", keyText, ivText, "ev-short");
  Enqueue("hostile", "../escape.ts");

  StartService();
  ASSERT_TRUE(WaitForReports()) << Slurp(tmp_ + "/stderr");

  auto reports = Reports();
  auto records = Records();
  const std::map<std::string, std::string> converted = {
      {"ts", "e2e/ev1/rec.mp4"},
      {"webm", "e2e/ev1/cam.mp4"},
      {"mkv", "e2e/ev1/screen.mp4"},
      {"ogg", "e2e/ev2/talk.mp3"},
      {"old", "e2e/ev3/old.mp4"},
      {"second", "e2e/ev4/second.mp4"},
      {"enc", "e2e/ev5/cam.mp4.enc"},
      {"mp4", "e2e/ev2/ready.mp4"},
      {"mp4enc", "e2e/ev2/sealed.mp4.enc"},
  };
  for (const auto& [id, key] : converted) {
    SCOPED_TRACE(id);
    ASSERT_TRUE(reports.count(id));
    EXPECT_EQ(reports[id].status(), vazureza::job_success) << reports[id].error();
    EXPECT_EQ(reports[id].error(), "");
    ASSERT_TRUE(records.count(id));
    EXPECT_EQ(records[id].s3_file_path(), key);
    EXPECT_EQ(records[id].event_id(), "ev-1");
    EXPECT_EQ(records[id].start_at().seconds(), 1700000000 + static_cast<int>(id.size()));
    EXPECT_EQ(records[id].end_at().seconds(), 1700000900);
    if (id != "mp4enc" && id != "mp4") {
      auto object = Get(key);
      ASSERT_TRUE(object.has_value()) << key << " was not uploaded to the current storage";
      if (id == "ogg") {
        EXPECT_EQ(object->substr(0, 3), "ID3");
      } else if (id != "enc") {
        EXPECT_EQ(object->substr(4, 4), "ftyp");
      }
    }
    if (id != "enc" && id != "mp4enc") {
      EXPECT_EQ(records[id].file_enc_key(), "");
      EXPECT_EQ(records[id].file_enc_iv(), "");
    }
  }
  EXPECT_EQ(records["mp4enc"].file_enc_key(), "aa11");
  EXPECT_EQ(records["mp4enc"].file_enc_iv(), "bb22");

  // The encrypted result decrypts with the openssl tool under the master key to a playable MP4.
  {
    const auto& rec = records["enc"];
    ASSERT_EQ(rec.file_enc_key().size(), 96u);
    ASSERT_EQ(rec.file_enc_iv().size(), 64u);
    WriteFile(tmp_ + "/out.key.sealed", *text::HexDecode(rec.file_enc_key()));
    WriteFile(tmp_ + "/out.iv.sealed", *text::HexDecode(rec.file_enc_iv()));
    ASSERT_TRUE(OpenSsl("aes-256-cbc", true, mk, miv, tmp_ + "/out.key.sealed", tmp_ + "/out.key"));
    ASSERT_TRUE(OpenSsl("aes-256-cbc", true, mk, miv, tmp_ + "/out.iv.sealed", tmp_ + "/out.iv"));
    std::string fileKey = Slurp(tmp_ + "/out.key"), fileIv = Slurp(tmp_ + "/out.iv");
    ASSERT_EQ(fileKey.size(), 32u);
    ASSERT_EQ(fileIv.size(), 16u);
    WriteFile(tmp_ + "/out.mp4.enc", *Get("e2e/ev5/cam.mp4.enc"));
    ASSERT_TRUE(OpenSsl("aes-256-ofb", true, text::HexEncode(fileKey), text::HexEncode(fileIv),
                        tmp_ + "/out.mp4.enc", tmp_ + "/out.mp4"));
    auto [status, streams] = RunCommand({"ffprobe", "-v", "error", "-show_entries",
                                         "stream=codec_name", "-of", "csv=p=0", tmp_ + "/out.mp4"},
                                        tmp_ + "/ffprobe");
    EXPECT_EQ(status, 0);
    EXPECT_EQ(streams, "h264\naac\n");
  }

  // Failures, with their exact texts.
  auto missing = repositories::getObject(*s3_, oldBucket_, "e2e/bad/none.ts");
  ASSERT_FALSE(missing.ok());
  auto badKey = crypto::NewKeychainFromHexStrings("zz" + keyText.substr(2), ivText);
  const std::map<std::string, std::string> failed = {
      {"avi", "unknown file type"},
      {"missing", "S3 error: " + missing.error().text()},
      {"broken", "exit status 1"},
      {"cut", "exit status 1"},
      {"badkey", "decrypt record: create decryption key: " + badKey.error().text()},
      {"shortmaster", "create key encrypter from master key: invalid key size: 5"},
      {"hostile", "invalid source path \"../escape.ts\": \"..\" path component"},
  };
  for (const auto& [id, text] : failed) {
    SCOPED_TRACE(id);
    ASSERT_TRUE(reports.count(id));
    EXPECT_EQ(reports[id].status(), vazureza::error);
    EXPECT_EQ(reports[id].error(), text);
    EXPECT_FALSE(records.count(id));
  }
  EXPECT_FALSE(fs::exists(tmp_ + "/escape.ts"));
  EXPECT_FALSE(fs::exists(fs::path(workingDir_).parent_path() / "escape.ts"));

  // The backlog ran two at a time, never more.
  EXPECT_EQ(MaxConcurrentFfmpeg(), 2);
  EXPECT_GE(FfmpegRuns(), 9);

  // No task left anything behind, failed ones (decrypted copies among them) included.
  EXPECT_FALSE(fs::exists(workingDir_ + "/e2e/ev1"));
  EXPECT_FALSE(fs::exists(workingDir_ + "/e2e/bad"));
  EXPECT_FALSE(fs::exists(workingDir_ + "/e2e"));

  // ffmpeg ran with the search path and nothing of the service's secrets.
  const std::string childEnv = Slurp(countDir_ + "/environ");
  EXPECT_NE(childEnv.find("PATH="), std::string::npos);
  EXPECT_EQ(childEnv.find(secretKey_), std::string::npos);
  EXPECT_EQ(childEnv.find("S3_"), std::string::npos) << childEnv;

  EXPECT_EQ(StopWith(SIGTERM), 0) << Slurp(tmp_ + "/stderr");
  EXPECT_FALSE(fs::exists(workingDir_));
  EXPECT_GE(standin_->PurgeCalls(), 1) << "the cleaner ran";
}

// Duration, stream codecs and first frame size of a media file, as ffprobe reports them.
struct MediaFigures {
  double duration = -1;
  std::string codecs;  // "h264,aac"
  int width = 0, height = 0;
};

TEST_F(PipelineTest, RealisticRecordingsFromTwoMuxersConvertAsTheirInvocationByHand) {
  auto figures = [&](const std::string& path) {
    auto [status, out] =
        RunCommand({"ffprobe", "-v", "error", "-show_entries",
                    "format=duration:stream=codec_name,width,height", "-of", "json", path},
                   tmp_ + "/ffprobe");
    MediaFigures f;
    if (status != 0) return f;
    auto j = nlohmann::json::parse(out, nullptr, false);
    if (!j.is_object() || !j["format"].is_object()) return f;
    f.duration = std::stod(j["format"].value("duration", "-1"));
    for (const auto& st : j["streams"]) {
      f.codecs += (f.codecs.empty() ? "" : ",") + st.value("codec_name", "?");
      if (st.contains("width") && f.width == 0) {
        f.width = st["width"].get<int>();
        f.height = st["height"].get<int>();
      }
    }
    return f;
  };
  // A gst-launch pipeline whose "OUT" is the sink writing the file.
  auto gst = [&](std::string pipeline, const std::string& name) {
    pipeline.replace(pipeline.find("OUT"), 3, "filesink location='" + tmp_ + "/" + name + "'");
    auto [status, out] = RunCommand(
        {"sh", "-c", "timeout -s KILL 120 gst-launch-1.0 -q -e " + pipeline + " >/dev/null"},
        tmp_ + "/gst");
    ASSERT_EQ(status, 0) << pipeline;
  };
  auto ffmpegMake = [&](const std::vector<std::string>& args, const std::string& name) {
    std::vector<std::string> argv = {"ffmpeg", "-nostdin", "-v", "error"};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back("-y");
    argv.push_back(tmp_ + "/" + name);
    ASSERT_EQ(RunCommand(argv, tmp_ + "/make").first, 0) << name;
  };
  const std::string video = "video/x-raw,width=320,height=240,framerate=30/1";
  // GStreamer, as browsers' and SFUs' recorders write: live WebM without duration or cues, a
  // Matroska of VP8 and Vorbis, Opus in Ogg; and the two kinds the plain invocations lose.
  gst("webmmux name=m streamable=true ! OUT  videotestsrc num-buffers=60 ! " + video +
          " ! vp8enc deadline=1 ! m.  audiotestsrc num-buffers=100 ! audioconvert ! opusenc ! m.",
      "live.webm");
  gst("matroskamux name=m ! OUT  videotestsrc num-buffers=60 ! " + video +
          " ! vp8enc deadline=1 ! m.  audiotestsrc num-buffers=100 ! audioconvert ! vorbisenc ! m.",
      "vorbis.mkv");
  gst("audiotestsrc num-buffers=150 ! audioconvert ! opusenc ! oggmux ! OUT", "opus.ogg");
  gst("videotestsrc num-buffers=60 ! video/x-raw,width=641,height=361,framerate=30/1 ! vp8enc "
      "deadline=1 ! webmmux ! OUT",
      "odd.webm");
  gst("audiotestsrc num-buffers=150 ! audioconvert ! vorbisenc ! oggmux ! OUT", "vorbis.ogg");
  // ffmpeg: VP9 and Opus starting at one hour, H.264 in Matroska, a transport stream.
  const std::vector<std::string> lavfi = {
      "-f", "lavfi", "-i", "testsrc=duration=2:size=320x240:rate=15",
      "-f", "lavfi", "-i", "sine=duration=2"};
  auto with = [&](std::vector<std::string> tail) {
    std::vector<std::string> args = lavfi;
    args.insert(args.end(), tail.begin(), tail.end());
    return args;
  };
  ffmpegMake(with({"-c:v", "libvpx-vp9", "-deadline", "realtime", "-cpu-used", "8", "-c:a",
                   "libopus", "-output_ts_offset", "3600", "-shortest"}),
             "late.webm");
  ffmpegMake(with({"-c:v", "libx264", "-preset", "ultrafast", "-c:a", "aac", "-shortest"}),
             "h264.mkv");
  ffmpegMake(
      with({"-c:v", "libx264", "-preset", "ultrafast", "-c:a", "aac", "-shortest", "-f", "mpegts"}),
      "cam.ts");

  struct Case {
    std::string name, target;
    bool lostByHand;  // the plain invocation fails on it
  } cases[] = {
      {"live.webm", ".mp4", false}, {"vorbis.mkv", ".mp4", false}, {"opus.ogg", ".mp3", false},
      {"late.webm", ".mp4", false}, {"h264.mkv", ".mp4", false},   {"cam.ts", ".mp4", false},
      {"odd.webm", ".mp4", true},   {"vorbis.ogg", ".mp3", true},
  };
  for (const auto& c : cases) {
    Put(bucket_, "e2e/real/" + c.name, Slurp(tmp_ + "/" + c.name));
    Enqueue(c.name, "e2e/real/" + c.name);
  }
  StartService();
  ASSERT_TRUE(WaitForReports()) << Slurp(tmp_ + "/stderr");
  auto reports = Reports();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(reports.count(c.name));
    ASSERT_EQ(reports[c.name].status(), vazureza::job_success) << reports[c.name].error();
    const std::string stem = c.name.substr(0, c.name.rfind('.'));
    auto object = Get("e2e/real/" + stem + c.target);
    ASSERT_TRUE(object.has_value());
    const std::string mine = tmp_ + "/service-" + stem + c.target;
    WriteFile(mine, *object);

    // The invocation as it is written, by hand on the same file.
    const std::string in = tmp_ + "/" + c.name, out = tmp_ + "/hand-" + stem + c.target;
    std::vector<std::string> hand;
    if (c.name.ends_with(".ts")) {
      hand = {"ffmpeg", "-fflags", "+genpts+igndts", "-loglevel", "warning", "-i", in, "-vcodec",
              "copy",   "-acodec", "copy",           "-threads",  "1",       "-y", out};
    } else if (c.name.ends_with(".ogg")) {
      hand = {"ffmpeg",     "-c:a", "libopus", "-i",  in,      "-write_xing", "0", "-acodec",
              "libmp3lame", "-b:a", "128k",    "-ar", "48000", "-ac",         "2", out};
    } else {
      hand = {"ffmpeg", "-i",        in,           "-max_muxing_queue_size",
              "9999",   "-c:v",      "libx264",    "-r",
              "30",     "-preset",   "veryfast",   "-crf",
              "23",     "-pix_fmt",  "yuv420p",    "-tune",
              "film",   "-movflags", "+faststart", "-maxrate",
              "8000K",  "-bufsize",  "10000K",     "-c:a",
              "aac",    "-ac",       "2",          "-ar",
              "48000",  "-b:a",      "128K",       "-y",
              out};
    }
    hand.insert(hand.begin() + 1, "-nostdin");
    const int byHand = RunCommand(hand, tmp_ + "/hand").first;
    const MediaFigures got = figures(mine), source = figures(in);
    if (c.lostByHand) {
      EXPECT_NE(byHand, 0) << "the plain invocation converts it after all";
      EXPECT_NEAR(got.duration, source.duration, 0.15);
      EXPECT_EQ(got.codecs, c.target == ".mp3" ? "mp3" : "h264");
      EXPECT_EQ(got.width % 2 + got.height % 2, 0);
      continue;
    }
    ASSERT_EQ(byHand, 0);
    const MediaFigures want = figures(out);
    EXPECT_NEAR(got.duration, want.duration, 0.05);
    EXPECT_EQ(got.codecs, want.codecs);
    EXPECT_EQ(got.width, want.width);
    EXPECT_EQ(got.height, want.height);
  }
  EXPECT_EQ(StopWith(SIGTERM), 0);
}

TEST_F(PipelineTest, AnOutcomeSurvivesARestartOfTheRecordsService) {
  // The task ends while the records service is down: its record and report wait for it and
  // arrive once it is back, each once.
  Put(bucket_, "e2e/restart/rec.ts", Sample(".ts"));
  Enqueue("restart", "e2e/restart/rec.ts");
  StartService({{"RC_FFMPEG_DELAY", "2"}, {"SCANNING_FOR_NEW_TASKS_TIME_SEC", "1"}});
  auto started = [&] { return Slurp(countDir_ + "/log").find("started") != std::string::npos; };
  for (int i = 0; i < 600 && !started(); ++i) std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(started()) << Slurp(tmp_ + "/stderr");
  const int port = standin_->Port();
  standin_->Shutdown();
  auto repeating = [&] {
    return Slurp(tmp_ + "/stderr").find("RecordCreate did not reach the records service") !=
           std::string::npos;
  };
  for (int i = 0; i < 600 && !repeating(); ++i) std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(repeating()) << Slurp(tmp_ + "/stderr");
  EXPECT_TRUE(standin_->Records().empty());

  platform_standin::Options options;
  options.Port = port;
  auto back = platform_standin::Standin::Start(options);
  ASSERT_TRUE(back.ok()) << back.error().text();
  auto old = std::move(standin_);
  standin_ = std::move(*back);
  ASSERT_TRUE(WaitForReports(60s)) << Slurp(tmp_ + "/stderr");
  EXPECT_EQ(StopWith(SIGTERM), 0);
  ASSERT_EQ(standin_->Records().size(), 1u);
  EXPECT_EQ(standin_->Records()[0].convert_task_id(), "restart");
  EXPECT_EQ(standin_->Records()[0].s3_file_path(), "e2e/restart/rec.mp4");
  ASSERT_EQ(standin_->StatusUpdates().size(), 1u);
  EXPECT_EQ(standin_->StatusUpdates()[0].id(), "restart");
  EXPECT_EQ(standin_->StatusUpdates()[0].status(), vazureza::job_success);
  EXPECT_TRUE(old->StatusUpdates().empty());
}

TEST_F(PipelineTest, EncryptedSourceWhileUnsupportedAndShutdownBySigint) {
  Put(bucket_, "e2e/ev6/cam.webm.enc", Sample(".webm"));
  Enqueue("unsupported", "e2e/ev6/cam.webm.enc", "00", "11");
  StartService({{"SUPPORT_ENCRYPTED_RECORDS", "false"}, {"KMS_ADDRESSES", ""}});
  ASSERT_TRUE(WaitForReports()) << Slurp(tmp_ + "/stderr");
  auto reports = Reports();
  EXPECT_EQ(reports["unsupported"].status(), vazureza::error);
  EXPECT_EQ(reports["unsupported"].error(), "encrypted records are not supported");
  EXPECT_FALSE(fs::exists(workingDir_ + "/e2e/ev6")) << "the failed task's download is removed";
  EXPECT_EQ(StopWith(SIGINT), 0);
  EXPECT_FALSE(fs::exists(workingDir_));
}

TEST_F(PipelineTest, SigtermDuringAConversionRemovesTheWorkingDirectoryAndExitsZero) {
  Put(bucket_, "e2e/ev7/slow.webm", Sample(".webm"));
  Enqueue("slow", "e2e/ev7/slow.webm");
  StartService({{"RC_FFMPEG_DELAY", "60"}});
  auto deadline = std::chrono::steady_clock::now() + 60s;
  while (FfmpegRuns() == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_EQ(FfmpegRuns(), 1) << Slurp(tmp_ + "/stderr");
  ASSERT_TRUE(fs::exists(workingDir_ + "/e2e/ev7/slow.webm"));
  ::kill(child_.pid, SIGTERM);  // a second signal during the shutdown changes nothing
  EXPECT_EQ(StopWith(SIGTERM), 0) << Slurp(tmp_ + "/stderr");
  EXPECT_FALSE(fs::exists(workingDir_));
  EXPECT_TRUE(standin_->StatusUpdates().empty()) << "the abandoned task is not reported";
  // The service's own child (here the counting wrapper in ffmpeg's place) did not outlive it.
  pid_t wrapper = 0;
  std::ifstream(countDir_ + "/pids") >> wrapper;
  ASSERT_GT(wrapper, 0);
  auto deadline2 = std::chrono::steady_clock::now() + 10s;
  auto running = [&] {
    std::ifstream stat("/proc/" + std::to_string(wrapper) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return false;
    return line.substr(line.rfind(')') + 2, 1) != "Z";
  };
  while (running() && std::chrono::steady_clock::now() < deadline2)
    std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(running()) << "ffmpeg of an abandoned conversion still running";
}

TEST_F(PipelineTest, SigabrtWhileIdleIsAnOrderlyShutdown) {
  fs::create_directories(workingDir_ + "/left/over");
  fs::permissions(workingDir_,
                  fs::perms(0700));  // whatever the umask: others' directories are refused
  StartService();
  auto deadline = std::chrono::steady_clock::now() + 30s;
  while (standin_->FetchRequests().empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_FALSE(standin_->FetchRequests().empty()) << Slurp(tmp_ + "/stderr");
  EXPECT_EQ(standin_->FetchRequests()[0].organization_id(), kOrg);
  EXPECT_EQ(StopWith(SIGABRT), 0) << Slurp(tmp_ + "/stderr");
  EXPECT_FALSE(fs::exists(workingDir_));
}

TEST_F(PipelineTest, PlantedLinksAndAPlaylistPosingAsARecordingStayContained) {
  const std::string outside = tmp_ + "/outside";
  WriteFile(outside + "/target.txt", "outside file");
  WriteFile(outside + "/dir/keep.txt", "kept");
  fs::create_directories(workingDir_ + "/x/a");
  fs::permissions(workingDir_, fs::perms(0700));
  fs::create_symlink(outside + "/target.txt", workingDir_ + "/x/a/rec.ts");
  fs::create_symlink(outside + "/dir", workingDir_ + "/y");
  // A "transport stream" that is an HLS playlist naming a local recording.
  WriteFile(tmp_ + "/local.ts", Sample(".ts"));
  Put(bucket_, "x/a/rec.ts", Sample(".ts"));
  Put(bucket_, "y/a/rec.ts", Sample(".ts"));
  Put(bucket_, "hls/a/rec.ts",
      "#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXTINF:1.0,\n" + tmp_ + "/local.ts\n#EXT-X-ENDLIST\n");
  Put(bucket_, "good/a/rec.ts", Sample(".ts"));
  Enqueue("filelink", "x/a/rec.ts");
  Enqueue("dirlink", "y/a/rec.ts");
  Enqueue("hls", "hls/a/rec.ts");
  Enqueue("good", "good/a/rec.ts");
  StartService();
  ASSERT_TRUE(WaitForReports()) << Slurp(tmp_ + "/stderr");

  auto reports = Reports();
  const std::string link = ": symbolic link not followed in the working directory";
  const std::map<std::string, std::string> failed = {
      {"filelink", "open " + workingDir_ + "/x/a/rec.ts" + link},
      {"dirlink", "mkdir " + workingDir_ + "/y/a" + link},
      {"hls", "exit status 1"},
  };
  for (const auto& [id, text] : failed) {
    SCOPED_TRACE(id);
    EXPECT_EQ(reports[id].status(), vazureza::error);
    EXPECT_EQ(reports[id].error(), text);
  }
  EXPECT_FALSE(Get("hls/a/rec.mp4").has_value()) << "the local recording was uploaded";
  EXPECT_EQ(reports["good"].status(), vazureza::job_success) << reports["good"].error();

  auto expectOutsideUntouched = [&] {
    EXPECT_EQ(Slurp(outside + "/target.txt"), "outside file");
    EXPECT_EQ(Slurp(outside + "/dir/keep.txt"), "kept");
    EXPECT_EQ(std::distance(fs::directory_iterator(outside + "/dir"), fs::directory_iterator()), 1);
  };
  expectOutsideUntouched();
  EXPECT_FALSE(fs::exists(workingDir_ + "/hls"));
  EXPECT_EQ(StopWith(SIGTERM), 0) << Slurp(tmp_ + "/stderr");
  EXPECT_FALSE(fs::exists(workingDir_));
  expectOutsideUntouched();
}

TEST_F(PipelineTest, EncryptedTasksKeepTheirFilesPrivateAndLeaveNothingBehind) {
  // One key with a single directory level, converted; one whose decrypted content ffmpeg refuses.
  const Sealed solo = Seal(Sample(".webm"));
  const Sealed junk = Seal(std::string(20000, '\x42'));
  Put(bucket_, "solo/cam.webm.enc", solo.body);
  Put(bucket_, "enc/bad/junk.webm.enc", junk.body);
  Enqueue("solo", "solo/cam.webm.enc", solo.keyText, solo.ivText);
  Enqueue("junk", "enc/bad/junk.webm.enc", junk.keyText, junk.ivText);
  const mode_t oldMask = ::umask(022);
  StartService({{"MAX_TASKS_PROCESSING_COUNT", "1"}, {"RC_FFMPEG_DELAY", "2"}});
  ::umask(oldMask);

  // While the first conversion waits, the decrypted copy and its directories are private.
  auto deadline = std::chrono::steady_clock::now() + 60s;
  while (FfmpegRuns() == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_EQ(FfmpegRuns(), 1) << Slurp(tmp_ + "/stderr");
  auto modes = Modes(workingDir_);
  ASSERT_TRUE(modes.count(workingDir_ + "/solo/cam.webm")) << "no decrypted copy";
  for (const auto& [path, mode] : modes) {
    EXPECT_EQ(mode, fs::is_directory(path) ? 0700u : 0600u) << path;
  }
  struct stat root {};
  ASSERT_EQ(::stat(workingDir_.c_str(), &root), 0);
  EXPECT_EQ(root.st_mode & 07777, 0700u);

  ASSERT_TRUE(WaitForReports()) << Slurp(tmp_ + "/stderr");
  auto reports = Reports();
  EXPECT_EQ(reports["solo"].status(), vazureza::job_success) << reports["solo"].error();
  EXPECT_EQ(reports["junk"].status(), vazureza::error);
  EXPECT_EQ(reports["junk"].error(), "exit status 1");
  // Neither the one-level key's files nor the failed task's plaintext stay on disk.
  EXPECT_EQ(Modes(workingDir_), (std::map<std::string, unsigned>{}));
  EXPECT_EQ(StopWith(SIGTERM), 0) << Slurp(tmp_ + "/stderr");
}

// Storage far away: with several connections per transfer, an encrypted recording of several
// stretches downloads while it decrypts, and its converted file goes up in parts, to the very
// bytes that one connection gives.
TEST_F(PipelineTest, SeveralTransferStreamsGiveTheBytesOfOne) {
  const std::string plain = tmp_ + "/large.ts";
  auto [made, madeOut] =
      RunCommand({"ffmpeg",   "-hide_banner", "-loglevel", "error",
                  "-f",       "lavfi",        "-i",        "testsrc2=size=640x360:rate=25",
                  "-f",       "lavfi",        "-i",        "sine=frequency=440:sample_rate=48000",
                  "-c:v",     "mpeg2video",   "-b:v",      "40M",
                  "-minrate", "40M",          "-maxrate",  "40M",
                  "-bufsize", "4M",           "-c:a",      "mp2",
                  "-f",       "mpegts",       "-fs",       std::to_string(20 << 20),
                  "-y",       plain},
                 tmp_ + "/make-large");
  ASSERT_EQ(made, 0) << madeOut;
  const Sealed sealed = Seal(Slurp(plain));
  Put(bucket_, "far/ev/large.ts.enc", sealed.body);
  Put(bucket_, "far/ev/plain.ts", Slurp(plain));
  Enqueue("sealed", "far/ev/large.ts.enc", sealed.keyText, sealed.ivText);
  Enqueue("plain", "far/ev/plain.ts");
  StartService({{"S3_TRANSFER_STREAMS", "3"}, {"MAX_TASKS_PROCESSING_COUNT", "1"}});
  ASSERT_TRUE(WaitForReports()) << Slurp(tmp_ + "/stderr");
  auto reports = Reports();
  auto records = Records();
  for (const char* id : {"sealed", "plain"}) {
    EXPECT_EQ(reports[id].status(), vazureza::job_success) << id << ": " << reports[id].error();
  }

  // What the remux gives by hand, against what was stored (the sealed one decrypted).
  auto [remuxed, remuxOut] =
      RunCommand({"ffmpeg", "-fflags", "+genpts+igndts", "-loglevel", "warning", "-i", plain,
                  "-vcodec", "copy", "-acodec", "copy", "-threads", "1", "-y", tmp_ + "/hand.mp4"},
                 tmp_ + "/remux");
  ASSERT_EQ(remuxed, 0) << remuxOut;
  const std::string byHand = Slurp(tmp_ + "/hand.mp4");
  ASSERT_GT(byHand.size(), size_t{16} << 20) << "the converted file must need two parts";
  auto stored = s3_->StatObject(bucket_, "far/ev/plain.mp4");
  ASSERT_TRUE(stored.ok()) << stored.error().text();
  EXPECT_TRUE(stored->etag.ends_with("-2")) << "not in parts: " << stored->etag;
  auto plainOut = Get("far/ev/plain.mp4");
  ASSERT_TRUE(plainOut.has_value());
  EXPECT_TRUE(*plainOut == byHand) << plainOut->size() << " bytes against " << byHand.size();

  const auto& rec = records["sealed"];
  const std::string mk = masterKey_.KeyHexString(), miv = masterKey_.InitVectorHexString();
  WriteFile(tmp_ + "/out.key.sealed", *text::HexDecode(rec.file_enc_key()));
  WriteFile(tmp_ + "/out.iv.sealed", *text::HexDecode(rec.file_enc_iv()));
  ASSERT_TRUE(OpenSsl("aes-256-cbc", true, mk, miv, tmp_ + "/out.key.sealed", tmp_ + "/out.key"));
  ASSERT_TRUE(OpenSsl("aes-256-cbc", true, mk, miv, tmp_ + "/out.iv.sealed", tmp_ + "/out.iv"));
  auto sealedOut = Get("far/ev/large.mp4.enc");
  ASSERT_TRUE(sealedOut.has_value());
  WriteFile(tmp_ + "/out.mp4.enc", *sealedOut);
  ASSERT_TRUE(OpenSsl("aes-256-ofb", true, text::HexEncode(Slurp(tmp_ + "/out.key")),
                      text::HexEncode(Slurp(tmp_ + "/out.iv")), tmp_ + "/out.mp4.enc",
                      tmp_ + "/out.mp4"));
  EXPECT_TRUE(Slurp(tmp_ + "/out.mp4") == byHand);
  EXPECT_EQ(StopWith(SIGTERM), 0) << Slurp(tmp_ + "/stderr");
}

TEST_F(PipelineTest, AnOversizeDownloadLeavesNothingAndTheNextTaskSucceeds) {
  fs::create_directories(workingDir_);
  fs::permissions(workingDir_, fs::perms(0700));
  if (::mount("tmpfs", workingDir_.c_str(), "tmpfs", 0, "size=2m,mode=0700") != 0) {
    GTEST_SKIP() << "a small file system can't be mounted here: " << std::strerror(errno);
  }
  mounted_ = workingDir_;
  Put(bucket_, "big/ev/rec.ts", std::string(3 << 20, '\x47'));
  Put(bucket_, "next/ev/rec.ts", Sample(".ts"));
  Enqueue("big", "big/ev/rec.ts");
  Enqueue("next", "next/ev/rec.ts");
  StartService({{"MAX_TASKS_PROCESSING_COUNT", "1"}});
  ASSERT_TRUE(WaitForReports()) << Slurp(tmp_ + "/stderr");

  auto reports = Reports();
  EXPECT_EQ(reports["big"].status(), vazureza::error);
  EXPECT_EQ(reports["big"].error(),
            "write " + workingDir_ + "/big/ev/rec.ts: no space left on device");
  EXPECT_EQ(reports["next"].status(), vazureza::job_success) << reports["next"].error();
  EXPECT_TRUE(Get("next/ev/rec.mp4").has_value());
  EXPECT_EQ(Modes(workingDir_), (std::map<std::string, unsigned>{}));
  EXPECT_EQ(StopWith(SIGTERM), 0) << Slurp(tmp_ + "/stderr");
}

// Poison recordings made here with ffmpeg: two 1080p frames ten hours apart (WebM, and H.264 in
// Matroska), and two seconds of Opus whose last page claims ten hours.
std::string PipelineTest_MakePoison(const std::string& tmp, const std::string& kind) {
  const std::string path = tmp + "/poison" + kind;
  std::vector<std::string> argv = {"ffmpeg", "-nostdin", "-v", "error", "-y"};
  std::vector<std::string> frames = {"-f",        "lavfi",
                                     "-i",        "color=black:s=1920x1080:r=1:d=2",
                                     "-vf",       "setpts=N*36000/TB",
                                     "-fps_mode", "passthrough"};
  if (kind == ".webm") {
    argv.insert(argv.end(), frames.begin(), frames.end());
    argv.insert(argv.end(), {"-c:v", "libvpx", "-b:v", "100k"});
  } else if (kind == ".mkv") {
    argv.insert(argv.end(), frames.begin(), frames.end());
    argv.insert(argv.end(), {"-c:v", "libx264", "-preset", "ultrafast"});
  } else {
    argv.insert(argv.end(),
                {"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000:duration=2", "-af",
                 "asetpts=PTS+gt(T\\,1)*36000/TB", "-c:a", "libopus", "-b:a", "6k"});
  }
  argv.push_back(path);
  EXPECT_EQ(RunCommand(argv, tmp + "/make-poison").first, 0) << kind;
  return Slurp(path);
}

TEST_F(PipelineTest, PoisonRecordingsEndInAnErrorAndTheNextTaskConverts) {
  // At the default bounds, with the real ffmpeg first in PATH: each poison is refused at once
  // with the bound that refuses it, nothing is stored or left, and the slot goes to the next.
  for (std::string kind : {".webm", ".mkv", ".ogg"}) {
    Put(bucket_, "poison/ev/rec" + kind, PipelineTest_MakePoison(tmp_, kind));
    Enqueue("poison" + kind, "poison/ev/rec" + kind);
  }
  Put(bucket_, "fine/ev/cam.webm", Sample(".webm"));
  Enqueue("fine", "fine/ev/cam.webm");
  StartService({{"MAX_TASKS_PROCESSING_COUNT", "1"}, {"PATH", Env("PATH")}});
  ASSERT_TRUE(WaitForReports(120s)) << Slurp(tmp_ + "/stderr");

  auto reports = Reports();
  for (std::string kind : {".webm", ".mkv", ".ogg"}) {
    const auto& r = reports["poison" + kind];
    EXPECT_EQ(r.status(), vazureza::error) << kind;
    EXPECT_EQ(r.error().rfind("recording refused: ", 0), 0u) << r.error();
    EXPECT_NE(r.error().find(kind == ".ogg" ? " no sound for 3600" : " no video frame for 3600"),
              std::string::npos)
        << r.error();
    EXPECT_NE(r.error().find(kind == ".ogg" ? "(CONVERT_MAX_SILENCE_SEC)"
                                            : "(CONVERT_MAX_FRAME_GAP_SEC)"),
              std::string::npos)
        << r.error();
    EXPECT_FALSE(Get(std::string("poison/ev/rec") + (kind == ".ogg" ? ".mp3" : ".mp4")).has_value())
        << kind;
  }
  EXPECT_EQ(reports["fine"].status(), vazureza::job_success) << reports["fine"].error();
  EXPECT_TRUE(Get("fine/ev/cam.mp4").has_value());
  EXPECT_EQ(Records().size(), 1u);
  EXPECT_EQ(Modes(workingDir_), (std::map<std::string, unsigned>{}));
  EXPECT_EQ(StopWith(SIGTERM), 0) << Slurp(tmp_ + "/stderr");
}

TEST_F(PipelineTest, AConversionOverItsOutputBoundFailsAndStoresNothing) {
  Put(bucket_, "big/ev/rec.ts", Sample(".ts"));
  Enqueue("big", "big/ev/rec.ts");
  StartService(
      {{"CONVERT_OUTPUT_MB", "0"}, {"CONVERT_OUTPUT_PERCENT", "10"}, {"PATH", Env("PATH")}});
  ASSERT_TRUE(WaitForReports(120s)) << Slurp(tmp_ + "/stderr");
  auto report = Reports()["big"];
  EXPECT_EQ(report.status(), vazureza::error);
  EXPECT_EQ(report.error().rfind("conversion output exceeded ", 0), 0u) << report.error();
  EXPECT_NE(report.error().find("(CONVERT_OUTPUT_MB + CONVERT_OUTPUT_PERCENT of "),
            std::string::npos);
  EXPECT_FALSE(Get("big/ev/rec.mp4").has_value());
  EXPECT_TRUE(Records().empty());
  EXPECT_EQ(Modes(workingDir_), (std::map<std::string, unsigned>{}));
  EXPECT_EQ(StopWith(SIGTERM), 0) << Slurp(tmp_ + "/stderr");
}

TEST_F(PipelineTest, AKilledServiceLeavesNoFfmpegAndARestartCleansUp) {
  // A long conversion (three hours of a muted participant: silence to encode for half a minute)
  // keeps ffmpeg busy when the service is killed, as an OOM kill or a crash would. This test is
  // the orphan's subreaper: it learns its end.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  const std::string muted = tmp_ + "/muted.ogg";
  ASSERT_EQ(RunCommand({"python3", std::string(RC_TEST_SOURCE_DIR) + "/testing/media/dtx_ogg.py",
                        muted, "speech:1,dtx:10800"},
                       tmp_ + "/make-muted")
                .first,
            0);
  Put(bucket_, "stuck/ev/rec.ogg", Slurp(muted));
  Enqueue("stuck", "stuck/ev/rec.ogg");
  StartService({{"PATH", Env("PATH")}});
  pid_t ffmpeg = 0;
  auto deadline = std::chrono::steady_clock::now() + 60s;
  while (ffmpeg == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
    for (const auto& task :
         fs::directory_iterator("/proc/" + std::to_string(child_.pid) + "/task")) {
      std::ifstream children(task.path() / "children");
      pid_t pid = 0;
      while (children >> pid) {
        std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
        std::string name;
        if (comm >> name && name == "ffmpeg") ffmpeg = pid;
      }
    }
  }
  ASSERT_GT(ffmpeg, 0) << Slurp(tmp_ + "/stderr");
  std::this_thread::sleep_for(3s);
  ASSERT_EQ(::kill(child_.pid, SIGKILL), 0);
  ASSERT_TRUE(app::testing::WaitFor(child_, 10s).has_value());
  child_.pid = -1;
  int status = 0;
  ASSERT_EQ(::waitpid(ffmpeg, &status, 0), ffmpeg) << "ffmpeg outlived the service";
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  ::prctl(PR_SET_CHILD_SUBREAPER, 0);
  ASSERT_TRUE(fs::exists(workingDir_ + "/stuck/ev/rec.ogg")) << "what the killed run left";

  // A restart on the same directory works beside nothing, and its orderly stop removes all.
  StartService({{"PATH", Env("PATH")}});
  ASSERT_TRUE(WaitUntilPolling(standin_->FetchRequests().size())) << Slurp(tmp_ + "/stderr");
  EXPECT_EQ(StopWith(SIGTERM), 0) << Slurp(tmp_ + "/stderr");
  EXPECT_FALSE(fs::exists(workingDir_));
}

TEST_F(PipelineTest, AnUnsafeWorkingDirectoryIsRefusedAtStart) {
  fs::create_directories(workingDir_);
  struct Case {
    unsigned mode;
    uid_t owner;
    std::string want;
  } cases[] = {
      {0770, ::geteuid(), "is writable by group or others (mode 0770)"},
      {0757, ::geteuid(), "is writable by group or others (mode 0757)"},
      {0700, ::geteuid() + 1,
       "is owned by uid " + std::to_string(::geteuid() + 1) + ", not by the service's uid " +
           std::to_string(::geteuid())},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    ASSERT_EQ(::chmod(workingDir_.c_str(), c.mode), 0);
    if (::chown(workingDir_.c_str(), c.owner, static_cast<gid_t>(-1)) != 0) {
      GTEST_SKIP() << "can't hand the directory to another user here: " << std::strerror(errno);
    }
    StartService();
    auto status = app::testing::WaitFor(child_, 60s);
    ASSERT_TRUE(status.has_value());
    child_.pid = -1;
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1);
    std::string err = Slurp(tmp_ + "/stderr");
    EXPECT_NE(
        err.find(
            " Service start error: app - Run - unsafe working directory: working directory \"" +
            workingDir_ + "\" " + c.want + "\n"),
        std::string::npos)
        << err;
    ASSERT_EQ(::chown(workingDir_.c_str(), ::geteuid(), static_cast<gid_t>(-1)), 0);
  }
  EXPECT_TRUE(standin_->FetchRequests().empty()) << "no task is fetched";
  // A private directory of the service's own is fine.
  ASSERT_EQ(::chmod(workingDir_.c_str(), 0700), 0);
  StartService();
  ASSERT_TRUE(WaitUntilPolling()) << Slurp(tmp_ + "/stderr");
  EXPECT_EQ(StopWith(SIGTERM), 0);
}

TEST_F(PipelineTest, StartFailuresOfTheStorageClients) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string want;  // in the plain "Service start error" line
  } cases[] = {
      {{{"S3_BUCKET_NAME", "rc-e2e-none-" + bucket_}},
       "Service start error: app - Run - can't connect to s3: make s3 client: bucket rc-e2e-none-" +
           bucket_ + " does not exist\n"},
      {{{"S3_OLD_BUCKET_NAME", "rc-e2e-none-old"}},
       "Service start error: app - Run - can't connect to s3: make s3 old client: bucket "
       "rc-e2e-none-old does not exist\n"},
      {{{"S3_API_URL", "http://" + endpoint_}},
       "Service start error: app - Run - can't connect to s3: make s3 client: create client: "},
      {{{"S3_SECRET_KEY", "wrong" + secretKey_}},
       "Service start error: app - Run - can't connect to s3: make s3 client: check bucket "
       "exists: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    StartService(c.env);
    auto status = app::testing::WaitFor(child_, 60s);
    ASSERT_TRUE(status.has_value());
    child_.pid = -1;
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1);
    std::string err = Slurp(tmp_ + "/stderr");
    EXPECT_NE(err.find(" " + c.want), std::string::npos) << err;
  }
  // An old storage that is not configured is not looked at.
  size_t polled = standin_->FetchRequests().size();
  StartService({{"S3_OLD_API_URL", ""}, {"S3_OLD_BUCKET_NAME", "rc-e2e-none-old"}});
  ASSERT_TRUE(WaitUntilPolling(polled)) << Slurp(tmp_ + "/stderr");
  EXPECT_EQ(StopWith(SIGTERM), 0);
}

}  // namespace
}  // namespace app
