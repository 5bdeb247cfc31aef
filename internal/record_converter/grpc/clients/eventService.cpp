#include "internal/record_converter/grpc/clients/eventService.h"

#include "internal/record_converter/grpc/clients/wire_text.h"

#include "evnt_service/decl.grpc.pb.h"
#include "internal/record_converter/grpc/clients/call.h"
#include "internal/record_converter/grpc/clients/settings.h"
#include "internal/record_converter/grpc/clients/timestamp.h"
#include "tools/pkg/grpc/grpcclient/status_error.h"

namespace rc::clients {

namespace {

Event EventFromMessage(const evnt::Event& m) {
  Event e;
  e.ID = m.id();
  e.Title = m.title();
  e.Status = static_cast<EventStatus>(m.status());
  e.OwnerID = m.ownerid();
  e.Slug = m.slug();
  e.CreatedAt = m.has_createdat() ? FromTimestamp(m.createdat()) : TimePoint{};
  e.SIPNumber = m.sipnumber();
  e.Type = static_cast<EventType>(m.type());
  e.IsOnCloud = m.isoncloud();
  e.ParentID = m.parentid();
  e.OrgID = m.orgid();
  e.Params.assign(m.params().begin(), m.params().end());
  e.URL = m.url();
  e.AccessCode = m.accesscode();
  e.PSTN.Number = m.pstn().number();
  e.PSTN.PIN = m.pstn().pin();
  return e;
}

class eventServiceClient final : public EventServiceClient {
 public:
  eventServiceClient(std::shared_ptr<grpcclient::Connection> conn, std::chrono::seconds timeout)
      : client_(std::move(conn)), timeout_(timeout) {}

  errors::Result<Event> GetByID(const std::string& eventId) const override {
    google::protobuf::StringValue req;
    req.set_value(WireText(eventId));
    evnt::Event resp;
    auto status = CallWithDeadline("GetByID", timeout_, [&](grpc::ClientContext* ctx) {
      return client_.next().GetByID(ctx, req, &resp);
    });
    if (!status.ok()) return grpcclient::StatusError(status);
    return EventFromMessage(resp);
  }

 private:
  boundStub<evnt::Events> client_;
  std::chrono::seconds timeout_;
};

}  // namespace

errors::Result<std::shared_ptr<EventServiceClient>> NewEventServiceClient(
    const config::Config& cfg) {
  auto conn = grpcclient::NewConnection(ConnectionConfig(cfg.EventService));
  if (!conn.ok()) return errors::Wrap(conn.error(), "create grpc connection");
  return std::shared_ptr<EventServiceClient>(
      std::make_shared<eventServiceClient>(std::move(*conn), CallTimeout(cfg)));
}

}  // namespace rc::clients
