#include "platform/libs/curl/handle_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/libs/curl/callbacks.h"
#include "platform/libs/curl/global_init.h"
#include "platform/libs/curl/server_for_test.h"

namespace rc::curl {
namespace {

TEST(HandlePool, ReusesTheLastReleasedHandleWithItsOptionsForgotten) {
  HandlePool pool(4);
  CURL* first = nullptr;
  int marker = 0;
  {
    HandlePool::Lease lease = pool.Acquire();
    ASSERT_TRUE(lease);
    first = lease.get();
    curl_easy_setopt(lease.get(), CURLOPT_PRIVATE, &marker);
    EXPECT_EQ(pool.idle(), 0u);
  }
  EXPECT_EQ(pool.idle(), 1u);
  HandlePool::Lease again = pool.Acquire();
  EXPECT_EQ(again.get(), first);
  EXPECT_EQ(pool.idle(), 0u);
  // The next user must not inherit pointers into the last transfer.
  void* priv = &marker;
  ASSERT_EQ(curl_easy_getinfo(again.get(), CURLINFO_PRIVATE, &priv), CURLE_OK);
  EXPECT_EQ(priv, nullptr);
}

TEST(HandlePool, KeepsAtMostMaxIdleAndLendsEachHandleOnce) {
  constexpr size_t kMaxIdle = 3;
  HandlePool pool(kMaxIdle);
  std::set<CURL*> lent;
  {
    std::vector<HandlePool::Lease> leases;
    for (size_t i = 0; i < kMaxIdle + 2; ++i) {
      leases.push_back(pool.Acquire());
      ASSERT_TRUE(leases.back());
      EXPECT_TRUE(lent.insert(leases.back().get()).second) << "handle lent twice";
    }
    EXPECT_EQ(pool.idle(), 0u);
  }
  EXPECT_EQ(pool.idle(), kMaxIdle);
  // The handles kept are some of those lent; beyond them the pool makes new ones.
  std::vector<HandlePool::Lease> again;
  for (size_t i = 0; i < kMaxIdle; ++i) {
    again.push_back(pool.Acquire());
    EXPECT_TRUE(lent.count(again.back().get()) == 1);
  }
  EXPECT_EQ(pool.idle(), 0u);
}

TEST(HandlePool, MovedLeaseGoesBackOnce) {
  HandlePool pool(2);
  {
    HandlePool::Lease a = pool.Acquire();
    CURL* h = a.get();
    HandlePool::Lease b = std::move(a);
    EXPECT_FALSE(a);  // NOLINT(bugprone-use-after-move): the moved-from state is defined
    EXPECT_EQ(b.get(), h);
    HandlePool::Lease c = pool.Acquire();
    c = std::move(b);  // c's own handle goes back now
    EXPECT_EQ(pool.idle(), 1u);
    EXPECT_EQ(c.get(), h);
  }
  EXPECT_EQ(pool.idle(), 2u);
}

struct Discard : Callbacks {};

// Whether the transfer opened a connection of its own (0: it reused one).
long FetchConnects(HandlePool& pool, const std::string& url) {
  HandlePool::Lease lease = pool.Acquire();
  Discard discard;
  curl_easy_setopt(lease.get(), CURLOPT_URL, url.c_str());
  SetWriteCallback(lease.get(), discard);
  EXPECT_EQ(curl_easy_perform(lease.get()), CURLE_OK);
  long connects = -1;
  EXPECT_EQ(curl_easy_getinfo(lease.get(), CURLINFO_NUM_CONNECTS, &connects), CURLE_OK);
  return connects;
}

TEST(HandlePool, ReusedHandlesReuseTheirConnections) {
  testing::TestServer server;
  HandlePool pool(2);
  EXPECT_EQ(FetchConnects(pool, server.Url("/body")), 1);
  EXPECT_EQ(FetchConnects(pool, server.Url("/body")), 0);
  EXPECT_EQ(FetchConnects(pool, server.Url("/headers")), 0);
}

TEST(HandlePool, ThreadsNeverShareAHandle) {
  constexpr size_t kMaxIdle = 4;
  constexpr int kThreads = 8;
  constexpr int kRounds = 200;
  HandlePool pool(kMaxIdle);
  std::mutex mu;
  std::set<CURL*> in_use;
  std::atomic<int> shared{0};
  std::atomic<int> empty{0};
  std::vector<std::thread> threads;
  threads.reserve(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        HandlePool::Lease lease = pool.Acquire();
        if (!lease) {
          empty++;
          continue;
        }
        {
          std::lock_guard lock(mu);
          if (!in_use.insert(lease.get()).second) shared++;
        }
        curl_easy_setopt(lease.get(), CURLOPT_PRIVATE, &mu);  // a write to the handle
        std::lock_guard lock(mu);
        in_use.erase(lease.get());
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(shared.load(), 0);
  EXPECT_EQ(empty.load(), 0);
  EXPECT_LE(pool.idle(), kMaxIdle);
  EXPECT_GE(pool.idle(), 1u);
}

TEST(GlobalInit, EveryThreadGetsTheOneOutcome) {
  std::vector<std::thread> threads;
  threads.reserve(8);
  std::atomic<int> failed{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      if (!GlobalInit().ok()) failed++;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failed.load(), 0);
}

}  // namespace
}  // namespace rc::curl
