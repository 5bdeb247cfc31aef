#include "testing/platform_standin/standin.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string_view>
#include <utility>

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include "testing/platform_standin/admin.h"
#include "testing/platform_standin/json.h"

#include "vazureza/vazureza.grpc.pb.h"

extern char** environ;

namespace rc::platform_standin {
namespace {

using namespace std::chrono_literals;

std::unique_ptr<vazureza::Vazureza::Stub> StubFor(int port) {
  return vazureza::Vazureza::NewStub(
      grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials()));
}

// Fetches one task; empty optional when none is waiting.
std::optional<vazureza::Task> fetch(vazureza::Vazureza::Stub& stub, const std::string& org,
                                    bool cloud) {
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + 5s);
  vazureza::RecordConvertTaskFetchRequest req;
  req.set_organization_id(org);
  req.set_is_on_cloud(cloud);
  vazureza::RecordConvertTaskFetchResponse resp;
  auto status = stub.RecordConvertTaskFetch(&ctx, req, &resp);
  EXPECT_TRUE(status.ok()) << status.error_message();
  if (!resp.has_task()) return std::nullopt;
  return resp.task();
}

int purge(vazureza::Vazureza::Stub& stub) {
  grpc::ClientContext ctx;
  google::protobuf::Empty req;
  vazureza::RecordsCleanExpiredConvertTasksResponse resp;
  EXPECT_TRUE(stub.RecordsCleanExpiredConvertTasks(&ctx, req, &resp).ok());
  return resp.cleaned_tasks_count();
}

TEST(TaskJson, ParsesTasksWithQueueKeys) {
  auto json = nlohmann::json::parse(R"({"tasks": [
    {"id": "t1", "event_id": "e1", "status": "job_ready", "record_start_at": "2024-05-01T10:00:00.25Z",
     "s3_source_path": "a/b.ts", "file_enc_key": "aa", "fileEncIv": "bb",
     "organization_id": "org", "is_on_cloud": true, "expires_at": "2024-01-01T00:00:00Z"},
    {"id": "t2", "status": 5}
  ]})");
  auto tasks = QueuedTasksFromJson(json);
  ASSERT_TRUE(tasks.ok()) << tasks.error().text();
  ASSERT_EQ(tasks->size(), 2u);
  const auto& t = (*tasks)[0];
  EXPECT_EQ(t.Task.id(), "t1");
  EXPECT_EQ(t.Task.status(), vazureza::job_ready);
  EXPECT_EQ(t.Task.record_start_at().seconds(), 1714557600);
  EXPECT_EQ(t.Task.record_start_at().nanos(), 250000000);
  EXPECT_FALSE(t.Task.has_record_end_at());
  EXPECT_EQ(t.Task.file_enc_iv(), "bb");
  EXPECT_EQ(t.OrganizationID, "org");
  EXPECT_EQ(t.IsOnCloud, true);
  ASSERT_TRUE(t.ExpiresAt.has_value());
  EXPECT_EQ((*tasks)[1].Task.status(), vazureza::error);
  EXPECT_FALSE((*tasks)[1].IsOnCloud.has_value());

  // Written back, the task keeps its queue keys.
  auto back = QueuedTaskToJson(t);
  EXPECT_EQ(back["organization_id"], "org");
  EXPECT_EQ(back["expires_at"], "2024-01-01T00:00:00Z");
  EXPECT_EQ(back["record_start_at"], "2024-05-01T10:00:00.250Z");
}

TEST(TaskJson, RejectsBadInput) {
  const char* bad[] = {
      R"("text")",
      R"([{"id": "t", "no_such_field": 1}])",
      R"({"id": "t", "record_start_at": "yesterday"})",
      R"({"id": "t", "is_on_cloud": "yes"})",
      R"({"id": "t", "expires_at": "99999-01-01T00:00:00Z"})",
      R"({"id": "t", "status": "finished"})",
      R"([1])",
  };
  for (const char* text : bad) {
    auto tasks = QueuedTasksFromJson(nlohmann::json::parse(text));
    EXPECT_FALSE(tasks.ok()) << text;
  }
}

TEST(Standin, FetchHonoursOrganisationAndCloudFlag) {
  auto s = Standin::Start({});
  ASSERT_TRUE(s.ok());
  auto& server = **s;
  auto tasks = QueuedTasksFromJson(nlohmann::json::parse(R"([
    {"id": "cloud-org1", "organization_id": "org1", "is_on_cloud": true},
    {"id": "any"},
    {"id": "org2", "organization_id": "org2"}
  ])"));
  ASSERT_TRUE(tasks.ok());
  for (auto& t : *tasks) server.Enqueue(t);
  auto stub = StubFor(server.Port());

  EXPECT_EQ(fetch(*stub, "org2", false)->id(), "any");
  EXPECT_EQ(fetch(*stub, "org2", false)->id(), "org2");
  EXPECT_FALSE(fetch(*stub, "org1", false).has_value());
  EXPECT_EQ(fetch(*stub, "org1", true)->id(), "cloud-org1");
  EXPECT_TRUE(server.Queue().empty());
  EXPECT_EQ(server.FetchedTasks().size(), 3u);
  EXPECT_EQ(server.FetchRequests().size(), 4u);
}

TEST(Standin, PurgeRemovesExpiredTasksOrAnswersTheSetCount) {
  auto s = Standin::Start({});
  ASSERT_TRUE(s.ok());
  auto& server = **s;
  auto past = std::chrono::system_clock::now() - 1h;
  auto future = std::chrono::system_clock::now() + 1h;
  server.Enqueue({vazureza::Task(), "", std::nullopt, past});
  server.Enqueue({vazureza::Task(), "", std::nullopt, future});
  server.Enqueue({vazureza::Task(), "", std::nullopt, past});
  server.Enqueue({vazureza::Task(), "", std::nullopt, std::nullopt});
  auto stub = StubFor(server.Port());
  EXPECT_EQ(purge(*stub), 2);
  EXPECT_EQ(server.Queue().size(), 2u);
  EXPECT_EQ(purge(*stub), 0);
  server.SetPurgeCount(-4);
  EXPECT_EQ(purge(*stub), -4);
  EXPECT_EQ(server.Queue().size(), 2u);
  EXPECT_EQ(server.PurgeCalls(), 3);
}

TEST(Standin, ABusyPortIsRefused) {
  auto a = Standin::Start({});
  ASSERT_TRUE(a.ok());
  Options same;
  same.Port = (*a)->Port();
  auto b = Standin::Start(same);
  ASSERT_FALSE(b.ok());
  EXPECT_EQ(b.error().text(), "listen on 127.0.0.1:" + std::to_string(same.Port) + " failed");
}

TEST(Admin, DrivesAndShowsTheStandin) {
  auto s = Standin::Start({});
  ASSERT_TRUE(s.ok());
  auto admin = AdminServer::Start(**s, 0);
  ASSERT_TRUE(admin.ok()) << admin.error().text();
  httplib::Client http("127.0.0.1", (*admin)->Port());

  auto res = http.Post("/tasks", R"({"id": "t1", "event_id": "e1"})", "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(nlohmann::json::parse(res->body)["queued"], 1);

  res = http.Post("/config", R"({"master_keys": {"org": {"key": "00", "init_vector": "11"}},
                                 "events": [{"ID": "e1", "OrgID": "org"}], "purge_count": 9})",
                  "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200) << res->body;

  res = http.Post(
      "/faults",
      R"({"method": "/vazureza.Vazureza/RecordCreate", "code": "Unavailable", "message": "down"})",
      "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200) << res->body;

  auto stub = StubFor((*s)->Port());
  {
    grpc::ClientContext ctx;
    vazureza::RecordCreateRequest req;
    vazureza::RecordCreateResponse resp;
    auto status = stub->RecordCreate(&ctx, req, &resp);
    EXPECT_EQ(status.error_code(), grpc::StatusCode::UNAVAILABLE);
    EXPECT_EQ(status.error_message(), "down");
  }
  EXPECT_EQ(purge(*stub), 9);
  EXPECT_EQ(fetch(*stub, "org", false)->id(), "t1");

  res = http.Get("/state");
  ASSERT_TRUE(res);
  auto state = nlohmann::json::parse(res->body);
  EXPECT_EQ(state["fetched_tasks"][0]["id"], "t1");
  EXPECT_EQ(state["purge_calls"], 1);
  EXPECT_EQ(state["calls"]["/vazureza.Vazureza/RecordCreate"], 1);
  EXPECT_TRUE(state["records"].empty());

  for (const char* body :
       {"not json", R"({"method": 1})", R"({"method": "/x/y", "code": "Nope"})"}) {
    res = http.Post("/faults", body, "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 400) << body;
    EXPECT_TRUE(nlohmann::json::parse(res->body).contains("error"));
  }
  res = http.Delete("/faults");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
}

// The binary as the demo uses it: ports on standard output, tasks from a file, state file.
TEST(Binary, ServesTasksFromAFileAndWritesItsState) {
  std::string bin = RC_PLATFORM_STANDIN_BIN;
  auto dir = std::filesystem::temp_directory_path() / ("standin_bin_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "tasks.json") << R"([{"id": "file-task", "s3_source_path": "x/y.webm"}])";
  std::ofstream(dir / "config.json") << R"({"master_keys": {"o": {"key": "", "init_vector": ""}}})";

  std::vector<std::string> args = {bin,
                                   "--tasks",
                                   (dir / "tasks.json").string(),
                                   "--config",
                                   (dir / "config.json").string(),
                                   "--state-file",
                                   (dir / "state.json").string()};
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, bin.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  ASSERT_EQ(rc, 0);
  FILE* proc = fdopen(out[0], "r");
  ASSERT_NE(proc, nullptr);
  int grpcPort = 0;
  int adminPort = 0;
  char line[128];
  while ((grpcPort == 0 || adminPort == 0) && fgets(line, sizeof line, proc) != nullptr) {
    const std::string_view l(line);
    for (auto [key, port] : {std::pair{std::string_view("grpc_port="), &grpcPort},
                             std::pair{std::string_view("admin_port="), &adminPort}}) {
      if (l.substr(0, key.size()) == key)
        std::from_chars(l.data() + key.size(), l.data() + l.size(), *port);
    }
  }
  fclose(proc);
  EXPECT_GT(grpcPort, 0);
  EXPECT_GT(adminPort, 0);

  if (grpcPort > 0 && adminPort > 0) {
    auto stub = StubFor(grpcPort);
    auto task = fetch(*stub, "", false);
    ASSERT_TRUE(task.has_value());
    EXPECT_EQ(task->s3_source_path(), "x/y.webm");
    httplib::Client http("127.0.0.1", adminPort);
    auto res = http.Get("/state");
    ASSERT_TRUE(res);
    EXPECT_EQ(nlohmann::json::parse(res->body)["fetched_tasks"].size(), 1u);
  }

  ASSERT_EQ(kill(pid, SIGTERM), 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  std::ifstream stateFile(dir / "state.json");
  auto state = nlohmann::json::parse(stateFile, nullptr, false);
  ASSERT_FALSE(state.is_discarded());
  EXPECT_EQ(state["fetched_tasks"][0]["id"], "file-task");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace rc::platform_standin
