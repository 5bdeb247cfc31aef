// Shared set-up of this package's tests: a stand-in of the platform services on loopback and a
// configuration pointing every service at it.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "config/config.h"
#include "testing/platform_standin/standin.h"

namespace rc::clients {

inline std::unique_ptr<platform_standin::Standin> StartStandin() {
  auto s = platform_standin::Standin::Start({});
  EXPECT_TRUE(s.ok()) << s.error().text();
  return s.ok() ? std::move(*s) : nullptr;
}

inline config::Config ConfigFor(const std::string& address, int capacity = 1, int timeoutSec = 5) {
  config::Config cfg;
  cfg.GRPC.DefaultTimeoutSec = timeoutSec;
  cfg.GRPC.ClientsPoolCapacity = capacity;
  cfg.Vazureza.Addresses = {address};
  cfg.KMS.Addresses = {address};
  cfg.EventService.Addresses = {address};
  return cfg;
}

}  // namespace rc::clients
