// Behaviour that the real server cannot be made to show on demand (transient failures, broken
// transfers, silence), against a scripted HTTP server on 127.0.0.1.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <future>
#include <mutex>
#include <new>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/libs/clock/fake_clock.h"
#include "platform/libs/s3/retrier.h"
#include "platform/libs/s3/s3.h"
#include "platform/libs/s3/sigv4.h"
#include "platform/libs/s3/transport.h"

namespace s3 {
namespace {

struct Received {
  std::string method;
  std::string target;  // path and query
  std::string head;    // whole request head, header names as sent
  std::string body;
};

struct Reply {
  std::string bytes;                   // written as is
  bool close = false;                  // close the connection after writing
  std::chrono::milliseconds delay{0};  // wait before writing
  // Written after bytes, each piece after its pause (a trickle, or silence after a start).
  std::vector<std::pair<std::chrono::milliseconds, std::string>> then = {};
};

// A TLS server context with a fresh self-signed certificate for 127.0.0.1 (no CA knows it).
SSL_CTX* SelfSignedContext() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), -60);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
  X509_set_issuer_name(cert, name);
  X509_sign(cert, key, EVP_sha256());
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  SSL_CTX_use_certificate(ctx, cert);
  SSL_CTX_use_PrivateKey(ctx, key);
  X509_free(cert);
  EVP_PKEY_free(key);
  return ctx;
}

// One thread per connection; the handler sees every request with its number (from 0).
class ScriptedServer {
 public:
  using Handler = std::function<Reply(const Received&, int)>;

  explicit ScriptedServer(Handler handler, bool tls = false) : handler_(std::move(handler)) {
    if (tls) tls_ = SelfSignedContext();
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listen_fd_, 16) != 0) {
      ADD_FAILURE() << "cannot listen: " << std::strerror(errno);
    }
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { AcceptLoop(); });
  }

  ~ScriptedServer() {
    stopping_.store(true);
    ::shutdown(listen_fd_, SHUT_RDWR);
    ::close(listen_fd_);
    acceptor_.join();
    {
      std::lock_guard lock(mu_);
      for (int fd : conns_) ::shutdown(fd, SHUT_RDWR);
    }
    stop_cv_.notify_all();
    for (auto& t : workers_) t.join();
    if (tls_ != nullptr) SSL_CTX_free(tls_);
  }

  std::string endpoint() const { return "127.0.0.1:" + std::to_string(port_); }
  int requests() const { return count_.load(); }
  int connections() const { return accepted_.load(); }
  std::vector<Received> received() {
    std::lock_guard lock(mu_);
    return received_;
  }

 private:
  void AcceptLoop() {
    for (;;) {
      int fd = ::accept(listen_fd_, nullptr, nullptr);
      if (fd < 0) return;
      std::lock_guard lock(mu_);
      if (stopping_.load()) {
        ::close(fd);
        return;
      }
      conns_.push_back(fd);
      accepted_++;
      workers_.emplace_back([this, fd] { Serve(fd); });
    }
  }

  void Serve(int fd) {
    SSL* ssl = nullptr;
    if (tls_ != nullptr) {
      ssl = SSL_new(tls_);
      SSL_set_fd(ssl, fd);
      if (SSL_accept(ssl) <= 0) {
        SSL_free(ssl);
        return Close(fd);
      }
    }
    ServeOn(fd, ssl);
    if (ssl != nullptr) SSL_free(ssl);
  }

  void ServeOn(int fd, SSL* ssl) {
    auto recv = [&](char* b, size_t n) -> ssize_t {
      return ssl != nullptr ? SSL_read(ssl, b, static_cast<int>(n)) : ::recv(fd, b, n, 0);
    };
    auto send = [&](const std::string& bytes) {
      if (ssl != nullptr)
        SSL_write(ssl, bytes.data(), static_cast<int>(bytes.size()));
      else
        ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    };
    std::string buf;
    char chunk[65536];
    for (;;) {
      size_t end;
      while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
        ssize_t n = recv(chunk, sizeof chunk);
        if (n <= 0) return Close(fd);
        buf.append(chunk, static_cast<size_t>(n));
      }
      Received r;
      r.head = buf.substr(0, end + 4);
      buf.erase(0, end + 4);
      size_t sp1 = r.head.find(' ');
      size_t sp2 = r.head.find(' ', sp1 + 1);
      r.method = r.head.substr(0, sp1);
      r.target = r.head.substr(sp1 + 1, sp2 - sp1 - 1);
      size_t length = 0;
      for (const char* name : {"Content-Length: ", "content-length: "}) {
        size_t p = r.head.find(name);
        if (p != std::string::npos)
          length = std::strtoul(r.head.c_str() + p + std::strlen(name), nullptr, 10);
      }
      while (buf.size() < length) {
        ssize_t n = recv(chunk, sizeof chunk);
        if (n <= 0) return Close(fd);
        buf.append(chunk, static_cast<size_t>(n));
      }
      r.body = buf.substr(0, length);
      buf.erase(0, length);
      int number = count_.fetch_add(1);
      {
        std::lock_guard lock(mu_);
        received_.push_back(r);
      }
      Reply reply = handler_(r, number);
      if (reply.delay.count() > 0) {
        std::unique_lock lock(mu_);
        bool stopped = stop_cv_.wait_for(lock, reply.delay, [this] { return stopping_.load(); });
        lock.unlock();
        if (stopped) return Close(fd);
      }
      if (!reply.bytes.empty()) send(reply.bytes);
      for (const auto& [pause, piece] : reply.then) {
        std::unique_lock lock(mu_);
        bool stopped = stop_cv_.wait_for(lock, pause, [this] { return stopping_.load(); });
        lock.unlock();
        if (stopped) return Close(fd);
        if (!piece.empty()) send(piece);
      }
      if (reply.close) return Close(fd);
    }
  }

  void Close(int fd) {
    std::lock_guard lock(mu_);
    ::close(fd);
    conns_.erase(std::remove(conns_.begin(), conns_.end(), fd), conns_.end());
  }

  Handler handler_;
  SSL_CTX* tls_ = nullptr;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> count_{0};
  std::atomic<int> accepted_{0};
  std::thread acceptor_;
  std::mutex mu_;
  std::condition_variable stop_cv_;
  std::vector<std::thread> workers_;
  std::vector<int> conns_;
  std::vector<Received> received_;
};

std::string Answer(int status, const std::string& reason, const std::string& body,
                   const std::string& extra_headers = "") {
  return "HTTP/1.1 " + std::to_string(status) + " " + reason +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + extra_headers + "\r\n" +
         body;
}

std::string ErrorBody(const std::string& code, const std::string& message = "") {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Error><Code>" + code + "</Code><Message>" +
         message + "</Message></Error>";
}

std::shared_ptr<Client> ClientFor(const std::string& endpoint, int attempts = 4) {
  Options o;
  o.endpoint = endpoint;
  o.access_key = "AK";
  o.secret_key = "SK";
  o.retry.max_attempts = attempts;
  o.retry.base_delay = std::chrono::milliseconds(1);
  o.retry.max_delay = std::chrono::milliseconds(5);
  o.part_size = 5LL << 20;
  o.parallel_parts = 2;
  auto c = Client::New(o);
  EXPECT_TRUE(c.ok()) << c.error().text();
  return *c;
}

std::string HeaderValue(const std::string& head, const std::string& lower_name) {
  std::string lower = head;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  size_t p = lower.find("\r\n" + lower_name + ":");
  if (p == std::string::npos) return {};
  p += 3 + lower_name.size();
  size_t e = head.find("\r\n", p);
  std::string v = head.substr(p, e - p);
  while (!v.empty() && v.front() == ' ') v.erase(0, 1);
  return v;
}

// Reads r to its end, chunk bytes at a time, appending to got; the first read error, or none.
errors::Error ReadToEnd(ObjectReader& r, size_t chunk, std::string& got) {
  std::vector<char> buf(chunk);
  for (;;) {
    auto n = r.Read(buf);
    if (!n.ok()) return n.error();
    if (*n == 0) return {};
    got.append(buf.data(), *n);
  }
}

TEST(Retry, TransientAnswersAreRepeatedUntilSuccess) {
  ScriptedServer server([](const Received&, int n) {
    if (n == 0) return Reply{Answer(503, "Service Unavailable", ErrorBody("SlowDown"))};
    if (n == 1) return Reply{Answer(500, "Internal Server Error", ErrorBody("InternalError"))};
    return Reply{Answer(200, "OK", "")};
  });
  errors::Error removed = ClientFor(server.endpoint())->RemoveObject("bucket", "key");
  EXPECT_TRUE(removed.ok()) << removed.text();
  EXPECT_EQ(server.requests(), 3);
  // Each repetition is signed anew (its own date).
  for (const Received& r : server.received())
    EXPECT_FALSE(HeaderValue(r.head, "authorization").empty());
}

TEST(Retry, BucketCheckIsOneRequest) {
  ScriptedServer server([](const Received&, int) {
    return Reply{Answer(503, "Service Unavailable", ErrorBody("SlowDown"))};
  });
  auto exists = ClientFor(server.endpoint())->BucketExists("bucket");
  ASSERT_FALSE(exists.ok());
  EXPECT_EQ(AsErrorResponse(exists.error())->http_status, 503);
  EXPECT_EQ(server.requests(), 1);
}

TEST(Retry, GivesUpAfterMaxAttemptsWithTheLastAnswer) {
  ScriptedServer server([](const Received&, int) {
    return Reply{Answer(503, "Service Unavailable", ErrorBody("SlowDown"))};
  });
  auto get = ClientFor(server.endpoint(), 3)->GetObject("bucket", "key");
  ASSERT_FALSE(get.ok());
  EXPECT_EQ(get.error().text(), "SlowDown: Please reduce your request rate.");
  EXPECT_EQ(AsErrorResponse(get.error())->http_status, 503);
  EXPECT_EQ(server.requests(), 3);
}

TEST(Retry, ClientErrorsAreNotRepeated) {
  struct Case {
    int status;
    std::string code;
  } cases[] = {{403, "AccessDenied"},
               {404, "NoSuchKey"},
               {400, "InvalidArgument"},
               {403, "SignatureDoesNotMatch"}};
  for (const Case& c : cases) {
    ScriptedServer server(
        [&](const Received&, int) { return Reply{Answer(c.status, "X", ErrorBody(c.code))}; });
    auto get = ClientFor(server.endpoint())->GetObject("bucket", "key");
    ASSERT_FALSE(get.ok());
    EXPECT_EQ(AsErrorResponse(get.error())->code, c.code);
    EXPECT_EQ(server.requests(), 1) << c.code;
  }
}

TEST(Answers, RequestIdTravelsWithTheErrorNotInItsText) {
  struct Case {
    std::string headers, body, want;
  } cases[] = {
      {"x-amz-request-id: tx-header-1\r\n", ErrorBody("NoSuchKey"), "tx-header-1"},
      {"", "<Error><Code>NoSuchKey</Code><RequestId>tx-body-2</RequestId></Error>", "tx-body-2"},
      {"x-amz-request-id: tx-header-3\r\n",
       "<Error><Code>NoSuchKey</Code><RequestId>tx-body-3</RequestId></Error>", "tx-header-3"},
      {"", ErrorBody("NoSuchKey"), ""},
  };
  for (const Case& c : cases) {
    ScriptedServer server(
        [&](const Received&, int) { return Reply{Answer(404, "Not Found", c.body, c.headers)}; });
    auto get = ClientFor(server.endpoint())->GetObject("bucket", "key");
    ASSERT_FALSE(get.ok());
    EXPECT_EQ(get.error().text(), "NoSuchKey: The specified key does not exist.");
    auto r = AsErrorResponse(errors::Wrap(get.error(), "download"));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->request_id, c.want);
  }
}

TEST(Retry, ConnectionFailuresAreRepeatedThenReported) {
  int port;
  {
    ScriptedServer closed([](const Received&, int) { return Reply{}; });
    port = std::stoi(closed.endpoint().substr(10));
  }  // nothing listens there any more
  auto c = ClientFor("127.0.0.1:" + std::to_string(port), 3);
  errors::Error removed = c->RemoveObject("bucket", "key");
  ASSERT_FALSE(removed.ok());
  EXPECT_FALSE(AsErrorResponse(removed).has_value());
  EXPECT_NE(
      removed.text().find("DELETE http://127.0.0.1:" + std::to_string(port) + "/bucket/key: "),
      std::string::npos)
      << removed.text();
  EXPECT_NE(removed.text().find("(after 3 attempts)"), std::string::npos) << removed.text();
}

TEST(Retry, ConnectionDroppedWithoutAnswerIsRepeated) {
  ScriptedServer server([](const Received&, int n) {
    if (n == 0) return Reply{"", true};  // closes without a word
    return Reply{Answer(204, "No Content", "")};
  });
  EXPECT_TRUE(ClientFor(server.endpoint())->RemoveObject("bucket", "key").ok());
  EXPECT_EQ(server.requests(), 2);
}

std::shared_ptr<Client> BudgetClient(const std::string& endpoint, std::chrono::milliseconds budget,
                                     std::chrono::milliseconds stall = std::chrono::seconds(30)) {
  Options o;
  o.endpoint = endpoint;
  o.access_key = "AK";
  o.secret_key = "SK";
  o.retry.base_delay = std::chrono::milliseconds(50);
  o.retry.max_delay = std::chrono::milliseconds(200);
  o.retry.budget = budget;
  o.stall_timeout = stall;
  auto c = Client::New(o);
  EXPECT_TRUE(c.ok()) << c.error().text();
  return *c;
}

TEST(Retry, TransientFailuresAreRepeatedForTheBudget) {
  // A storage that is back within the budget is ridden out; one that is not fails the call
  // soon after the budget, however many requests that took.
  for (bool back_in_time : {true, false}) {
    auto start = std::chrono::steady_clock::now();
    ScriptedServer server([&](const Received&, int) {
      if (back_in_time &&
          std::chrono::steady_clock::now() - start > std::chrono::milliseconds(1200)) {
        return Reply{Answer(200, "OK", "")};
      }
      return Reply{Answer(503, "Service Unavailable", ErrorBody("SlowDown"))};
    });
    errors::Error removed = BudgetClient(server.endpoint(), std::chrono::milliseconds(2000))
                                ->RemoveObject("bucket", "key");
    auto took = std::chrono::steady_clock::now() - start;
    if (back_in_time) {
      EXPECT_TRUE(removed.ok()) << removed.text();
    } else {
      ASSERT_FALSE(removed.ok());
      EXPECT_EQ(AsErrorResponse(removed)->http_status, 503);
      EXPECT_GE(took, std::chrono::milliseconds(1700));
      EXPECT_LT(took, std::chrono::milliseconds(4000));
    }
    EXPECT_GT(server.requests(), 5) << back_in_time;
  }
}

// The pauses between repetitions are waited on the client's clock: no repetition comes before
// the time moved past the pause, and a stop request ends the pause and the call at once.
TEST(Retry, PausesAreWaitedOnTheClockAndEndOnStop) {
  ScriptedServer server([](const Received&, int) {
    return Reply{Answer(503, "Service Unavailable", ErrorBody("SlowDown"))};
  });
  auto clock = std::make_shared<clocks::FakeClock>();
  Options o;
  o.endpoint = server.endpoint();
  o.access_key = "AK";
  o.secret_key = "SK";
  o.retry.base_delay = std::chrono::seconds(10);
  o.retry.max_delay = std::chrono::seconds(10);
  o.retry.budget = std::chrono::hours(1);
  o.clock = clock;
  internal::Transport transport(o);
  internal::Request req;
  req.method = "DELETE";
  req.bucket = "bucket";
  req.key = "key";
  std::stop_source stop;
  internal::Response resp;
  auto call = std::async(std::launch::async,
                         [&] { return transport.Execute(req, resp, stop.get_token()); });
  // Each request is followed by one pause. A pause drawn as 0 ends without blocking, so the
  // checks are made while one is blocked: then no repetition has been sent past it.
  ASSERT_TRUE(clock->AwaitWaiters(1));
  const int64_t first = clock->WaitsStarted();
  EXPECT_EQ(server.requests(), first) << "no repetition while the pause lasts";
  clock->Advance(std::chrono::seconds(10));  // the longest pause there can be
  ASSERT_TRUE(clock->AwaitWaitsStarted(first + 1));
  ASSERT_TRUE(clock->AwaitWaiters(1));
  const int64_t sent = server.requests();
  EXPECT_GT(sent, first);
  EXPECT_EQ(sent, clock->WaitsStarted());
  stop.request_stop();
  ASSERT_EQ(call.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  errors::Error err = call.get();
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(AsErrorResponse(err)->http_status, 503);
  EXPECT_EQ(server.requests(), sent) << "the stop ended the pause and the call";
}

TEST(Retry, PausesAreFullJitterUnderTheCap) {
  RetryPolicy policy;
  policy.base_delay = std::chrono::milliseconds(200);
  policy.max_delay = std::chrono::milliseconds(5000);
  // The limit doubles from base_delay up to max_delay; pauses spread over all of [0, limit].
  const std::pair<int, int64_t> limits[] = {{1, 200},  {2, 400},  {3, 800},
                                            {5, 3200}, {6, 5000}, {40, 5000}};
  for (const auto& [attempt, limit] : limits) {
    int64_t lo = limit, hi = 0;
    for (int i = 0; i < 400; ++i) {
      int64_t p = internal::Retrier::Pause(policy, attempt).count();
      ASSERT_GE(p, 0);
      ASSERT_LE(p, limit) << attempt;
      lo = std::min(lo, p);
      hi = std::max(hi, p);
    }
    EXPECT_LT(lo, limit / 4) << attempt;
    EXPECT_GT(hi, limit * 3 / 4) << attempt;
  }
}

TEST(Stall, SilenceEndsARequestAndSlowProgressDoesNot) {
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 8\r\nETag: \"e\"\r\n\r\n";
  const auto silence = std::pair{std::chrono::milliseconds(20000), std::string()};
  struct Case {
    const char* what;
    Reply reply;
    bool put;
    bool fails;
  } cases[] = {
      {"silent before the answer", Reply{"", false, std::chrono::seconds(20)}, false, true},
      {"silent mid-body", Reply{head + "0123", false, {}, {silence}}, false, true},
      {"holding a PUT", Reply{"", false, std::chrono::seconds(20)}, true, true},
      {"a byte every 400 ms", Reply{head, false, {}, {}}, false, false},
  };
  for (int i = 0; i < 8; ++i) cases[3].reply.then.emplace_back(std::chrono::milliseconds(400), "x");
  for (const Case& c : cases) {
    ScriptedServer server([&](const Received&, int) { return c.reply; });
    // Stall limit 1 s, budget 1.5 s: a silent storage fails the call within about 2.5 s.
    auto client =
        BudgetClient(server.endpoint(), std::chrono::milliseconds(1500), std::chrono::seconds(1));
    auto start = std::chrono::steady_clock::now();
    errors::Error err;
    if (c.put) {
      class Abc : public UploadSource {
       public:
        errors::Result<size_t> ReadAt(int64_t offset, std::span<char> buf) const override {
          if (offset >= 3) return size_t{0};
          size_t n = std::min<size_t>(buf.size(), 3 - static_cast<size_t>(offset));
          std::memcpy(buf.data(), std::string_view("abc").substr(offset).data(), n);
          return n;
        }
      } abc;
      auto put = client->PutObject("b", "k", abc, 3);
      if (!put.ok()) err = put.error();
    } else {
      auto reader = client->GetObject("b", "k");
      if (!reader.ok()) {
        err = reader.error();
      } else {
        std::string got;
        err = ReadToEnd(**reader, 64, got);
        if (err.ok()) {
          EXPECT_EQ(got, std::string(8, 'x')) << c.what;
        }
      }
    }
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(!err.ok(), c.fails) << c.what << ": " << err.text();
    if (c.fails) {
      EXPECT_NE(err.text().find("transfer stalled: no byte moved for 1000 ms"), std::string::npos)
          << c.what << ": " << err.text();
      EXPECT_GE(server.requests(), 2) << c.what << ": a stall is transient";
      EXPECT_LT(took, std::chrono::milliseconds(6000)) << c.what;
    }
  }
}

TEST(ObjectStream, ResumesABrokenTransferWhereItStopped) {
  std::string object(100000, '\0');
  for (size_t i = 0; i < object.size(); ++i) object[i] = static_cast<char>('a' + i % 26);
  ScriptedServer server([&](const Received& r, int n) {
    if (n == 0) {
      // Headers for the whole object, 40000 bytes, then the connection breaks.
      return Reply{"HTTP/1.1 200 OK\r\nContent-Length: 100000\r\nETag: \"v1\"\r\n\r\n" +
                       object.substr(0, 40000),
                   true};
    }
    if (HeaderValue(r.head, "range") != "bytes=40000-" ||
        HeaderValue(r.head, "if-match") != "\"v1\"") {
      return Reply{Answer(400, "Bad Request", ErrorBody("UnexpectedResume"))};
    }
    return Reply{Answer(206, "Partial Content", object.substr(40000),
                        "Content-Range: bytes 40000-99999/100000\r\nETag: \"v1\"\r\n")};
  });
  auto reader = ClientFor(server.endpoint())->GetObject("bucket", "key");
  ASSERT_TRUE(reader.ok()) << reader.error().text();
  std::string got;
  std::vector<char> buf(1024);
  for (;;) {
    auto n = (*reader)->Read(buf);
    ASSERT_TRUE(n.ok()) << n.error().text();
    if (*n == 0) break;
    got.append(buf.data(), *n);
  }
  EXPECT_EQ(got.size(), object.size());
  EXPECT_TRUE(got == object);
  EXPECT_EQ(server.requests(), 2);
}

// "bytes=<first>-<last>" as the client asks for a stretch; false for anything else.
bool ParseRangeHeader(std::string_view range, long long& first, long long& last) {
  constexpr std::string_view kUnit = "bytes=";
  size_t dash = range.find('-');
  if (range.substr(0, kUnit.size()) != kUnit || dash == std::string_view::npos) return false;
  const char* end = range.data() + range.size();
  auto a = std::from_chars(range.data() + kUnit.size(), range.data() + dash, first);
  auto b = std::from_chars(range.data() + dash + 1, end, last);
  return a.ec == std::errc() && a.ptr == range.data() + dash && b.ec == std::errc() && b.ptr == end;
}

// Reads with several ranged GETs in flight, against servers that answer ranges well, not at all,
// wrongly, or break off in the middle of one.
TEST(ObjectStream, StretchedReadsDeliverTheObjectInOrderOrFail) {
  const int64_t mib = 1 << 20;
  struct Case {
    const char* what;
    int64_t size;
    // How the server answers a request for [first, last] of the object (n: request number).
    enum { kRanges, kIgnoresRanges, kWrongRange, kRangePastTheEnd, kBreaksOnce } server;
    std::vector<std::string> want_ranges;  // the Range header of each request, in order
    std::string want_error;                // empty: the whole object arrives
  } cases[] = {
      {"ranges served",
       2 * mib + mib / 2,
       Case::kRanges,
       {"bytes=0-1048575", "bytes=1048576-2097151", "bytes=2097152-2621439"},
       ""},
      {"shorter than one stretch", 1000, Case::kRanges, {"bytes=0-1048575"}, ""},
      {"exactly one stretch", mib, Case::kRanges, {"bytes=0-1048575"}, ""},
      {"empty object: no first byte to ask for", 0, Case::kRanges, {"bytes=0-1048575", ""}, ""},
      {"server without ranges sends it whole",
       3 * mib,
       Case::kIgnoresRanges,
       {"bytes=0-1048575"},
       ""},
      {"a later stretch answered with another range",
       2 * mib,
       Case::kWrongRange,
       {"bytes=0-1048575", "bytes=1048576-2097151"},
       "does not continue the object"},
      {"a first stretch said to run past the object's end",
       2 * mib,
       Case::kRangePastTheEnd,
       {"bytes=0-1048575"},
       "does not hold the stretch asked for"},
      {"a later stretch broken off is resumed where it stopped",
       2 * mib,
       Case::kBreaksOnce,
       {"bytes=0-1048575", "bytes=1048576-2097151", "bytes=1148576-2097151"},
       ""},
  };
  for (const Case& c : cases) {
    std::string object(static_cast<size_t>(c.size), '\0');
    for (size_t i = 0; i < object.size(); ++i)
      object[i] = static_cast<char>((i * 7 + i / 991) & 0xff);
    std::atomic<bool> broke{false};
    ScriptedServer server([&](const Received& r, int) {
      std::string range = HeaderValue(r.head, "range");
      long long first = 0, last = 0;
      if (range.empty() || c.server == Case::kIgnoresRanges ||
          !ParseRangeHeader(range, first, last)) {
        return Reply{Answer(200, "OK", object, "ETag: \"v1\"\r\n")};
      }
      if (c.size == 0)
        return Reply{Answer(416, "Range Not Satisfiable", ErrorBody("InvalidRange"))};
      if (first > 0 && HeaderValue(r.head, "if-match") != "\"v1\"")
        return Reply{Answer(400, "Bad Request", ErrorBody("NoIfMatch"))};
      last = std::min<long long>(last, c.size - 1);
      std::string body = object.substr(first, last - first + 1);
      long long shown = first;
      if (c.server == Case::kWrongRange && first > 0) shown = first + 1;
      // Taken at its word, a total shorter than the range would cut the object short.
      const int64_t total = c.server == Case::kRangePastTheEnd ? mib / 2 : c.size;
      std::string head = "Content-Range: bytes " + std::to_string(shown) + "-" +
                         std::to_string(shown + last - first) + "/" + std::to_string(total) +
                         "\r\nETag: \"v1\"\r\n";
      if (c.server == Case::kBreaksOnce && first == mib && !broke.exchange(true)) {
        return Reply{
            "HTTP/1.1 206 Partial Content\r\nContent-Length: " + std::to_string(body.size()) +
                "\r\n" + head + "\r\n" + body.substr(0, 100000),
            true};
      }
      return Reply{Answer(206, "Partial Content", body, head)};
    });
    Options o;
    o.endpoint = server.endpoint();
    o.access_key = "AK";
    o.secret_key = "SK";
    o.retry.base_delay = std::chrono::milliseconds(1);
    o.download_streams = 2;
    o.range_size = mib;
    auto client = Client::New(o);
    ASSERT_TRUE(client.ok()) << client.error().text();
    auto reader = (*client)->GetObject("bucket", "key");
    std::string got;
    errors::Error err;
    if (!reader.ok()) {
      err = reader.error();  // a first answer that is no good fails the opening
    } else {
      EXPECT_EQ((*reader)->Stat()->size, c.size) << c.what;
      EXPECT_EQ((*reader)->Stat()->etag, "v1") << c.what;
      err = ReadToEnd(**reader, 3000, got);  // reads that straddle the stretches' ends
      reader->reset();
    }
    std::vector<std::string> ranges;
    for (const Received& r : server.received()) ranges.push_back(HeaderValue(r.head, "range"));
    std::sort(ranges.begin() + (ranges.empty() ? 0 : 1), ranges.end());  // later ones race
    if (c.want_error.empty()) {
      EXPECT_TRUE(err.ok()) << c.what << ": " << err.text();
      EXPECT_TRUE(got == object) << c.what << ": " << got.size() << " of " << object.size();
    } else {
      EXPECT_NE(err.text().find(c.want_error), std::string::npos) << c.what << ": " << err.text();
      EXPECT_LE(got.size(), object.size()) << c.what;
    }
    EXPECT_EQ(ranges, c.want_ranges) << c.what;
  }
}

TEST(ObjectStream, ObjectReplacedDuringTransferIsAnError) {
  ScriptedServer server([](const Received&, int n) {
    if (n == 0)
      return Reply{
          "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\nETag: \"v1\"\r\n\r\n" + std::string(300, 'x'),
          true};
    return Reply{Answer(412, "Precondition Failed", ErrorBody("PreconditionFailed"))};
  });
  auto reader = ClientFor(server.endpoint())->GetObject("bucket", "key");
  ASSERT_TRUE(reader.ok()) << reader.error().text();
  std::vector<char> buf(4096);
  size_t total = 0;
  errors::Error err;
  for (;;) {
    auto n = (*reader)->Read(buf);
    if (!n.ok()) {
      err = n.error();
      break;
    }
    ASSERT_NE(*n, 0u) << "end of object reported for a broken transfer";
    total += *n;
  }
  EXPECT_EQ(total, 300u);  // the bytes that did arrive are handed out first
  EXPECT_NE(err.text().find("object changed while being read"), std::string::npos) << err.text();
  // And the error stays.
  EXPECT_FALSE((*reader)->Read(buf).ok());
}

TEST(ObjectStream, GivesUpWhenResumingKeepsFailing) {
  ScriptedServer server([](const Received&, int) {
    return Reply{
        "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\nETag: \"v1\"\r\n\r\n" + std::string(10, 'x'),
        true};
  });
  auto reader = ClientFor(server.endpoint(), 3)->GetObject("bucket", "key");
  ASSERT_TRUE(reader.ok()) << reader.error().text();
  std::vector<char> buf(4096);
  errors::Error err;
  for (int i = 0; i < 100 && err.ok(); ++i) {
    auto n = (*reader)->Read(buf);
    if (!n.ok()) err = n.error();
  }
  ASSERT_FALSE(err.ok());
  EXPECT_FALSE(IsNotFound(err));
}

TEST(ObjectStream, ShortBodyIsNeverTakenForTheWholeObject) {
  // A server that closes early on every try: the reader must not report a clean end.
  ScriptedServer server([](const Received& r, int) {
    if (!HeaderValue(r.head, "range").empty())
      return Reply{Answer(500, "Internal Server Error", ErrorBody("InternalError"))};
    return Reply{"HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\n" + std::string(20, 'y'), true};
  });
  auto reader = ClientFor(server.endpoint(), 2)->GetObject("bucket", "key");
  ASSERT_TRUE(reader.ok());
  std::vector<char> buf(100);
  size_t total = 0;
  for (;;) {
    auto n = (*reader)->Read(buf);
    if (!n.ok()) break;
    ASSERT_NE(*n, 0u) << "clean end after " << total << " of 50 bytes";
    total += *n;
  }
}

TEST(ObjectStream, DestroyingAReaderWhileTheServerIsSilentReturns) {
  ScriptedServer server([](const Received&, int) {
    // Headers and a little, then silence for longer than the test.
    return Reply{"HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" + std::string(10, 'z'), false};
  });
  auto reader = ClientFor(server.endpoint())->GetObject("bucket", "key");
  ASSERT_TRUE(reader.ok());
  std::vector<char> buf(100);
  ASSERT_TRUE((*reader)->Read(buf).ok());
  reader->reset();  // must not wait for the stall time-out
}

TEST(Probe, AnswersThatCountAsReachable) {
  struct Case {
    int status;
    std::string code;
    bool reachable;
  } cases[] = {
      {200, "", true},
      {404, "NoSuchBucket", true},
      {403, "AccessDenied", true},
      {403, "SignatureDoesNotMatch", false},
      {403, "InvalidAccessKeyId", false},
      {500, "InternalError", false},
      {404, "", true},  // a body-less 404 of a bucket request reads as NoSuchBucket
      {502, "", false},
  };
  for (const Case& c : cases) {
    ScriptedServer server([&](const Received&, int) {
      std::string body = c.status == 200 ? "<LocationConstraint>dc1</LocationConstraint>"
                                         : (c.code.empty() ? "" : ErrorBody(c.code));
      return Reply{Answer(c.status, "X", body)};
    });
    errors::Error err = ClientFor(server.endpoint())->Probe();
    EXPECT_EQ(err.ok(), c.reachable) << c.status << " " << c.code << ": " << err.text();
    EXPECT_EQ(server.requests(), 1) << "the probe is one request, never repeated";
    auto got = server.received();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].method, "GET");
    EXPECT_EQ(got[0].target.rfind("/probe-health-", 0), 0u) << got[0].target;
    EXPECT_NE(got[0].target.find("?location"), std::string::npos) << got[0].target;
  }
}

TEST(Probe, SilentServerIsUnreachableWithinTheLimit) {
  ScriptedServer server([](const Received&, int) {
    return Reply{"", false, std::chrono::seconds(20)};
  });
  errors::Error err = ClientFor(server.endpoint())->Probe(std::chrono::milliseconds(300));
  ASSERT_FALSE(err.ok());
  EXPECT_NE(err.text().find("imed out"), std::string::npos) << err.text();
  EXPECT_EQ(server.requests(), 1);
}

TEST(Probe, ProbesInFlightShareOneRequest) {
  ScriptedServer server([](const Received&, int) {
    return Reply{Answer(404, "Not Found", ErrorBody("NoSuchBucket")), false,
                 std::chrono::milliseconds(500)};
  });
  auto client = ClientFor(server.endpoint());
  std::vector<std::thread> threads;
  threads.reserve(4);
  std::atomic<int> reachable{0};
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      if (client->Probe().ok()) reachable++;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(reachable.load(), 4);
  EXPECT_LT(server.requests(), 4);
}

TEST(Multipart, FailedPartAbortsTheUpload) {
  class Zeros : public UploadSource {
   public:
    errors::Result<size_t> ReadAt(int64_t, std::span<char> buf) const override {
      std::memset(buf.data(), 0, buf.size());
      return buf.size();
    }
  } zeros;
  ScriptedServer server([](const Received& r, int) {
    if (r.method == "POST" && r.target.find("?uploads") != std::string::npos) {
      return Reply{Answer(200, "OK",
                          "<InitiateMultipartUploadResult><UploadId>U-1</UploadId></"
                          "InitiateMultipartUploadResult>")};
    }
    if (r.method == "PUT" && r.target.find("partNumber=2") != std::string::npos) {
      return Reply{Answer(403, "Forbidden", ErrorBody("AccessDenied"))};
    }
    if (r.method == "PUT") return Reply{Answer(200, "OK", "", "ETag: \"p\"\r\n")};
    if (r.method == "DELETE") return Reply{Answer(204, "No Content", "")};
    return Reply{Answer(400, "Bad Request", ErrorBody("Unexpected"))};
  });
  int64_t size = 3 * (5LL << 20);
  auto client = ClientFor(server.endpoint());
  auto put = client->PutObject("bucket", "key", zeros, size);
  ASSERT_FALSE(put.ok());
  EXPECT_EQ(put.error().text(), "upload part 2: AccessDenied: Access Denied");
  EXPECT_EQ(AsErrorResponse(put.error())->code, "AccessDenied");
  // The abort runs in the background.
  bool aborted = false;
  for (int i = 0; i < 200 && !aborted; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    for (const Received& r : server.received()) {
      if (r.method == "DELETE" && r.target == "/bucket/key?uploadId=U-1") aborted = true;
    }
  }
  EXPECT_TRUE(aborted);
  for (const Received& r : server.received()) {
    if (r.method == "POST" && r.target.find("uploadId=") != std::string::npos) {
      ADD_FAILURE() << "completed a failed upload: " << r.target;
    }
  }
  EXPECT_TRUE(client->StopAborts().empty());
}

// A multipart upload whose parts are refused; DELETE answers as the handler says.
class AbortScript {
 public:
  using DeleteHandler = std::function<Reply(int)>;  // number of the DELETE, from 0
  explicit AbortScript(DeleteHandler on_delete)
      : on_delete_(std::move(on_delete)),
        server_([this](const Received& r, int) { return Handle(r); }) {}

  ScriptedServer& server() { return server_; }
  int deletes() const { return deletes_.load(); }

  // Runs a 2-part upload that fails.
  void FailUpload(Client& client) {
    class Zeros : public UploadSource {
     public:
      errors::Result<size_t> ReadAt(int64_t, std::span<char> buf) const override {
        std::memset(buf.data(), 0, buf.size());
        return buf.size();
      }
    } zeros;
    auto put = client.PutObject("bucket", "key", zeros, (5LL << 20) + 1);
    EXPECT_FALSE(put.ok());
    if (!put.ok()) {
      EXPECT_EQ(AsErrorResponse(put.error())->code, "AccessDenied") << put.error().text();
    }
  }

 private:
  Reply Handle(const Received& r) {
    if (r.method == "POST") {
      return Reply{Answer(200, "OK",
                          "<InitiateMultipartUploadResult><UploadId>U-3</UploadId></"
                          "InitiateMultipartUploadResult>")};
    }
    if (r.method == "PUT") return Reply{Answer(403, "Forbidden", ErrorBody("AccessDenied"))};
    if (r.method == "DELETE") return on_delete_(deletes_.fetch_add(1));
    return Reply{Answer(400, "Bad Request", ErrorBody("Unexpected"))};
  }

  DeleteHandler on_delete_;
  std::atomic<int> deletes_{0};
  ScriptedServer server_;
};

std::shared_ptr<Client> AbortingClient(const std::string& endpoint,
                                       std::chrono::milliseconds give_up_after,
                                       std::shared_ptr<clocks::Clock> clock = nullptr) {
  Options o;
  o.clock = std::move(clock);
  o.endpoint = endpoint;
  o.access_key = "AK";
  o.secret_key = "SK";
  o.retry.base_delay = std::chrono::milliseconds(20);
  o.retry.max_delay = std::chrono::milliseconds(20);
  o.abort_retry_for = give_up_after;
  o.part_size = 5LL << 20;
  auto c = Client::New(o);
  EXPECT_TRUE(c.ok()) << c.error().text();
  return *c;
}

bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

TEST(Multipart, AbortIsRepeatedInTheBackgroundUntilConfirmed) {
  // Held, refused, dropped, failed: the abort goes on without the failed call waiting for it,
  // and stops at the first confirmation (404 NoSuchUpload confirms as well as 204).
  for (int confirm : {204, 404}) {
    AbortScript script([confirm](int n) {
      switch (n) {
        case 0:
          return Reply{Answer(503, "Service Unavailable", ErrorBody("SlowDown")), false,
                       std::chrono::seconds(3)};
        case 1: return Reply{"", true};
        case 2: return Reply{Answer(500, "Internal Server Error", ErrorBody("InternalError"))};
        default:
          return Reply{confirm == 204 ? Answer(204, "No Content", "")
                                      : Answer(404, "Not Found", ErrorBody("NoSuchUpload"))};
      }
    });
    auto clock = std::make_shared<clocks::FakeClock>();
    auto client = AbortingClient(script.server().endpoint(), std::chrono::minutes(10), clock);
    script.FailUpload(*client);
    EXPECT_LE(script.deletes(), 1) << "the failure waited for the abort";
    // Each failed DELETE is followed by a pause (at most 120 ms here) on the clock; after the
    // confirming one the thread waits for the next upload, without deadline. No DELETE goes out
    // while a wait lasts, so the count read at the start of a wait is that wait's.
    int64_t waits = 1;
    for (;; ++waits) {
      ASSERT_TRUE(clock->AwaitWaitsStarted(waits)) << script.deletes();
      if (script.deletes() >= 4) break;
      ASSERT_LT(waits, 10) << "no confirmation";
      clock->Advance(std::chrono::milliseconds(200));
    }
    EXPECT_EQ(script.deletes(), 4);
    clock->Advance(std::chrono::hours(1));
    EXPECT_EQ(script.deletes(), 4) << "repeated after the storage confirmed";
    EXPECT_EQ(clock->WaitsStarted(), waits);
    EXPECT_TRUE(client->StopAborts().empty());
  }
}

TEST(Multipart, UnconfirmedAbortsAreNamedWhenStopped) {
  // Still trying: a DELETE in flight is cancelled, and the upload is named.
  {
    AbortScript script([](int) { return Reply{"", false, std::chrono::seconds(20)}; });
    auto client = AbortingClient(script.server().endpoint(), std::chrono::minutes(10));
    script.FailUpload(*client);
    ASSERT_TRUE(WaitFor([&] { return script.deletes() >= 1; }, std::chrono::seconds(5)));
    auto start = std::chrono::steady_clock::now();
    auto pending = client->StopAborts(std::chrono::milliseconds(500));
    // The request in flight is cancelled, and the last try ends with its time.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
    ASSERT_EQ(pending.size(), 1u);
    EXPECT_EQ(pending[0].bucket, "bucket");
    EXPECT_EQ(pending[0].key, "key");
    EXPECT_EQ(pending[0].upload_id, "U-3");
    // Uploads that fail afterwards are not aborted in the background; the next call tries them
    // once and names them.
    int before = script.deletes();
    script.FailUpload(*client);
    EXPECT_EQ(script.deletes(), before);
    EXPECT_EQ(client->StopAborts(std::chrono::milliseconds(300)).size(), 1u);
    EXPECT_EQ(script.deletes(), before + 1);
  }
  // Given up after its time: no more requests, but still named.
  {
    AbortScript script(
        [](int) { return Reply{Answer(503, "Service Unavailable", ErrorBody("SlowDown"))}; });
    auto clock = std::make_shared<clocks::FakeClock>();
    auto client = AbortingClient(script.server().endpoint(), std::chrono::milliseconds(400), clock);
    script.FailUpload(*client);
    // DELETEs at 0, 200 and 400 ms on the clock; the third finds the 400 ms spent.
    for (int pause = 1; pause <= 2; ++pause) {
      ASSERT_TRUE(clock->AwaitWaitsStarted(pause));
      clock->Advance(std::chrono::milliseconds(200));
    }
    ASSERT_TRUE(clock->AwaitWaitsStarted(3));  // idle: given up
    EXPECT_EQ(script.deletes(), 3);
    clock->Advance(std::chrono::hours(1));
    EXPECT_EQ(script.deletes(), 3) << "repeated after giving up";
    EXPECT_EQ(clock->WaitsStarted(), 3);
    auto pending = client->StopAborts();
    ASSERT_EQ(pending.size(), 1u);
    EXPECT_EQ(pending[0].upload_id, "U-3");
  }
}

TEST(Multipart, AStorageBackJustBeforeShutdownGetsTheLastAbort) {
  // The background abort waits out a long pause after its first failure; the storage is back
  // before the pause ends, when the service stops: the last try removes the parts.
  std::atomic<bool> back{false};
  AbortScript script([&](int) {
    return back ? Reply{Answer(204, "No Content", "")}
                : Reply{Answer(503, "Service Unavailable", ErrorBody("SlowDown"))};
  });
  Options o;
  o.endpoint = script.server().endpoint();
  o.access_key = "AK";
  o.secret_key = "SK";
  o.retry.base_delay = std::chrono::seconds(60);  // the next background try is minutes away
  o.retry.max_delay = std::chrono::seconds(60);
  o.part_size = 5LL << 20;
  auto client = Client::New(o);
  ASSERT_TRUE(client.ok()) << client.error().text();
  script.FailUpload(**client);
  ASSERT_TRUE(WaitFor([&] { return script.deletes() >= 1; }, std::chrono::seconds(5)));
  back = true;
  const int before = script.deletes();
  EXPECT_TRUE((*client)->StopAborts().empty()) << "the confirmed abort is still named";
  EXPECT_EQ(script.deletes(), before + 1);
  // Without time for a last try, an unconfirmed abort is named at once.
  back = false;
  script.FailUpload(**client);
  EXPECT_EQ((*client)->StopAborts(std::chrono::milliseconds(0)).size(), 1u);
}

TEST(Multipart, TransientPartFailureAndErrorInsideCompletionAreRetried) {
  class Zeros : public UploadSource {
   public:
    errors::Result<size_t> ReadAt(int64_t, std::span<char> buf) const override {
      std::memset(buf.data(), 0, buf.size());
      return buf.size();
    }
  } zeros;
  std::atomic<int> part_failures{0};
  std::atomic<int> completions{0};
  ScriptedServer server([&](const Received& r, int) {
    if (r.method == "POST" && r.target.find("?uploads") != std::string::npos) {
      return Reply{Answer(200, "OK",
                          "<InitiateMultipartUploadResult><UploadId>U-2</UploadId></"
                          "InitiateMultipartUploadResult>")};
    }
    if (r.method == "PUT") {
      if (r.target.find("partNumber=1") != std::string::npos && part_failures.fetch_add(1) == 0) {
        return Reply{Answer(503, "Service Unavailable", ErrorBody("SlowDown"))};
      }
      return Reply{
          Answer(200, "OK", "",
                 "ETag: \"e" + r.target.substr(r.target.find("partNumber=") + 11, 1) + "\"\r\n")};
    }
    if (r.method == "POST") {
      if (completions.fetch_add(1) == 0)
        return Reply{Answer(200, "OK", ErrorBody("InternalError"))};
      if (r.body.find("<PartNumber>1</PartNumber><ETag>&quot;e1&quot;</ETag>") ==
              std::string::npos ||
          r.body.find("<PartNumber>2</PartNumber><ETag>&quot;e2&quot;</ETag>") ==
              std::string::npos) {
        return Reply{Answer(400, "Bad Request", ErrorBody("InvalidPart"))};
      }
      return Reply{Answer(200, "OK",
                          "<CompleteMultipartUploadResult><ETag>&quot;abc-2&quot;</ETag></"
                          "CompleteMultipartUploadResult>")};
    }
    return Reply{Answer(400, "Bad Request", ErrorBody("Unexpected"))};
  });
  int64_t size = (5LL << 20) + 1;
  auto put = ClientFor(server.endpoint())->PutObject("bucket", "key", zeros, size);
  ASSERT_TRUE(put.ok()) << put.error().text();
  EXPECT_EQ(put->etag, "abc-2");
  EXPECT_EQ(put->parts, 2);
  EXPECT_EQ(completions.load(), 2);
}

TEST(Requests, PathStyleSignedHttp11WithoutProxy) {
  ScriptedServer server([](const Received&, int) { return Reply{Answer(200, "OK", "")}; });
  // Proxy variables of the environment must not be used.
  ::setenv("http_proxy", "http://127.0.0.1:1", 1);
  ::setenv("HTTP_PROXY", "http://127.0.0.1:1", 1);
  ::setenv("ALL_PROXY", "http://127.0.0.1:1", 1);
  auto exists = ClientFor(server.endpoint())->BucketExists("my-bucket");
  ::unsetenv("http_proxy");
  ::unsetenv("HTTP_PROXY");
  ::unsetenv("ALL_PROXY");
  ASSERT_TRUE(exists.ok()) << exists.error().text();
  auto got = server.received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].head.substr(0, got[0].head.find("\r\n")), "HEAD /my-bucket HTTP/1.1");
  EXPECT_EQ(HeaderValue(got[0].head, "host"), server.endpoint());
  std::string auth = HeaderValue(got[0].head, "authorization");
  EXPECT_EQ(auth.rfind("AWS4-HMAC-SHA256 Credential=AK/", 0), 0u) << auth;
  EXPECT_NE(auth.find("/dc1/s3/aws4_request,SignedHeaders=host;x-amz-content-sha256;x-amz-date,"),
            std::string::npos)
      << auth;
}

// The body of the signing examples: "Welcome to Amazon S3." (21 bytes).
class WelcomeText : public UploadSource {
 public:
  errors::Result<size_t> ReadAt(int64_t offset, std::span<char> buf) const override {
    static const std::string text = "Welcome to Amazon S3.";
    if (offset >= static_cast<int64_t>(text.size())) return size_t{0};
    size_t n = std::min(buf.size(), text.size() - static_cast<size_t>(offset));
    std::memcpy(buf.data(), text.data() + offset, n);
    return n;
  }
};

TEST(Requests, PlainHttpBodiesAreSignedByTheirHash) {
  ScriptedServer server(
      [](const Received&, int) { return Reply{Answer(200, "OK", "", "ETag: \"e\"\r\n")}; });
  const WelcomeText text;
  auto put = ClientFor(server.endpoint())->PutObject("b", "k", text, 21);
  ASSERT_TRUE(put.ok()) << put.error().text();
  auto got = server.received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].body, "Welcome to Amazon S3.");
  EXPECT_EQ(HeaderValue(got[0].head, "x-amz-content-sha256"),
            "44ce7dd67c959e0d3524ffac1771dfbba87d2b6b4b4e99e42034a8b803f8b072");
  EXPECT_EQ(HeaderValue(got[0].head, "content-length"), "21");
}

// With content_md5 the body goes unsigned under a Content-MD5 header that the signature covers,
// so the storage checks the body against it and nobody on the way can change either.
TEST(Requests, WithContentMd5APlainHttpBodyGoesUnderASignedDigest) {
  ScriptedServer server(
      [](const Received&, int) { return Reply{Answer(200, "OK", "", "ETag: \"e\"\r\n")}; });
  const WelcomeText text;
  Options o = ClientFor(server.endpoint())->options();
  o.content_md5 = true;
  auto c = Client::New(o);
  ASSERT_TRUE(c.ok()) << c.error().text();
  auto put = (*c)->PutObject("b", "k", text, 21);
  ASSERT_TRUE(put.ok()) << put.error().text();
  auto got = server.received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].body, "Welcome to Amazon S3.");
  EXPECT_EQ(HeaderValue(got[0].head, "x-amz-content-sha256"), "UNSIGNED-PAYLOAD");
  EXPECT_EQ(HeaderValue(got[0].head, "content-md5"), "1EfQ6PKJ8WoS/2AnznfCWA==");
  EXPECT_NE(HeaderValue(got[0].head, "authorization")
                .find("SignedHeaders=content-md5;host;x-amz-content-sha256;x-amz-date,"),
            std::string::npos)
      << got[0].head;
  // Requests without a body from a source keep their hash and get no digest header.
  ASSERT_TRUE((*c)->BucketExists("b").ok());
  got = server.received();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(HeaderValue(got[1].head, "content-md5"), "");
}

TEST(Tls, CertificateIsCheckedUnlessVerificationIsOff) {
  ScriptedServer server(
      [](const Received&, int) { return Reply{Answer(200, "OK", "", "ETag: \"e\"\r\n")}; }, true);
  Options o;
  o.endpoint = server.endpoint();
  o.access_key = "AK";
  o.secret_key = "SK";
  o.use_ssl = true;
  o.retry.base_delay = std::chrono::milliseconds(1);

  auto checking = Client::New(o);
  ASSERT_TRUE(checking.ok());
  auto refused = (*checking)->BucketExists("b");
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().text().find("HEAD https://" + server.endpoint() + "/b: "),
            std::string::npos)
      << refused.error().text();
  EXPECT_EQ(server.requests(), 0);
  EXPECT_EQ(server.connections(), 1) << "a certificate failure is not repeated";

  o.insecure_skip_verify = true;
  auto trusting = Client::New(o);
  ASSERT_TRUE(trusting.ok());
  auto exists = (*trusting)->BucketExists("b");
  ASSERT_TRUE(exists.ok()) << exists.error().text();
  EXPECT_TRUE(*exists);
  // Over TLS the body goes unsigned (TLS protects it) and arrives whole.
  class Abc : public UploadSource {
   public:
    errors::Result<size_t> ReadAt(int64_t offset, std::span<char> buf) const override {
      if (offset >= 3) return size_t{0};
      size_t n = std::min<size_t>(buf.size(), 3 - static_cast<size_t>(offset));
      std::memcpy(buf.data(), std::string_view("abc").substr(offset).data(), n);
      return n;
    }
  } abc;
  ASSERT_TRUE((*trusting)->PutObject("b", "k", abc, 3).ok());
  auto got = server.received();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].body, "abc");
  EXPECT_EQ(HeaderValue(got[1].head, "x-amz-content-sha256"), "UNSIGNED-PAYLOAD");
}

TEST(Requests, ConnectionsAreReused) {
  ScriptedServer server([](const Received&, int) { return Reply{Answer(200, "OK", "")}; });
  auto c = ClientFor(server.endpoint());
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(c->BucketExists("b").ok());
  EXPECT_EQ(server.requests(), 5);
  EXPECT_EQ(server.connections(), 1);
}

TEST(Options, BadSettingsAreRefusedClearly) {
  struct Case {
    std::string endpoint;
    std::string want;
  } cases[] = {
      {"", "endpoint is empty"},
      {"http://h:1", "endpoint \"http://h:1\" must be host[:port] without a scheme"},
      {"h:1/path",
       "endpoint \"h:1/path\" must be host[:port] (no path, blanks or other characters)"},
      {"h:", "endpoint \"h:\" has an empty port"},
      {"h:99999", "endpoint \"h:99999\" has an invalid port"},
      {"h:0", "endpoint \"h:0\" has an invalid port"},
      {"h:1:2", "endpoint \"h:1:2\" must be host[:port] (IPv6 addresses in brackets)"},
      {"h\r\nX: y",
       "endpoint \"h\r\nX: y\" must be host[:port] (no path, blanks or other characters)"},
  };
  for (const Case& c : cases) {
    Options o;
    o.endpoint = c.endpoint;
    auto client = Client::New(o);
    ASSERT_FALSE(client.ok()) << c.endpoint;
    EXPECT_EQ(client.error().text(), c.want);
  }
  for (const char* ok : {"h", "h:1", "s3.example.com:443", "[::1]:7480", "10.0.0.1"}) {
    Options o;
    o.endpoint = ok;
    EXPECT_TRUE(Client::New(o).ok()) << ok;
  }
  Options o;
  o.endpoint = "h";
  o.part_size = 1 << 20;
  EXPECT_EQ(Client::New(o).error().text(), "part size 1048576 is below 5 MiB");
  o.part_size = 5 << 20;
  o.multipart_threshold = -1;
  EXPECT_EQ(Client::New(o).error().text(), "multipart threshold -1 is not within 0 to 5 GiB");
  o.multipart_threshold = (5LL << 30) + 1;
  EXPECT_EQ(Client::New(o).error().text(),
            "multipart threshold 5368709121 is not within 0 to 5 GiB");
  o.multipart_threshold = 0;
  o.download_streams = 0;
  EXPECT_EQ(Client::New(o).error().text(), "download streams must be within 1 to 64");
  o.download_streams = 4;
  o.range_size = 1 << 19;
  EXPECT_EQ(Client::New(o).error().text(), "range size 524288 is not within 1 MiB to 64 MiB");
  o.range_size = 4 << 20;
  o.access_key = "AK\r\nInjected: 1";
  EXPECT_EQ(Client::New(o).error().text(), "access key has control characters");
}

TEST(Arguments, BadNamesAreRefusedWithoutARequest) {
  ScriptedServer server([](const Received&, int) { return Reply{Answer(200, "OK", "")}; });
  auto c = ClientFor(server.endpoint());
  EXPECT_EQ(c->GetObject("", "k").error().text(), "bucket name is empty");
  EXPECT_EQ(c->GetObject("b", "").error().text(), "object key is empty");
  EXPECT_EQ(c->GetObject("a/b", "k").error().text(), "invalid bucket name \"a/b\"");
  class None : public UploadSource {
   public:
    errors::Result<size_t> ReadAt(int64_t, std::span<char>) const override { return size_t{0}; }
  } none;
  EXPECT_EQ(c->PutObject("b", "k", none, -1).error().text(), "object size -1 is negative");
  EXPECT_EQ(server.requests(), 0);
}

TEST(Keys, OddKeysTravelEncodedAndUnchanged) {
  ScriptedServer server([](const Received&, int) { return Reply{Answer(204, "No Content", "")}; });
  auto c = ClientFor(server.endpoint());
  ASSERT_TRUE(c->RemoveObject("b", "a/../b c?d#e%f").ok());
  auto got = server.received();
  ASSERT_EQ(got.size(), 1u);
  // Dot segments are not squashed and reserved characters are encoded.
  EXPECT_EQ(got[0].target, "/b/a/../b%20c%3Fd%23e%25f");
}

// The sink and the source are the caller's code, run inside libcurl's callbacks: what they throw
// must end the request with an error, not unwind through libcurl.
TEST(Callbacks, ThrowingSinkOrSourceFailsTheRequestAndTheTransportGoesOn) {
  ScriptedServer server(
      [](const Received&, int) { return Reply{Answer(200, "OK", std::string(1000, 'b'))}; });
  Options o;
  o.endpoint = server.endpoint();
  o.access_key = "AK";
  o.secret_key = "SK";
  internal::Transport transport(o);

  class ThrowingSink : public internal::BodySink {
   public:
    bool OnHeaders(const internal::Response&) override { return true; }
    bool OnData(const char*, size_t) override { throw std::bad_alloc(); }
  } sink;
  internal::Request get;
  get.method = "GET";
  get.bucket = "b";
  get.key = "k";
  internal::Response response;
  internal::Attempt a = transport.Perform(get, kEmptyPayloadHash, response, &sink);
  EXPECT_EQ(a.error.text(), "GET http://" + server.endpoint() + "/b/k: out of memory");
  EXPECT_FALSE(a.transient);

  class ThrowingSource : public UploadSource {
   public:
    errors::Result<size_t> ReadAt(int64_t, std::span<char>) const override {
      throw std::runtime_error("disk gone");
    }
  } source;
  internal::Request put = get;
  put.method = "PUT";
  put.source = &source;
  put.source_length = 10;
  a = transport.Perform(put, kUnsignedPayload, response);
  EXPECT_EQ(a.error.text(),
            "PUT http://" + server.endpoint() + "/b/k: libcurl callback failed: disk gone");
  EXPECT_FALSE(a.transient);

  // The pooled handles serve the next request as before.
  a = transport.Perform(get, kEmptyPayloadHash, response);
  EXPECT_TRUE(a.error.ok()) << a.error.text();
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body, std::string(1000, 'b'));
}

}  // namespace
}  // namespace s3
