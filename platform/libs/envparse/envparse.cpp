#include "platform/libs/envparse/envparse.h"

#include "platform/libs/strconv/strconv.h"
#include "platform/libs/text/quote.h"

extern char** environ;

namespace rc::envparse {

Environment Environment::FromProcess() {
  std::vector<std::string> entries;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) entries.emplace_back(*e);
  return FromEntries(entries);
}

Environment Environment::FromEntries(const std::vector<std::string>& entries) {
  Environment env;
  for (const auto& entry : entries) {
    const size_t eq = entry.find('=');
    if (eq == std::string::npos) continue;
    env.vars_.try_emplace(entry.substr(0, eq), entry.substr(eq + 1));
  }
  return env;
}

std::optional<std::string_view> Environment::Lookup(std::string_view name) const {
  auto it = vars_.find(std::string(name));
  if (it == vars_.end()) return std::nullopt;
  return std::string_view(it->second);
}

std::optional<std::string> Reader::Text(std::string_view var, const Rule& rule) {
  if (!err_.ok()) return std::nullopt;
  auto value = env_.Lookup(var);
  if (!value) {
    if (rule.fallback) return rule.fallback;
    if (rule.required) {
      err_ = errors::Error::New("env: required environment variable " + text::Quote(var) +
                                " is not set");
    }
    return std::nullopt;
  }
  if (value->empty()) return std::nullopt;
  return std::string(*value);
}

namespace {

errors::Error ParseError(std::string_view field, std::string_view type,
                         const errors::Error& cause) {
  std::string text = "env: parse error on field \"";
  text.append(field).append("\" of type \"").append(type).append("\": ").append(cause.text());
  return errors::Error::WithCause(std::move(text), cause);
}

}  // namespace

void Reader::String(std::string_view var, std::string* out, const Rule& rule) {
  if (auto text = Text(var, rule)) *out = std::move(*text);
}

void Reader::Int32(std::string_view var, std::string_view field, int32_t* out, const Rule& rule) {
  auto text = Text(var, rule);
  if (!text) return;
  auto n = strconv::ParseInt(*text, 32);
  if (!n.ok()) {
    err_ = ParseError(field, "int", n.error());
    return;
  }
  *out = static_cast<int32_t>(*n);
}

void Reader::Bool(std::string_view var, std::string_view field, bool* out, const Rule& rule) {
  auto text = Text(var, rule);
  if (!text) return;
  auto b = strconv::ParseBool(*text);
  if (!b.ok()) {
    err_ = ParseError(field, "bool", b.error());
    return;
  }
  *out = *b;
}

void Reader::List(std::string_view var, std::vector<std::string>* out, const Rule& rule) {
  auto text = Text(var, rule);
  if (!text) return;
  std::vector<std::string> items;
  size_t start = 0;
  while (true) {
    const size_t comma = text->find(',', start);
    items.push_back(
        text->substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  *out = std::move(items);
}

}  // namespace rc::envparse
