#include "platform/libs/posix/unique_fd.h"

#include <fcntl.h>
#include <gtest/gtest.h>

namespace rc::posix {
namespace {

bool IsOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

int OpenNull() { return ::open("/dev/null", O_RDONLY | O_CLOEXEC); }

TEST(UniqueFdTest, ClosesExactlyOnceWhateverPathTheOwnershipTakes) {
  int raw = OpenNull();
  {
    UniqueFd a(raw);
    UniqueFd b(std::move(a));
    EXPECT_FALSE(a.valid());  // NOLINT(bugprone-use-after-move): moved-from state is specified
    EXPECT_EQ(b.get(), raw);
    UniqueFd c;
    c = std::move(b);
    EXPECT_TRUE(IsOpen(raw));
  }
  EXPECT_FALSE(IsOpen(raw));
}

TEST(UniqueFdTest, ResetClosesTheOldAndReleaseKeepsItOpen) {
  int first = OpenNull();
  int second = OpenNull();
  UniqueFd fd(first);
  fd.reset(second);
  EXPECT_FALSE(IsOpen(first));
  EXPECT_EQ(fd.release(), second);
  EXPECT_FALSE(fd);
  EXPECT_TRUE(IsOpen(second));
  ::close(second);
}

}  // namespace
}  // namespace rc::posix
