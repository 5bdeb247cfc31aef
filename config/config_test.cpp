/*
 * Checks how environment variables become a Config, and that the documentation keeps up with them.
 * The reading tests take a map of variables, change a few entries and pass it through Read, which
 * leaves the process environment out of the result. The same maps supply the names that the
 * documentation tests look for, so a variable added to a map must also appear on its page. The
 * documentation tests read the source tree, found by SourceTree, and fail if a page they need is
 * missing.
 */
#include "config/config.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "config/logger_settings.h"
#include "config/uuid.h"

namespace rc {
namespace {

using Env = std::map<std::string, std::string>;

// The smallest environment that passes: every required variable present.
Env Minimal() {
  // The CONSUL_ entries with empty values count as present: a required variable must exist but
  // need not hold text. Tests copy this map and then override or erase keys, so an entry dropped
  // here makes nearly every reading test fail with "is not set".
  return {
      {"NET_INTERFACE_NAME", "lo"},
      {"USE_NET_INTERFACE_LISTENERS", "false"},
      {"HTTP_HOST", "0.0.0.0"},
      {"HTTP_PORT", "8080"},
      {"GRPC_CLIENTS_POOL_CAPACITY", "2"},
      {"VAZUREZA_GW_ADDRESSES", "127.0.0.1:9000"},
      {"VAZUREZA_GW_USE_TLS", "false"},
      {"S3_API_URL", "127.0.0.1:7480"},
      {"S3_ACCESS_KEY", "ak"},
      {"S3_SECRET_KEY", "sk"},
      {"S3_BUCKET_NAME", "records"},
      {"S3_USE_SSL", "false"},
      {"S3_INSECURE_SKIP_VERIFY", "false"},
      {"CONSUL_ENABLED", "false"},
      {"CONSUL_AGENT_HTTP_ADDR", ""},
      {"CONSUL_TOKEN", ""},
      {"CONSUL_SERVICE_GROUP", ""},
      {"CONSUL_SERVICE_CHECK_PROTOCOL", ""},
      {"CONSUL_SERVICE_CHECK_ENDPOINT", ""},
  };
}

errors::Result<config::Config> Read(const Env& env) {
  std::vector<std::string> entries;
  entries.reserve(env.size());
  // An empty value becomes "KEY=", a variable that is present but empty, whereas a key missing
  // from the map produces no entry. ReadingRules and ValueEdgeCases depend on that difference.
  for (const auto& [k, v] : env) entries.push_back(fmt::format("{}={}", k, v));
  return config::NewConfigFrom(envparse::Environment::FromEntries(entries));
}

// Variables left out of Minimal take the default of the settings table, or the zero value of their
// type. A default changed in the table has to be changed here as well.
TEST(ConfigTest, DefaultsAndZeroValues) {
  auto c = Read(Minimal());
  // ASSERT rather than EXPECT, because the lines below dereference the result, which holds a
  // Config only on success.
  ASSERT_TRUE(c.ok()) << c.error().text();
  EXPECT_EQ(c->RecordConverter.MaxTasksProcessingCount, 2);
  EXPECT_EQ(c->RecordConverter.ScanningForNewTasksTimeSec, 5);
  EXPECT_EQ(c->RecordConverter.CleaningTimeSec, 10);
  EXPECT_FALSE(c->RecordConverter.SupportEncryptedRecords);
  EXPECT_EQ(c->RecordConverter.WorkingDir, "./records");
  EXPECT_EQ(c->Network.InterfaceAddrIndex, 0);
  EXPECT_EQ(c->GRPC.DefaultTimeoutSec, 5);
  EXPECT_EQ(c->S3.SaveAttempts, 3);
  EXPECT_EQ(c->S3Old.SaveAttempts, 3);
  EXPECT_EQ(c->S3.TransferStreams, 1);
  EXPECT_EQ(c->S3Old.TransferStreams, 1);
  EXPECT_EQ(c->S3.UploadCheck, "auto");
  EXPECT_EQ(c->S3Old.ApiUrl, "");
  EXPECT_EQ(c->Consul.ReRegisterTimeSec, 10);
  EXPECT_EQ(c->Log.Encoding, "json");
  EXPECT_EQ(c->Log.RequestIDFieldName, "x-request-id");
  EXPECT_EQ(c->Log.Level, "");
  EXPECT_TRUE(c->KMS.Addresses.empty());
  EXPECT_TRUE(c->EventService.Addresses.empty());
  EXPECT_EQ(c->Network.Addr, "");
  EXPECT_EQ(c->ShutdownDrainTimeoutSec, 0);
  EXPECT_FALSE(c->RecordConverter.ScanningWhenTaskEnds);
  EXPECT_EQ(c->RecordConverter.ReportRetryTimeoutSec, 60);
  EXPECT_EQ(c->RecordConverter.MaxTasksProcessingCores, 0);
  EXPECT_EQ(c->RecordConverter.MemoryBudgetMB, 0);
  EXPECT_EQ(c->RecordConverter.MemoryHeadroomMB, 128);
  const config::Convert& b = c->Convert;
  // The extra parentheses around each vector are needed: the preprocessor would otherwise take the
  // commas inside the braces as separators of macro arguments. Both lists follow the same field
  // order, so a mismatch at position n points to the nth field.
  EXPECT_EQ((std::vector<int32_t>{b.ProbeTimeoutSec, b.MinBytesPerSec, b.MaxDurationSec,
                                  b.MaxFramePixels, b.MaxFrameRate, b.MaxFrameGapSec,
                                  b.MaxSilenceSec, b.TimeoutSec, b.TimeoutPercent, b.CpuSec,
                                  b.CpuPercent, b.MemoryMB, b.OutputMB, b.OutputPercent}),
            (std::vector<int32_t>{30, 100, 86400, 21233664, 300, 3600, 14400, 120, 1000, 240, 600,
                                  8192, 64, 200}));
}

// Every variable, each with a distinct value.
Env AllVariables() {
  // The numbers differ from one another and from their defaults, so a value stored in the wrong
  // field, or not read at all, shows up. Booleans are set to true in several accepted spellings
  // ("1", "t", "T", "TRUE", "True", "true"). The strings of the gRPC services and the storages are
  // a short prefix plus a suffix, such as "v" + "ca", which EveryVariableReachesItsField uses to
  // check them in loops.
  return {
      {"MAX_TASKS_PROCESSING_COUNT", "11"},
      {"SCANNING_FOR_NEW_TASKS_TIME_SEC", "12"},
      {"CLEANING_TIME_SEC", "13"},
      {"SUPPORT_ENCRYPTED_RECORDS", "true"},
      {"WORKING_DIR", "/w"},
      {"NET_INTERFACE_NAME", "eth9"},
      {"NET_INTERFACE_ADDR_INDEX", "-1"},
      {"USE_NET_INTERFACE_LISTENERS", "1"},
      {"HTTP_HOST", "h"},
      {"HTTP_PORT", "14"},
      {"GRPC_DEFAULT_TIMEOUT_SEC", "15"},
      {"GRPC_CLIENTS_POOL_CAPACITY", "16"},
      {"VAZUREZA_GW_ADDRESSES", "v1,v2"},
      {"VAZUREZA_GW_USE_TLS", "t"},
      {"VAZUREZA_GW_CA_CERT", "vca"},
      {"VAZUREZA_GW_CLIENT_CERT", "vcc"},
      {"VAZUREZA_GW_CLIENT_KEY", "vck"},
      {"VAZUREZA_GW_INSECURE_SKIP_VERIFY", "T"},
      {"KMS_ADDRESSES", "k1"},
      {"KMS_USE_TLS", "TRUE"},
      {"KMS_CA_CERT", "kca"},
      {"KMS_CLIENT_CERT", "kcc"},
      {"KMS_CLIENT_KEY", "kck"},
      {"KMS_INSECURE_SKIP_VERIFY", "True"},
      {"EVENT_SERVICE_ADDRESSES", "e1,e2,e3"},
      {"EVENT_SERVICE_USE_TLS", "true"},
      {"EVENT_SERVICE_CA_CERT", "eca"},
      {"EVENT_SERVICE_CLIENT_CERT", "ecc"},
      {"EVENT_SERVICE_CLIENT_KEY", "eck"},
      {"EVENT_SERVICE_INSECURE_SKIP_VERIFY", "1"},
      {"S3_API_URL", "s3u"},
      {"S3_ACCESS_KEY", "s3a"},
      {"S3_SECRET_KEY", "s3s"},
      {"S3_BUCKET_NAME", "s3b"},
      {"S3_SAVE_ATTEMPTS", "17"},
      {"S3_USE_SSL", "true"},
      {"S3_INSECURE_SKIP_VERIFY", "true"},
      {"S3_OLD_API_URL", "ou"},
      {"S3_OLD_ACCESS_KEY", "oa"},
      {"S3_OLD_SECRET_KEY", "os"},
      {"S3_OLD_BUCKET_NAME", "ob"},
      {"S3_OLD_SAVE_ATTEMPTS", "18"},
      {"S3_OLD_USE_SSL", "true"},
      {"S3_OLD_INSECURE_SKIP_VERIFY", "true"},
      {"S3_CA_CERT", "s3ca"},
      {"S3_OLD_CA_CERT", "oca"},
      {"S3_TRANSFER_STREAMS", "4"},
      {"S3_OLD_TRANSFER_STREAMS", "5"},
      {"S3_UPLOAD_CHECK", "sha256"},
      {"CONSUL_CA_CERT", "cca"},
      {"CONSUL_ENABLED", "true"},
      {"CONSUL_AGENT_HTTP_ADDR", "ca"},
      {"CONSUL_TOKEN", "ct"},
      {"CONSUL_SERVICE_GROUP", "cg"},
      {"CONSUL_SERVICE_CHECK_PROTOCOL", "cp"},
      {"CONSUL_SERVICE_CHECK_ENDPOINT", "ce"},
      {"CONSUL_RE_REGISTER_TIME_SEC", "19"},
      {"CONSUL_INSECURE_SKIP_VERIFY", "true"},
      {"LOG_ENCODING", "console"},
      {"LOG_DEVELOPMENT", "true"},
      {"LOG_DISABLE_CALLER", "true"},
      {"LOG_DISABLE_STACKTRACE", "true"},
      {"LOG_REQUEST_ID_FIELD_NAME", "rid"},
      {"LOG_WRITE_TO_FILE_IS_ENABLED", "true"},
      {"LOG_WRITE_TO_FILE_PATH", "/l"},
      {"LOG_APPLICATION_NAME", "app"},
      {"LOG_LEVEL", "debug"},
      {"LARQ_RECORD_CONVERTER_VERSION", "v1.2.3"},
      {"ORGANIZATION", "org"},
      {"IS_ON_CLOUD", "1"},
      {"SHUTDOWN_DRAIN_TIMEOUT_SEC", "20"},
      {"SCANNING_WHEN_TASK_ENDS", "true"},
      {"REPORT_RETRY_TIMEOUT_SEC", "7"},
      {"MAX_TASKS_PROCESSING_CORES", "3"},
  };
}

// Guards the link between a variable's name and its field. A setting wired to its neighbour's
// field would still read without error, and only the distinct values of AllVariables reveal it.
TEST(ConfigTest, EveryVariableReachesItsField) {
  auto r = Read(AllVariables());
  ASSERT_TRUE(r.ok()) << r.error().text();
  const config::Config& c = *r;
  using V = std::vector<std::string>;
  EXPECT_EQ(c.RecordConverter.MaxTasksProcessingCount, 11);
  EXPECT_EQ(c.RecordConverter.ScanningForNewTasksTimeSec, 12);
  EXPECT_EQ(c.RecordConverter.CleaningTimeSec, 13);
  EXPECT_TRUE(c.RecordConverter.SupportEncryptedRecords);
  EXPECT_EQ(c.RecordConverter.WorkingDir, "/w");
  EXPECT_EQ(c.Network.InterfaceName, "eth9");
  // A negative index passes here, since NewConfigFrom puts no range on this field.
  EXPECT_EQ(c.Network.InterfaceAddrIndex, -1);
  EXPECT_TRUE(c.Network.UseInterfaceListeners);
  EXPECT_EQ(c.HTTP.Host, "h");
  EXPECT_EQ(c.HTTP.Port, 14);
  EXPECT_EQ(c.GRPC.DefaultTimeoutSec, 15);
  EXPECT_EQ(c.GRPC.ClientsPoolCapacity, 16);
  // The three services share the base GRPCService, so one loop can check them through base
  // pointers. The last element is the value prefix: for KMS, "k" + "cc" must equal the "kcc" given
  // as KMS_CLIENT_CERT.
  const std::tuple<const config::GRPCService*, V, const char*> services[] = {
      {&c.Vazureza, V{"v1", "v2"}, "v"},
      {&c.KMS, V{"k1"}, "k"},
      {&c.EventService, V{"e1", "e2", "e3"}, "e"}};
  for (const auto& [s, addrs, p] : services) {
    const std::string prefix = p;
    EXPECT_EQ(s->Addresses, addrs);
    EXPECT_TRUE(s->UseTLS) << prefix;
    EXPECT_EQ(s->CACert, prefix + "ca");
    EXPECT_EQ(s->ClientCert, prefix + "cc");
    EXPECT_EQ(s->ClientKey, prefix + "ck");
    EXPECT_TRUE(s->InsecureSkipVerify) << prefix;
  }
  // The same scheme for the storages, with prefixes "s3" and "o": the old storage's bucket must be
  // "o" + "b" = "ob". The two numbers are the save attempts and the transfer streams, which differ
  // per storage so that a swap between S3_ and S3_OLD_ is caught.
  const std::tuple<const config::S3Storage*, const char*, int, int> storages[] = {
      {&c.S3, "s3", 17, 4}, {&c.S3Old, "o", 18, 5}};
  for (const auto& [s, p, attempts, streams] : storages) {
    const std::string prefix = p;
    EXPECT_EQ(s->ApiUrl, prefix + "u");
    EXPECT_EQ(s->AccessKey, prefix + "a");
    EXPECT_EQ(s->SecretKey, prefix + "s");
    EXPECT_EQ(s->BucketName, prefix + "b");
    EXPECT_EQ(s->SaveAttempts, attempts);
    EXPECT_TRUE(s->UseSSL) << prefix;
    EXPECT_TRUE(s->InsecureSkipVerify) << prefix;
    EXPECT_EQ(s->CACert, prefix + "ca");
    EXPECT_EQ(s->TransferStreams, streams) << prefix;
  }
  EXPECT_EQ(c.S3.UploadCheck, "sha256");
  EXPECT_TRUE(c.Consul.Enabled);
  EXPECT_EQ(c.Consul.AgentHTTPADDR, "ca");
  EXPECT_EQ(c.Consul.Token, "ct");
  EXPECT_EQ(c.Consul.ServiceGroup, "cg");
  EXPECT_EQ(c.Consul.ServiceCheckProtocol, "cp");
  EXPECT_EQ(c.Consul.ServiceCheckEndpoint, "ce");
  EXPECT_EQ(c.Consul.ReRegisterTimeSec, 19);
  EXPECT_TRUE(c.Consul.InsecureSkipVerify);
  EXPECT_EQ(c.Consul.CACert, "cca");
  EXPECT_EQ(c.ServiceVersion, "v1.2.3");
  EXPECT_EQ(c.Organization, "org");
  EXPECT_TRUE(c.IsOnCloud);
  EXPECT_EQ(c.ShutdownDrainTimeoutSec, 20);
  EXPECT_TRUE(c.RecordConverter.ScanningWhenTaskEnds);
  EXPECT_EQ(c.RecordConverter.ReportRetryTimeoutSec, 7);
  EXPECT_EQ(c.RecordConverter.MaxTasksProcessingCores, 3);

  // The logger settings carry the identity and every LOG_ variable.
  logger::Config s = config::LoggerSettings(c);
  // The id is random at each start, so it is compared with the one in this same Config and not
  // with a fixed text.
  EXPECT_EQ(s.NodeID, c.ServiceNodeID);
  EXPECT_EQ(s.ServiceName, "app");
  EXPECT_EQ(s.ServiceVersion, "v1.2.3");
  EXPECT_EQ(s.Level, "debug");
  EXPECT_EQ(s.Encoding, "console");
  EXPECT_TRUE(s.Development);
  EXPECT_TRUE(s.DisableCaller);
  EXPECT_TRUE(s.DisableStacktrace);
  // The file settings are reached through a pointer, so the test must stop here if it is null.
  ASSERT_NE(s.WriteToFileConfig, nullptr);
  EXPECT_TRUE(s.WriteToFileConfig->IsEnabled);
  EXPECT_EQ(s.WriteToFileConfig->Path, "/l");
  EXPECT_EQ(s.RequestIDFieldName, "rid");
}

TEST(ConfigTest, ReadingRules) {
  // One row is a change to Minimal and its outcome: set adds or overrides variables, unset removes
  // them, and err is the complete expected error text.
  struct Case {
    const char* what;
    Env set;
    std::vector<std::string> unset;
    std::string err;  // empty: success
  };
  // The two beginnings that the parser's errors share, including the "config error: " that
  // NewConfigFrom puts in front. The first is followed by the variable's name, the second by the
  // field's name, so HTTP_PORT is reported as "Port".
  const std::string req = "config error: env: required environment variable ";
  const std::string parse = "config error: env: parse error on field ";
  // The rows cover missing variables, malformed values, reading order and the checks made after
  // reading. In "first group first" a bad MAX_TASKS_PROCESSING_COUNT wins over a missing
  // NET_INTERFACE_NAME because its group is read earlier. In "port beyond 32 bits" 3000000000
  // exceeds the int32_t maximum of 2147483647. A single comma passes the KMS check because it
  // still yields a list that is not empty.
  const Case cases[] = {
      {"consul disabled still needs its variables",
       {},
       {"CONSUL_TOKEN"},
       req + R"("CONSUL_TOKEN" is not set)"},
      {"HTTP_HOST must be present", {}, {"HTTP_HOST"}, req + R"("HTTP_HOST" is not set)"},
      {"listeners flag must be a boolean",
       {{"USE_NET_INTERFACE_LISTENERS", "on"}},
       {},
       parse +
           R"("UseInterfaceListeners" of type "bool": strconv.ParseBool: parsing "on": invalid syntax)"},
      {"listeners flag may be empty", {{"USE_NET_INTERFACE_LISTENERS", ""}}, {}, ""},
      {"port not a number",
       {{"HTTP_PORT", "80x"}},
       {},
       parse + R"("Port" of type "int": strconv.ParseInt: parsing "80x": invalid syntax)"},
      {"port beyond 32 bits",
       {{"HTTP_PORT", "3000000000"}},
       {},
       parse +
           R"("Port" of type "int": strconv.ParseInt: parsing "3000000000": value out of range)"},
      {"yes is no boolean",
       {{"IS_ON_CLOUD", "yes"}},
       {},
       parse + R"("IsOnCloud" of type "bool": strconv.ParseBool: parsing "yes": invalid syntax)"},
      {"reading order decides", {}, {"HTTP_HOST", "S3_API_URL"}, req + R"("HTTP_HOST" is not set)"},
      {"first group first",
       {{"MAX_TASKS_PROCESSING_COUNT", "x"}},
       {"NET_INTERFACE_NAME"},
       parse +
           R"("MaxTasksProcessingCount" of type "int": strconv.ParseInt: parsing "x": invalid syntax)"},
      {"encryption without kms",
       {{"SUPPORT_ENCRYPTED_RECORDS", "true"}},
       {},
       "kms addresses are empty: check config or disable encryption"},
      {"encryption with empty kms",
       {{"SUPPORT_ENCRYPTED_RECORDS", "1"}, {"KMS_ADDRESSES", ""}},
       {},
       "kms addresses are empty: check config or disable encryption"},
      {"encryption with a single comma",
       {{"SUPPORT_ENCRYPTED_RECORDS", "1"}, {"KMS_ADDRESSES", ","}},
       {},
       ""},
      {"encryption needs no event service",
       {{"SUPPORT_ENCRYPTED_RECORDS", "1"}, {"KMS_ADDRESSES", "k"}},
       {},
       ""},
      {"drain timeout not a number",
       {{"SHUTDOWN_DRAIN_TIMEOUT_SEC", "30s"}},
       {},
       parse +
           R"("ShutdownDrainTimeoutSec" of type "int": strconv.ParseInt: parsing "30s": invalid syntax)"},
      {"drain timeout negative",
       {{"SHUTDOWN_DRAIN_TIMEOUT_SEC", "-1"}},
       {},
       "config error: SHUTDOWN_DRAIN_TIMEOUT_SEC must not be negative: -1"},
      {"drain timeout empty is 0", {{"SHUTDOWN_DRAIN_TIMEOUT_SEC", ""}}, {}, ""},
      {"report retry time negative",
       {{"REPORT_RETRY_TIMEOUT_SEC", "-1"}},
       {},
       "config error: REPORT_RETRY_TIMEOUT_SEC must not be negative: -1"},
      {"cost budget negative",
       {{"MAX_TASKS_PROCESSING_CORES", "-2"}},
       {},
       "config error: MAX_TASKS_PROCESSING_CORES must not be negative: -2"},
      {"memory budget negative",
       {{"MEMORY_BUDGET_MB", "-1"}},
       {},
       "config error: MEMORY_BUDGET_MB must not be negative: -1"},
      {"memory headroom negative",
       {{"MEMORY_HEADROOM_MB", "-64"}},
       {},
       "config error: MEMORY_HEADROOM_MB must not be negative: -64"},
      {"memory budget not a number",
       {{"MEMORY_BUDGET_MB", "1.5G"}},
       {},
       parse +
           R"("MemoryBudgetMB" of type "int": strconv.ParseInt: parsing "1.5G": invalid syntax)"},
      {"no transfer streams",
       {{"S3_TRANSFER_STREAMS", "0"}},
       {},
       "config error: S3_TRANSFER_STREAMS must be within 1 to 64: 0"},
      {"too many old-storage transfer streams",
       {{"S3_OLD_TRANSFER_STREAMS", "65"}},
       {},
       "config error: S3_OLD_TRANSFER_STREAMS must be within 1 to 64: 65"},
      {"unknown upload check",
       {{"S3_UPLOAD_CHECK", "crc32c"}},
       {},
       "config error: S3_UPLOAD_CHECK must be auto, chunked-sha256, content-md5 or sha256: "
       "crc32c"},
      {"conversion bound negative",
       {{"CONVERT_CPU_PERCENT", "-5"}},
       {},
       "config error: CONVERT_CPU_PERCENT must not be negative: -5"},
      {"conversion bound not a number",
       {{"CONVERT_MEMORY_MB", "2G"}},
       {},
       parse + R"("MemoryMB" of type "int": strconv.ParseInt: parsing "2G": invalid syntax)"},
      {"conversion check off", {{"CONVERT_MIN_BYTES_PER_SEC", "0"}}, {}, ""},
  };
  for (const auto& c : cases) {
    // A fresh copy for each row keeps one row's changes out of the next.
    Env env = Minimal();
    for (const auto& [k, v] : c.set) env[k] = v;
    // Erasing comes after setting, so a name given in both lists would end up absent.
    for (const auto& k : c.unset) env.erase(k);
    auto r = Read(env);
    if (c.err.empty()) {
      // The streamed text is evaluated only when the expectation fails, so error() is not asked
      // for on a successful result.
      EXPECT_TRUE(r.ok()) << c.what << ": " << r.error().text();
    } else {
      // A row that succeeds unexpectedly ends the whole test here, since there is no error to
      // compare; a wrong text only marks a failure and the remaining rows still run.
      ASSERT_FALSE(r.ok()) << c.what;
      EXPECT_EQ(r.error().text(), c.err) << c.what;
    }
  }
}

// Lists are split at commas and nothing more: the space in "a:1, b:2" stays part of the second
// address, and the gap in "a:1,,b:2" becomes an empty address between the other two.
TEST(ConfigTest, ValueEdgeCases) {
  Env env = Minimal();
  env["MAX_TASKS_PROCESSING_COUNT"] = "";  // present but empty: 0, not the default
  env["VAZUREZA_GW_ADDRESSES"] = "a:1, b:2";
  env["EVENT_SERVICE_ADDRESSES"] = "a:1,,b:2";
  env["IS_ON_CLOUD"] = "TRUE";
  auto c = Read(env);
  ASSERT_TRUE(c.ok()) << c.error().text();
  EXPECT_EQ(c->RecordConverter.MaxTasksProcessingCount, 0);
  EXPECT_EQ(c->Vazureza.Addresses, (std::vector<std::string>{"a:1", " b:2"}));
  EXPECT_EQ(c->EventService.Addresses, (std::vector<std::string>{"a:1", "", "b:2"}));
  EXPECT_TRUE(c->IsOnCloud);
}

// The memory budget's variables, documented in docs/memory-and-admission.md.
Env MemoryVariables() { return {{"MEMORY_BUDGET_MB", "1400"}, {"MEMORY_HEADROOM_MB", "96"}}; }

TEST(ConfigTest, MemoryVariablesReachTheirFields) {
  Env env = AllVariables();
  // Laid over the complete set, which shows that the memory settings read correctly beside all the
  // others. 1400 and 96 differ from the defaults 0 and 128, so an unread variable would be
  // noticed.
  for (const auto& [k, v] : MemoryVariables()) env[k] = v;
  auto r = Read(env);
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->RecordConverter.MemoryBudgetMB, 1400);
  EXPECT_EQ(r->RecordConverter.MemoryHeadroomMB, 96);
}

// RC_SOURCE_DIR from the test environment wins; otherwise the path fixed at build time is used.
// The documentation tests resolve their pages against this root, not against the working
// directory.
std::filesystem::path SourceTree() {
  const char* src = std::getenv("RC_SOURCE_DIR");
  return src ? src : RC_SOURCE_TREE;
}

// The configuration page's settings table names every variable.
TEST(ConfigTest, ReadmeListsEveryVariable) {
  std::ifstream in(SourceTree() / "docs/configuration.md");
  ASSERT_TRUE(in) << "docs/configuration.md not found";
  std::stringstream readme;
  readme << in.rdbuf();
  for (const auto& [name, value] : AllVariables()) {
    // The name is searched for together with its backticks, so a longer name that merely contains
    // it, or a mention without code marks, does not count.
    EXPECT_NE(readme.str().find("`" + name + "`"), std::string::npos) << name;
  }
}

// Every relative link of README.md and of the pages under docs/ names a file or folder of the
// tree (the part after '#' is not checked).
TEST(ConfigTest, DocLinksResolve) {
  const std::filesystem::path root = SourceTree();
  // Pages written on other branches at the same time; a link to one resolves once it lands.
  std::vector<std::filesystem::path> pages = {root / "README.md"};
  // The iterator throws if docs/ does not exist, which fails the test as well.
  for (const auto& e : std::filesystem::recursive_directory_iterator(root / "docs")) {
    if (e.path().extension() == ".md") pages.push_back(e.path());
  }
  // Matches the "](target)" part of a Markdown link. Group 1 is the target without parentheses,
  // white space or '#', and group 2 the optional anchor: "](a.md#b)" gives "a.md". A link to an
  // anchor on the same page, "](#b)", does not match, because group 1 needs at least one
  // character.
  const std::regex link(R"(\]\(([^()\s#]+)(#[^()\s]*)?\))");
  int links = 0;
  for (const auto& page : pages) {
    std::ifstream in(page);
    ASSERT_TRUE(in) << page;
    std::stringstream text;
    text << in.rdbuf();
    // The match iterators point into this string, so it needs a name and must outlive the loop;
    // iterating over a temporary from text.str() would leave them dangling.
    const std::string s = text.str();
    for (std::sregex_iterator m(s.begin(), s.end(), link), end; m != end; ++m) {
      const std::string target = (*m)[1];
      // Web and mail links are skipped before counting, so links holds relative ones only and the
      // final check cannot be met by external links alone.
      if (target.find("://") != std::string::npos || target.starts_with("mailto:")) continue;
      ++links;
      // Links are relative to the folder of the page, not to the root: "../README.md" in
      // docs/configuration.md becomes README.md in the tree. The ".." is folded in the text of the
      // path, without following symbolic links.
      const auto resolved = (page.parent_path() / target).lexically_normal();
      EXPECT_TRUE(std::filesystem::exists(resolved))
          << page.lexically_relative(root).generic_string() << ": " << target;
    }
  }
  EXPECT_GT(links, 0) << "no relative link found: the pattern no longer matches the pages";
}

TEST(ConfigTest, NodeIDIsAFreshVersion4UUID) {
  // The fixed 4 is the UUID version, and [89ab] is the variant, whose top two bits are 10. Only
  // lower-case hexadecimal digits are accepted.
  const std::regex v4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  auto a = Read(Minimal());
  auto b = Read(Minimal());
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_TRUE(std::regex_match(a->ServiceNodeID, v4)) << a->ServiceNodeID;
  EXPECT_TRUE(std::regex_match(b->ServiceNodeID, v4)) << b->ServiceNodeID;
  // Two reads of the same environment must give different ids, so the id cannot be derived from
  // the variables. With 122 random bits an accidental match is practically excluded.
  EXPECT_NE(a->ServiceNodeID, b->ServiceNodeID);
}

// The counterpart of ReadmeListsEveryVariable for the names in MemoryVariables, which are
// documented on a page of their own. A variable added to that map is looked for here without
// further change.
TEST(ConfigTest, MemoryDocumentListsItsVariables) {
  std::ifstream in(SourceTree() / "docs/memory-and-admission.md");
  ASSERT_TRUE(in) << "docs/memory-and-admission.md not found";
  std::stringstream doc;
  doc << in.rdbuf();
  for (const auto& [name, value] : MemoryVariables()) {
    EXPECT_NE(doc.str().find("`" + name + "`"), std::string::npos) << name;
  }
}

}  // namespace
}  // namespace rc
