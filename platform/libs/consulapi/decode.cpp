/*
 * Turns an answer's text into JSON and then into the catalogue and health structs, reporting
 * problems as a string that is empty on success. Parse checks the text's shape before building
 * anything; the list functions then walk the elements and hand a growing path such as
 * "[0].Checks[1]" to small field readers, which put it in their messages. A missing or null field
 * leaves its target unchanged, and unknown fields are ignored. Decoding stops at the first error
 * and can leave the output partly filled, so look at the string before using the output.
 */
#include "platform/libs/consulapi/decode.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <new>
#include <string_view>

namespace rc::consulapi::decode {
namespace {

using nlohmann::json;

// type_name() is "number" for whole and fractional numbers alike, so 80.5 gives "want an integer,
// got number".
std::string Want(const std::string& path, std::string_view want, const json& got) {
  return fmt::format("{}: want {}, got {}", path, want, got.type_name());
}

// An empty path gives the bare key, so no message starts with a dot; otherwise "[0]" and
// "ServicePort" give "[0].ServicePort".
std::string Field(const std::string& path, std::string_view key) {
  return path.empty() ? std::string(key) : path + "." + std::string(key);
}

// A missing or null member reads as empty.
const json* Member(const json& obj, std::string_view key) {
  // The result points into obj and is valid only as long as obj is.
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

std::string Str(const json& obj, const std::string& path, std::string_view key, std::string& out) {
  const json* v = Member(obj, key);
  if (v == nullptr) return {};
  if (!v->is_string()) return Want(Field(path, key), "a string", *v);
  out = v->get<std::string>();
  return {};
}

std::string Int(const json& obj, const std::string& path, std::string_view key, int64_t& out) {
  const json* v = Member(obj, key);
  if (v == nullptr) return {};
  // is_number_integer() also holds for unsigned values, so look at those first.
  if (v->is_number_unsigned()) {
    auto u = v->get<uint64_t>();
    // 9223372036854775807 still fits; the next number up would turn negative in the cast below.
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return fmt::format("{}: {} is out of range", Field(path, key), u);
    }
    out = static_cast<int64_t>(u);
    return {};
  }
  // Reached by numbers with a minus sign, since the parser stores the others as unsigned.
  // Fractions, and integers too large for 64 bits, are held as floating point and fall through to
  // the error.
  if (v->is_number_integer()) {
    out = v->get<int64_t>();
    return {};
  }
  return Want(Field(path, key), "an integer", *v);
}

std::string StrList(const json& obj, const std::string& path, std::string_view key,
                    std::vector<std::string>& out) {
  const json* v = Member(obj, key);
  if (v == nullptr) return {};
  return StringList(*v, Field(path, key), out);
}

std::string StrMap(const json& obj, const std::string& path, std::string_view key,
                   std::map<std::string, std::string>& out) {
  const json* v = Member(obj, key);
  if (v == nullptr) return {};
  std::string p = Field(path, key);
  if (!v->is_object()) return Want(p, "an object", *v);
  for (const auto& [k, val] : v->items()) {
    // A null value keeps its key with an empty string, so the key is not lost.
    if (val.is_null()) {
      out[k] = "";
    } else if (val.is_string()) {
      out[k] = val.get<std::string>();
    } else {
      return Want(fmt::format("{}.{}", p, k), "a string", val);
    }
  }
  return {};
}

// Ends the calling function with the message as soon as a step fails. The do-while makes it one
// statement, so it also works after an if without braces.
#define RC_TRY(expr)                      \
  do {                                    \
    std::string rc_err_ = (expr);         \
    if (!rc_err_.empty()) return rc_err_; \
  } while (0)

std::string OneCatalogService(const json& j, const std::string& p, CatalogService& s) {
  if (!j.is_object()) return Want(p, "an object", j);
  RC_TRY(Str(j, p, "ID", s.ID));
  RC_TRY(Str(j, p, "Node", s.Node));
  RC_TRY(Str(j, p, "Address", s.Address));
  RC_TRY(Str(j, p, "Datacenter", s.Datacenter));
  RC_TRY(Str(j, p, "ServiceID", s.ServiceID));
  RC_TRY(Str(j, p, "ServiceName", s.ServiceName));
  RC_TRY(Str(j, p, "ServiceAddress", s.ServiceAddress));
  RC_TRY(StrList(j, p, "ServiceTags", s.ServiceTags));
  RC_TRY(StrMap(j, p, "ServiceMeta", s.ServiceMeta));
  RC_TRY(Int(j, p, "ServicePort", s.ServicePort));
  return {};
}

std::string OneServiceEntry(const json& j, const std::string& p, ServiceEntry& e) {
  if (!j.is_object()) return Want(p, "an object", j);
  if (const json* n = Member(j, "Node")) {
    std::string np = Field(p, "Node");
    if (!n->is_object()) return Want(np, "an object", *n);
    RC_TRY(Str(*n, np, "ID", e.Node.ID));
    RC_TRY(Str(*n, np, "Node", e.Node.Node));
    RC_TRY(Str(*n, np, "Address", e.Node.Address));
    RC_TRY(Str(*n, np, "Datacenter", e.Node.Datacenter));
  }
  if (const json* s = Member(j, "Service")) {
    std::string sp = Field(p, "Service");
    if (!s->is_object()) return Want(sp, "an object", *s);
    RC_TRY(Str(*s, sp, "ID", e.Service.ID));
    RC_TRY(Str(*s, sp, "Service", e.Service.Service));
    RC_TRY(Str(*s, sp, "Address", e.Service.Address));
    RC_TRY(StrList(*s, sp, "Tags", e.Service.Tags));
    RC_TRY(StrMap(*s, sp, "Meta", e.Service.Meta));
    RC_TRY(Int(*s, sp, "Port", e.Service.Port));
  }
  if (const json* cs = Member(j, "Checks")) {
    std::string cp = Field(p, "Checks");
    if (!cs->is_array()) return Want(cp, "an array", *cs);
    for (size_t i = 0; i < cs->size(); ++i) {
      const json& c = (*cs)[i];
      std::string ip = fmt::format("{}[{}]", cp, i);
      if (!c.is_object()) return Want(ip, "an object", c);
      // A fresh struct for each check, appended only once all its fields have been read.
      HealthCheck hc;
      RC_TRY(Str(c, ip, "Node", hc.Node));
      RC_TRY(Str(c, ip, "CheckID", hc.CheckID));
      RC_TRY(Str(c, ip, "Name", hc.Name));
      RC_TRY(Str(c, ip, "Status", hc.Status));
      RC_TRY(Str(c, ip, "Output", hc.Output));
      RC_TRY(Str(c, ip, "ServiceID", hc.ServiceID));
      RC_TRY(Str(c, ip, "ServiceName", hc.ServiceName));
      e.Checks.push_back(std::move(hc));
    }
  }
  return {};
}

}  // namespace

namespace {

// What parsing text would build: the deepest nesting of arrays and objects, and about how many
// values (each container and each ","), brackets and commas inside strings not counted. Stops
// counting once past a limit. Invalid JSON is left to the parser.
struct Shape {
  size_t depth = 0;
  size_t values = 0;
};

// For [{"a":"],"},7] it gives depth 2 and values 3: two containers and one comma, as the bracket
// and comma inside the string are skipped.
Shape Measure(std::string_view text) {
  Shape shape;
  size_t depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        // Steps over the escaped character, so an escaped quote does not end the string.
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"': in_string = true; break;
      case '[':
      case '{':
        shape.depth = std::max(shape.depth, ++depth);
        ++shape.values;
        break;
      case ']':
      case '}':
        // depth is unsigned, so an extra closing bracket at 0 would wrap round to a huge number.
        if (depth > 0) --depth;
        break;
      case ',': ++shape.values; break;
      default: break;
    }
    // With a limit of 64 levels, megabytes of "[" end the scan at the 65th character.
    if (shape.depth > kMaxDepth || shape.values > kMaxValues) break;
  }
  return shape;
}

}  // namespace

std::string Parse(const std::string& text, nlohmann::json& out) {
  // Each level and each value costs the parser tens of bytes: a few megabytes of "[" or "{}," would
  // take hundreds of megabytes. Consul's answers nest a few levels deep.
  // The parser takes a NUL byte for the end of the input: "[]\0anything" would read as "[]".
  if (text.find('\0') != std::string::npos) return "not valid JSON";
  // Must come before json::parse, which builds the whole tree at once.
  const Shape shape = Measure(text);
  if (shape.depth > kMaxDepth) return fmt::format("nesting deeper than {} levels", kMaxDepth);
  if (shape.values > kMaxValues) return fmt::format("more than {} values", kMaxValues);
  try {
    // Without exceptions, bad syntax yields a discarded value, which is tested below; running out
    // of memory still throws.
    out = json::parse(text, nullptr, /*allow_exceptions=*/false);
  } catch (const std::bad_alloc&) {
    return "out of memory";
  }
  if (out.is_discarded()) return "not valid JSON";
  return {};
}

std::string StringList(const json& j, const std::string& path, std::vector<std::string>& out) {
  if (j.is_null()) return {};
  if (!j.is_array()) return Want(path.empty() ? "answer" : path, "an array", j);
  out.reserve(j.size());
  for (size_t i = 0; i < j.size(); ++i) {
    if (!j[i].is_string()) return Want(fmt::format("{}[{}]", path, i), "a string", j[i]);
    out.push_back(j[i].get<std::string>());
  }
  return {};
}

std::string CatalogServices(const json& j, std::vector<CatalogService>& out) {
  if (j.is_null()) return {};
  if (!j.is_array()) return Want("answer", "an array", j);
  // Pass an empty vector: resize() keeps elements already there, and a field missing from the
  // answer would leave its old value in them.
  out.resize(j.size());
  for (size_t i = 0; i < j.size(); ++i) {
    RC_TRY(OneCatalogService(j[i], fmt::format("[{}]", i), out[i]));
  }
  return {};
}

std::string ServiceEntries(const json& j, std::vector<ServiceEntry>& out) {
  if (j.is_null()) return {};
  if (!j.is_array()) return Want("answer", "an array", j);
  out.resize(j.size());
  for (size_t i = 0; i < j.size(); ++i) {
    // The entry's index starts the path, as in "[0].Checks[0].Status".
    RC_TRY(OneServiceEntry(j[i], fmt::format("[{}]", i), out[i]));
  }
  return {};
}

#undef RC_TRY

}  // namespace rc::consulapi::decode
