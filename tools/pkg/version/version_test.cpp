#include "tools/pkg/version/version.h"

#include <gtest/gtest.h>

namespace rc {
namespace {

using version::Version;

TEST(VersionTest, NewServiceInfo) {
  struct Case {
    std::string raw;
    std::string_view stand;
    Version want;
  };
  const Case cases[] = {
      {"1.2.3", version::kProd, {1, 2, 3}},
      {"v1.2.3", version::kProd, {1, 2, 3}},
      {"1-2-3", version::kProd, {1, 2, 3}},
      {"release-2024-01-15", version::kProd, {2024, 1, 15}},
      {"1.2.3.4", version::kProd, {1, 2, 3}},
      {"1.2.3-rc1", version::kDev, {0, 0, 0}},
      {"1.2.x.3.4.5", version::kProd, {3, 4, 5}},
      {"0.0.0", version::kDev, {0, 0, 0}},
      {"", version::kDev, {0, 0, 0}},
      {"vv1.2.3", version::kDev, {0, 0, 0}},  // only one leading v is dropped
      {"-1.+2.3", version::kProd, {-1, 2, 3}},
      {"1.2.99999999999999999999", version::kDev, {0, 0, 0}},  // beyond 64 bits
  };
  for (const auto& c : cases) {
    auto info = version::NewServiceInfo(c.raw);
    EXPECT_EQ(info.Stand, c.stand) << c.raw;
    EXPECT_EQ(info.Version, c.want) << c.raw;
    EXPECT_EQ(info.RawVersion, c.raw);
  }
}

TEST(VersionTest, ParseVersionWithSeparator) {
  EXPECT_EQ(version::parseVersion("1.2.3", "-"), Version{});
  EXPECT_EQ(version::parseVersion("a--1--2--3--b", "--"), (Version{1, 2, 3}));
  EXPECT_EQ((Version{1, 2, 3}).String(), "1.2.3");
  EXPECT_EQ((Version{-1, 0, 10}).String(), "-1.0.10");
}

TEST(VersionTest, Comparisons) {
  EXPECT_FALSE(version::isVersionLessThenAnother({}, {1}));
  EXPECT_FALSE(version::isVersionLessThenAnother({1}, {}));
  EXPECT_TRUE(version::isVersionLessThenAnother({1, 2}, {1, 3}));
  EXPECT_FALSE(version::isVersionLessThenAnother({2, 0}, {1, 9}));
  EXPECT_FALSE(version::isVersionLessThenAnother({1, 2, 3}, {1, 2, 3}));

  auto prod = version::NewServiceInfo("1.2.3");
  EXPECT_TRUE(prod.VersionLessThen({1, 3, 0}));
  EXPECT_FALSE(prod.VersionLessThen({1, 2, 3}));
  EXPECT_FALSE(prod.VersionLessThen({1, 2, 2}));
  auto dev = version::NewServiceInfo("dev-build");
  EXPECT_FALSE(dev.VersionLessThen({9, 9, 9}));

  EXPECT_FALSE(prod.IsVersionChanged("1.2.3"));
  EXPECT_TRUE(prod.IsVersionChanged("v1.2.3"));
  EXPECT_TRUE(prod.IsVersionChanged("1.2.3 "));
}

TEST(VersionTest, JSONKeyOrder) {
  nlohmann::ordered_json j = version::NewServiceInfo("v1.2.3");
  EXPECT_EQ(j.dump(),
            R"({"stand":"prod","version":{"Major":1,"Minor":2,"Patch":3},"rawVersion":"v1.2.3"})");
  nlohmann::ordered_json dev = version::NewServiceInfo("");
  EXPECT_EQ(dev.dump(),
            R"({"stand":"dev","version":{"Major":0,"Minor":0,"Patch":0},"rawVersion":""})");
}

}  // namespace
}  // namespace rc
