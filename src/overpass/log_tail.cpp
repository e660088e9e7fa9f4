#include "overpass/log_tail.h"

#include "common/utf8.h"

namespace mapkeeper {
namespace {

// A UTF-8 character is at most four bytes: one lead, three continuations.
constexpr int kMaxContinuationBytes = 3;

bool IsContinuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

std::vector<std::string_view> SplitAtLF(std::string_view text) {
  std::vector<std::string_view> lines;
  for (size_t lf = text.find('\n'); lf != std::string_view::npos; lf = text.find('\n')) {
    lines.push_back(text.substr(0, lf));
    text.remove_prefix(lf + 1);
  }
  lines.push_back(text);
  return lines;
}

// Where the last state of "line" starts: after its last CR that is followed
// by a byte other than CR; 0 when there is no such CR.
size_t StateStart(std::string_view line) {
  for (size_t i = line.size(); i > 1; --i) {
    if (line[i - 2] == '\r' && line[i - 1] != '\r') return i - 1;
  }
  return 0;
}

std::string_view DropLeadingContinuations(std::string_view text) {
  for (int i = 0; i < kMaxContinuationBytes && !text.empty() && IsContinuation(text[0]); ++i) {
    text.remove_prefix(1);
  }
  return text;
}

}  // namespace

std::vector<std::string> LogTailLines(std::string_view tail, bool whole, size_t max_lines,
                                      size_t max_line_bytes) {
  if (!whole) tail = DropLeadingContinuations(tail);
  std::vector<std::string_view> lines = SplitAtLF(tail);
  size_t first = 0;
  if (!whole && lines.size() > 1 && StateStart(lines[0]) == 0) first = 1;
  if (lines.size() - first > max_lines) first = lines.size() - max_lines;

  std::vector<std::string> shown;
  shown.reserve(lines.size() - first);
  for (size_t i = first; i < lines.size(); ++i) {
    std::string_view line = lines[i].substr(StateStart(lines[i]));
    shown.emplace_back(Utf8Prefix(line, max_line_bytes));
  }
  return shown;
}

}  // namespace mapkeeper
