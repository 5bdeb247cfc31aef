// Every call of a typed client carries its own deadline of GRPC_DEFAULT_TIMEOUT_SEC.
#include <gtest/gtest.h>

#include "internal/record_converter/grpc/clients/eventService.h"
#include "internal/record_converter/grpc/clients/kms.h"
#include "internal/record_converter/grpc/clients/standin_for_test.h"
#include "internal/record_converter/grpc/clients/vazureza.h"

namespace rc::clients {
namespace {

using namespace std::chrono_literals;

const std::string kDeadline = "rpc error: code = DeadlineExceeded desc = Deadline Exceeded";

struct Clients {
  std::shared_ptr<VazurezaClient> vazureza;
  std::shared_ptr<KmsClient> kms;
  std::shared_ptr<EventServiceClient> events;
};

Clients MakeClients(const config::Config& cfg) {
  Clients c;
  auto v = NewVazurezaClient(cfg);
  auto k = NewKmsClient(cfg);
  auto e = NewEventServiceClient(cfg);
  EXPECT_TRUE(v.ok() && k.ok() && e.ok());
  if (v.ok()) c.vazureza = *v;
  if (k.ok()) c.kms = *k;
  if (e.ok()) c.events = *e;
  return c;
}

// The texts of all six operations' errors (empty text: no error).
std::vector<std::string> CallAll(const Clients& c) {
  std::vector<std::string> texts;
  texts.push_back(c.vazureza->RecordConvertTaskFetch("org", false).error().text());
  texts.push_back(c.vazureza->RecordCreate("k", "e", "t", {}, {}, "", "").text());
  texts.push_back(
      c.vazureza->RecordConvertTaskUpdateStatus("t", "", TaskStatus::job_success).text());
  texts.push_back(c.vazureza->CleanExpiredTasks().error().text());
  texts.push_back(c.kms->GetRecordsMasterKey("org").error().text());
  texts.push_back(c.events->GetByID("e").error().text());
  return texts;
}

TEST(Deadline, ZeroTimeoutFailsEveryCallAtOnce) {
  auto server = StartStandin();
  ASSERT_TRUE(server);
  for (int timeout : {0, -1}) {
    auto clients = MakeClients(ConfigFor(server->Address(), 1, timeout));
    auto started = std::chrono::steady_clock::now();
    auto texts = CallAll(clients);
    auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(texts, (std::vector<std::string>{kDeadline, kDeadline, kDeadline, kDeadline,
                                               "make grpc call: " + kDeadline, kDeadline}));
    EXPECT_LT(took, 1s);
  }
  EXPECT_TRUE(server->Calls().empty()) << "no call may reach the server";
}

TEST(Deadline, ASlowServerFailsTheCallWhenItsDeadlinePasses) {
  auto server = StartStandin();
  ASSERT_TRUE(server);
  for (const char* method :
       {platform_standin::kRecordConvertTaskFetch, platform_standin::kRecordCreate,
        platform_standin::kRecordConvertTaskUpdateStatus,
        platform_standin::kRecordsCleanExpiredConvertTasks, platform_standin::kGetRecordsMasterKey,
        platform_standin::kGetByID}) {
    server->SetDelay(method, 3s);
  }
  server->SetMasterKey("org", {"00", "00"});
  auto clients = MakeClients(ConfigFor(server->Address(), 1, 1));
  auto texts = CallAll(clients);
  EXPECT_EQ(texts, (std::vector<std::string>{kDeadline, kDeadline, kDeadline, kDeadline,
                                             "make grpc call: " + kDeadline, kDeadline}));
}

TEST(Deadline, EachCallGetsAFreshDeadline) {
  auto server = StartStandin();
  ASSERT_TRUE(server);
  server->SetDelay(platform_standin::kRecordsCleanExpiredConvertTasks, 600ms);
  auto clients = MakeClients(ConfigFor(server->Address(), 1, 1));
  // Three calls of 0.6 s each outlast one second together, but each stays within its own.
  for (int i = 0; i < 3; ++i) {
    auto n = clients.vazureza->CleanExpiredTasks();
    EXPECT_TRUE(n.ok()) << n.error().text();
  }
}

TEST(Deadline, DownServerFailsCallsNotConstruction) {
  auto server = StartStandin();
  ASSERT_TRUE(server);
  std::string address = server->Address();
  server->Shutdown();
  auto clients = MakeClients(ConfigFor(address, 1, 2));
  ASSERT_TRUE(clients.vazureza && clients.kms && clients.events);
  for (const auto& text : CallAll(clients)) {
    EXPECT_NE(text.find("rpc error: code = Unavailable desc = "), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace rc::clients
