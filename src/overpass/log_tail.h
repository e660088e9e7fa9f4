// The end of a log file as the console shows it: the last lines, each a
// bounded length, a progress meter rewritten in place with carriage returns
// showing only its last state.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace mapkeeper {

// The last "max_lines" lines of "tail", the end of a log file ("whole" when
// it is all of the file):
//  - Lines end at LF only; the text after the last LF is a line too, so a
//    tail ending in LF ends with an empty line, and an empty one is one
//    empty line.
//  - A line holding a CR that is followed by a byte other than CR shows
//    only the text after the last such CR: the last state of a progress
//    meter. A CR ending the line (CRLF) stays.
//  - Unless "whole", the first line began before the tail and is dropped,
//    except when it is the only line or its last state follows a CR (and so
//    is complete); UTF-8 continuation bytes at its start are dropped.
//  - Each line is cut to at most "max_line_bytes" bytes, not inside a UTF-8
//    character.
std::vector<std::string> LogTailLines(std::string_view tail, bool whole, size_t max_lines,
                                      size_t max_line_bytes);

}  // namespace mapkeeper
