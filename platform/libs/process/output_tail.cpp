#include "platform/libs/process/output_tail.h"

#include "platform/libs/text/utf8.h"

namespace rc::process {

void OutputTail::Append(std::string_view data) {
  for (char c : data) {
    if (pending_cr_) {
      pending_cr_ = false;
      if (c == '\n') {
        EndLine(false);
        continue;
      }
      EndLine(true);
    }
    if (c == '\r') {
      pending_cr_ = true;
    } else if (c == '\n') {
      EndLine(false);
    } else {
      current_ += c;
      // A line without end must not grow without bound: keep its end only.
      if (current_.size() > 2 * max_bytes_) current_.erase(0, current_.size() - max_bytes_);
    }
  }
}

void OutputTail::EndLine(bool redrawn) {
  if (current_.empty()) return;
  if (!lines_.empty() && lines_.back().redrawn) {
    bytes_ -= lines_.back().text.size();
    lines_.pop_back();
  }
  if (current_.size() > max_bytes_) current_.erase(0, current_.size() - max_bytes_);
  bytes_ += current_.size();
  lines_.push_back(Line{std::move(current_), redrawn});
  current_.clear();
  Trim();
}

void OutputTail::Trim() {
  while (lines_.size() > max_lines_ || (lines_.size() > 1 && bytes_ > max_bytes_)) {
    bytes_ -= lines_.front().text.size();
    lines_.pop_front();
  }
}

std::string OutputTail::Text() const {
  std::deque<std::string> lines;
  for (const auto& line : lines_) lines.push_back(text::ValidUtf8(line.text));
  if (!current_.empty()) {
    // An unfinished line after a redrawn one is that line's redraw in progress.
    if (!lines_.empty() && lines_.back().redrawn) lines.pop_back();
    lines.push_back(text::ValidUtf8(current_));
  }
  // Within the bounds once made valid (a replaced byte takes three), newest lines first kept.
  while (lines.size() > max_lines_) lines.pop_front();
  size_t total = 0;
  for (const auto& l : lines) total += l.size();
  total += lines.empty() ? 0 : lines.size() - 1;
  while (lines.size() > 1 && total > max_bytes_) {
    total -= lines.front().size() + 1;
    lines.pop_front();
  }
  std::string out;
  for (const auto& l : lines) {
    if (!out.empty()) out += '\n';
    out += l;
  }
  if (out.size() > max_bytes_) {
    size_t cut = out.size() - max_bytes_;
    // Never start inside a character: skip continuation bytes.
    while (cut < out.size() && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) ++cut;
    out.erase(0, cut);
  }
  return out;
}

}  // namespace rc::process
