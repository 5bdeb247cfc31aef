// Fuzz target of the reading of Consul's JSON answers.
//  - An accepted answer is one JSON value (anything after it is refused) within the nesting
//    limit.
//  - Decoding into records never throws, whatever the types; its strings are valid UTF-8.
//  - Records read back: written out again under Consul's keys, they decode to the same records.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fuzz/fuzz_util.h"
#include "platform/libs/consulapi/decode.h"

namespace {

using nlohmann::json;
namespace decode = rc::consulapi::decode;

size_t Depth(const json& j) {
  if (!j.is_structured()) return 0;
  size_t deepest = 0;
  for (const auto& v : j) deepest = std::max(deepest, Depth(v));
  return deepest + 1;
}

void CheckUtf8(const std::string& s) { FUZZ_CHECK(rc::fuzz::ValidUtf8(s)); }
void CheckUtf8(const std::vector<std::string>& v) {
  for (const auto& s : v) CheckUtf8(s);
}
void CheckUtf8(const std::map<std::string, std::string>& m) {
  for (const auto& [k, v] : m) CheckUtf8(k), CheckUtf8(v);
}

json Write(const rc::consulapi::CatalogService& s) {
  return {{"ID", s.ID},
          {"Node", s.Node},
          {"Address", s.Address},
          {"Datacenter", s.Datacenter},
          {"ServiceID", s.ServiceID},
          {"ServiceName", s.ServiceName},
          {"ServiceAddress", s.ServiceAddress},
          {"ServiceTags", s.ServiceTags},
          {"ServiceMeta", s.ServiceMeta},
          {"ServicePort", s.ServicePort}};
}

json Write(const rc::consulapi::ServiceEntry& e) {
  json checks = json::array();
  for (const auto& c : e.Checks) {
    checks.push_back({{"Node", c.Node},
                      {"CheckID", c.CheckID},
                      {"Name", c.Name},
                      {"Status", c.Status},
                      {"Output", c.Output},
                      {"ServiceID", c.ServiceID},
                      {"ServiceName", c.ServiceName}});
  }
  return {{"Node",
           {{"ID", e.Node.ID},
            {"Node", e.Node.Node},
            {"Address", e.Node.Address},
            {"Datacenter", e.Node.Datacenter}}},
          {"Service",
           {{"ID", e.Service.ID},
            {"Service", e.Service.Service},
            {"Address", e.Service.Address},
            {"Tags", e.Service.Tags},
            {"Meta", e.Service.Meta},
            {"Port", e.Service.Port}}},
          {"Checks", checks}};
}

template <typename T>
json WriteAll(const std::vector<T>& records) {
  json out = json::array();
  for (const auto& r : records) out.push_back(Write(r));
  return out;
}

bool Same(const rc::consulapi::CatalogService& a, const rc::consulapi::CatalogService& b) {
  return a.ID == b.ID && a.Node == b.Node && a.Address == b.Address &&
         a.Datacenter == b.Datacenter && a.ServiceID == b.ServiceID &&
         a.ServiceName == b.ServiceName && a.ServiceAddress == b.ServiceAddress &&
         a.ServiceTags == b.ServiceTags && a.ServiceMeta == b.ServiceMeta &&
         a.ServicePort == b.ServicePort;
}

bool Same(const rc::consulapi::ServiceEntry& a, const rc::consulapi::ServiceEntry& b) {
  if (a.Node.ID != b.Node.ID || a.Node.Node != b.Node.Node || a.Node.Address != b.Node.Address ||
      a.Node.Datacenter != b.Node.Datacenter || a.Service.ID != b.Service.ID ||
      a.Service.Service != b.Service.Service || a.Service.Address != b.Service.Address ||
      a.Service.Tags != b.Service.Tags || a.Service.Meta != b.Service.Meta ||
      a.Service.Port != b.Service.Port || a.Checks.size() != b.Checks.size()) {
    return false;
  }
  for (size_t i = 0; i < a.Checks.size(); ++i) {
    const auto& x = a.Checks[i];
    const auto& y = b.Checks[i];
    if (x.Node != y.Node || x.CheckID != y.CheckID || x.Name != y.Name || x.Status != y.Status ||
        x.Output != y.Output || x.ServiceID != y.ServiceID || x.ServiceName != y.ServiceName) {
      return false;
    }
  }
  return true;
}

template <typename T>
bool SameAll(const std::vector<T>& a, const std::vector<T>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (!Same(a[i], b[i])) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(rc::fuzz::AsText(data, size));
  json j;
  const std::string err = decode::Parse(text, j);
  if (!err.empty()) return 0;
  FUZZ_CHECK(Depth(j) <= decode::kMaxDepth);
  // One value and nothing after it: a second value, a stray bracket or a NUL is refused.
  for (const char* tail : {"]", "}", "x", "\x01"}) {
    json ignored;
    FUZZ_CHECK(!decode::Parse(text + tail, ignored).empty());
  }
  {
    json ignored;
    FUZZ_CHECK(!decode::Parse(text + std::string(1, '\0'), ignored).empty());
  }

  std::vector<std::string> names;
  if (decode::StringList(j, "", names).empty()) CheckUtf8(names);

  std::vector<rc::consulapi::CatalogService> services;
  if (decode::CatalogServices(j, services).empty()) {
    for (const auto& s : services) {
      for (const auto* f : {&s.ID, &s.Node, &s.Address, &s.Datacenter, &s.ServiceID, &s.ServiceName,
                            &s.ServiceAddress}) {
        CheckUtf8(*f);
      }
      CheckUtf8(s.ServiceTags);
      CheckUtf8(s.ServiceMeta);
    }
    std::vector<rc::consulapi::CatalogService> again;
    FUZZ_CHECK(decode::CatalogServices(WriteAll(services), again).empty());
    FUZZ_CHECK(SameAll(services, again));
  }

  std::vector<rc::consulapi::ServiceEntry> entries;
  if (decode::ServiceEntries(j, entries).empty()) {
    for (const auto& e : entries) {
      for (const auto* f : {&e.Node.ID, &e.Node.Node, &e.Node.Address, &e.Node.Datacenter,
                            &e.Service.ID, &e.Service.Service, &e.Service.Address}) {
        CheckUtf8(*f);
      }
      CheckUtf8(e.Service.Tags);
      CheckUtf8(e.Service.Meta);
      for (const auto& c : e.Checks) {
        for (const auto* f :
             {&c.Node, &c.CheckID, &c.Name, &c.Status, &c.Output, &c.ServiceID, &c.ServiceName}) {
          CheckUtf8(*f);
        }
      }
    }
    std::vector<rc::consulapi::ServiceEntry> again;
    FUZZ_CHECK(decode::ServiceEntries(WriteAll(entries), again).empty());
    FUZZ_CHECK(SameAll(entries, again));
  }
  return 0;
}
