// The last lines a child process wrote, kept within fixed bounds however much it writes.
//
// Lines end at "\n"; a line that ends at a bare "\r" (a progress line redrawn in place, such as
// ffmpeg's) is replaced by the next line that ends so, as on a terminal, so that progress updates
// don't push the messages out. Empty lines are dropped. Memory stays within a few times max_bytes.
#pragma once

#include <cstddef>
#include <deque>
#include <string>
#include <string_view>

namespace rc::process {

class OutputTail {
 public:
  OutputTail(size_t max_lines, size_t max_bytes) : max_lines_(max_lines), max_bytes_(max_bytes) {}

  void Append(std::string_view data);

  // The kept lines joined by "\n" (an unfinished last line included): at most max_lines lines
  // and max_bytes bytes of valid UTF-8 (invalid bytes become U+FFFD), cut at the front between
  // characters when one line alone is longer.
  std::string Text() const;

 private:
  struct Line {
    std::string text;
    bool redrawn = false;  // ended by a bare "\r"
  };
  void EndLine(bool redrawn);
  void Trim();

  size_t max_lines_;
  size_t max_bytes_;
  std::deque<Line> lines_;
  size_t bytes_ = 0;         // of lines_' texts
  std::string current_;      // the line being written, at most max_bytes_ of its end
  bool pending_cr_ = false;  // a "\r" ended the last data: "\r\n" or a redraw, by what follows
};

}  // namespace rc::process
