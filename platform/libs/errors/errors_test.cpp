#include "platform/libs/errors/errors.h"

#include <gtest/gtest.h>

#include <string>
#include <type_traits>

namespace rc::errors {
namespace {

const Error kSentinel = Error::New("file not found");

// ok() is the only test of an error: no conversion to bool, explicit or implicit, that could read
// the opposite way round from Result<T>'s.
static_assert(!std::is_constructible_v<bool, Error>);
static_assert(!std::is_convertible_v<Error, bool>);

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

// Two payload types of the same layout: they must never be mistaken for each other.
struct Status {
  int code;
};
struct Retries {
  int count;
};

TEST(ErrorsTest, PayloadFoundThroughAnyWrappingOutermostFirst) {
  Error base = WithPayload(Error::New("NoSuchKey: gone"), Status{404});
  Error wrapped =
      Wrap(Error::WithCause("download failed (" + base.text() + ")", Wrap(base, "get")), "task");
  EXPECT_EQ(wrapped.text(), "task: download failed (NoSuchKey: gone)");
  ASSERT_NE(FindPayload<Status>(wrapped), nullptr);
  EXPECT_EQ(FindPayload<Status>(wrapped)->code, 404);
  EXPECT_EQ(FindPayload<Retries>(wrapped), nullptr);

  // A second payload of the same type further out shadows the inner one; other types stay found.
  Error outer = WithPayload(WithPayload(wrapped, Status{503}), Retries{3});
  EXPECT_EQ(FindPayload<Status>(outer)->code, 503);
  EXPECT_EQ(FindPayload<Status>(outer.cause().cause())->code, 404);
  EXPECT_EQ(FindPayload<Retries>(outer)->count, 3);
  EXPECT_EQ(FindPayload<const Retries>(outer)->count, 3);
}

TEST(ErrorsTest, PayloadKeepsTextAndIdentity) {
  Error tagged = WithPayload(kSentinel, std::string("detail"));
  EXPECT_EQ(tagged.text(), kSentinel.text());
  EXPECT_TRUE(Is(tagged, kSentinel));
  EXPECT_TRUE(Is(Wrap(tagged, "open"), kSentinel));
  EXPECT_FALSE(tagged == kSentinel);
  EXPECT_EQ(FindPayload<std::string>(kSentinel), nullptr);  // the sentinel itself is untouched
  EXPECT_EQ(*FindPayload<std::string>(Wrap(tagged, "open")), "detail");
}

TEST(ErrorsTest, PayloadOnEmptyErrorAndLifetime) {
  EXPECT_TRUE(WithPayload(Error(), Status{1}).ok());
  EXPECT_EQ(FindPayload<Status>(Error()), nullptr);
  EXPECT_EQ(FindPayload<Status>(Error::New("plain")), nullptr);

  std::shared_ptr<const std::string> kept;
  {
    Error err = Wrap(WithPayload(Error::New("x"), std::string(1000, 'p')), "y");
    kept = FindPayload<std::string>(err);
  }
  ASSERT_NE(kept, nullptr);
  EXPECT_EQ(*kept, std::string(1000, 'p'));
}

}  // namespace
}  // namespace rc::errors
