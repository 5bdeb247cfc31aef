#include "platform/libs/posix/stacktrace.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

namespace rc::stack_probe {

__attribute__((noinline)) std::string Reporter(size_t max_bytes) {
  std::string stack = posix::Stacktrace({"rc::stack_probe::Reporter"}, max_bytes);
  asm volatile("");  // keeps the call from becoming a tail call
  return stack;
}

__attribute__((noinline)) std::string Caller(size_t max_bytes) {
  std::string stack = Reporter(max_bytes);
  asm volatile("");
  return stack;
}

}  // namespace rc::stack_probe

namespace rc {
namespace {

using testing::HasSubstr;
using testing::Not;
using testing::StartsWith;

TEST(StacktraceTest, StartsAtTheFirstFrameNotSkipped) {
  const std::string stack = stack_probe::Caller(std::string::npos);
  // Functions that return a std::string carry an ABI tag:
  // "rc::stack_probe::Caller[abi:cxx11](...)".
  EXPECT_THAT(stack, StartsWith("rc::stack_probe::Caller"));
  EXPECT_THAT(stack.substr(0, stack.find('\n')), HasSubstr("(unsigned long)"));
  EXPECT_EQ(stack.substr(stack.find('\n'), 2), "\n\t");
  EXPECT_THAT(stack, Not(HasSubstr("rc::stack_probe::Reporter")));
  EXPECT_THAT(stack, Not(HasSubstr("rc::posix::Stacktrace")));
  EXPECT_THAT(stack, HasSubstr("\nmain\n\t"));
  EXPECT_GT(std::count(stack.begin(), stack.end(), '\n'), 3);
}

TEST(StacktraceTest, KeepsToTheLimit) {
  for (size_t max : {size_t{1}, size_t{40}, size_t{100}}) {
    const std::string stack = stack_probe::Caller(max);
    EXPECT_EQ(stack.size(), max);
    EXPECT_EQ(stack, stack_probe::Caller(std::string::npos).substr(0, max));
  }
}

}  // namespace
}  // namespace rc
