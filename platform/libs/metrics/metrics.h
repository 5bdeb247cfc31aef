// A small metrics registry with the Prometheus text exposition format 0.0.4.
//
// Metrics are counters (unsigned, only rise), gauges (signed) and histograms with fixed bucket
// bounds. A family is one metric name with its help text and its labels; each label takes its
// values from a set fixed when the family is made, so a family holds one metric per combination
// of values, all made up front: recording never allocates and never takes a lock (plain atomic
// operations). Label values that come from outside (task ids, object keys) have no place here.
//
// Families are made once, usually at start-up, and live as long as the registry. Expose may run
// at any time on any thread, beside any number of recording threads; it takes the registry's
// lock, which recording never takes, so a scrape never holds up the work it measures. A
// snapshot of a histogram is consistent in itself (its +Inf bucket equals its count); counts of
// different metrics are read one after the other, not at one instant.
//
// Function families compute their one value when exposed (process figures, a count kept
// elsewhere); the function runs on the exposing thread and must be safe to call from it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/libs/errors/errors.h"
#include "platform/libs/locks/mutex.h"

namespace rc::metrics {

// The content type of Expose's text.
inline constexpr std::string_view kContentType = "text/plain; version=0.0.4; charset=utf-8";

// A label and the values it may take, in the order in which they are exposed.
struct Label {
  std::string name;
  std::vector<std::string> values;
};

class Counter {
 public:
  void Inc(uint64_t n = 1) { value_.fetch_add(n, std::memory_order_relaxed); }
  uint64_t Value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<uint64_t> value_{0};
};

class Gauge {
 public:
  void Set(int64_t v) { value_.store(v, std::memory_order_relaxed); }
  void Add(int64_t d) { value_.fetch_add(d, std::memory_order_relaxed); }
  int64_t Value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<int64_t> value_{0};
};

class Histogram {
 public:
  // bounds: the upper bounds of the buckets, strictly rising, finite; +Inf is implied.
  explicit Histogram(std::shared_ptr<const std::vector<double>> bounds);

  // Counts v in the first bucket whose bound is at least v (+Inf for larger values and NaN).
  void Observe(double v);

  struct Snapshot {
    std::vector<uint64_t> cumulative;  // per bound, then +Inf
    double sum = 0;
    uint64_t count = 0;  // equals cumulative.back()
  };
  Snapshot Read() const;
  const std::vector<double>& Bounds() const { return *bounds_; }

 private:
  std::shared_ptr<const std::vector<double>> bounds_;
  std::unique_ptr<std::atomic<uint64_t>[]> counts_;  // bounds_->size() + 1 buckets
  std::atomic<double> sum_{0};
};

enum class Type { kCounter, kGauge, kHistogram };

// The common part of every family, for the registry.
class FamilyBase {
 public:
  virtual ~FamilyBase() = default;
  const std::string& Name() const { return name_; }
  // Appends the family's HELP, TYPE and sample lines.
  virtual void Write(std::string& out) const = 0;

 protected:
  FamilyBase(std::string name, std::string help, Type type)
      : name_(std::move(name)), help_(std::move(help)), type_(type) {}
  void WriteHeader(std::string& out) const;

  std::string name_;
  std::string help_;
  Type type_;
};

// One metric per combination of label values. With no labels the family holds one metric.
template <typename Metric>
class Family final : public FamilyBase {
 public:
  // The metric for these label values, one per label in the family's order; null when the
  // number of values is wrong or a value is not in its label's set.
  Metric* With(std::initializer_list<std::string_view> values) {
    return With(std::vector<std::string_view>(values));
  }
  Metric* With(const std::vector<std::string_view>& values);
  // The metric of a family without labels.
  Metric& Only() { return *metrics_.front(); }

  // Made by Registry.
  Family(std::string name, std::string help, Type type, std::vector<Label> labels,
         std::vector<std::unique_ptr<Metric>> metrics)
      : FamilyBase(std::move(name), std::move(help), type),
        labels_(std::move(labels)),
        metrics_(std::move(metrics)) {}
  void Write(std::string& out) const override;

 private:
  std::vector<Label> labels_;
  std::vector<std::unique_ptr<Metric>> metrics_;  // label combinations, the last label fastest
};

extern template class Family<Counter>;
extern template class Family<Gauge>;
extern template class Family<Histogram>;

class Registry {
 public:
  Registry() = default;
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // Each fails, and adds nothing, when the name or a label name is not a valid Prometheus name,
  // the name is taken, a label has no values or repeats a value, or (histograms) the bounds are
  // not finite and strictly rising or a label is called "le".
  errors::Result<Family<Counter>*> NewCounter(std::string name, std::string help,
                                              std::vector<Label> labels = {});
  errors::Result<Family<Gauge>*> NewGauge(std::string name, std::string help,
                                          std::vector<Label> labels = {});
  errors::Result<Family<Histogram>*> NewHistogram(std::string name, std::string help,
                                                  std::vector<double> bounds,
                                                  std::vector<Label> labels = {});
  // A family of one sample whose value fn gives at each exposition; constant label pairs may
  // be attached (for example an info metric's version). type is kCounter or kGauge.
  errors::Error NewFunc(std::string name, std::string help, Type type,
                        std::vector<std::pair<std::string, std::string>> const_labels,
                        std::function<double()> fn);

  // The text exposition of every family, in the order they were made.
  std::string Expose() const;

 private:
  errors::Error CheckNew(const std::string& name, const std::vector<Label>& labels) const
      REQUIRES(mu_);

  mutable locks::Mutex mu_;  // recording never takes it
  std::vector<std::unique_ptr<FamilyBase>> families_ GUARDED_BY(mu_);
};

// Adds the standard process families, read from /proc at each exposition:
// process_cpu_seconds_total, process_resident_memory_bytes, process_virtual_memory_bytes,
// process_open_fds, process_max_fds, process_start_time_seconds. A figure that cannot be read
// is exposed as NaN.
errors::Error AddProcessFamilies(Registry& registry);

// The text form of a sample value: shortest round-trip decimal, "+Inf", "-Inf", "NaN".
std::string FormatValue(double v);
// A label value escaped for the exposition (backslash, double quote, line feed).
std::string EscapeLabelValue(std::string_view v);

}  // namespace rc::metrics
