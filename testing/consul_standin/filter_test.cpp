#include "testing/consul_standin/filter.h"

#include <gtest/gtest.h>

namespace rc::standin {
namespace {

using nlohmann::json;

const json kSchema = {{"ServiceID", ""},
                      {"ServicePort", 0},
                      {"ServiceTags", json::array({""})},
                      {"ServiceMeta", {{"*", ""}}},
                      {"Checks", json::array({{{"ServiceID", ""}, {"Status", ""}}})}};

const json kEntry = {{"ServiceID", "a\"b"},
                     {"ServicePort", 8080},
                     {"ServiceTags", {"version-1", "x"}},
                     {"ServiceMeta", {{"version", "1"}}},
                     {"Checks",
                      {{{"ServiceID", ""}, {"Status", "passing"}},
                       {{"ServiceID", "web-1"}, {"Status", "critical"}}}}};

TEST(FilterTest, MatchesTheFormsConsulOffers) {
  struct Case {
    const char* expr;
    bool want;
  } cases[] = {
      {R"(ServiceID=="a\"b")", true},
      {R"(ServiceID == "ab")", false},
      {R"(ServiceID != "ab")", true},
      {R"(Checks.ServiceID=="web-1")", true},  // any element of a list
      {R"(Checks.ServiceID=="web-2")", false},
      {R"(Checks.ServiceID!="web-1")", false},
      {R"(ServicePort == 8080)", true},
      {R"(ServicePort == "80")", false},
      {R"("version-1" in ServiceTags)", true},
      {R"("version-2" not in ServiceTags)", true},
      {R"(ServiceTags contains "x")", true},
      {R"(ServiceMeta.version == `1`)", true},
      {R"(ServiceMeta.missing is empty)", true},
      {R"(ServiceTags is not empty)", true},
      {R"(ServiceID == "ab" or (ServicePort == 8080 and not ServiceTags is empty))", true},
      {R"(ServiceID == "a\x22b")", true},
  };
  for (const auto& c : cases) {
    std::string err;
    auto f = Filter::Parse(c.expr, kSchema, err);
    ASSERT_NE(f, nullptr) << c.expr << ": " << err;
    EXPECT_EQ(f->Matches(kEntry), c.want) << c.expr;
  }
}

TEST(FilterTest, RejectsMalformedExpressionsAndUnknownSelectors) {
  const std::string bad[] = {R"(ServiceName == "x")", R"(ServiceID == "x)",
                             R"(ServiceID ==)",       R"((ServiceID == "x")",
                             R"(ServiceID "x")",      R"(ServiceID == "\q")",
                             R"(ServicePort.X == 1)", "",
                             std::string(200, '(')};
  for (const std::string& expr : bad) {
    std::string err;
    EXPECT_EQ(Filter::Parse(expr, kSchema, err), nullptr) << expr;
    EXPECT_EQ(err.rfind("Failed to create boolean expression evaluator: ", 0), 0u) << err;
  }
  std::string err;
  Filter::Parse(R"(ServiceName == "x")", kSchema, err);
  EXPECT_NE(err.find("Selector \"ServiceName\" is not valid"), std::string::npos) << err;
}

}  // namespace
}  // namespace rc::standin
