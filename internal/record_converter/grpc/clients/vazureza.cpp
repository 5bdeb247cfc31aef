#include "internal/record_converter/grpc/clients/vazureza.h"

#include "internal/record_converter/grpc/clients/call.h"
#include "internal/record_converter/grpc/clients/settings.h"
#include "internal/record_converter/grpc/clients/timestamp.h"
#include "internal/record_converter/grpc/clients/wire_text.h"
#include "tools/pkg/grpc/grpcclient/status_error.h"
#include "vazureza/vazureza.grpc.pb.h"

namespace rc::clients {

namespace {

TimePoint TimeOf(bool present, const google::protobuf::Timestamp& ts) {
  return present ? FromTimestamp(ts) : TimePoint{};
}

Task TaskFromMessage(const vazureza::Task& m) {
  Task t;
  t.Id = m.id();
  t.EventId = m.event_id();
  t.Status = static_cast<TaskStatus>(m.status());
  t.RecordStartAt = TimeOf(m.has_record_start_at(), m.record_start_at());
  t.RecordEndAt = TimeOf(m.has_record_end_at(), m.record_end_at());
  t.EmailsToResend.assign(m.emails_to_resend().begin(), m.emails_to_resend().end());
  t.S3SourcePath = m.s3_source_path();
  t.ProcessingStartAt = TimeOf(m.has_processing_start_at(), m.processing_start_at());
  t.ProcessingEndAt = TimeOf(m.has_processing_end_at(), m.processing_end_at());
  t.ProcessingNodeIp = m.processing_node_ip();
  t.Error = m.error();
  t.FileEncKey = m.file_enc_key();
  t.FileEncIv = m.file_enc_iv();
  return t;
}

class vazurezaClient final : public VazurezaClient {
 public:
  vazurezaClient(std::shared_ptr<grpcclient::Connection> conn, std::chrono::seconds timeout)
      : client_(std::move(conn)), timeout_(timeout) {}

  errors::Result<std::optional<Task>> RecordConvertTaskFetch(const std::string& organizationId,
                                                             bool isOnCloud) const override {
    vazureza::RecordConvertTaskFetchRequest req;
    req.set_organization_id(WireText(organizationId));
    req.set_is_on_cloud(isOnCloud);
    vazureza::RecordConvertTaskFetchResponse resp;
    auto status =
        CallWithDeadline("RecordConvertTaskFetch", timeout_, [&](grpc::ClientContext* ctx) {
          return client_.next().RecordConvertTaskFetch(ctx, req, &resp);
        });
    if (!status.ok()) return grpcclient::StatusError(status);
    if (!resp.has_task()) return std::optional<Task>();
    return std::optional<Task>(TaskFromMessage(resp.task()));
  }

  errors::Error RecordCreate(const std::string& s3FilePath, const std::string& eventId,
                             const std::string& convertTaskId, TimePoint startAt, TimePoint endAt,
                             const std::string& fileEncKey,
                             const std::string& fileEncIv) const override {
    vazureza::RecordCreateRequest req;
    req.set_s3_file_path(WireText(s3FilePath));
    req.set_event_id(WireText(eventId));
    req.set_convert_task_id(WireText(convertTaskId));
    *req.mutable_start_at() = ToTimestamp(startAt);
    *req.mutable_end_at() = ToTimestamp(endAt);
    req.set_file_enc_key(WireText(fileEncKey));
    req.set_file_enc_iv(WireText(fileEncIv));
    vazureza::RecordCreateResponse resp;
    auto status = CallWithDeadline("RecordCreate", timeout_, [&](grpc::ClientContext* ctx) {
      return client_.next().RecordCreate(ctx, req, &resp);
    });
    return grpcclient::StatusError(status);
  }

  errors::Error RecordConvertTaskUpdateStatus(const std::string& taskId,
                                              const std::string& errorText,
                                              TaskStatus status) const override {
    vazureza::RecordConvertTaskUpdateStatusRequest req;
    req.set_id(WireText(taskId));
    req.set_status(static_cast<vazureza::TaskStatus>(status));
    req.set_error(WireErrorText(errorText));
    google::protobuf::Empty resp;
    auto st =
        CallWithDeadline("RecordConvertTaskUpdateStatus", timeout_, [&](grpc::ClientContext* ctx) {
          return client_.next().RecordConvertTaskUpdateStatus(ctx, req, &resp);
        });
    return grpcclient::StatusError(st);
  }

  errors::Result<std::int64_t> CleanExpiredTasks() const override {
    google::protobuf::Empty req;
    vazureza::RecordsCleanExpiredConvertTasksResponse resp;
    auto status = CallWithDeadline(
        "RecordsCleanExpiredConvertTasks", timeout_, [&](grpc::ClientContext* ctx) {
          return client_.next().RecordsCleanExpiredConvertTasks(ctx, req, &resp);
        });
    if (!status.ok()) return grpcclient::StatusError(status);
    return static_cast<std::int64_t>(resp.cleaned_tasks_count());
  }

 private:
  boundStub<vazureza::Vazureza> client_;
  std::chrono::seconds timeout_;
};

}  // namespace

errors::Result<std::shared_ptr<VazurezaClient>> NewVazurezaClient(const config::Config& cfg) {
  auto conn = grpcclient::NewConnection(ConnectionConfig(cfg.Vazureza));
  if (!conn.ok()) return errors::Wrap(conn.error(), "create grpc connection");
  return std::shared_ptr<VazurezaClient>(
      std::make_shared<vazurezaClient>(std::move(*conn), CallTimeout(cfg)));
}

}  // namespace rc::clients
