#include <openssl/rand.h>

#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/libs/locks/mutex.h"
#include "platform/libs/s3/object_stream.h"
#include "platform/libs/s3/s3.h"
#include "platform/libs/s3/sigv4.h"
#include "platform/libs/s3/transport.h"
#include "platform/libs/s3/upload.h"
#include "platform/libs/s3/xml.h"
#include "platform/libs/text/hex.h"
#include "platform/libs/text/quote.h"

namespace rc::s3 {
namespace {

// S3 refuses a smaller part unless it is the last one of its upload, so New refuses such a part
// size up front. Both limits are inclusive.
constexpr int64_t kMinPartSize = 5LL << 20;
constexpr int64_t kMaxPartSize = 5LL << 30;  // also the largest single PUT

bool HasControlChar(std::string_view s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

errors::Error CheckEndpoint(const std::string& endpoint) {
  auto bad = [&](std::string_view why) {
    return errors::Error::New("endpoint \"" + endpoint + "\" " + std::string(why));
  };
  if (endpoint.empty()) return errors::Error::New("endpoint is empty");
  if (endpoint.find("://") != std::string::npos) return bad("must be host[:port] without a scheme");
  for (char c : endpoint) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '.' || c == '-' || c == '_' || c == ':' || c == '[' || c == ']';
    if (!ok) return bad("must be host[:port] (no path, blanks or other characters)");
  }
  std::string_view host = endpoint;
  std::string_view port;
  if (host.front() == '[') {
    size_t close = host.find(']');
    if (close == std::string_view::npos) return bad("has an unclosed IPv6 bracket");
    std::string_view rest = host.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return bad("must be host[:port]");
      port = rest.substr(1);
      if (port.empty()) return bad("has an empty port");
    }
    host = host.substr(0, close + 1);
  } else {
    size_t colon = host.find(':');
    if (colon != std::string_view::npos) {
      port = host.substr(colon + 1);
      host = host.substr(0, colon);
      if (port.empty()) return bad("has an empty port");
      if (port.find(':') != std::string_view::npos)
        return bad("must be host[:port] (IPv6 addresses in brackets)");
    }
    if (host.find('[') != std::string_view::npos || host.find(']') != std::string_view::npos) {
      return bad("must be host[:port]");
    }
  }
  if (host.empty() || host == "[]") return bad("has no host");
  if (!port.empty()) {
    if (port.size() > 5) return bad("has an invalid port");
    for (char c : port) {
      if (c < '0' || c > '9') return bad("has an invalid port");
    }
    int p = 0;
    std::from_chars(port.data(), port.data() + port.size(), p);  // at most 5 digits: fits
    if (p < 1 || p > 65535) return bad("has an invalid port");
  }
  return errors::Error();
}

errors::Error CheckBucket(std::string_view bucket) {
  if (bucket.empty()) return errors::Error::New("bucket name is empty");
  // A slash would split the name into two path segments, and "." and ".." are segments that URL
  // handling may fold away, so the request could reach another resource.
  if (bucket.find('/') != std::string_view::npos || HasControlChar(bucket) || bucket == "." ||
      bucket == "..") {
    return errors::Error::New("invalid bucket name \"" + std::string(bucket) + "\"");
  }
  return errors::Error();
}

errors::Error CheckObject(std::string_view bucket, std::string_view key) {
  if (errors::Error err = CheckBucket(bucket); !err.ok()) return err;
  if (key.empty()) return errors::Error::New("object key is empty");
  return errors::Error();
}

// Eight bytes become 16 hex digits, so the name has 29 characters, within the 63 that S3 allows.
// It has to be unlikely to exist, not secret.
std::string RandomProbeBucket() {
  unsigned char bytes[8];
  if (RAND_bytes(bytes, sizeof bytes) != 1) {
    for (auto& b : bytes) b = static_cast<unsigned char>(std::rand());
  }
  return "probe-health-" +
         text::HexEncode(std::string_view(reinterpret_cast<char*>(bytes), sizeof bytes));
}

}  // namespace

class Client::Impl {
 public:
  explicit Impl(Options options)
      : shared_transport(std::make_shared<internal::Transport>(std::move(options))),
        transport(*shared_transport),
        aborter(shared_transport) {}

  // Shared with the object streams, which may outlive the client.
  std::shared_ptr<internal::Transport> shared_transport;
  // Refers into shared_transport, so it must stay declared after it: members are initialised in
  // declaration order.
  internal::Transport& transport;
  internal::Aborter aborter;

  // Probes in flight share one request.
  locks::Mutex probe_mu;
  std::condition_variable probe_done;
  bool probe_running GUARDED_BY(probe_mu) = false;
  // Counts finished probes. A waiter compares it with the value it saw on arrival, so it notices
  // its probe's end even if another has started since.
  uint64_t probe_generation GUARDED_BY(probe_mu) = 0;
  errors::Error probe_result GUARDED_BY(probe_mu);

  errors::Error ProbeOnce(std::chrono::milliseconds timeout) {
    internal::Request req;
    req.method = "GET";
    req.bucket = RandomProbeBucket();
    req.query.emplace_back("location", "");
    req.timeout = timeout;
    internal::Response resp;
    internal::Attempt a = transport.Perform(req, kEmptyPayloadHash, resp);
    if (!a.error.ok()) return a.error;
    if (resp.status >= 200 && resp.status < 300) return errors::Error();
    errors::Error err = internal::Transport::ErrorFromAnswer(req, resp);
    auto r = AsErrorResponse(err);
    if (r && (r->code == "NoSuchBucket" || r->code == "AccessDenied")) return errors::Error();
    return err;
  }
};

errors::Result<std::shared_ptr<Client>> Client::New(Options options) {
  if (errors::Error err = CheckEndpoint(options.endpoint); !err.ok()) return err;
  if (HasControlChar(options.access_key))
    return errors::Error::New("access key has control characters");
  if (options.region.empty() || HasControlChar(options.region) ||
      options.region.find('/') != std::string::npos) {
    return errors::Error::New("region \"" + options.region + "\" is not valid");
  }
  if (options.part_size < kMinPartSize) {
    return errors::Error::New("part size " + std::to_string(options.part_size) + " is below 5 MiB");
  }
  if (options.part_size > kMaxPartSize) {
    return errors::Error::New("part size " + std::to_string(options.part_size) + " is above 5 GiB");
  }
  if (options.parallel_parts < 1) return errors::Error::New("parallel parts must be at least 1");
  if (options.download_streams < 1 || options.download_streams > 64)
    return errors::Error::New("download streams must be within 1 to 64");
  if (options.range_size < (1LL << 20) || options.range_size > (64LL << 20))
    return errors::Error::New("range size " + std::to_string(options.range_size) +
                              " is not within 1 MiB to 64 MiB");
  if (options.multipart_threshold < 0 || options.multipart_threshold > kMaxPartSize) {
    return errors::Error::New("multipart threshold " + std::to_string(options.multipart_threshold) +
                              " is not within 0 to 5 GiB");
  }
  if (options.retry.max_attempts < 0)
    return errors::Error::New("retry attempts must not be negative");
  if (options.retry.base_delay.count() < 0 || options.retry.max_delay.count() < 0 ||
      options.retry.budget.count() < 0 || options.abort_retry_for.count() < 0) {
    return errors::Error::New("retry delays and budgets must not be negative");
  }
  if (options.connect_timeout.count() <= 0 || options.stall_timeout.count() <= 0) {
    return errors::Error::New("time-outs must be positive");
  }
  if (!options.ca_file.empty()) {
    std::FILE* f = std::fopen(options.ca_file.c_str(), "r");
    if (f == nullptr) {
      return errors::Error::New("CA bundle \"" + options.ca_file +
                                "\" can't be read: " + std::strerror(errno));
    }
    std::fclose(f);
  }
  return std::shared_ptr<Client>(new Client(std::make_unique<Impl>(std::move(options))));
}

Client::Client(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here because destroying the unique_ptr needs the complete Impl type.
Client::~Client() = default;

const Options& Client::options() const { return impl_->transport.options(); }

errors::Result<bool> Client::BucketExists(std::string_view bucket) {
  if (errors::Error err = CheckBucket(bucket); !err.ok()) return err;
  internal::Request req;
  req.method = "HEAD";
  req.bucket = std::string(bucket);
  // One request: the service asks this once at start and fails fast when the storage is away.
  internal::Response resp;
  internal::Attempt a = impl_->transport.Perform(req, kEmptyPayloadHash, resp);
  if (!a.error.ok()) return a.error;
  if (resp.status >= 200 && resp.status < 300) return true;
  errors::Error err = internal::Transport::ErrorFromAnswer(req, resp);
  auto r = AsErrorResponse(err);
  if (r && r->http_status == 404 && (r->code == "NoSuchBucket" || r->code.empty())) return false;
  return err;
}

errors::Result<std::unique_ptr<ObjectReader>> Client::GetObject(std::string_view bucket,
                                                                std::string_view key) {
  if (errors::Error err = CheckObject(bucket, key); !err.ok()) return err;
  return internal::OpenObjectStream(impl_->shared_transport, std::string(bucket), std::string(key));
}

errors::Result<ObjectInfo> Client::StatObject(std::string_view bucket, std::string_view key) {
  if (errors::Error err = CheckObject(bucket, key); !err.ok()) return err;
  internal::Request req;
  req.method = "HEAD";
  req.bucket = std::string(bucket);
  req.key = std::string(key);
  internal::Response resp;
  if (errors::Error err = impl_->transport.Execute(req, resp); !err.ok()) return err;
  ObjectInfo info;
  info.bucket = req.bucket;
  info.key = req.key;
  std::string length = resp.Header("content-length");
  info.size = length.empty() ? -1 : std::strtoll(length.c_str(), nullptr, 10);
  info.etag = text::TrimQuotes(resp.Header("etag"));
  info.content_type = resp.Header("content-type");
  info.last_modified = resp.Header("last-modified");
  return info;
}

errors::Result<UploadInfo> Client::PutObject(std::string_view bucket, std::string_view key,
                                             const UploadSource& source, int64_t size) {
  if (errors::Error err = CheckObject(bucket, key); !err.ok()) return err;
  if (size < 0) return errors::Error::New("object size " + std::to_string(size) + " is negative");
  return internal::Upload(impl_->transport, impl_->aborter, std::string(bucket), std::string(key),
                          source, size);
}

errors::Error Client::RemoveObject(std::string_view bucket, std::string_view key) {
  if (errors::Error err = CheckObject(bucket, key); !err.ok()) return err;
  internal::Request req;
  req.method = "DELETE";
  req.bucket = std::string(bucket);
  req.key = std::string(key);
  internal::Response resp;
  return impl_->transport.Execute(req, resp);
}

errors::Error Client::MakeBucket(std::string_view bucket) {
  if (errors::Error err = CheckBucket(bucket); !err.ok()) return err;
  internal::Request req;
  req.method = "PUT";
  req.bucket = std::string(bucket);
  // us-east-1 is the default location and must not be named.
  if (options().region != "us-east-1") {
    req.body = "<CreateBucketConfiguration><LocationConstraint>" + xml::Escape(options().region) +
               "</LocationConstraint></CreateBucketConfiguration>";
  }
  internal::Response resp;
  errors::Error err = impl_->transport.Execute(req, resp);
  if (auto r = AsErrorResponse(err); r && r->code == "BucketAlreadyOwnedByYou")
    return errors::Error();
  return err;
}

errors::Error Client::RemoveBucket(std::string_view bucket) {
  if (errors::Error err = CheckBucket(bucket); !err.ok()) return err;
  internal::Request req;
  req.method = "DELETE";
  req.bucket = std::string(bucket);
  internal::Response resp;
  return impl_->transport.Execute(req, resp);
}

// The first caller sends the request and later ones join it. The timeout applies to the caller
// that sends; one that joins waits until that request ends and gets its result.
errors::Error Client::Probe(std::chrono::milliseconds timeout) {
  Impl& impl = *impl_;
  locks::MutexLock lock(impl.probe_mu);
  if (impl.probe_running) {
    uint64_t generation = impl.probe_generation;
    // Waiting for probe_running to turn false could miss the end, as a new probe may set it again
    // before this thread wakes. With generation 4 on arrival, 5 or more ends the wait.
    impl.probe_done.wait(lock.native(), [&]() REQUIRES(impl.probe_mu) {
      return impl.probe_generation != generation;
    });
    return impl.probe_result;
  }
  impl.probe_running = true;
  // Released during the request so that other callers can get in and join.
  lock.Unlock();
  errors::Error result = impl.ProbeOnce(timeout);
  lock.Lock();
  // Result and generation change under one lock, so a waiter that sees the new generation also
  // sees a finished result.
  impl.probe_result = result;
  impl.probe_running = false;
  ++impl.probe_generation;
  lock.Unlock();
  impl.probe_done.notify_all();
  // Returns the local copy: with the lock released, a later probe may already be replacing
  // probe_result.
  return result;
}

// Call it once the uploads have ended, since aborts added afterwards are not sent. The aborter's
// destructor drops its list, so a caller that wants to record the leftovers must take them here.
std::vector<PendingAbort> Client::StopAborts(std::chrono::milliseconds last_try) {
  return impl_->aborter.Stop(last_try);
}

}  // namespace rc::s3
