/*
 * Reads the keys file into pairs of key and name, and looks names up by key. Read loads the text,
 * ParseQueryKeys checks it line by line through ParseKeyLine, and the constructor keeps a SHA-256
 * digest in place of each key, which is what NameOf compares. One bad line fails the whole file,
 * and so does a file without keys, so a QueryKeys made by Read holds at least one.
 */
#include "gateway/query_keys.h"

#include <algorithm>
#include <map>
#include <memory>

namespace mapkeeper {
namespace {

// "\r" is here so that a file with CRLF line ends leaves none in the name.
constexpr std::string_view kBlanks = " \t\r";

std::string_view Trim(std::string_view text) {
  size_t start = text.find_first_not_of(kBlanks);
  if (start == std::string_view::npos) return {};
  return text.substr(start, text.find_last_not_of(kBlanks) - start + 1);
}

bool IsKeyCharacter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

// The key and name of one line that is neither blank nor a comment.
Result<QueryKey> ParseKeyLine(std::string_view line) {
  // The line comes trimmed, so a blank in it has a name after it. The name may hold blanks itself:
  // "KEY  alice b" gives "alice b".
  size_t blank = line.find_first_of(kBlanks);
  std::string_view key = line.substr(0, blank);
  std::string_view name = blank == std::string_view::npos ? "" : Trim(line.substr(blank));
  if (name.empty()) return Error::New("a key needs a name after it");
  if (key.size() < kMinKeyLength) {
    return Error::New("the key is shorter than " + std::to_string(kMinKeyLength) + " characters");
  }
  if (!std::all_of(key.begin(), key.end(), IsKeyCharacter)) {
    return Error::New("the key holds a character other than a letter, a digit or -._~");
  }
  return QueryKey{std::string(key), std::string(name)};
}

}  // namespace

Result<std::vector<QueryKey>> ParseQueryKeys(std::string_view text) {
  std::vector<QueryKey> keys;
  std::map<std::string, size_t, std::less<>> line_of;  // of each key
  size_t number = 0;
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = Trim(text.substr(0, end));
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    // Counts skipped lines too, so the number matches what an editor shows.
    ++number;
    if (line.empty() || line.front() == '#') continue;
    std::string at = "line " + std::to_string(number) + ": ";
    Result<QueryKey> key = ParseKeyLine(line);
    if (!key.ok()) return Error::New(at + key.error().message());
    // emplace leaves an existing entry alone, so "known" gives the line where the key came first.
    // Names are not compared: two keys may share one.
    auto [known, added] = line_of.emplace(key->key, number);
    if (!added)
      return Error::New(at + "the key of line " + std::to_string(known->second) + " again");
    keys.push_back(std::move(*key));
  }
  if (keys.empty()) return Error::New("no key in the file");
  return keys;
}

std::vector<QueryKeys::Entry> QueryKeys::Digests(const std::vector<QueryKey>& keys) {
  std::vector<QueryKeys::Entry> entries;
  for (const QueryKey& key : keys) entries.push_back({Sha256(key.key), key.name});
  return entries;
}

QueryKeys::QueryKeys(const std::vector<QueryKey>& keys) : entries_(Digests(keys)) {}

Result<std::unique_ptr<QueryKeys>> QueryKeys::Read(const std::string& path, FileSystem* fs) {
  Result<std::string> text = fs->ReadFile(path);
  if (!text.ok()) return Error::Wrap("QUERY_KEYS_FILE: ", text.error());
  Result<std::vector<QueryKey>> keys = ParseQueryKeys(*text);
  if (!keys.ok()) return Error::Wrap("QUERY_KEYS_FILE: ", keys.error());
  return std::make_unique<QueryKeys>(*keys);
}

// The pointer leads into entries_ and holds for as long as this object lives.
const std::string* QueryKeys::NameOf(std::string_view key) const {
  const Sha256Digest digest = Sha256(key);
  const std::string* name = nullptr;
  // No early end: every key costs the same comparison.
  for (const Entry& entry : entries_) {
    if (SameDigest(entry.digest, digest)) name = &entry.name;
  }
  return name;
}

}  // namespace mapkeeper
