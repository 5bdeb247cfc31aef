#include "tools/pkg/healthCheck/extended_health_check.h"

#include <fmt/format.h>

#include <exception>
#include <map>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

namespace rc::healthcheck {
namespace {

errors::Error RunCheck(MonitoredService& component) {
  try {
    return component.Check();
  } catch (const std::exception& e) {
    return errors::Error::New(fmt::format("check crashed: {}", e.what()));
  } catch (...) {
    return errors::Error::New("check crashed");
  }
}

}  // namespace

int HCResponse::HTTPCode() const { return Status == HCStatus::kFail ? 504 : 200; }

nlohmann::ordered_json HCResponse::ToJSON() const {
  nlohmann::ordered_json j;
  j["status"] = StatusText(Status);
  // Health is a sorted map: its keys keep ascending byte order in the ordered copy.
  j["health"] = nlohmann::ordered_json(Health);
  return j;
}

ExtendedHealthCheckService::ExtendedHealthCheckService(
    logger::SugaredLogger logger, std::vector<std::shared_ptr<MonitoredService>> components)
    : components_(std::move(components)), logger_(std::move(logger)) {}

HCResponse ExtendedHealthCheckService::Evaluate() const {
  std::mutex mu;
  HCStatus status = HCStatus::kOK;
  std::map<std::string, bool> passed;
  std::vector<std::string> failures;

  auto run = [&](MonitoredService* component) noexcept {
    try {
      errors::Error err = RunCheck(*component);
      if (errors::Is(err, ErrComponentNotInitialized)) return;
      std::lock_guard<std::mutex> lock(mu);
      const ComponentName name = component->Name();
      passed[name] = true;
      if (err.ok()) return;
      failures.push_back(fmt::format("{}: {}", name, err.text()));
      passed[name] = false;
      const HCStatus on_error = component->ErrorStatus();
      if (on_error == HCStatus::kWarn && status != HCStatus::kFail) status = HCStatus::kWarn;
      if (on_error == HCStatus::kFail) status = HCStatus::kFail;
    } catch (...) {
      // Out of memory while recording: the request answers with what it has.
    }
  };

  // One thread per component, so a request lasts as long as its slowest check.
  std::vector<std::thread> threads;
  threads.reserve(components_.size());
  for (const auto& component : components_) {
    if (!component) continue;
    try {
      threads.emplace_back(run, component.get());
    } catch (const std::system_error&) {
      run(component.get());  // no thread to be had: check here
    }
  }
  for (auto& t : threads) t.join();

  HCResponse response;
  response.Status = status;
  response.Health = nlohmann::json::object();
  response.Health["errors"] = failures;  // an empty list, never null
  for (const auto& [name, ok] : passed) response.Health[name] = ok;
  return response;
}

errors::Error ExtendedHealthCheckService::CheckReady(router::Context& c) const {
  HCResponse response = Evaluate();
  return c.JSON(response.HTTPCode(), response.ToJSON());
}

std::shared_ptr<ExtendedHealthCheckService> NewExtendedHealthCheckService(
    logger::SugaredLogger logger, std::vector<std::shared_ptr<MonitoredService>> components) {
  if (components.empty()) logger.Warn("No components provided to ExtendedHealthCheckService");
  return std::make_shared<ExtendedHealthCheckService>(std::move(logger), std::move(components));
}

}  // namespace rc::healthcheck
