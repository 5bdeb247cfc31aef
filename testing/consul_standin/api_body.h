// The bodies of the Consul HTTP API as the stand-in reads and writes them: answers with a text or
// a JSON body, the lenient decoding of request fields that Go's decoder does, and the schemas of
// the entries that filters are checked against.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "testing/consul_standin/agent.h"

namespace rc::standin {

// An answer with status and a plain-text body.
Answer ErrorAnswer(int status, std::string text);
// A 200 answer with j as its body.
Answer JsonAnswer(const nlohmann::json& j);

// Lenient field access with strict types, as Go's decoder: missing/null = empty.
struct FieldReader {
  std::string error;

  std::string Str(const nlohmann::json& o, const char* key) {
    auto it = o.find(key);
    if (it == o.end() || it->is_null()) return "";
    if (!it->is_string()) {
      Fail(key, "string");
      return "";
    }
    return it->get<std::string>();
  }
  int64_t Int(const nlohmann::json& o, const char* key) {
    auto it = o.find(key);
    if (it == o.end() || it->is_null()) return 0;
    if (!it->is_number_integer()) {
      Fail(key, "int");
      return 0;
    }
    return it->get<int64_t>();
  }
  bool Bool(const nlohmann::json& o, const char* key) {
    auto it = o.find(key);
    if (it == o.end() || it->is_null()) return false;
    if (!it->is_boolean()) {
      Fail(key, "bool");
      return false;
    }
    return it->get<bool>();
  }
  std::vector<std::string> List(const nlohmann::json& o, const char* key) {
    std::vector<std::string> out;
    auto it = o.find(key);
    if (it == o.end() || it->is_null()) return out;
    if (!it->is_array()) {
      Fail(key, "[]string");
      return out;
    }
    for (const auto& v : *it) {
      if (!v.is_string()) {
        Fail(key, "[]string");
        return {};
      }
      out.push_back(v.get<std::string>());
    }
    return out;
  }
  std::map<std::string, std::string> Map(const nlohmann::json& o, const char* key) {
    std::map<std::string, std::string> out;
    auto it = o.find(key);
    if (it == o.end() || it->is_null()) return out;
    if (!it->is_object()) {
      Fail(key, "map[string]string");
      return out;
    }
    for (const auto& [k, v] : it->items()) {
      if (!v.is_string()) {
        Fail(key, "map[string]string");
        return {};
      }
      out[k] = v.get<std::string>();
    }
    return out;
  }
  const nlohmann::json* Obj(const nlohmann::json& o, const char* key) {
    auto it = o.find(key);
    if (it == o.end() || it->is_null()) return nullptr;
    if (!it->is_object()) {
      Fail(key, "object");
      return nullptr;
    }
    return &*it;
  }
  void Fail(const char* key, const char* want) {
    if (error.empty()) {
      error = std::string("Request decode failed: field ") + key + ": cannot decode into " + want;
    }
  }
};

// Parses body as a JSON object into out; otherwise sets err to Consul's 400 answer.
bool ParseBody(const std::string& body, nlohmann::json& out, Answer& err);

// The fields of a /v1/catalog/service entry and of a /v1/health/service entry, with sample
// values (Filter::Parse's schema).
nlohmann::json CatalogSchema();
nlohmann::json HealthSchema();

// A check status Consul accepts: passing, warning or critical.
bool ValidStatus(const std::string& s);

}  // namespace rc::standin
