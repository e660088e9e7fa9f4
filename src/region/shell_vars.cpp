/*
 * Reads and writes NAME=VALUE lines. Reading splits the text into lines, trims each, cuts it at
 * the equals sign and unquotes the value; writing adds double quotes and backslashes. Both
 * directions use the same test for which characters are escaped, which is what lets the reader
 * undo the writer.
 */
#include "region/shell_vars.h"

namespace mapkeeper {
namespace {

// The characters that keep a meaning inside double quotes.
bool IsEscaped(char c) { return c == '\\' || c == '"' || c == '$' || c == '`'; }

std::string_view TrimBlanks(std::string_view s) {
  size_t begin = s.find_first_not_of(" \t");
  if (begin == std::string_view::npos) return {};
  size_t end = s.find_last_not_of(" \t");
  return s.substr(begin, end - begin + 1);
}

std::string Unquote(std::string_view value) {
  // A lone quote is both first and last character; without this check the length below, size minus
  // 2, would wrap around.
  if (value.size() < 2) return std::string(value);
  char quote = value.front();
  if ((quote != '"' && quote != '\'') || value.back() != quote) return std::string(value);
  value = value.substr(1, value.size() - 2);
  if (quote == '\'') return std::string(value);
  std::string out;
  for (size_t i = 0; i < value.size(); ++i) {
    // Skips the backslash and takes the next character unexamined, so an escaped backslash cannot
    // escape what follows it: \\$ becomes \$, while \n keeps both characters.
    if (value[i] == '\\' && i + 1 < value.size() && IsEscaped(value[i + 1])) ++i;
    out += value[i];
  }
  return out;
}

}  // namespace

std::vector<std::string> splitLines(std::string_view text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t nl = text.find('\n'); nl != std::string_view::npos; nl = text.find('\n', start)) {
    std::string_view line = text.substr(start, nl - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.emplace_back(line);
    start = nl + 1;
  }
  // "a\n" thus gives one line, "a\n\n" gives "a" and an empty one.
  if (start < text.size()) lines.emplace_back(text.substr(start));
  return lines;
}

std::map<std::string, std::string> parseShellVars(std::string_view text) {
  std::map<std::string, std::string> vars;
  for (const std::string& raw : splitLines(text)) {
    std::string_view line = TrimBlanks(raw);
    if (line.empty() || line.front() == '#') continue;
    // The first "=" separates, so later ones stay in the value: A=b=c gives "b=c".
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string name(TrimBlanks(line.substr(0, eq)));
    vars[name] = Unquote(TrimBlanks(line.substr(eq + 1)));
  }
  return vars;
}

std::string shellAssignment(std::string_view name, std::string_view value) {
  std::string line(name);
  line += "=\"";
  for (char c : value) {
    if (IsEscaped(c)) line += '\\';
    line += c;
  }
  line += "\"\n";
  return line;
}

}  // namespace mapkeeper
