#include "internal/record_converter/grpc/clients/vazureza.h"

#include <gtest/gtest.h>

#include "internal/record_converter/grpc/clients/standin_for_test.h"

namespace rc::clients {
namespace {

using namespace std::chrono_literals;
using platform_standin::kRecordConvertTaskFetch;
using platform_standin::QueuedTask;

google::protobuf::Timestamp ts(std::int64_t seconds, std::int32_t nanos) {
  google::protobuf::Timestamp t;
  t.set_seconds(seconds);
  t.set_nanos(nanos);
  return t;
}

class VazurezaClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = StartStandin();
    ASSERT_TRUE(server_);
    cfg_ = ConfigFor(server_->Address());
    auto c = NewVazurezaClient(cfg_);
    ASSERT_TRUE(c.ok()) << c.error().text();
    client_ = *c;
  }
  std::unique_ptr<platform_standin::Standin> server_;
  config::Config cfg_;
  std::shared_ptr<VazurezaClient> client_;
};

TEST_F(VazurezaClientTest, FetchOfAnEmptyQueueIsNoTaskAndNoError) {
  auto task = client_->RecordConvertTaskFetch("org-1", true);
  ASSERT_TRUE(task.ok()) << task.error().text();
  EXPECT_FALSE(task->has_value());
  auto requests = server_->FetchRequests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].organization_id(), "org-1");
  EXPECT_TRUE(requests[0].is_on_cloud());
}

TEST_F(VazurezaClientTest, FetchMapsEveryTaskField) {
  QueuedTask q;
  auto& m = q.Task;
  m.set_id("task-1");
  m.set_event_id("event-1");
  m.set_status(vazureza::job_processing);
  *m.mutable_record_start_at() = ts(1714557600, 500000000);
  *m.mutable_record_end_at() = ts(-1, 999999999);  // a nanosecond before the epoch
  m.add_emails_to_resend("a@example.com");
  m.add_emails_to_resend("b@example.com");
  m.set_s3_source_path("rec/2024/a.ts.enc");
  *m.mutable_processing_end_at() = ts(5, 0);
  m.set_processing_node_ip("10.0.0.5");
  m.set_error("old error");
  m.set_file_enc_key("ab");
  m.set_file_enc_iv("cd");
  server_->Enqueue(q);

  auto task = client_->RecordConvertTaskFetch("", false);
  ASSERT_TRUE(task.ok()) << task.error().text();
  ASSERT_TRUE(task->has_value());
  const Task& t = **task;
  EXPECT_EQ(t.Id, "task-1");
  EXPECT_EQ(t.EventId, "event-1");
  EXPECT_EQ(t.Status, TaskStatus::job_processing);
  EXPECT_EQ(t.RecordStartAt.time_since_epoch(), 1714557600s + 500ms);
  EXPECT_EQ(t.RecordEndAt.time_since_epoch(), -1ns);
  EXPECT_EQ(t.EmailsToResend, (std::vector<std::string>{"a@example.com", "b@example.com"}));
  EXPECT_EQ(t.S3SourcePath, "rec/2024/a.ts.enc");
  EXPECT_EQ(t.ProcessingStartAt, TimePoint{}) << "an absent time reads as the epoch";
  EXPECT_EQ(t.ProcessingEndAt.time_since_epoch(), 5s);
  EXPECT_EQ(t.ProcessingNodeIp, "10.0.0.5");
  EXPECT_EQ(t.Error, "old error");
  EXPECT_EQ(t.FileEncKey, "ab");
  EXPECT_EQ(t.FileEncIv, "cd");

  // The queue is now empty again.
  auto next = client_->RecordConvertTaskFetch("", false);
  ASSERT_TRUE(next.ok());
  EXPECT_FALSE(next->has_value());
}

TEST_F(VazurezaClientTest, TimesBeyondTheClockRangeAreClamped) {
  QueuedTask q;
  q.Task.set_id("far");
  *q.Task.mutable_record_start_at() = ts(253402300799, 0);  // 9999-12-31
  *q.Task.mutable_record_end_at() = ts(-62135596800, 0);    // 0001-01-01
  server_->Enqueue(q);
  auto task = client_->RecordConvertTaskFetch("", false);
  ASSERT_TRUE(task.ok() && task->has_value());
  EXPECT_EQ((*task)->RecordStartAt, TimePoint::max());
  EXPECT_EQ((*task)->RecordEndAt, TimePoint::min());
}

TEST_F(VazurezaClientTest, AnErrorStatusIsAnErrorNotAnEmptyQueue) {
  server_->SetFault(kRecordConvertTaskFetch, grpc::Status(grpc::StatusCode::NOT_FOUND, "no task"));
  auto task = client_->RecordConvertTaskFetch("org", false);
  ASSERT_FALSE(task.ok());
  EXPECT_EQ(task.error().text(), "rpc error: code = NotFound desc = no task");
}

TEST_F(VazurezaClientTest, RecordCreateSendsEveryField) {
  const TimePoint start{1714557600s + 123456789ns};
  ASSERT_TRUE(
      client_->RecordCreate("rec/a.mp4", "event-1", "task-1", start, TimePoint{}, "", "").ok());
  ASSERT_TRUE(client_
                  ->RecordCreate("rec/b.mp4.enc", "event-2", "task-2", TimePoint{-1500ms}, start,
                                 "0a0b", "0c0d")
                  .ok());
  auto records = server_->Records();
  ASSERT_EQ(records.size(), 2u);

  const auto& plain = records[0];
  EXPECT_EQ(plain.s3_file_path(), "rec/a.mp4");
  EXPECT_EQ(plain.event_id(), "event-1");
  EXPECT_EQ(plain.convert_task_id(), "task-1");
  EXPECT_EQ(plain.start_at().seconds(), 1714557600);
  EXPECT_EQ(plain.start_at().nanos(), 123456789);
  ASSERT_TRUE(plain.has_end_at()) << "the epoch is sent, not left out";
  EXPECT_EQ(plain.end_at().seconds(), 0);
  EXPECT_EQ(plain.end_at().nanos(), 0);
  EXPECT_EQ(plain.file_enc_key(), "");
  EXPECT_EQ(plain.file_enc_iv(), "");

  const auto& enc = records[1];
  EXPECT_EQ(enc.start_at().seconds(), -2);  // 1.5 s before the epoch
  EXPECT_EQ(enc.start_at().nanos(), 500000000);
  EXPECT_EQ(enc.end_at().nanos(), 123456789);
  EXPECT_EQ(enc.file_enc_key(), "0a0b");
  EXPECT_EQ(enc.file_enc_iv(), "0c0d");
}

TEST_F(VazurezaClientTest, StatusUpdatesCarryTaskStatusAndText) {
  ASSERT_TRUE(client_->RecordConvertTaskUpdateStatus("task-1", "", TaskStatus::job_success).ok());
  ASSERT_TRUE(
      client_->RecordConvertTaskUpdateStatus("task-2", "convert: exit status 1", TaskStatus::error)
          .ok());
  auto updates = server_->StatusUpdates();
  ASSERT_EQ(updates.size(), 2u);
  EXPECT_EQ(updates[0].id(), "task-1");
  EXPECT_EQ(updates[0].status(), vazureza::job_success);
  EXPECT_EQ(updates[0].error(), "");
  EXPECT_EQ(updates[1].status(), vazureza::error);
  EXPECT_EQ(updates[1].error(), "convert: exit status 1");
}

TEST_F(VazurezaClientTest, TextsThatAreNotUtf8StillReachTheService) {
  // The stand-in's runtime checks UTF-8 when it parses, as most servers' do: a report carrying
  // storage bytes as they came would be refused and lost.
  std::string accents = "S3 error: a";
  for (int i = 0; i < 3000; ++i) accents += "\xC3\xA9";
  const std::string raw = "S3 error: \xff\xfe \xC0\xAF \xED\xA0\x80";
  ASSERT_TRUE(client_->RecordConvertTaskUpdateStatus("task-1", accents, TaskStatus::error).ok());
  ASSERT_TRUE(client_->RecordConvertTaskUpdateStatus("task-\xff", raw, TaskStatus::error).ok());
  ASSERT_TRUE(client_
                  ->RecordCreate("rec/\xff.mp4", "event-\xC0\xAF", "task-\xED\xA0\x80", TimePoint{},
                                 TimePoint{}, "", "")
                  .ok());
  auto updates = server_->StatusUpdates();
  ASSERT_EQ(updates.size(), 2u);
  EXPECT_EQ(updates[0].error(), accents.substr(0, 4095));  // cut between characters
  EXPECT_EQ(updates[1].id(), "task-\uFFFD");
  EXPECT_EQ(updates[1].error(), "S3 error: \uFFFD\uFFFD \uFFFD\uFFFD \uFFFD\uFFFD\uFFFD");
  auto records = server_->Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].s3_file_path(), "rec/\uFFFD.mp4");
  EXPECT_EQ(records[0].event_id(), "event-\uFFFD\uFFFD");
}

TEST_F(VazurezaClientTest, IdentifiersGoBackExactlyAsTheyCameWhateverTheirLength) {
  // A task's identity cut short would report its outcome under another id: the task would stay in
  // progress for ever. A megabyte fits the platform's message limit.
  QueuedTask q;
  std::string id(1 << 20, 'i');
  for (size_t i = 0; i < id.size(); i += 97) id[i] = static_cast<char>('a' + i % 26);
  id += "\xC3\xA9";  // ends in a character of two bytes
  q.Task.set_id(id);
  q.Task.set_event_id("event-" + id);
  q.Task.set_s3_source_path("rec/" + id + ".ts");
  server_->Enqueue(q);
  auto task = client_->RecordConvertTaskFetch("org", false);
  ASSERT_TRUE(task.ok()) << task.error().text();
  ASSERT_TRUE(task->has_value());
  const Task& t = **task;
  ASSERT_EQ(t.Id, id);
  ASSERT_TRUE(
      client_->RecordCreate("rec/" + id + ".mp4", t.EventId, t.Id, TimePoint{}, TimePoint{}, "", "")
          .ok());
  ASSERT_TRUE(client_->RecordConvertTaskUpdateStatus(t.Id, "", TaskStatus::job_success).ok());
  auto records = server_->Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_TRUE(records[0].convert_task_id() == id);
  EXPECT_TRUE(records[0].event_id() == "event-" + id);
  EXPECT_TRUE(records[0].s3_file_path() == "rec/" + id + ".mp4");
  auto updates = server_->StatusUpdates();
  ASSERT_EQ(updates.size(), 1u);
  EXPECT_TRUE(updates[0].id() == id);  // (== rather than EXPECT_EQ: a failure would print 1 MB)
}

TEST_F(VazurezaClientTest, CleanExpiredTasksReturnsTheCountWithItsSign) {
  for (int count : {0, 7, -3}) {
    server_->SetPurgeCount(count);
    auto n = client_->CleanExpiredTasks();
    ASSERT_TRUE(n.ok()) << n.error().text();
    EXPECT_EQ(*n, count);
  }
  server_->SetFault(platform_standin::kRecordsCleanExpiredConvertTasks,
                    grpc::Status(grpc::StatusCode::INTERNAL, "db down"));
  auto n = client_->CleanExpiredTasks();
  ASSERT_FALSE(n.ok());
  EXPECT_EQ(n.error().text(), "rpc error: code = Internal desc = db down");
}

}  // namespace
}  // namespace rc::clients
