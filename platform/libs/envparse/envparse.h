// Reading typed settings from a snapshot of the environment.
//
// Rules for one variable:
//   - absent: the default text when there is one; else an error when required; else the field
//     keeps its zero value;
//   - present but empty: the field keeps its zero value (no default; a required variable is
//     satisfied);
//   - present and non-empty: converted by type: string unchanged; int32 decimal with optional
//     sign; bool one of 1 t T TRUE true True 0 f F FALSE false False; list split at every ","
//     (elements not trimmed, empty elements kept).
//
// A Reader reads variables in the order its methods are called and stops at the first failure:
// every later call leaves its field untouched. Errors:
//   "env: required environment variable %q is not set"
//   "env: parse error on field \"%s\" of type \"%s\": %v" (field name, "int" or "bool", cause)
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/libs/errors/errors.h"

namespace rc::envparse {

// An immutable name -> value map; entries "NAME=value" are split at the first "=", entries
// without "=" are ignored, and the first entry of a repeated name wins (as getenv does).
class Environment {
 public:
  // The process environment now.
  static Environment FromProcess();
  static Environment FromEntries(const std::vector<std::string>& entries);

  std::optional<std::string_view> Lookup(std::string_view name) const;

 private:
  std::unordered_map<std::string, std::string> vars_;
};

// How a variable is treated when it is absent.
struct Rule {
  bool required = false;
  std::optional<std::string> fallback;  // the default text
};
inline Rule Required() { return Rule{true, std::nullopt}; }
inline Rule Default(std::string text) { return Rule{false, std::move(text)}; }
inline Rule Optional() { return Rule{}; }

class Reader {
 public:
  explicit Reader(const Environment& env) : env_(env) {}

  // `field` is the field name used in parse errors (e.g. "Port").
  void String(std::string_view var, std::string* out, const Rule& rule = {});
  void Int32(std::string_view var, std::string_view field, int32_t* out, const Rule& rule = {});
  void Bool(std::string_view var, std::string_view field, bool* out, const Rule& rule = {});
  void List(std::string_view var, std::vector<std::string>* out, const Rule& rule = {});

  // The first failure; empty while every read succeeded.
  const errors::Error& error() const { return err_; }

 private:
  // The text to convert, or nullopt when the field keeps its zero value (or on failure).
  std::optional<std::string> Text(std::string_view var, const Rule& rule);

  const Environment& env_;
  errors::Error err_;
};

}  // namespace rc::envparse
