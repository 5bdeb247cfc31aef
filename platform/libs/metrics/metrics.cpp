/*
 * Builds families of metrics and renders them as Prometheus text. The registry checks a new
 * family's names and labels, makes one metric per label combination up front and hands back a raw
 * pointer, through which callers look up metrics and record with relaxed atomics. A metric's
 * position in its family encodes its label values: With turns values into a position and
 * Combination turns a position back into values at exposition, so the two must stay exact
 * inverses. Creation and Expose share the registry mutex. Function families store no metric and
 * call their function each time they are written.
 */
#include "platform/libs/metrics/metrics.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <set>

namespace rc::metrics {
namespace {

// The colon flag separates the two uses: CheckNew allows ':' in metric names but not in label
// names, so "a:b" passes as the first and fails as the second. A digit is accepted anywhere but in
// front.
bool ValidName(std::string_view s, bool colon) {
  if (s.empty()) return false;
  auto first = [&](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || (colon && c == ':');
  };
  if (!first(s.front())) return false;
  return std::all_of(s.begin() + 1, s.end(),
                     [&](char c) { return first(c) || (c >= '0' && c <= '9'); });
}

// HELP text escapes backslash and line feed; label values also the double quote.
std::string EscapeText(std::string_view v, bool quote) {
  std::string out;
  out.reserve(v.size());
  for (char c : v) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (quote && c == '"') {
      out += "\\\"";
    } else {
      out += c;
    }
  }
  return out;
}

std::string_view TypeText(Type t) {
  switch (t) {
    case Type::kCounter: return "counter";
    case Type::kGauge: return "gauge";
    case Type::kHistogram: return "histogram";
  }
  // Reached only when t holds a value outside the enumerators; the switch has no default.
  return "untyped";
}

// The label values of combination index, the last label varying fastest.
std::vector<const std::string*> Combination(const std::vector<Label>& labels, size_t index) {
  std::vector<const std::string*> values(labels.size());
  // Reads index as a mixed-radix number, lowest digit last. With label sets of 2 and 3 values,
  // index 4 gives 4 % 3 = 1 for the last label, then 4 / 3 = 1 and 1 % 2 = 1 for the first. The
  // modulo needs non-empty sets, which CheckNew ensures.
  for (size_t i = labels.size(); i-- > 0;) {
    const auto& set = labels[i].values;
    // Points into labels instead of copying, so the result must not outlive that vector.
    values[i] = &set[index % set.size()];
    index /= set.size();
  }
  return values;
}

// "{a="x",b="y"" without the closing brace, or "" without labels; extra is appended as one more
// pair (the histogram's le).
std::string LabelText(const std::vector<Label>& labels,
                      const std::vector<const std::string*>& values,
                      std::string_view extraName = {}, std::string_view extraValue = {}) {
  if (labels.empty() && extraName.empty()) return {};
  std::string out = "{";
  for (size_t i = 0; i < labels.size(); ++i) {
    if (i > 0) out += ',';
    out += labels[i].name;
    out += "=\"";
    out += EscapeLabelValue(*values[i]);
    out += '"';
  }
  if (!extraName.empty()) {
    if (!labels.empty()) out += ',';
    out += extraName;
    out += "=\"";
    // Written without escaping: the one caller that passes it gives a formatted number or "+Inf",
    // neither of which holds a character that needs it.
    out += extraValue;
    out += '"';
  }
  out += '}';
  return out;
}

void WriteSamples(std::string& out, const std::string& name, const std::vector<Label>& labels,
                  const std::vector<const std::string*>& values, const Counter& m) {
  out += name;
  out += LabelText(labels, values);
  out += ' ';
  out += std::to_string(m.Value());
  out += '\n';
}

void WriteSamples(std::string& out, const std::string& name, const std::vector<Label>& labels,
                  const std::vector<const std::string*>& values, const Gauge& m) {
  out += name;
  out += LabelText(labels, values);
  out += ' ';
  out += std::to_string(m.Value());
  out += '\n';
}

void WriteSamples(std::string& out, const std::string& name, const std::vector<Label>& labels,
                  const std::vector<const std::string*>& values, const Histogram& h) {
  // All lines of this histogram come from one snapshot, so the +Inf bucket and _count agree even
  // while other threads observe.
  const Histogram::Snapshot s = h.Read();
  const auto& bounds = h.Bounds();
  // Runs one step past the last bound, because cumulative has an extra entry for +Inf.
  for (size_t b = 0; b <= bounds.size(); ++b) {
    out += name;
    out += "_bucket";
    // The conditional yields a temporary string that lives until the end of this statement, long
    // enough for LabelText to copy it through its string_view.
    out += LabelText(labels, values, "le", b < bounds.size() ? FormatValue(bounds[b]) : "+Inf");
    out += ' ';
    out += std::to_string(s.cumulative[b]);
    out += '\n';
  }
  const std::string text = LabelText(labels, values);
  out += name + "_sum" + text + ' ' + FormatValue(s.sum) + '\n';
  out += name + "_count" + text + ' ' + std::to_string(s.count) + '\n';
}

// The product of the value set sizes: sets of 2 and 3 values give 6. Without labels it stays 1,
// which is why an unlabelled family still holds one metric for Only to return.
size_t Combinations(const std::vector<Label>& labels) {
  size_t n = 1;
  for (const auto& l : labels) n *= l.values.size();
  return n;
}

// Calls make once per combination, so no two combinations share a metric. Each metric has its own
// allocation, so its address stays the same when the vector is moved into the family.
template <typename Metric, typename Make>
std::vector<std::unique_ptr<Metric>> MakeAll(const std::vector<Label>& labels, Make make) {
  std::vector<std::unique_ptr<Metric>> all;
  const size_t n = Combinations(labels);
  all.reserve(n);
  for (size_t i = 0; i < n; ++i) all.push_back(make());
  return all;
}

// A family of one computed sample.
class FuncFamily final : public FamilyBase {
 public:
  FuncFamily(std::string name, std::string help, Type type,
             std::vector<std::pair<std::string, std::string>> labels, std::function<double()> fn)
      : FamilyBase(std::move(name), std::move(help), type),
        labels_(std::move(labels)),
        fn_(std::move(fn)) {}

  void Write(std::string& out) const override {
    WriteHeader(out);
    out += name_;
    if (!labels_.empty()) {
      out += '{';
      for (size_t i = 0; i < labels_.size(); ++i) {
        if (i > 0) out += ',';
        out += labels_[i].first;
        out += "=\"";
        out += EscapeLabelValue(labels_[i].second);
        out += '"';
      }
      out += '}';
    }
    out += ' ';
    double v = std::nan("");
    try {
      // Runs while Expose holds the registry lock, so a slow function delays other expositions and
      // the making of families. An empty fn_ throws std::bad_function_call and therefore also ends
      // up as NaN.
      v = fn_();
    } catch (...) {
      // An unreadable figure shows as NaN; the exposition goes on.
    }
    out += FormatValue(v);
    out += '\n';
  }

 private:
  std::vector<std::pair<std::string, std::string>> labels_;
  std::function<double()> fn_;
};

}  // namespace

// NaN and the infinities are handled first because fmt would print them as "nan" and "inf", not in
// the spelling used here.
std::string FormatValue(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  return fmt::format("{}", v);
}

std::string EscapeLabelValue(std::string_view v) { return EscapeText(v, /*quote=*/true); }

// ---- Histogram ----

Histogram::Histogram(std::shared_ptr<const std::vector<double>> bounds)
    : bounds_(std::move(bounds)),
      counts_(std::make_unique<std::atomic<uint64_t>[]>(bounds_->size() + 1)) {}

// With bounds 1 and 5, a value of 1 goes to bucket 0, 3 to bucket 1 and 9 to bucket 2, the +Inf
// one. NaN is sent there explicitly: it compares false with every bound, so lower_bound would put
// it in bucket 0.
void Histogram::Observe(double v) {
  const auto& b = *bounds_;
  size_t i = std::isnan(v)
                 ? b.size()
                 : static_cast<size_t>(std::lower_bound(b.begin(), b.end(), v) - b.begin());
  counts_[i].fetch_add(1, std::memory_order_relaxed);
  // A separate atomic step from the bucket count, so a Read in between can include v in the count
  // but not yet in the sum. After one NaN the sum stays NaN.
  sum_.fetch_add(v, std::memory_order_relaxed);
}

// Buckets are stored individually and summed here: stored counts 2, 0, 3 become 2, 2, 5. The count
// is taken from the same running total, not from a counter of its own, so it cannot drift from the
// last bucket.
Histogram::Snapshot Histogram::Read() const {
  Snapshot s;
  s.cumulative.resize(bounds_->size() + 1);
  uint64_t running = 0;
  for (size_t i = 0; i <= bounds_->size(); ++i) {
    running += counts_[i].load(std::memory_order_relaxed);
    s.cumulative[i] = running;
  }
  s.count = running;
  s.sum = sum_.load(std::memory_order_relaxed);
  return s;
}

// ---- families ----

void FamilyBase::WriteHeader(std::string& out) const {
  out += "# HELP ";
  out += name_;
  out += ' ';
  out += EscapeText(help_, /*quote=*/false);
  out += "\n# TYPE ";
  out += name_;
  out += ' ';
  out += TypeText(type_);
  out += '\n';
}

// Builds the index in the order Combination decodes: for sets of 2 and 3 values, picking the
// second of each gives 1, then 1 * 3 + 1 = 4. Without labels the loop is skipped and index 0 is
// the sole metric. The family keeps ownership of the returned metric.
template <typename Metric>
Metric* Family<Metric>::With(const std::vector<std::string_view>& values) {
  if (values.size() != labels_.size()) return nullptr;
  size_t index = 0;
  for (size_t i = 0; i < labels_.size(); ++i) {
    const auto& set = labels_[i].values;
    auto it = std::find(set.begin(), set.end(), values[i]);
    if (it == set.end()) return nullptr;
    index = index * set.size() + static_cast<size_t>(it - set.begin());
  }
  return metrics_[index].get();
}

template <typename Metric>
void Family<Metric>::Write(std::string& out) const {
  WriteHeader(out);
  // Position i must name the same combination here as in With; the metric's type selects the
  // WriteSamples overload.
  for (size_t i = 0; i < metrics_.size(); ++i) {
    WriteSamples(out, name_, labels_, Combination(labels_, i), *metrics_[i]);
  }
}

// The header declares these instantiations extern, and the template members are defined only here,
// so a further metric type needs its own line in both places and a WriteSamples overload.
template class Family<Counter>;
template class Family<Gauge>;
template class Family<Histogram>;

// ---- Registry ----

errors::Error Registry::CheckNew(const std::string& name, const std::vector<Label>& labels) const {
  if (!ValidName(name, true))
    return errors::Error::New(fmt::format("invalid metric name {:?}", name));
  for (const auto& f : families_) {
    if (f->Name() == name) return errors::Error::New(fmt::format("metric {} already exists", name));
  }
  std::set<std::string_view> names;
  for (const auto& l : labels) {
    if (!ValidName(l.name, false) || l.name.starts_with("__")) {
      return errors::Error::New(fmt::format("metric {}: invalid label name {:?}", name, l.name));
    }
    if (!names.insert(l.name).second) {
      return errors::Error::New(fmt::format("metric {}: label {} repeated", name, l.name));
    }
    // An empty set would make Combinations return 0, leaving the family without metrics.
    if (l.values.empty()) {
      return errors::Error::New(fmt::format("metric {}: label {} has no values", name, l.name));
    }
    // With a repeated value, With would always find the first copy, and the second would be
    // exposed as a duplicate series stuck at its initial value.
    std::set<std::string_view> values(l.values.begin(), l.values.end());
    if (values.size() != l.values.size()) {
      return errors::Error::New(fmt::format("metric {}: label {} repeats a value", name, l.name));
    }
  }
  return {};
}

errors::Result<Family<Counter>*> Registry::NewCounter(std::string name, std::string help,
                                                      std::vector<Label> labels) {
  // Held from the name check to the push_back, so two threads cannot both register the same name.
  locks::MutexLock lock(mu_);
  if (auto err = CheckNew(name, labels); !err.ok()) return err;
  // Must come before the family is built, since labels is moved from there.
  auto all = MakeAll<Counter>(labels, [] { return std::make_unique<Counter>(); });
  auto family = std::make_unique<Family<Counter>>(std::move(name), std::move(help), Type::kCounter,
                                                  std::move(labels), std::move(all));
  // Taken before ownership moves into families_. It stays valid when that vector grows, because
  // only the unique_ptr is relocated, not the family.
  Family<Counter>* p = family.get();
  families_.push_back(std::move(family));
  return p;
}

errors::Result<Family<Gauge>*> Registry::NewGauge(std::string name, std::string help,
                                                  std::vector<Label> labels) {
  locks::MutexLock lock(mu_);
  if (auto err = CheckNew(name, labels); !err.ok()) return err;
  auto all = MakeAll<Gauge>(labels, [] { return std::make_unique<Gauge>(); });
  auto family = std::make_unique<Family<Gauge>>(std::move(name), std::move(help), Type::kGauge,
                                                std::move(labels), std::move(all));
  Family<Gauge>* p = family.get();
  families_.push_back(std::move(family));
  return p;
}

errors::Result<Family<Histogram>*> Registry::NewHistogram(std::string name, std::string help,
                                                          std::vector<double> bounds,
                                                          std::vector<Label> labels) {
  locks::MutexLock lock(mu_);
  if (auto err = CheckNew(name, labels); !err.ok()) return err;
  // LabelText appends le to each bucket line, so a user label of that name would appear twice.
  for (const auto& l : labels) {
    if (l.name == "le")
      return errors::Error::New(fmt::format("metric {}: label le is reserved", name));
  }
  // Observe's binary search relies on rising bounds, and an infinite bound would clash with the
  // implied +Inf bucket. An empty list passes and leaves just that bucket.
  for (size_t i = 0; i < bounds.size(); ++i) {
    if (!std::isfinite(bounds[i]) || (i > 0 && bounds[i] <= bounds[i - 1])) {
      return errors::Error::New(
          fmt::format("metric {}: bucket bounds must be finite and rising", name));
    }
  }
  // One immutable bounds vector serves every histogram of the family; each holds a shared
  // reference to it.
  auto shared = std::make_shared<const std::vector<double>>(std::move(bounds));
  auto all = MakeAll<Histogram>(labels, [&] { return std::make_unique<Histogram>(shared); });
  auto family = std::make_unique<Family<Histogram>>(
      std::move(name), std::move(help), Type::kHistogram, std::move(labels), std::move(all));
  Family<Histogram>* p = family.get();
  families_.push_back(std::move(family));
  return p;
}

errors::Error Registry::NewFunc(std::string name, std::string help, Type type,
                                std::vector<std::pair<std::string, std::string>> const_labels,
                                std::function<double()> fn) {
  if (type == Type::kHistogram) {
    return errors::Error::New(
        fmt::format("metric {}: a function gives a counter or a gauge", name));
  }
  std::vector<Label> labels;
  labels.reserve(const_labels.size());
  // Each constant pair becomes a label with a single value, so CheckNew applies the same name
  // rules. This list serves the check alone; the family receives const_labels.
  for (const auto& [n, v] : const_labels) labels.push_back(Label{n, {v}});
  locks::MutexLock lock(mu_);
  if (auto err = CheckNew(name, labels); !err.ok()) return err;
  families_.push_back(std::make_unique<FuncFamily>(std::move(name), std::move(help), type,
                                                   std::move(const_labels), std::move(fn)));
  return {};
}

std::string Registry::Expose() const {
  std::string out;
  // Keeps families_ unchanged during the walk. Recording goes on meanwhile, since it does not use
  // this lock.
  locks::MutexLock lock(mu_);
  for (const auto& f : families_) f->Write(out);
  return out;
}

}  // namespace rc::metrics
