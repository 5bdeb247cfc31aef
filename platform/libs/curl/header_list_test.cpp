#include "platform/libs/curl/header_list.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "platform/libs/curl/callbacks.h"
#include "platform/libs/curl/easy_handle.h"
#include "platform/libs/curl/server_for_test.h"

namespace rc::curl {
namespace {

std::vector<std::string> Lines(const HeaderList& list) {
  std::vector<std::string> out;
  for (const curl_slist* item = list.get(); item != nullptr; item = item->next)
    out.emplace_back(item->data);
  return out;
}

TEST(HeaderList, KeepsCopiesOfItsLinesInOrder) {
  HeaderList list;
  EXPECT_EQ(list.get(), nullptr);
  {
    std::string line = "X-First: 1";
    list.Append(line);
    // The caller's buffer changes and goes: the list must not have kept a pointer into it.
    line.assign(line.size(), '#');
    line = "X-Second: " + std::string(200, 'v');  // long enough to need a new buffer
    list.Append(line);
  }
  char scratch[] = "X-Third: 3";
  list.Append(scratch);
  scratch[0] = '#';
  list.Append("Accept:");

  EXPECT_TRUE(list.ok());
  EXPECT_EQ(list.size(), 4u);
  EXPECT_EQ(Lines(list),
            (std::vector<std::string>{"X-First: 1", "X-Second: " + std::string(200, 'v'),
                                      "X-Third: 3", "Accept:"}));
}

TEST(HeaderList, MovingHandsTheLinesOver) {
  HeaderList a;
  a.Append("X-A: 1");
  HeaderList b = std::move(a);
  EXPECT_EQ(a.get(), nullptr);  // NOLINT(bugprone-use-after-move): the moved-from state is defined
  EXPECT_EQ(a.size(), 0u);
  EXPECT_EQ(Lines(b), std::vector<std::string>{"X-A: 1"});

  HeaderList c;
  c.Append("X-C: 1");
  c = std::move(b);  // c's own line is freed (ASan reports a leak otherwise)
  EXPECT_EQ(Lines(c), std::vector<std::string>{"X-A: 1"});
}

struct Collect : Callbacks {
  std::string body;
  size_t OnWrite(const char* data, size_t n) override {
    body.append(data, n);
    return n;
  }
};

TEST(HeaderList, ReachesTheServerAsSent) {
  testing::TestServer server;
  EasyHandle handle = EasyHandle::New();
  ASSERT_TRUE(handle);
  HeaderList headers;
  for (std::string line : {"X-Token: secret", "Accept:", "X-Other: two words"})
    headers.Append(line);
  ASSERT_TRUE(headers.ok());
  Collect got;
  std::string url = server.Url("/headers");
  curl_easy_setopt(handle.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(handle.get(), CURLOPT_HTTPHEADER, headers.get());
  SetWriteCallback(handle.get(), got);
  ASSERT_EQ(curl_easy_perform(handle.get()), CURLE_OK);
  EXPECT_NE(got.body.find("X-Token: secret\n"), std::string::npos) << got.body;
  EXPECT_NE(got.body.find("X-Other: two words\n"), std::string::npos) << got.body;
  // "Accept:" removes the header libcurl would send.
  EXPECT_EQ(got.body.find("Accept:"), std::string::npos) << got.body;
}

}  // namespace
}  // namespace rc::curl
