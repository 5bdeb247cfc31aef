// A local stand-in of the platform's three gRPC services, for tests and demos:
//   vazureza.Vazureza  a queue of conversion tasks; created records, status updates and purges
//                      are kept for inspection;
//   kms.KmsService     records master keys per organisation;
//   evnt.Events        events with their OrgID.
// It listens on 127.0.0.1 only, plain or with mutual TLS. Faults (an error status per method)
// and delays can be injected. All operations are thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <grpcpp/server.h>
#include <grpcpp/server_context.h>
#include <grpcpp/support/status.h>

#include "evnt_service/decl.pb.h"
#include "kms/kms.pb.h"
#include "platform/libs/errors/errors.h"
#include "vazureza/vazureza.pb.h"

namespace rc::platform_standin {

// Full method names of the served RPCs.
inline constexpr char kRecordConvertTaskFetch[] = "/vazureza.Vazureza/RecordConvertTaskFetch";
inline constexpr char kRecordCreate[] = "/vazureza.Vazureza/RecordCreate";
inline constexpr char kRecordConvertTaskUpdateStatus[] =
    "/vazureza.Vazureza/RecordConvertTaskUpdateStatus";
inline constexpr char kRecordsCleanExpiredConvertTasks[] =
    "/vazureza.Vazureza/RecordsCleanExpiredConvertTasks";
inline constexpr char kGetRecordsMasterKey[] = "/kms.KmsService/GetRecordsMasterKey";
inline constexpr char kGetByID[] = "/evnt.Events/GetByID";

// Server side of TLS. With ClientCAFile set, clients must present a certificate signed by it.
struct TLSFiles {
  std::string CertFile;
  std::string KeyFile;
  std::string ClientCAFile;
};

struct Options {
  int Port = 0;                   // 0: any free port (see Standin::Port)
  std::shared_ptr<TLSFiles> TLS;  // null: plain text
};

// A task waiting in the queue, and who may fetch it.
struct QueuedTask {
  vazureza::Task Task;
  std::string OrganizationID;                                      // empty: any organisation
  std::optional<bool> IsOnCloud;                                   // unset: either kind
  std::optional<std::chrono::system_clock::time_point> ExpiresAt;  // purged once passed
};

struct MasterKey {
  std::string Key;         // hex text, sent as it is
  std::string InitVector;  // hex text, sent as it is
};

// One served call, as seen by the server.
struct CallRecord {
  std::string Method;
  std::string Peer;  // the client's transport, e.g. "ipv4:127.0.0.1:53122"
  std::string UserAgent;
};

class Standin {
 public:
  static errors::Result<std::unique_ptr<Standin>> Start(const Options& options);
  ~Standin();
  Standin(const Standin&) = delete;
  Standin& operator=(const Standin&) = delete;

  int Port() const { return port_; }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
  // Stops serving; calls in progress are cancelled. Idempotent.
  void Shutdown();

  // Set-up.
  void Enqueue(QueuedTask task);
  void SetMasterKey(const std::string& organizationId, MasterKey key);
  void SetEvent(const evnt::Event& event);
  // Every call of method (full name) answers with status until cleared; an OK status clears.
  void SetFault(const std::string& method, const grpc::Status& status);
  void ClearFaults();
  // Every call of method waits this long before answering (0 clears).
  void SetDelay(const std::string& method, std::chrono::milliseconds delay);
  // The purge answers with this count (and removes nothing) instead of removing expired tasks.
  void SetPurgeCount(std::optional<std::int32_t> count);
  // Called after every change of the inspectable state (e.g. to write a state file).
  void OnChange(std::function<void()> hook);

  // Inspection.
  std::vector<QueuedTask> Queue() const;
  std::vector<vazureza::RecordConvertTaskFetchRequest> FetchRequests() const;
  std::vector<vazureza::Task> FetchedTasks() const;
  std::vector<vazureza::RecordCreateRequest> Records() const;
  std::vector<vazureza::RecordConvertTaskUpdateStatusRequest> StatusUpdates() const;
  int PurgeCalls() const;
  std::vector<std::string> MasterKeyRequests() const;  // organisation ids asked for
  std::vector<std::string> EventRequests() const;      // event ids asked for
  std::vector<CallRecord> Calls() const;
  int CallCount(const std::string& method) const;
  // Distinct client transports that made calls of this service (package prefix, e.g.
  // "/vazureza.Vazureza/"); empty prefix: all.
  std::set<std::string> Peers(const std::string& methodPrefix = "") const;
  // The whole state as JSON (protocol messages in their JSON form with schema field names).
  nlohmann::json State() const;

  class Services;  // the gRPC service implementations

 private:
  Standin();
  // Records the call and applies the injected delay and fault; a non-OK status ends the call.
  grpc::Status enter(const std::string& method, grpc::ServerContext* ctx);
  void changed();

  friend class Services;
  mutable std::mutex mu_;
  std::vector<QueuedTask> queue_;
  std::vector<vazureza::RecordConvertTaskFetchRequest> fetchRequests_;
  std::vector<vazureza::Task> fetched_;
  std::vector<vazureza::RecordCreateRequest> records_;
  std::vector<vazureza::RecordConvertTaskUpdateStatusRequest> statusUpdates_;
  int purgeCalls_ = 0;
  std::optional<std::int32_t> purgeCount_;
  std::map<std::string, MasterKey> masterKeys_;
  std::vector<std::string> masterKeyRequests_;
  std::map<std::string, evnt::Event> events_;
  std::vector<std::string> eventRequests_;
  std::map<std::string, grpc::Status> faults_;
  std::map<std::string, std::chrono::milliseconds> delays_;
  std::vector<CallRecord> calls_;
  std::function<void()> onChange_;

  std::unique_ptr<Services> services_;
  std::unique_ptr<grpc::Server> server_;
  std::once_flag shutdown_;
  int port_ = 0;
};

}  // namespace rc::platform_standin
