// A scope guard: runs a callable when the scope ends, unless cancelled.
#pragma once

#include <optional>
#include <utility>

namespace rc::scope {

// Runs f once when destroyed, on every way out of the scope. Move-only; a moved-from or cancelled
// Cleanup runs nothing. f must not throw.
template <typename F>
class [[nodiscard]] Cleanup {
 public:
  explicit Cleanup(F f) : f_(std::move(f)) {}
  Cleanup(Cleanup&& other) noexcept : f_(std::exchange(other.f_, std::nullopt)) {}
  Cleanup& operator=(Cleanup&&) = delete;
  Cleanup(const Cleanup&) = delete;
  Cleanup& operator=(const Cleanup&) = delete;
  ~Cleanup() {
    if (f_) (*f_)();
  }

  // The callable will not run.
  void Cancel() && { f_.reset(); }

 private:
  std::optional<F> f_;
};

}  // namespace rc::scope
