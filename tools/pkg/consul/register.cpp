// Registration operations of Consul: the agent registration, the registration pass with its
// duplicate removal, and the periodic re-registration task.
#include <fmt/format.h>

#include "tools/pkg/consul/consul.h"

namespace rc::consul {

errors::Error Consul::RegisterService(const ServiceSettings& settings) {
  const Service& s = settings.Service;
  const HKSettings& hc = settings.HealthCheck;
  consulapi::AgentServiceRegistration reg;
  reg.ID = s.ID;
  reg.Name = s.Name;
  reg.Tags = s.Tags;
  reg.Port = s.Port;
  reg.Address = s.Address;
  reg.Meta = s.Meta;
  consulapi::AgentServiceCheck check;
  check.Name = hc.Name;
  check.HTTP = hc.HTTP;
  check.TCP = hc.TCP;
  check.Interval = hc.Interval;
  check.Timeout = hc.Timeout;
  check.Status = hc.Status;
  check.TLSSkipVerify = hc.SkipTLSVerify;
  check.DeregisterCriticalServiceAfter = hc.DeregisterAfter;
  reg.Check = std::move(check);
  consulapi::ServiceRegisterOpts opts;
  opts.ReplaceExistingChecks = true;
  return Agent().ServiceRegisterOpts(reg, opts);
}

errors::Error Consul::RegisterPass(const ServiceSettings& settings) {
  const Service& self = settings.Service;
  auto entries = GetService(self.Name, "", nullptr);
  if (!entries.ok()) return entries.error();
  bool registered = false;
  for (const CatalogService& e : *entries) {
    if (e.ID == self.ID) {
      registered = true;
      continue;
    }
    if (e.Address != self.Address || e.Port != self.Port) continue;
    errors::Error err = DeregisterService(e.Node, e.ID);
    if (!err.ok()) {
      plain_log_(fmt::format("consul-service-instance deregister failed id={} err={} \n", e.ID,
                             err.text()));
    } else {
      plain_log_(fmt::format("consul-service-instance deregistered id={} \n", e.ID));
    }
  }
  if (registered) return {};
  return RegisterService(settings);
}

errors::Error Consul::RegisterAndRemoveDuplicates(const ServiceSettings& settings,
                                                  std::chrono::seconds period,
                                                  RegistrationPassObserver on_pass) {
  errors::Error first = RegisterPass(settings);
  if (on_pass) on_pass(first.ok());
  if (!first.ok()) return first;
  if (period.count() <= 0) return {};

  locks::MutexLock control(task_control_mu_);
  StopTaskLocked();
  {
    locks::MutexLock lock(task_mu_);
    task_stop_ = false;
  }
  task_ = std::thread([this, settings, period, on_pass = std::move(on_pass)] {
    clock::Clock& clock = clock::OrReal(config_.Clock);
    locks::MutexLock lock(task_mu_);
    for (;;) {
      if (clock.WaitFor(task_cv_, lock.native(), {}, period,
                        [this]() REQUIRES(task_mu_) { return task_stop_; })) {
        return;
      }
      lock.Unlock();
      errors::Error err = RegisterPass(settings);
      if (on_pass) on_pass(err.ok());
      if (!err.ok()) {
        plain_log_(fmt::format("error reregister service!! err={} \n", err.text()));
      }
      lock.Lock();
      if (task_stop_) return;
    }
  });
  return {};
}

void Consul::StopReRegistration() {
  locks::MutexLock control(task_control_mu_);
  StopTaskLocked();
}

void Consul::StopTaskLocked() {
  {
    locks::MutexLock lock(task_mu_);
    task_stop_ = true;
  }
  task_cv_.notify_all();
  if (task_.joinable()) task_.join();
}

}  // namespace rc::consul
