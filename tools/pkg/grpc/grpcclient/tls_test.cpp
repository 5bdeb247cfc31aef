#include "tools/pkg/grpc/grpcclient/tls.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "testing/platform_standin/standin.h"
#include "testing/platform_standin/testcerts.h"
#include "tools/pkg/grpc/grpcclient/connection.h"
#include "tools/pkg/grpc/grpcclient/status_error.h"
#include "vazureza/vazureza.grpc.pb.h"

namespace rc::grpcclient {
namespace {

using platform_standin::Standin;
using namespace std::chrono_literals;

// Certificates made for this test run: a trusted CA and an unknown one, server certificates
// signed by each, one with a name that does not match, and client certificates of both CAs.
class TLSTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto dir = testcerts::MakeTempDir("grpcclient_tls_");
    ASSERT_TRUE(dir.ok());
    cert_dir = new std::string(*dir);
    auto ca = testcerts::Authority::New("trusted CA");
    auto other = testcerts::Authority::New("unknown CA");
    ASSERT_TRUE(ca.ok() && other.ok());
    auto write = [](const std::string& name, const std::string& content) {
      ASSERT_TRUE(testcerts::WriteFile(path(name), content).ok());
    };
    auto pair = [&](const testcerts::Authority& by, const std::string& name, const std::string& cn,
                    const std::vector<std::string>& sans) {
      auto kp = by.Issue(cn, sans);
      ASSERT_TRUE(kp.ok()) << kp.error().text();
      write(name + ".crt", kp->Cert);
      write(name + ".key", kp->Key);
    };
    write("ca.crt", ca->CertPEM());
    write("other-ca.crt", other->CertPEM());
    pair(*ca, "server", "server", {"localhost", "127.0.0.1"});
    pair(*other, "server-unknown-ca", "server", {"localhost", "127.0.0.1"});
    pair(*ca, "server-wrong-name", "other.example", {"other.example"});
    pair(*ca, "client", "client", {});
    pair(*other, "client-unknown-ca", "client", {});
    write("garbage.pem", "not a certificate\n");
  }
  static void TearDownTestSuite() {
    if (cert_dir != nullptr) std::filesystem::remove_all(*cert_dir);
    delete cert_dir;
    cert_dir = nullptr;
  }

  static std::string path(const std::string& name) { return *cert_dir + "/" + name; }

  static std::unique_ptr<Standin> server(const std::string& name) {
    platform_standin::Options opts;
    opts.TLS = std::make_shared<platform_standin::TLSFiles>(
        platform_standin::TLSFiles{path(name + ".crt"), path(name + ".key"), path("ca.crt")});
    auto s = Standin::Start(opts);
    EXPECT_TRUE(s.ok()) << s.error().text();
    return s.ok() ? std::move(*s) : nullptr;
  }

  static TLSConfig client(const std::string& name, bool skipVerify) {
    return TLSConfig{true, path(name + ".crt"), path(name + ".key"), path("ca.crt"), skipVerify};
  }

  // One call through a connection to address with tls.
  static grpc::Status call(const std::string& address, const TLSConfig& tls) {
    auto conn = NewConnection({{address}, std::make_shared<TLSConfig>(tls), {}});
    if (!conn.ok()) return grpc::Status(grpc::StatusCode::INTERNAL, conn.error().text());
    auto stub = vazureza::Vazureza::NewStub((*conn)->Pick());
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + 3s);
    google::protobuf::Empty req;
    vazureza::RecordsCleanExpiredConvertTasksResponse resp;
    return stub->RecordsCleanExpiredConvertTasks(&ctx, req, &resp);
  }

  static std::string* cert_dir;
};
std::string* TLSTest::cert_dir = nullptr;

TEST_F(TLSTest, PlainTextReadsNoFile) {
  TLSConfig off{false, "/nonexistent/c", "/nonexistent/k", "/nonexistent/ca", false};
  EXPECT_TRUE(makeTLSCredentials(nullptr).ok());
  EXPECT_TRUE(makeTLSCredentials(&off).ok());
}

TEST_F(TLSTest, BadFilesGiveTheirErrors) {
  struct Case {
    TLSConfig tls;
    std::string text;
  };
  const std::string missing = path("missing.pem");
  const Case cases[] = {
      {{true, missing, path("client.key"), path("ca.crt"), false},
       "load cert and key file: open " + missing + ": no such file or directory"},
      {{true, path("client.crt"), missing, path("ca.crt"), false},
       "load cert and key file: open " + missing + ": no such file or directory"},
      {{true, "", "", path("ca.crt"), false},
       "load cert and key file: open : no such file or directory"},
      {{true, path("garbage.pem"), path("client.key"), path("ca.crt"), false},
       "load cert and key file: tls: failed to find any PEM data in certificate input"},
      {{true, path("client.crt"), path("garbage.pem"), path("ca.crt"), false},
       "load cert and key file: tls: failed to find any PEM data in key input"},
      {{true, path("client.crt"), path("server.key"), path("ca.crt"), false},
       "load cert and key file: tls: private key does not match public key"},
      {{true, path("client.crt"), path("client.key"), missing, false},
       "read CA cert: open " + missing + ": no such file or directory"},
      {{true, path("client.crt"), path("client.key"), "/dev/zero", false},  // a file without end
       "read CA cert: read /dev/zero: file larger than 16777216 bytes"},
      {{true, path("client.crt"), path("client.key"), path("garbage.pem"), false}, "add CA's cert"},
      {{true, path("client.crt"), path("client.key"), path("client.key"), true}, "add CA's cert"},
  };
  for (const auto& c : cases) {
    auto creds = makeTLSCredentials(&c.tls);
    ASSERT_FALSE(creds.ok()) << c.text;
    EXPECT_EQ(creds.error().text(), c.text);
    // Dialling adds its own context.
    auto conn = NewConnection({{"127.0.0.1:1"}, std::make_shared<TLSConfig>(c.tls), {}});
    ASSERT_FALSE(conn.ok());
    EXPECT_EQ(conn.error().text(), "make tls creds: " + c.text);
  }
}

TEST_F(TLSTest, VerifyingClientTrustsOnlyItsCAAndTheRightName) {
  auto good = server("server");
  auto unknownCA = server("server-unknown-ca");
  auto wrongName = server("server-wrong-name");
  ASSERT_TRUE(good && unknownCA && wrongName);

  EXPECT_TRUE(call("localhost:" + std::to_string(good->Port()), client("client", false)).ok());
  EXPECT_TRUE(call(good->Address(), client("client", false)).ok());

  auto s = call(unknownCA->Address(), client("client", false));
  EXPECT_EQ(s.error_code(), grpc::StatusCode::UNAVAILABLE) << s.error_message();
  s = call(wrongName->Address(), client("client", false));
  EXPECT_EQ(s.error_code(), grpc::StatusCode::UNAVAILABLE) << s.error_message();
  EXPECT_EQ(unknownCA->Calls().size() + wrongName->Calls().size(), 0u);
}

TEST_F(TLSTest, SkipVerifyIgnoresChainAndName) {
  auto unknownCA = server("server-unknown-ca");
  auto wrongName = server("server-wrong-name");
  ASSERT_TRUE(unknownCA && wrongName);
  auto s = call(unknownCA->Address(), client("client", true));
  EXPECT_TRUE(s.ok()) << s.error_message();
  s = call("localhost:" + std::to_string(wrongName->Port()), client("client", true));
  EXPECT_TRUE(s.ok()) << s.error_message();
}

TEST_F(TLSTest, ServerRefusesAClientOfAnotherCA) {
  auto good = server("server");
  ASSERT_TRUE(good);
  auto s = call(good->Address(), client("client-unknown-ca", false));
  EXPECT_EQ(s.error_code(), grpc::StatusCode::UNAVAILABLE) << s.error_message();
  s = call(good->Address(), TLSConfig{});  // plain text towards a TLS server
  EXPECT_EQ(s.error_code(), grpc::StatusCode::UNAVAILABLE) << s.error_message();
  EXPECT_EQ(good->Calls().size(), 0u);
}

}  // namespace
}  // namespace rc::grpcclient
