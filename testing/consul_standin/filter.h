// The part of Consul's filter language ("filter" query parameter) that the stand-in serves,
// evaluated over the JSON entries an endpoint answers with.
//
// Grammar: expressions joined with "and", "or", "not" and parentheses; matches
//   <Selector> == <Value>        <Selector> != <Value>
//   <Selector> is empty          <Selector> is not empty
//   <Value> in <Selector>        <Value> not in <Selector>
//   <Selector> contains <Value>  <Selector> not contains <Value>
// Selectors are dotted field names ("ServiceID", "Service.Meta.version", "Checks.ServiceID");
// values are "double-quoted" (Go escapes), `raw` or bare words. A selector that passes through a
// list (Checks.ServiceID) matches when any element matches; the negated forms are the negation
// of that. Selectors are checked against the endpoint's schema, as Consul does, so a misspelt
// field is an error rather than "no match".
#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <string>

namespace rc::standin {

class Filter {
 public:
  // Schema: an object of the entry's fields with sample leaf values; an object holding only the
  // key "*" is a map with any keys; an array holds the schema of its elements. On error returns
  // null and sets `error` to the text Consul would give.
  static std::unique_ptr<Filter> Parse(const std::string& expression, const nlohmann::json& schema,
                                       std::string& error);
  virtual ~Filter() = default;
  // True when the entry matches; false on a value that cannot be compared (e.g. a non-number
  // compared with a number field).
  virtual bool Matches(const nlohmann::json& entry) const = 0;
};

}  // namespace rc::standin
