/*
 * Checks the text and the payload that MakeResponseError gives an error, and that both come
 * through errors::Wrap. Tables of cases pair an input with the exact text or request id wanted,
 * covering the fallbacks, the cleaning and the dropped tokens. AsErrorResponse and IsNotFound are
 * tried on wrapped, plain and empty errors, and the last test runs the same path from several
 * threads.
 */
#include "platform/libs/s3/response_error.h"

#include "platform/libs/text/utf8.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace rc::s3 {
namespace {

TEST(ResponseError, TextsReadWellWithAndWithoutMessage) {
  // Covers the four text forms. Status 599 has no reason phrase, so only its number shows, and the
  // "\r\n" in the 500 case becomes two blanks, one for each control character.
  struct Case {
    int status;
    std::string code, message, want;
  } cases[] = {
      {404, "NoSuchKey", "The specified key does not exist.",
       "NoSuchKey: The specified key does not exist."},
      {404, "NoSuchKey", "", "NoSuchKey: The specified key does not exist."},
      {404, "NoSuchBucket", "", "NoSuchBucket: The specified bucket does not exist."},
      {403, "SignatureDoesNotMatch", "",
       "SignatureDoesNotMatch: The request signature we calculated does not match the signature "
       "you "
       "provided. Check your key and signing method."},
      {409, "WeirdCode", "", "WeirdCode: HTTP 409 Conflict"},
      {599, "Odd", "", "Odd: HTTP 599"},
      {502, "", "", "HTTP 502 Bad Gateway"},
      {500, "", "upstream\r\nbroke", "HTTP 500 Internal Server Error: upstream  broke"},
      {400, "bad code with blanks", "m", "HTTP 400 Bad Request: m"},
  };
  for (const Case& c : cases) {
    errors::Error err = MakeResponseError(c.status, c.code, c.message);
    EXPECT_EQ(err.text(), c.want);
  }
}

TEST(ResponseError, LongMessagesAreCapped) {
  errors::Error err = MakeResponseError(500, "InternalError", std::string(10000, 'x'));
  // The exact size is 530: 15 for "InternalError: ", 512 kept bytes and 3 dots. The looser bound
  // leaves room for small changes of the cap.
  EXPECT_LT(err.text().size(), 600u);
  EXPECT_EQ(err.text().substr(err.text().size() - 3), "...");
}

TEST(ResponseError, MessagesReachTheTaskReportAsValidUtf8) {
  // The single leading byte puts every two-byte character at an odd offset, so the cap of 512
  // falls inside one. Without it, 256 characters would fill the cap exactly and the cut would
  // prove nothing.
  std::string accents = "a";
  for (int i = 0; i < 600; ++i) accents += "\xC3\xA9";
  struct Case {
    std::string message, want;
  } cases[] = {
      // Cut between characters, not inside the 256th "é".
      {accents, "SlowDown: " + accents.substr(0, 511) + "..."},
      {"bad \xff\xfe overlong \xC0\xAF surrogate \xED\xA0\x80 end",
       "SlowDown: bad \uFFFD\uFFFD overlong \uFFFD\uFFFD surrogate \uFFFD\uFFFD\uFFFD end"},
  };
  for (const auto& c : cases) {
    errors::Error err = MakeResponseError(503, "SlowDown", c.message);
    EXPECT_EQ(err.text(), c.want);
    // Checks the whole text as well, since a wanted string that was itself invalid would slip
    // through the comparison.
    EXPECT_TRUE(text::IsValidUtf8(err.text()));
  }
}

TEST(ResponseError, StatusAndCodeSurviveWrapping) {
  errors::Error err =
      errors::Wrap(errors::Wrap(MakeResponseError(404, "NoSuchKey", ""), "open"), "S3 error");
  auto r = AsErrorResponse(err);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->http_status, 404);
  EXPECT_EQ(r->code, "NoSuchKey");
  EXPECT_EQ(r->message, "");
  EXPECT_TRUE(IsNotFound(err));
  EXPECT_EQ(err.text(), "S3 error: open: NoSuchKey: The specified key does not exist.");

  // The payload's message is checked along with the text, because both must hold the cleaned form
  // with a blank for the line break.
  errors::Error denied =
      errors::Wrap(MakeResponseError(403, "AccessDenied", "Bucket\npolicy says no"), "x");
  EXPECT_FALSE(IsNotFound(denied));
  EXPECT_EQ(AsErrorResponse(denied)->code, "AccessDenied");
  EXPECT_EQ(AsErrorResponse(denied)->message, "Bucket policy says no");
  EXPECT_EQ(denied.text(), "x: AccessDenied: Bucket policy says no");
}

// Only the payload makes an error a storage answer: texts that look just like one must not be
// recognised.
TEST(ResponseError, OtherErrorsCarryNoAnswer) {
  EXPECT_FALSE(AsErrorResponse(errors::Error()).has_value());
  EXPECT_FALSE(AsErrorResponse(errors::Error::New("s3 answer 404 NoSuchKey")).has_value());
  EXPECT_FALSE(IsNotFound(errors::Error::New("NoSuchKey: The specified key does not exist.")));
}

TEST(ResponseError, ManyDistinctCodesAreEachKept) {
  // Nothing is registered per code: a server inventing codes grows no table, and every error keeps
  // its own status and code.
  for (int i = 0; i < 2000; ++i) {
    errors::Error err = MakeResponseError(400, "Code" + std::to_string(i), "");
    auto r = AsErrorResponse(err);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->http_status, 400);
    EXPECT_EQ(r->code, "Code" + std::to_string(i));
  }
}

TEST(ResponseError, RequestIdIsCarriedButNeverShown) {
  // A request id is kept whole or dropped whole. The one with a line break fails on its
  // characters, the one of 1000 letters on the limit of 128; neither is cleaned or cut as a
  // message would be.
  struct Case {
    std::string request_id, want;
  } cases[] = {
      {"tx000000000000000000001-0065f1a2b3-1234-default",
       "tx000000000000000000001-0065f1a2b3-1234-default"},
      {"4442587FB7D0A2F9", "4442587FB7D0A2F9"},
      {"", ""},
      {"id\r\nX-Injected: 1", ""},
      {std::string(1000, 'a'), ""},
  };
  for (const Case& c : cases) {
    errors::Error err = errors::Wrap(MakeResponseError(404, "NoSuchKey", "", c.request_id), "get");
    EXPECT_EQ(err.text(), "get: NoSuchKey: The specified key does not exist.");
    auto r = AsErrorResponse(err);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->request_id, c.want);
  }
}

TEST(ResponseError, ConcurrentUse) {
  std::vector<std::thread> threads;
  threads.reserve(4);
  for (int t = 0; t < 4; ++t) {
    // t is captured by value, as the loop changes it and ends its life while the threads still
    // run.
    threads.emplace_back([t] {
      for (int i = 0; i < 500; ++i) {
        // Codes overlap between threads while the status alternates with i, so a mix-up would
        // show: t = 1, i = 3 gives code "C10" with status 405.
        errors::Error err =
            MakeResponseError(404 + (i % 2), "C" + std::to_string((t * 7 + i) % 13), "");
        auto r = AsErrorResponse(err);
        // A failed ASSERT leaves only this thread's lambda; the failure is still recorded for the
        // test.
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(r->http_status, 404 + (i % 2));
      }
    });
  }
  // Destroying a std::thread that is still joinable would terminate the program.
  for (auto& th : threads) th.join();
}

}  // namespace
}  // namespace rc::s3
