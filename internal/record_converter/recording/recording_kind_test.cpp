/*
 * Pins down how extensions are cut, how keys and local files get their kinds, and the order of the
 * labels. The larger cases are tables of inputs run through one loop, with the input printed on a
 * failure so the row can be found.
 */
#include "internal/record_converter/recording/recording_kind.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace rc::recording {
namespace {

TEST(ExtensionTest, IsEmptyWhenASlashFollowsTheDot) {
  EXPECT_EQ(Extension("org/ev/rec.mp4"), ".mp4");
  EXPECT_EQ(Extension("org/ev/rec.mp4.enc"), ".enc");
  EXPECT_EQ(Extension("org/v.mp4/rec"), "");
  EXPECT_EQ(Extension("rec"), "");
  // The scan meets the dot at index 3 first, so the extension is the dot alone and not empty.
  EXPECT_EQ(Extension("rec."), ".");
}

TEST(ExtensionTest, OfTheLastComponentCaseIncluded) {
  struct Case {
    std::string path, ext;
  } cases[] = {
      {"A/B/rec.webm", ".webm"},
      {"rec.mp4.enc", ".enc"},
      {"A.b/rec", ""},
      {"rec", ""},
      {"A/.hidden", ".hidden"},
      {"rec.", "."},
      {"", ""},
      {"A/B/rec.WEBM", ".WEBM"},
  };
  // Extension returns a view into c.path; iterating by reference keeps that string alive for the
  // comparison.
  for (const auto& c : cases) EXPECT_EQ(Extension(c.path), c.ext) << c.path;
}

// Two rows show that the fields are decided separately. "rec.mp4.bak" is unknown because ".bak" is
// not in the table, yet stored_as_mp4 holds because ".mp4" comes just before it. "rec.enc" is
// encrypted although nothing before the suffix names a kind.
TEST(RecordingKindTest, OfKeySetsAsideTheEncryptionSuffix) {
  struct Case {
    std::string key;
    Kind kind;
    bool encrypted;
    bool stored_as_mp4;
    std::string target, label;
  } cases[] = {
      {"org/ev/rec.ts", Kind::kTransportStream, false, false, ".mp4", "ts"},
      {"org/ev/rec.webm.enc", Kind::kMatroska, true, false, ".mp4", "webm"},
      {"org/ev/rec.mkv", Kind::kMatroska, false, false, ".mp4", "mkv"},
      {"a/b/talk.ogg", Kind::kOgg, false, false, ".mp3", "ogg"},
      {"a/b/talk.ogg.enc", Kind::kOgg, true, false, ".mp3", "ogg"},
      {"org/ev/rec.mp4", Kind::kMp4, false, true, ".mp4", "mp4"},
      {"org/ev/rec.mp4.enc", Kind::kMp4, true, true, ".mp4", "mp4"},
      {"org/ev/rec.mp4.bak", Kind::kUnknown, false, true, "", "other"},
      {"org/ev/rec.MP4", Kind::kUnknown, false, false, "", "other"},
      {"org/ev/rec.WEBM", Kind::kUnknown, false, false, "", "other"},
      {"org/ev/rec", Kind::kUnknown, false, false, "", "other"},
      {"org/v.mp4/rec", Kind::kUnknown, false, false, "", "other"},
      {"org/ev/rec.enc", Kind::kUnknown, true, false, "", "other"},
      {"org/ev/rec.ts.enc.enc", Kind::kUnknown, true, false, "", "other"},
      {"", Kind::kUnknown, false, false, "", "other"},
  };
  for (const auto& c : cases) {
    const RecordingKind k = OfKey(c.key);
    EXPECT_EQ(k.kind, c.kind) << c.key;
    EXPECT_EQ(k.encrypted, c.encrypted) << c.key;
    EXPECT_EQ(k.stored_as_mp4, c.stored_as_mp4) << c.key;
    EXPECT_EQ(k.TargetExtension(), c.target) << c.key;
    EXPECT_EQ(k.Label(), c.label) << c.key;
  }
}

TEST(RecordingKindTest, OfFileReadsTheFileAsItIs) {
  EXPECT_EQ(OfFile("records/A/rec.webm").kind, Kind::kMatroska);
  EXPECT_EQ(OfFile("records/A/rec.webm").extension, ".webm");
  EXPECT_EQ(OfFile("records/A/rec.webm.enc").kind, Kind::kUnknown) << "still encrypted";
  EXPECT_EQ(OfFile("records/A/rec.webm.enc").TargetExtension(), "");
  EXPECT_EQ(OfFile("records/A/talk.ogg").TargetExtension(), ".mp3");
  // OfFile goes straight to the table lookup, so encrypted keeps its default even for a name
  // ending in ".enc".
  EXPECT_FALSE(OfFile("records/A/rec.mp4.enc").encrypted);
}

TEST(RecordingKindTest, LabelsInTheTableOrder) {
  // string_view has no operator+, hence the copies into std::string. Reordering the table changes
  // this text.
  EXPECT_EQ(std::string(Labels()[0]) + " " + std::string(Labels()[1]) + " " +
                std::string(Labels()[2]) + " " + std::string(Labels()[3]) + " " +
                std::string(Labels()[4]),
            "ts webm mkv ogg mp4");
}

}  // namespace
}  // namespace rc::recording
