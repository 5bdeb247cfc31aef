#include "platform/libs/posix/error.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace rc::posix {
namespace {

TEST(PosixErrorTest, DescribesErrnoInLowerCase) {
  struct Case {
    int err;
    std::string want;
  } cases[] = {
      {ENOENT, "no such file or directory"},
      {EACCES, "permission denied"},
      {EIO, "input/output error"},
      {EADDRINUSE, "address already in use"},
      {EDOTDOT, "RFS specific error"},  // an acronym keeps its case
      {99999, "errno 99999"},
  };
  for (const auto& c : cases) EXPECT_EQ(ErrnoText(c.err), c.want) << c.err;
}

TEST(PosixErrorTest, NamesTheOperationAndThePath) {
  EXPECT_EQ(PosixError("open", "records/a b/rec.ts", ENOENT).text(),
            "open records/a b/rec.ts: no such file or directory");
  EXPECT_EQ(PosixError("setenv", "A=B", EINVAL).text(), "setenv A=B: invalid argument");
}

}  // namespace
}  // namespace rc::posix
