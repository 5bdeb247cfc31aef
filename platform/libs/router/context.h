// The context of one HTTP request inside the router: what was asked, and the writer of the answer.
//
// Answers are buffered and sent when the handler chain has returned, so a later write replaces an
// earlier one (crash recovery relies on that). JSON answers have the content type
// "application/json" and are one JSON value followed by a line feed; when the query has a
// parameter named "pretty" (with or without a value) the JSON is indented by two blanks.
// Invalid UTF-8 inside strings is written as U+FFFD instead of failing.
//
// A Context belongs to the one thread serving its request.
#pragma once

#include <httplib.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "platform/libs/errors/errors.h"

namespace rc::router {

// The router's own plain log (standard output unless the router was given another writer).
using PrintFunc = std::function<void(std::string_view text)>;

class Context {
 public:
  Context(const httplib::Request& request, httplib::Response& response, const PrintFunc& print);

  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  const std::string& Method() const { return request_.method; }
  // The path as sent, without query; not percent-decoded.
  std::string_view Path() const;

  // True when the query names the parameter, also without a value ("?pretty").
  bool HasQueryParam(const std::string& name) const;
  // The first value of the parameter, percent-decoded; empty when absent.
  std::string QueryParam(const std::string& name) const;

  // Answers with status code and the JSON value. Fails only when the value cannot be encoded;
  // then nothing is written.
  errors::Error JSON(int code, const nlohmann::ordered_json& value);
  // Answers with status code and no body.
  errors::Error NoContent(int code);
  // Answers with status code and body as it is, under content type.
  errors::Error Blob(int code, const std::string& content_type, const std::string& body);
  // Sets (replaces) a header of the answer.
  void SetHeader(const std::string& name, const std::string& value);
  // Discards whatever was written so far: status, headers and body.
  void Reset();

  // An answer has been written.
  bool Committed() const { return committed_; }
  int Status() const { return response_.status; }

  // Writes text as it is to the router's plain log.
  void Print(std::string_view text) const;

  const httplib::Request& Request() const { return request_; }

 private:
  const httplib::Request& request_;
  httplib::Response& response_;
  const PrintFunc& print_;
  bool committed_ = false;
};

// The JSON text of value as the router writes it (with the trailing line feed). Throws nothing;
// fails with an error when the value cannot be encoded.
errors::Result<std::string> EncodeJSON(const nlohmann::ordered_json& value, bool pretty);

}  // namespace rc::router
