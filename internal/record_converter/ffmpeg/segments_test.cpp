#include "internal/record_converter/ffmpeg/segments.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace rc::ffmpeg {
namespace {

namespace fs = std::filesystem;

// An element: its id's bytes, a size of 8 bytes (or unknown), and its content.
std::string Element(const std::string& id, const std::string& content, bool unknown = false) {
  std::string size(8, '\0');
  size[0] = 0x01;
  if (unknown) {
    for (size_t i = 1; i < 8; ++i) size[i] = static_cast<char>(0xFF);
  } else {
    for (size_t i = 0; i < 7; ++i)
      size[7 - i] = static_cast<char>((content.size() >> (8 * i)) & 0xFF);
  }
  return id + size + content;
}

const std::string kEbml = "\x1A\x45\xDF\xA3";
const std::string kSegment = "\x18\x53\x80\x67";
const std::string kCluster = "\x1F\x43\xB6\x75";
const std::string kInfo = "\x15\x49\xA9\x66";
const std::string kSimpleBlock = "\xA3";

std::string Header() { return Element(kEbml, Element("\x42\x82", "webm")); }

// A live WebM: a segment and clusters of unknown size, the blocks holding the EBML id's bytes.
std::string Live(int clusters) {
  std::string body = Element(kInfo, "info");
  for (int i = 0; i < clusters; ++i) {
    body +=
        Element(kCluster, Element("\xE7", "\x01") + Element(kSimpleBlock, kEbml + "frame"), true);
  }
  return Header() + Element(kSegment, body, true);
}

// A WebM with sizes throughout.
std::string Sized() {
  return Header() + Element(kSegment, Element(kInfo, "i") + Element(kCluster, "blocks"));
}

TEST(MatroskaSegmentsTest, FindsEachAppendedFile) {
  const std::string live2 = Live(2), live3 = Live(3), sized = Sized();
  struct Case {
    const char* name;
    std::string content;
    std::vector<int64_t> starts;  // each segment's start; the last runs to the end
  } cases[] = {
      {"one live file", live2, {0}},
      {"one file with sizes", sized, {0}},
      {"two live files", live2 + live3, {0, static_cast<int64_t>(live2.size())}},
      {"sized, then live, then sized",
       sized + live2 + sized,
       {0, static_cast<int64_t>(sized.size()), static_cast<int64_t>(sized.size() + live2.size())}},
      // What follows that is not another file stays with the one before: ffmpeg's to judge.
      {"trailing bytes", live2 + "garbage", {0}},
      {"a header without a segment after it", sized + Header() + "x", {0}},
      {"not Matroska", "not a matroska file at all", {0}},
      {"empty", "", {0}},
  };
  const fs::path dir = fs::path(::testing::TempDir()) / "segments_test";
  fs::create_directories(dir);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = (dir / "rec.webm").string();
    std::ofstream(path, std::ios::binary) << c.content;
    auto segments = MatroskaSegments(path, 64);
    ASSERT_TRUE(segments.ok()) << segments.error().text();
    ASSERT_EQ(segments->size(), c.starts.size());
    for (size_t i = 0; i < c.starts.size(); ++i) {
      EXPECT_EQ((*segments)[i].start, c.starts[i]) << i;
      const int64_t end =
          i + 1 < c.starts.size() ? c.starts[i + 1] : static_cast<int64_t>(c.content.size());
      EXPECT_EQ((*segments)[i].end, end) << i;
    }
  }
  // Past the most that is asked for, the scan stops one segment later.
  std::string many;
  for (int i = 0; i < 5; ++i) many += Live(1);
  std::ofstream((dir / "many.webm").string(), std::ios::binary) << many;
  auto over = MatroskaSegments((dir / "many.webm").string(), 3);
  ASSERT_TRUE(over.ok());
  EXPECT_EQ(over->size(), 4u);
  EXPECT_EQ(over->back().end, static_cast<int64_t>(many.size()));
  EXPECT_FALSE(MatroskaSegments((dir / "absent.webm").string(), 3).ok());
  fs::remove_all(dir);
}

}  // namespace
}  // namespace rc::ffmpeg
