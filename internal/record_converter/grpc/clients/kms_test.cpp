#include "internal/record_converter/grpc/clients/kms.h"

#include <gtest/gtest.h>

#include "internal/record_converter/grpc/clients/eventService.h"
#include "internal/record_converter/grpc/clients/standin_for_test.h"

namespace rc::clients {
namespace {

using namespace std::chrono_literals;

class KeyAndEventClientsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = StartStandin();
    ASSERT_TRUE(server_);
    cfg_ = ConfigFor(server_->Address());
    auto k = NewKmsClient(cfg_);
    ASSERT_TRUE(k.ok()) << k.error().text();
    kmsClient_ = *k;
    auto e = NewEventServiceClient(cfg_);
    ASSERT_TRUE(e.ok()) << e.error().text();
    eventClient_ = *e;
  }
  std::unique_ptr<platform_standin::Standin> server_;
  config::Config cfg_;
  std::shared_ptr<KmsClient> kmsClient_;
  std::shared_ptr<EventServiceClient> eventClient_;
};

TEST_F(KeyAndEventClientsTest, MasterKeyTextsAreDecoded) {
  server_->SetMasterKey("org-1", {"0AfF", "10"});
  server_->SetMasterKey("org-empty", {"", ""});
  auto key = kmsClient_->GetRecordsMasterKey("org-1");
  ASSERT_TRUE(key.ok()) << key.error().text();
  EXPECT_EQ(key->Key, std::string("\x0a\xff", 2));
  EXPECT_EQ(key->InitVector, "\x10");
  EXPECT_EQ(server_->MasterKeyRequests(), std::vector<std::string>{"org-1"});

  auto empty = kmsClient_->GetRecordsMasterKey("org-empty");
  ASSERT_TRUE(empty.ok()) << empty.error().text();
  EXPECT_TRUE(empty->Key.empty());
  EXPECT_TRUE(empty->InitVector.empty());
}

TEST_F(KeyAndEventClientsTest, MasterKeyErrorsAreWrapped) {
  server_->SetMasterKey("bad-key", {"zz", "00"});
  server_->SetMasterKey("bad-iv", {"00", "abc"});
  struct Case {
    std::string org;
    std::string prefix;
  };
  const Case cases[] = {
      {"bad-key", "parse keychain: decode key: "},
      {"bad-iv", "parse keychain: decode init vector: "},
      {"nobody", "make grpc call: rpc error: code = NotFound desc = "},
  };
  for (const auto& c : cases) {
    auto key = kmsClient_->GetRecordsMasterKey(c.org);
    ASSERT_FALSE(key.ok()) << c.org;
    EXPECT_EQ(key.error().text().rfind(c.prefix, 0), 0u) << key.error().text();
  }
}

TEST_F(KeyAndEventClientsTest, EventIsMappedWhole) {
  evnt::Event m;
  m.set_id("event-1");
  m.set_title("Weekly");
  m.set_status(evnt::STATUS_ONLINE);
  m.set_ownerid("user-1");
  m.set_slug("weekly");
  m.mutable_createdat()->set_seconds(100);
  m.mutable_createdat()->set_nanos(5);
  m.set_sipnumber("123");
  m.set_type(evnt::TYPE_PERSONAL);
  m.set_isoncloud(true);
  m.set_parentid("parent");
  m.set_orgid("org-9");
  m.add_params("p1");
  m.set_url("https://example.com/e");
  m.set_accesscode("0000");
  m.mutable_pstn()->set_number("+100");
  m.mutable_pstn()->set_pin(-42);
  server_->SetEvent(m);
  evnt::Event bare;
  bare.set_id("bare");
  server_->SetEvent(bare);

  auto e = eventClient_->GetByID("event-1");
  ASSERT_TRUE(e.ok()) << e.error().text();
  EXPECT_EQ(e->ID, "event-1");
  EXPECT_EQ(e->Title, "Weekly");
  EXPECT_EQ(e->Status, EventStatus::STATUS_ONLINE);
  EXPECT_EQ(e->OwnerID, "user-1");
  EXPECT_EQ(e->Slug, "weekly");
  EXPECT_EQ(e->CreatedAt.time_since_epoch(), 100s + 5ns);
  EXPECT_EQ(e->SIPNumber, "123");
  EXPECT_EQ(e->Type, EventType::TYPE_PERSONAL);
  EXPECT_TRUE(e->IsOnCloud);
  EXPECT_EQ(e->ParentID, "parent");
  EXPECT_EQ(e->OrgID, "org-9");
  EXPECT_EQ(e->Params, std::vector<std::string>{"p1"});
  EXPECT_EQ(e->URL, "https://example.com/e");
  EXPECT_EQ(e->AccessCode, "0000");
  EXPECT_EQ(e->PSTN.Number, "+100");
  EXPECT_EQ(e->PSTN.PIN, -42);

  auto b = eventClient_->GetByID("bare");
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(b->OrgID, "");
  EXPECT_EQ(b->CreatedAt, TimePoint{});
  EXPECT_EQ(server_->EventRequests(), (std::vector<std::string>{"event-1", "bare"}));
}

TEST_F(KeyAndEventClientsTest, EventErrorIsUnchanged) {
  auto e = eventClient_->GetByID("missing");
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.error().text(), "rpc error: code = NotFound desc = event \"missing\" not found");
}

}  // namespace
}  // namespace rc::clients
