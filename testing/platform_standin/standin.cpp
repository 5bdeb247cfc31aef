#include "testing/platform_standin/standin.h"

#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server_builder.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "evnt_service/decl.grpc.pb.h"
#include "kms/kms.grpc.pb.h"
#include "testing/platform_standin/json.h"
#include "vazureza/vazureza.grpc.pb.h"

namespace rc::platform_standin {

namespace {

errors::Result<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return errors::Error::New("open " + path + ": cannot read");
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

}  // namespace

class Standin::Services {
 public:
  explicit Services(Standin* s) : records(s), keys(s), events(s) {}

  class Records final : public vazureza::Vazureza::Service {
   public:
    explicit Records(Standin* s) : s_(s) {}

    grpc::Status RecordConvertTaskFetch(grpc::ServerContext* ctx,
                                        const vazureza::RecordConvertTaskFetchRequest* req,
                                        vazureza::RecordConvertTaskFetchResponse* resp) override {
      if (auto st = s_->enter(kRecordConvertTaskFetch, ctx); !st.ok()) return st;
      {
        std::lock_guard lock(s_->mu_);
        s_->fetchRequests_.push_back(*req);
        for (auto it = s_->queue_.begin(); it != s_->queue_.end(); ++it) {
          if (!it->OrganizationID.empty() && it->OrganizationID != req->organization_id()) continue;
          if (it->IsOnCloud && *it->IsOnCloud != req->is_on_cloud()) continue;
          *resp->mutable_task() = it->Task;
          s_->fetched_.push_back(it->Task);
          s_->queue_.erase(it);
          break;
        }
      }
      s_->changed();
      return grpc::Status::OK;
    }

    grpc::Status RecordCreate(grpc::ServerContext* ctx, const vazureza::RecordCreateRequest* req,
                              vazureza::RecordCreateResponse* resp) override {
      if (auto st = s_->enter(kRecordCreate, ctx); !st.ok()) return st;
      {
        std::lock_guard lock(s_->mu_);
        s_->records_.push_back(*req);
        resp->set_record_id("record-" + std::to_string(s_->records_.size()));
      }
      s_->changed();
      return grpc::Status::OK;
    }

    grpc::Status RecordConvertTaskUpdateStatus(
        grpc::ServerContext* ctx, const vazureza::RecordConvertTaskUpdateStatusRequest* req,
        google::protobuf::Empty*) override {
      if (auto st = s_->enter(kRecordConvertTaskUpdateStatus, ctx); !st.ok()) return st;
      {
        std::lock_guard lock(s_->mu_);
        s_->statusUpdates_.push_back(*req);
      }
      s_->changed();
      return grpc::Status::OK;
    }

    grpc::Status RecordsCleanExpiredConvertTasks(
        grpc::ServerContext* ctx, const google::protobuf::Empty*,
        vazureza::RecordsCleanExpiredConvertTasksResponse* resp) override {
      if (auto st = s_->enter(kRecordsCleanExpiredConvertTasks, ctx); !st.ok()) return st;
      {
        std::lock_guard lock(s_->mu_);
        ++s_->purgeCalls_;
        if (s_->purgeCount_) {
          resp->set_cleaned_tasks_count(*s_->purgeCount_);
        } else {
          auto now = std::chrono::system_clock::now();
          std::int32_t removed = 0;
          std::erase_if(s_->queue_, [&](const QueuedTask& t) {
            bool expired = t.ExpiresAt && *t.ExpiresAt <= now;
            removed += expired ? 1 : 0;
            return expired;
          });
          resp->set_cleaned_tasks_count(removed);
        }
      }
      s_->changed();
      return grpc::Status::OK;
    }

   private:
    Standin* s_;
  };

  class Keys final : public kms::KmsService::Service {
   public:
    explicit Keys(Standin* s) : s_(s) {}
    grpc::Status GetRecordsMasterKey(grpc::ServerContext* ctx,
                                     const kms::GetRecordsMasterKeyRequest* req,
                                     kms::GetRecordsMasterKeyResponse* resp) override {
      if (auto st = s_->enter(kGetRecordsMasterKey, ctx); !st.ok()) return st;
      grpc::Status result = grpc::Status::OK;
      {
        std::lock_guard lock(s_->mu_);
        s_->masterKeyRequests_.push_back(req->organizationid());
        auto it = s_->masterKeys_.find(req->organizationid());
        if (it == s_->masterKeys_.end()) {
          result = grpc::Status(grpc::StatusCode::NOT_FOUND,
                                "no master key for organization \"" + req->organizationid() + "\"");
        } else {
          resp->set_key(it->second.Key);
          resp->set_initvector(it->second.InitVector);
        }
      }
      s_->changed();
      return result;
    }

   private:
    Standin* s_;
  };

  class Events final : public evnt::Events::Service {
   public:
    explicit Events(Standin* s) : s_(s) {}
    grpc::Status GetByID(grpc::ServerContext* ctx, const google::protobuf::StringValue* req,
                         evnt::Event* resp) override {
      if (auto st = s_->enter(kGetByID, ctx); !st.ok()) return st;
      grpc::Status result = grpc::Status::OK;
      {
        std::lock_guard lock(s_->mu_);
        s_->eventRequests_.push_back(req->value());
        auto it = s_->events_.find(req->value());
        if (it == s_->events_.end()) {
          result =
              grpc::Status(grpc::StatusCode::NOT_FOUND, "event \"" + req->value() + "\" not found");
        } else {
          *resp = it->second;
        }
      }
      s_->changed();
      return result;
    }

   private:
    Standin* s_;
  };

  Records records;
  Keys keys;
  Events events;
};

Standin::Standin() = default;

Standin::~Standin() { Shutdown(); }

errors::Result<std::unique_ptr<Standin>> Standin::Start(const Options& options) {
  std::shared_ptr<grpc::ServerCredentials> creds = grpc::InsecureServerCredentials();
  if (options.TLS) {
    auto cert = ReadFile(options.TLS->CertFile);
    if (!cert.ok()) return errors::Wrap(cert.error(), "server certificate");
    auto key = ReadFile(options.TLS->KeyFile);
    if (!key.ok()) return errors::Wrap(key.error(), "server key");
    grpc::SslServerCredentialsOptions ssl(GRPC_SSL_DONT_REQUEST_CLIENT_CERTIFICATE);
    if (!options.TLS->ClientCAFile.empty()) {
      auto ca = ReadFile(options.TLS->ClientCAFile);
      if (!ca.ok()) return errors::Wrap(ca.error(), "client CA");
      ssl.pem_root_certs = *ca;
      ssl.client_certificate_request = GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY;
    }
    ssl.pem_key_cert_pairs.push_back({*key, *cert});
    creds = grpc::SslServerCredentials(ssl);
  }

  std::unique_ptr<Standin> s(new Standin());
  s->services_ = std::make_unique<Services>(s.get());
  grpc::ServerBuilder builder;
  // A port in use must be refused rather than shared.
  builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  builder.AddListeningPort("127.0.0.1:" + std::to_string(options.Port), creds, &s->port_);
  builder.RegisterService(&s->services_->records);
  builder.RegisterService(&s->services_->keys);
  builder.RegisterService(&s->services_->events);
  s->server_ = builder.BuildAndStart();
  if (!s->server_ || s->port_ == 0) {
    return errors::Error::New("listen on 127.0.0.1:" + std::to_string(options.Port) + " failed");
  }
  return s;
}

void Standin::Shutdown() {
  std::call_once(shutdown_, [this] {
    if (!server_) return;
    server_->Shutdown(std::chrono::system_clock::now() + std::chrono::milliseconds(200));
    server_->Wait();
  });
}

grpc::Status Standin::enter(const std::string& method, grpc::ServerContext* ctx) {
  std::chrono::milliseconds delay{0};
  std::optional<grpc::Status> fault;
  {
    std::lock_guard lock(mu_);
    std::string agent;
    const auto& md = ctx->client_metadata();
    if (auto it = md.find("user-agent"); it != md.end())
      agent.assign(it->second.data(), it->second.size());
    calls_.push_back({method, ctx->peer(), agent});
    if (auto it = delays_.find(method); it != delays_.end()) delay = it->second;
    if (auto it = faults_.find(method); it != faults_.end()) fault = it->second;
  }
  changed();
  // Waits in small steps so that a cancelled call or a shutdown ends the wait.
  auto until = std::chrono::steady_clock::now() + delay;
  while (std::chrono::steady_clock::now() < until) {
    if (ctx->IsCancelled()) return grpc::Status(grpc::StatusCode::CANCELLED, "cancelled");
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return fault.value_or(grpc::Status::OK);
}

void Standin::changed() {
  std::function<void()> hook;
  {
    std::lock_guard lock(mu_);
    hook = onChange_;
  }
  if (hook) hook();
}

void Standin::Enqueue(QueuedTask task) {
  {
    std::lock_guard lock(mu_);
    queue_.push_back(std::move(task));
  }
  changed();
}

void Standin::SetMasterKey(const std::string& organizationId, MasterKey key) {
  std::lock_guard lock(mu_);
  masterKeys_[organizationId] = std::move(key);
}

void Standin::SetEvent(const evnt::Event& event) {
  std::lock_guard lock(mu_);
  events_[event.id()] = event;
}

void Standin::SetFault(const std::string& method, const grpc::Status& status) {
  std::lock_guard lock(mu_);
  if (status.ok()) {
    faults_.erase(method);
  } else {
    faults_[method] = status;
  }
}

void Standin::ClearFaults() {
  std::lock_guard lock(mu_);
  faults_.clear();
}

void Standin::SetDelay(const std::string& method, std::chrono::milliseconds delay) {
  std::lock_guard lock(mu_);
  if (delay.count() <= 0) {
    delays_.erase(method);
  } else {
    delays_[method] = delay;
  }
}

void Standin::SetPurgeCount(std::optional<std::int32_t> count) {
  std::lock_guard lock(mu_);
  purgeCount_ = count;
}

void Standin::OnChange(std::function<void()> hook) {
  std::lock_guard lock(mu_);
  onChange_ = std::move(hook);
}

std::vector<QueuedTask> Standin::Queue() const {
  std::lock_guard lock(mu_);
  return queue_;
}
std::vector<vazureza::RecordConvertTaskFetchRequest> Standin::FetchRequests() const {
  std::lock_guard lock(mu_);
  return fetchRequests_;
}
std::vector<vazureza::Task> Standin::FetchedTasks() const {
  std::lock_guard lock(mu_);
  return fetched_;
}
std::vector<vazureza::RecordCreateRequest> Standin::Records() const {
  std::lock_guard lock(mu_);
  return records_;
}
std::vector<vazureza::RecordConvertTaskUpdateStatusRequest> Standin::StatusUpdates() const {
  std::lock_guard lock(mu_);
  return statusUpdates_;
}
int Standin::PurgeCalls() const {
  std::lock_guard lock(mu_);
  return purgeCalls_;
}
std::vector<std::string> Standin::MasterKeyRequests() const {
  std::lock_guard lock(mu_);
  return masterKeyRequests_;
}
std::vector<std::string> Standin::EventRequests() const {
  std::lock_guard lock(mu_);
  return eventRequests_;
}
std::vector<CallRecord> Standin::Calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}
int Standin::CallCount(const std::string& method) const {
  std::lock_guard lock(mu_);
  int n = 0;
  for (const auto& c : calls_) n += c.Method == method ? 1 : 0;
  return n;
}
std::set<std::string> Standin::Peers(const std::string& methodPrefix) const {
  std::lock_guard lock(mu_);
  std::set<std::string> peers;
  for (const auto& c : calls_) {
    if (c.Method.compare(0, methodPrefix.size(), methodPrefix) == 0) peers.insert(c.Peer);
  }
  return peers;
}

nlohmann::json Standin::State() const {
  std::lock_guard lock(mu_);
  nlohmann::json state = nlohmann::json::object();
  auto list = [](const auto& items) {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& item : items) out.push_back(MessageToJson(item));
    return out;
  };
  nlohmann::json queue = nlohmann::json::array();
  for (const auto& t : queue_) queue.push_back(QueuedTaskToJson(t));
  state["queue"] = queue;
  state["fetch_requests"] = list(fetchRequests_);
  state["fetched_tasks"] = list(fetched_);
  state["records"] = list(records_);
  state["status_updates"] = list(statusUpdates_);
  state["purge_calls"] = purgeCalls_;
  state["master_key_requests"] = masterKeyRequests_;
  state["event_requests"] = eventRequests_;
  nlohmann::json calls = nlohmann::json::object();
  for (const auto& c : calls_) calls[c.Method] = calls.value(c.Method, 0) + 1;
  state["calls"] = calls;
  return state;
}

}  // namespace rc::platform_standin
