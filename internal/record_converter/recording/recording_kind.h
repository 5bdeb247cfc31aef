// What kind of recording a source is, decided once from its object key (or a local file's path):
// the pipeline's target extension, ffmpeg's invocation, the cost and memory estimates at fetch and
// the metrics' kind label all read it from here.
//
// The kind is read from the extension: the text from the last "." of the last path component to
// the end, compared exactly (case included):
//
//   ".ts"              kTransportStream   remuxed into MP4
//   ".webm", ".mkv"    kMatroska          video transcoded into H.264/AAC MP4
//   ".ogg"             kOgg               Opus audio transcoded into MP3
//   ".mp4"             kMp4               registered as it is
//   anything else      kUnknown           refused ("unknown file type")
//
// An object key's final ".enc" (an encrypted recording) is set aside before its kind is read:
// "rec.webm.enc" is an encrypted kMatroska. A local file is read as it is: the file to convert is
// decrypted already, and one that still ends in ".enc" is kUnknown.
#pragma once

#include <array>
#include <string_view>

namespace rc::recording {

enum class Kind { kTransportStream, kMatroska, kOgg, kMp4, kUnknown };

struct RecordingKind {
  Kind kind = Kind::kUnknown;
  // The key ends in ".enc" (OfKey only).
  bool encrypted = false;
  // The extension that decided the kind, with its "."; empty for kUnknown.
  std::string_view extension;
  // Registered as it is, without conversion: ".mp4" is the key's extension or the one before it
  // (an encrypted "rec.mp4.enc", and also "rec.mp4.bak"). OfKey only.
  bool stored_as_mp4 = false;

  // What the conversion makes: ".mp3" for kOgg, ".mp4" for the others (kMp4 too, which the
  // conversion then refuses as needing none); empty for kUnknown.
  std::string_view TargetExtension() const;
  // The metrics' kind label: the extension without its "." ("webm"), "other" for kUnknown.
  std::string_view Label() const;
};

// The kind of an object key: its final ".enc" set aside.
RecordingKind OfKey(std::string_view key);
// The kind of a local file, by its own extension.
RecordingKind OfFile(std::string_view path);

// Every Label() but "other", in the order of the table above.
const std::array<std::string_view, 5>& Labels();

// The extension of the last path component with its "." ("rec.mp4.enc" gives ".enc"), or "" when
// it has none ("org/v.mp4/rec").
std::string_view Extension(std::string_view path);

}  // namespace rc::recording
