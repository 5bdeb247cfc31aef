#include "platform/libs/errors/errors.h"

#include <gtest/gtest.h>

namespace errors {
namespace {

const Error kSentinel = Error::New("file not found");

TEST(ErrorsTest, WrapReadsContextColonCauseAndKeepsIdentity) {
  Error base = Error::WithCause("NoSuchKey: " + kSentinel.text(), kSentinel);
  Error wrapped = Wrap(Wrap(base, "get object"), "process task");
  EXPECT_EQ(wrapped.text(), "process task: get object: NoSuchKey: file not found");
  EXPECT_TRUE(Is(wrapped, kSentinel));
  EXPECT_TRUE(Is(wrapped, base));
  EXPECT_EQ(wrapped.cause().cause(), base);
}

TEST(ErrorsTest, SameTextIsNotSameIdentity) {
  Error other = Error::New("file not found");
  EXPECT_FALSE(Is(other, kSentinel));
  EXPECT_FALSE(Is(Wrap(other, "x"), kSentinel));
  EXPECT_FALSE(Is(Error(), kSentinel));
}

TEST(ErrorsTest, EmptyErrorStaysEmptyWhenWrapped) {
  EXPECT_TRUE(Wrap(Error(), "context").ok());
  EXPECT_EQ(Error().text(), "");
}

TEST(ErrorsTest, ResultHoldsValueOrError) {
  Result<int> good = 7;
  Result<int> bad = Error::New("boom");
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(*good, 7);
  EXPECT_TRUE(good.error().ok());
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().text(), "boom");
}

}  // namespace
}  // namespace errors
