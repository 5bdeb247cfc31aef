#include "platform/libs/router/context.h"

#include <exception>
#include <utility>

namespace rc::router {

Context::Context(const httplib::Request& request, httplib::Response& response,
                 const PrintFunc& print)
    : request_(request), response_(response), print_(print) {}

std::string_view Context::Path() const {
  std::string_view target = request_.target;
  return target.substr(0, target.find('?'));
}

bool Context::HasQueryParam(const std::string& name) const { return request_.has_param(name); }

std::string Context::QueryParam(const std::string& name) const {
  return request_.get_param_value(name);
}

errors::Error Context::JSON(int code, const nlohmann::ordered_json& value) {
  auto body = EncodeJSON(value, HasQueryParam("pretty"));
  if (!body.ok()) return body.error();
  response_.status = code;
  response_.headers.erase("Content-Type");
  response_.set_content(std::move(body).value(), "application/json");
  committed_ = true;
  return {};
}

errors::Error Context::Blob(int code, const std::string& content_type, const std::string& body) {
  response_.status = code;
  response_.headers.erase("Content-Type");
  response_.set_content(body, content_type);
  committed_ = true;
  return {};
}

errors::Error Context::NoContent(int code) {
  response_.status = code;
  response_.body.clear();
  response_.headers.erase("Content-Type");
  committed_ = true;
  return {};
}

void Context::SetHeader(const std::string& name, const std::string& value) {
  response_.headers.erase(name);
  response_.set_header(name, value);
}

void Context::Reset() {
  response_.status = -1;
  response_.headers.clear();
  response_.body.clear();
  committed_ = false;
}

void Context::Print(std::string_view text) const {
  if (print_) print_(text);
}

errors::Result<std::string> EncodeJSON(const nlohmann::ordered_json& value, bool pretty) {
  try {
    std::string text =
        value.dump(pretty ? 2 : -1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    text.push_back('\n');
    return text;
  } catch (const std::exception& e) {
    return errors::Error::New(std::string("encode json: ") + e.what());
  }
}

}  // namespace rc::router
