/*
 * Turns results and failures into HTTP answers, decodes request bodies, and describes the entries
 * that filters may select from. The agent's handlers call ParseBody first and read fields only if
 * it succeeds.
 */
#include "testing/consul_standin/api_body.h"

#include <utility>

namespace rc::standin {

using nlohmann::json;

Answer ErrorAnswer(int status, std::string text) {
  Answer a;
  a.status = status;
  a.body = std::move(text);
  a.content_type = "text/plain; charset=utf-8";
  return a;
}

Answer JsonAnswer(const json& j) {
  Answer a;
  // The replace handler puts U+FFFD in place of invalid UTF-8. The default handler would throw,
  // and strings such as a check's Output can hold arbitrary bytes.
  a.body = j.dump(-1, ' ', false, json::error_handler_t::replace);
  return a;
}

bool ParseBody(const std::string& body, json& out, Answer& err) {
  // With exceptions turned off, malformed text yields a discarded value, which the next line tests
  // along with valid JSON that is not an object.
  out = json::parse(body, nullptr, false);
  if (out.is_discarded() || !out.is_object()) {
    err = ErrorAnswer(400, "Request decode failed: body is not a JSON object");
    return false;
  }
  return true;
}

json CatalogSchema() {
  // A lone "*" key makes the filter parser accept any key here, so ServiceMeta.version is a valid
  // selector.
  json map = {{"*", ""}};
  return {{"ID", ""},
          {"Node", ""},
          {"Address", ""},
          {"Datacenter", ""},
          {"TaggedAddresses", map},
          {"NodeMeta", map},
          {"ServiceKind", ""},
          {"ServiceID", ""},
          {"ServiceName", ""},
          {"ServiceTags", json::array({""})},
          {"ServiceAddress", ""},
          {"ServiceMeta", map},
          {"ServicePort", 0},
          {"ServiceEnableTagOverride", false}};
}

json HealthSchema() {
  json map = {{"*", ""}};
  json check = {{"Node", ""},      {"CheckID", ""},     {"Name", ""},
                {"Status", ""},    {"Notes", ""},       {"Output", ""},
                {"ServiceID", ""}, {"ServiceName", ""}, {"ServiceTags", json::array({""})},
                {"Type", ""}};
  return {{"Node",
           {{"ID", ""},
            {"Node", ""},
            {"Address", ""},
            {"Datacenter", ""},
            {"TaggedAddresses", map},
            {"Meta", map}}},
          {"Service",
           {{"ID", ""},
            {"Service", ""},
            {"Tags", json::array({""})},
            {"Address", ""},
            {"Meta", map},
            {"Port", 0},
            {"EnableTagOverride", false}}},
          {"Checks", json::array({check})}};
}

bool ValidStatus(const std::string& s) {
  return s == "passing" || s == "warning" || s == "critical";
}

}  // namespace rc::standin
