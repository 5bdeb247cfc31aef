/*
 * Maps an object key or file path to a recording kind by exact lookup of its extension in one
 * constant table. Both entry points cut the extension with the same backward scan; the key variant
 * first peels a final ".enc" and also looks one extension further back for ".mp4". The extension
 * in a result views the table's literals, not the caller's text, so it stays valid after the key
 * is gone.
 */
#include "internal/record_converter/recording/recording_kind.h"

namespace rc::recording {
namespace {

struct Entry {
  std::string_view extension;
  Kind kind;
};

constexpr std::array<Entry, 5> kTable = {{
    {".ts", Kind::kTransportStream},
    {".webm", Kind::kMatroska},
    {".mkv", Kind::kMatroska},
    {".ogg", Kind::kOgg},
    {".mp4", Kind::kMp4},
}};

constexpr std::string_view kEncrypted = ".enc";
constexpr std::string_view kMp4 = ".mp4";

RecordingKind ByExtension(std::string_view ext) {
  RecordingKind out;
  for (const Entry& e : kTable) {
    if (ext == e.extension) {
      out.kind = e.kind;
      out.extension = e.extension;
    }
  }
  return out;
}

}  // namespace

std::string_view Extension(std::string_view path) {
  // i is one past the character examined, so the unsigned counter ends at 0 without wrapping.
  for (size_t i = path.size(); i > 0; --i) {
    char c = path[i - 1];
    if (c == '/') break;
    if (c == '.') return path.substr(i - 1);
  }
  return {};
}

RecordingKind OfFile(std::string_view path) { return ByExtension(Extension(path)); }

RecordingKind OfKey(std::string_view key) {
  const std::string_view last = Extension(key);
  // "rec.ts.enc.enc" leaves "rec.ts.enc" here: only one ".enc" is peeled, so the kind stays
  // unknown.
  std::string_view rest = key.substr(0, key.size() - last.size());
  const bool encrypted = key.ends_with(kEncrypted);
  RecordingKind out = ByExtension(encrypted ? Extension(rest) : last);
  out.encrypted = encrypted;
  out.stored_as_mp4 = last == kMp4 || Extension(rest) == kMp4;
  return out;
}

std::string_view RecordingKind::TargetExtension() const {
  switch (kind) {
    case Kind::kOgg: return ".mp3";
    case Kind::kTransportStream:
    case Kind::kMatroska:
    case Kind::kMp4: return kMp4;
    case Kind::kUnknown: break;
  }
  return {};
}

std::string_view RecordingKind::Label() const {
  if (kind == Kind::kUnknown) return "other";
  // ByExtension sets kind and extension together, so there is a "." to drop; substr(1) on an empty
  // view would throw.
  return extension.substr(1);
}

const std::array<std::string_view, 5>& Labels() {
  static const std::array<std::string_view, 5> kLabels = [] {
    std::array<std::string_view, 5> out;
    for (size_t i = 0; i < kTable.size(); ++i) out[i] = kTable[i].extension.substr(1);
    return out;
  }();
  return kLabels;
}

}  // namespace rc::recording
