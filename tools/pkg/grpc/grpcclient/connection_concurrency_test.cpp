// A multi-address connection under concurrent calls while its elements come and go.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "testing/platform_standin/standin.h"
#include "tools/pkg/grpc/grpcclient/connection.h"
#include "vazureza/vazureza.grpc.pb.h"

namespace rc::grpcclient {
namespace {

using namespace std::chrono_literals;

TEST(ConnectionConcurrency, CallsFromManyThreadsWhileAServerStops) {
  auto a = platform_standin::Standin::Start({});
  auto b = platform_standin::Standin::Start({});
  ASSERT_TRUE(a.ok() && b.ok());
  auto conn = NewConnection({{(*a)->Address(), (*b)->Address()}, nullptr, {}});
  ASSERT_TRUE(conn.ok());
  for (int i = 0; i < 500 && ((*conn)->ElementState(0) != GRPC_CHANNEL_READY ||
                              (*conn)->ElementState(1) != GRPC_CHANNEL_READY);
       ++i) {
    std::this_thread::sleep_for(10ms);
  }

  constexpr int kThreads = 4;
  constexpr int kCalls = 40;
  std::atomic<int> ok{0};
  std::atomic<int> started{0};
  std::vector<std::thread> threads;
  threads.reserve(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      ++started;
      for (int i = 0; i < kCalls; ++i) {
        auto stub = vazureza::Vazureza::NewStub((*conn)->Pick());
        grpc::ClientContext ctx;
        ctx.set_deadline(std::chrono::system_clock::now() + 5s);
        google::protobuf::Empty req;
        vazureza::RecordsCleanExpiredConvertTasksResponse resp;
        if (stub->RecordsCleanExpiredConvertTasks(&ctx, req, &resp).ok()) ++ok;
      }
    });
  }
  while (started.load() < kThreads) std::this_thread::yield();
  (*b)->Shutdown();
  for (auto& th : threads) th.join();

  // Calls that went to b around its stop may fail, even after b's handler counted them (the stop
  // cancels calls still in flight after its grace period); every call that succeeded was served
  // by one of the two, and a carried on.
  int served = (*a)->PurgeCalls() + (*b)->PurgeCalls();
  EXPECT_GE(served, ok.load());
  EXPECT_LE(served, kThreads * kCalls);
  EXPECT_GE(ok.load(), kThreads * kCalls / 2);
  EXPECT_GT((*a)->PurgeCalls(), 0);
}

// Connections made and dropped while their state watches are still pending.
TEST(ConnectionConcurrency, ConnectionsComeAndGo) {
  auto a = platform_standin::Standin::Start({});
  ASSERT_TRUE(a.ok());
  std::vector<std::thread> threads;
  threads.reserve(3);
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10; ++i) {
        auto conn = NewConnection({{(*a)->Address(), (*a)->Address()}, nullptr, {}});
        ASSERT_TRUE(conn.ok());
        (void)(*conn)->Pick();
      }
    });
  }
  for (auto& th : threads) th.join();
}

}  // namespace
}  // namespace rc::grpcclient
