// The segments of a Matroska (WebM) file: where each EBML header starts.
//
// A web app that restarts MediaRecorder and appends the new blob to the old one leaves a file of
// several whole WebM files, one after another. ffmpeg reads the first and stops (or reads the
// next one's clusters as if they were the first's, out of time order), so the conversion would
// lose all but the first. The scan walks the file's elements by their sizes, without reading
// their contents: the top level, and the children of a segment or cluster of unknown size (a
// live WebM's), until an element that can only begin a new file or segment ends them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/libs/errors/errors.h"

namespace rc::ffmpeg {

// One segment: bytes [start, end) of the file, an EBML header and what follows it.
struct Segment {
  int64_t start = 0;
  int64_t end = 0;
};

// The segments of the Matroska file at path, in order; one segment from 0 to the file's size when
// it holds one (or when what follows the first is not another EBML header and segment: a cut or
// damaged file is left to ffmpeg, as before). The scan stops after max_segments + 1 segments, the
// last of which then runs to the file's end: more than max_segments means too many.
// Errors: the file cannot be opened or read.
errors::Result<std::vector<Segment>> MatroskaSegments(const std::string& path, size_t max_segments);

}  // namespace rc::ffmpeg
