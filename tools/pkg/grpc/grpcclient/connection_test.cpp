#include "tools/pkg/grpc/grpcclient/connection.h"

#include <gtest/gtest.h>

#include <thread>

#include "testing/platform_standin/standin.h"
#include "tools/pkg/grpc/grpcclient/status_error.h"
#include "vazureza/vazureza.grpc.pb.h"

namespace rc::grpcclient {
namespace {

using platform_standin::Standin;
using namespace std::chrono_literals;

std::unique_ptr<Standin> StartStandin() {
  auto s = Standin::Start({});
  EXPECT_TRUE(s.ok()) << s.error().text();
  return s.ok() ? std::move(*s) : nullptr;
}

// One purge call on the channel the connection picks.
grpc::Status purge(const Connection& conn, std::chrono::milliseconds timeout = 2000ms) {
  auto stub = vazureza::Vazureza::NewStub(conn.Pick());
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + timeout);
  google::protobuf::Empty req;
  vazureza::RecordsCleanExpiredConvertTasksResponse resp;
  return stub->RecordsCleanExpiredConvertTasks(&ctx, req, &resp);
}

// Waits until pred holds or the limit passes; returns pred's last value.
template <typename Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = 10s) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// A loopback port with nothing listening on it (taken from a server that was then stopped).
int DeadPort() {
  auto s = StartStandin();
  int port = s->Port();
  s->Shutdown();
  return port;
}

TEST(NewConnection, TargetAndServiceConfigFollowTheAddressCount) {
  struct Case {
    std::vector<std::string> addresses;
    std::string target;
    std::string service_config;
  };
  const std::string rr = R"({"loadBalancingConfig": [{"round_robin":{}}]})";
  ASSERT_EQ(rr.size(), 45u);
  ASSERT_EQ(rr, kRoundRobinServiceConfig);
  const Case cases[] = {
      {{"127.0.0.1:1"}, "127.0.0.1:1", ""},
      {{"dns:///localhost:2"}, "dns:///localhost:2", ""},
      {{"127.0.0.1:1", "127.0.0.1:2"}, "multi:///127.0.0.1:1,127.0.0.1:2", rr},
      {{"127.0.0.1:1", "dns:///localhost:2", "127.0.0.1:3"},
       "multi:///127.0.0.1:1,dns:///localhost:2,127.0.0.1:3",
       rr},
      {{"127.0.0.1:1", "", "127.0.0.1:3"}, "multi:///127.0.0.1:1,,127.0.0.1:3", rr},
  };
  for (const auto& c : cases) {
    auto conn = NewConnection({c.addresses, nullptr, {}});
    ASSERT_TRUE(conn.ok()) << conn.error().text();
    EXPECT_EQ((*conn)->Target(), c.target);
    EXPECT_EQ((*conn)->ServiceConfig(), c.service_config);
    EXPECT_EQ((*conn)->Channels().size(), c.addresses.size());
  }
}

TEST(NewConnection, NoAddressFailsToDial) {
  auto conn = NewConnection({{}, nullptr, {}});
  ASSERT_FALSE(conn.ok());
  EXPECT_NE(conn.error().text().find("multi:///"), std::string::npos) << conn.error().text();
}

TEST(NewConnection, ExpiredContextFailsTheDial) {
  Context ctx{std::chrono::steady_clock::now() - 1s};
  auto conn = NewConnectionWithContext(ctx, {{"127.0.0.1:1"}, nullptr, {}});
  ASSERT_FALSE(conn.ok());
  EXPECT_EQ(conn.error().text(), "context deadline exceeded");
}

TEST(NewConnection, ConnectsAtOnceWithoutACall) {
  auto s = StartStandin();
  auto conn = NewConnection({{s->Address()}, nullptr, {}});
  ASSERT_TRUE(conn.ok());
  auto channel = (*conn)->Channels()[0];
  EXPECT_TRUE(eventually([&] { return channel->GetState(false) == GRPC_CHANNEL_READY; }));
  EXPECT_EQ(s->Calls().size(), 0u);
}

TEST(NewConnection, DownServerFailsCallsNotTheDial) {
  auto conn = NewConnection({{"127.0.0.1:" + std::to_string(DeadPort())}, nullptr, {}});
  ASSERT_TRUE(conn.ok()) << conn.error().text();
  auto status = purge(**conn);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::UNAVAILABLE) << status.error_message();
}

TEST(NewConnection, SpreadsCallsRoundRobinAndSkipsAStoppedServer) {
  auto a = StartStandin();
  auto b = StartStandin();
  auto conn =
      NewConnection({{a->Address(), "dns:///localhost:" + std::to_string(b->Port())}, nullptr, {}});
  ASSERT_TRUE(conn.ok()) << conn.error().text();
  ASSERT_TRUE(eventually([&] {
    return (*conn)->ElementState(0) == GRPC_CHANNEL_READY &&
           (*conn)->ElementState(1) == GRPC_CHANNEL_READY;
  }));

  for (int i = 0; i < 20; ++i) ASSERT_TRUE(purge(**conn).ok());
  EXPECT_EQ(a->PurgeCalls(), 10);
  EXPECT_EQ(b->PurgeCalls(), 10);

  b->Shutdown();
  ASSERT_TRUE(eventually([&] { return (*conn)->ElementState(1) != GRPC_CHANNEL_READY; }));
  for (int i = 0; i < 20; ++i) {
    auto status = purge(**conn);
    EXPECT_TRUE(status.ok()) << StatusError(status).text();
  }
  EXPECT_EQ(a->PurgeCalls(), 30);
}

TEST(NewConnection, AnEmptyElementNeverGetsACall) {
  auto s = StartStandin();
  auto conn = NewConnection({{"", s->Address(), ""}, nullptr, {}});
  ASSERT_TRUE(conn.ok()) << conn.error().text();
  ASSERT_TRUE(eventually([&] { return (*conn)->ElementState(1) == GRPC_CHANNEL_READY; }));
  for (int i = 0; i < 6; ++i) {
    auto status = purge(**conn);
    EXPECT_TRUE(status.ok()) << StatusError(status).text();
  }
  EXPECT_EQ(s->PurgeCalls(), 6);
}

TEST(NewConnection, AllElementsDownFailFast) {
  auto conn = NewConnection(
      {{"127.0.0.1:" + std::to_string(DeadPort()), "127.0.0.1:" + std::to_string(DeadPort())},
       nullptr,
       {}});
  ASSERT_TRUE(conn.ok());
  auto status = purge(**conn, 5000ms);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::UNAVAILABLE) << status.error_message();
}

TEST(NewConnection, EachConnectionOwnsItsTransport) {
  auto s = StartStandin();
  std::vector<std::shared_ptr<Connection>> conns;
  for (int i = 0; i < 3; ++i) {
    auto conn = NewConnection({{s->Address()}, nullptr, {}});
    ASSERT_TRUE(conn.ok());
    conns.push_back(*conn);
  }
  for (const auto& conn : conns) ASSERT_TRUE(purge(*conn).ok());
  EXPECT_EQ(s->Peers().size(), 3u);
}

TEST(NewConnection, CallerOptionsAreApplied) {
  auto s = StartStandin();
  auto conn = NewConnection({{s->Address()},
                             nullptr,
                             {WithChannelArgument(GRPC_ARG_PRIMARY_USER_AGENT_STRING, "rc-test")}});
  ASSERT_TRUE(conn.ok());
  ASSERT_TRUE(purge(**conn).ok());
  auto calls = s->Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_NE(calls[0].UserAgent.find("rc-test"), std::string::npos) << calls[0].UserAgent;
}

TEST(StatusError, CarriesTheCodeNameAndMessage) {
  EXPECT_TRUE(StatusError(grpc::Status::OK).ok());
  struct Case {
    grpc::StatusCode code;
    const char* name;
  };
  const Case cases[] = {
      {grpc::StatusCode::CANCELLED, "Canceled"},
      {grpc::StatusCode::UNKNOWN, "Unknown"},
      {grpc::StatusCode::INVALID_ARGUMENT, "InvalidArgument"},
      {grpc::StatusCode::DEADLINE_EXCEEDED, "DeadlineExceeded"},
      {grpc::StatusCode::NOT_FOUND, "NotFound"},
      {grpc::StatusCode::ALREADY_EXISTS, "AlreadyExists"},
      {grpc::StatusCode::PERMISSION_DENIED, "PermissionDenied"},
      {grpc::StatusCode::RESOURCE_EXHAUSTED, "ResourceExhausted"},
      {grpc::StatusCode::FAILED_PRECONDITION, "FailedPrecondition"},
      {grpc::StatusCode::ABORTED, "Aborted"},
      {grpc::StatusCode::OUT_OF_RANGE, "OutOfRange"},
      {grpc::StatusCode::UNIMPLEMENTED, "Unimplemented"},
      {grpc::StatusCode::INTERNAL, "Internal"},
      {grpc::StatusCode::UNAVAILABLE, "Unavailable"},
      {grpc::StatusCode::DATA_LOSS, "DataLoss"},
      {grpc::StatusCode::UNAUTHENTICATED, "Unauthenticated"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(StatusError(grpc::Status(c.code, "boom")).text(),
              std::string("rpc error: code = ") + c.name + " desc = boom");
  }
  EXPECT_EQ(StatusError(grpc::Status(static_cast<grpc::StatusCode>(20), "x")).text(),
            "rpc error: code = Code(20) desc = x");
}

TEST(StatusError, OnlyACallThatReachedNoServerIsNotReached) {
  // Nothing listens at any address: the call was never sent, and may be repeated.
  for (int addresses : {1, 2}) {
    std::vector<std::string> dead;
    dead.reserve(static_cast<size_t>(addresses));
    for (int i = 0; i < addresses; ++i) dead.push_back("127.0.0.1:" + std::to_string(DeadPort()));
    auto conn = NewConnection({dead, nullptr, {}});
    ASSERT_TRUE(conn.ok());
    errors::Error err = StatusError(purge(**conn));
    EXPECT_TRUE(errors::Is(err, ErrNotReached)) << err.text();
    EXPECT_EQ(err.text().rfind("rpc error: code = Unavailable desc = ", 0), 0u) << err.text();
  }
  // A server's own UNAVAILABLE and a time-out come after the call was sent: it may have acted.
  auto s = StartStandin();
  auto conn = NewConnection({{s->Address()}, nullptr, {}});
  ASSERT_TRUE(conn.ok());
  s->SetFault(platform_standin::kRecordsCleanExpiredConvertTasks,
              grpc::Status(grpc::StatusCode::UNAVAILABLE, "failed to connect to the database"));
  errors::Error err = StatusError(purge(**conn));
  EXPECT_EQ(err.text(), "rpc error: code = Unavailable desc = failed to connect to the database");
  EXPECT_FALSE(errors::Is(err, ErrNotReached));
  EXPECT_FALSE(errors::Is(StatusError(grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED, "late")),
                          ErrNotReached));
}

}  // namespace
}  // namespace rc::grpcclient
