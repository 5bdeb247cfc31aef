#include "internal/record_converter/grpc/clients/pool.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "internal/record_converter/grpc/clients/pool_impl.h"
#include "internal/record_converter/grpc/clients/standin_for_test.h"

namespace rc::clients {
namespace {

TEST(CreateClients, CapacityBelowOneFailsBeforeAnyAdder) {
  for (int capacity : {0, -1, -100}) {
    int calls = 0;
    auto err = createClients(capacity, {[&] {
                               ++calls;
                               return errors::Error();
                             }});
    EXPECT_TRUE(errors::Is(err, ErrClientsPoolCapacityNotNatural));
    EXPECT_EQ(err.text(), "clients pool capacity is not a natural number");
    EXPECT_EQ(calls, 0);
  }
}

TEST(CreateClients, CallsEachAdderCapacityTimesInOrderAndStopsAtTheFirstError) {
  std::string trace;
  auto adder = [&](char c) {
    return [&trace, c] {
      trace += c;
      return errors::Error();
    };
  };
  EXPECT_TRUE(createClients(3, {adder('a'), adder('b')}).ok());
  EXPECT_EQ(trace, "aaabbb");

  trace.clear();
  const auto boom = errors::Error::New("boom");
  int n = 0;
  auto failing = [&] {
    trace += 'f';
    return ++n == 2 ? boom : errors::Error();
  };
  auto err = createClients(3, {failing, adder('b')});
  EXPECT_TRUE(errors::Is(err, boom));
  EXPECT_EQ(trace, "ff");
}

TEST(NewClientsPool, ConfigurationErrors) {
  struct Case {
    const char* name;
    std::function<void(config::Config&)> change;
    std::string text;
  };
  const Case cases[] = {
      {"capacity zero", [](config::Config& c) { c.GRPC.ClientsPoolCapacity = 0; },
       "clients pool capacity is not a natural number"},
      {"capacity negative", [](config::Config& c) { c.GRPC.ClientsPoolCapacity = -2; },
       "clients pool capacity is not a natural number"},
      {"no event service address", [](config::Config& c) { c.EventService.Addresses.clear(); },
       "create grpc connection: dial multi:///: no address in target"},
      {"no records service address", [](config::Config& c) { c.Vazureza.Addresses.clear(); },
       "create grpc connection: dial multi:///: no address in target"},
      {"TLS without client certificate",
       [](config::Config& c) {
         c.KMS.UseTLS = true;
         c.KMS.CACert = "/nonexistent/ca.pem";
       },
       "create grpc connection: make tls creds: load cert and key file: open : no such file or "
       "directory"},
  };
  for (const auto& c : cases) {
    auto cfg = ConfigFor("127.0.0.1:1", 2);
    c.change(cfg);
    auto pool = NewClientsPool(cfg);
    ASSERT_FALSE(pool.ok()) << c.name;
    EXPECT_EQ(pool.error().text(), c.text) << c.name;
  }
}

TEST(NewClientsPool, WithoutKmsAddressesThereIsNoKmsClient) {
  auto cfg = ConfigFor("127.0.0.1:1", 2);
  cfg.KMS.Addresses.clear();
  auto pool = NewClientsPool(cfg);
  ASSERT_TRUE(pool.ok()) << pool.error().text();
  auto* impl = dynamic_cast<clientsPool*>(pool->get());
  ASSERT_NE(impl, nullptr);
  EXPECT_EQ(impl->vazurezaClients.size(), 2u);
  EXPECT_EQ(impl->kmsClients.size(), 0u);
  EXPECT_EQ(impl->eventServiceClients.size(), 2u);
  for (int i = 0; i < 3; ++i) {
    auto kms = (*pool)->GetKmsClient();
    ASSERT_FALSE(kms.ok());
    EXPECT_EQ(kms.error().text(), "kms client is not initialized");
  }
}

TEST(NewClientsPool, ADownServerDoesNotFailTheBuild) {
  auto server = StartStandin();
  ASSERT_TRUE(server);
  auto address = server->Address();
  server->Shutdown();
  auto cfg = ConfigFor(address, 3, 1);
  auto pool = NewClientsPool(cfg);
  ASSERT_TRUE(pool.ok()) << pool.error().text();
  auto err =
      (*pool)->GetVazurezaClient()->RecordConvertTaskUpdateStatus("t", "", TaskStatus::error);
  EXPECT_EQ(err.text().rfind("rpc error: code = Unavailable", 0), 0u) << err.text();
}

TEST(NewClientsPool, OneClientPerServiceIsAlwaysThatClient) {
  auto pool = NewClientsPool(ConfigFor("127.0.0.1:1", 1));
  ASSERT_TRUE(pool.ok());
  auto v = (*pool)->GetVazurezaClient();
  auto e = (*pool)->GetEventServiceClient();
  auto k = (*pool)->GetKmsClient();
  ASSERT_TRUE(v && e && k.ok());
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ((*pool)->GetVazurezaClient(), v);
    EXPECT_EQ((*pool)->GetEventServiceClient(), e);
    EXPECT_EQ(*(*pool)->GetKmsClient(), *k);
  }
}

TEST(NewClientsPool, GettersPickAmongAllClients) {
  auto pool = NewClientsPool(ConfigFor("127.0.0.1:1", 3));
  ASSERT_TRUE(pool.ok());
  std::set<VazurezaClient*> v;
  std::set<EventServiceClient*> e;
  std::set<KmsClient*> k;
  for (int i = 0; i < 300; ++i) {
    v.insert((*pool)->GetVazurezaClient().get());
    e.insert((*pool)->GetEventServiceClient().get());
    k.insert((*pool)->GetKmsClient()->get());
  }
  EXPECT_EQ(v.size(), 3u);
  EXPECT_EQ(e.size(), 3u);
  EXPECT_EQ(k.size(), 3u);
}

// Capacity N means N transports per service: every typed client has a connection of its own.
TEST(NewClientsPool, CapacityThreeOpensThreeTransportsPerService) {
  for (bool withKms : {true, false}) {
    auto server = StartStandin();
    ASSERT_TRUE(server);
    server->SetMasterKey("org", {"00", "00"});
    evnt::Event event;
    event.set_id("e");
    server->SetEvent(event);
    auto cfg = ConfigFor(server->Address(), 3);
    if (!withKms) cfg.KMS.Addresses.clear();
    auto pool = NewClientsPool(cfg);
    ASSERT_TRUE(pool.ok()) << pool.error().text();
    auto* impl = dynamic_cast<clientsPool*>(pool->get());
    ASSERT_NE(impl, nullptr);
    for (const auto& c : impl->vazurezaClients) ASSERT_TRUE(c->CleanExpiredTasks().ok());
    for (const auto& c : impl->kmsClients) ASSERT_TRUE(c->GetRecordsMasterKey("org").ok());
    for (const auto& c : impl->eventServiceClients) ASSERT_TRUE(c->GetByID("e").ok());
    EXPECT_EQ(server->Peers("/vazureza.Vazureza/").size(), 3u);
    EXPECT_EQ(server->Peers("/kms.KmsService/").size(), withKms ? 3u : 0u);
    EXPECT_EQ(server->Peers("/evnt.Events/").size(), 3u);
    EXPECT_EQ(server->Peers().size(), withKms ? 9u : 6u);
  }
}

// The scheduler, the workers and the cleaner share the pool and its clients.
TEST(NewClientsPool, ConcurrentGettersAndCalls) {
  auto server = StartStandin();
  ASSERT_TRUE(server);
  server->SetMasterKey("org", {"00ff", "ff00"});
  evnt::Event event;
  event.set_id("e");
  event.set_orgid("org");
  server->SetEvent(event);
  auto pool = NewClientsPool(ConfigFor(server->Address(), 3));
  ASSERT_TRUE(pool.ok());

  constexpr int kThreads = 6;
  constexpr int kRounds = 20;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  threads.reserve(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        auto records = (*pool)->GetVazurezaClient();
        std::string id = std::to_string(t) + "-" + std::to_string(i);
        if (!records->RecordCreate("k/" + id, "e", id, {}, {}, "", "").ok()) ++failures;
        if (!records->RecordConvertTaskUpdateStatus(id, "", TaskStatus::job_success).ok())
          ++failures;
        auto ev = (*pool)->GetEventServiceClient()->GetByID("e");
        auto kms = (*pool)->GetKmsClient();
        if (!ev.ok() || !kms.ok()) {
          ++failures;
          continue;
        }
        auto key = (*kms)->GetRecordsMasterKey(ev->OrgID);
        if (!key.ok() || key->Key != std::string("\x00\xff", 2)) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(server->Records().size(), static_cast<size_t>(kThreads * kRounds));
  EXPECT_EQ(server->StatusUpdates().size(), static_cast<size_t>(kThreads * kRounds));
}

}  // namespace
}  // namespace rc::clients
