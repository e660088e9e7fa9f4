// The keys under whose base URLs queries are answered, from the keys file
// (QUERY_KEYS_FILE): one key per line and a name after it, blanks between;
// blank lines and lines whose first non-blank is "#" are skipped:
//
//   # key                             name
//   3f9a0c4e5d6b7a8f9e0d1c2b3a4f5e6d  alice
//
// A key is at least 16 characters, each a letter, a digit or one of
// "-._~" (so it needs no escaping in a URL); a name is the rest of the
// line, blanks around it dropped, and is what the log shows of the key.
// Thread-safe: constant after construction.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/digest.h"
#include "common/error.h"
#include "common/file_system.h"

namespace mapkeeper {

inline constexpr size_t kMinKeyLength = 16;

struct QueryKey {
  std::string key;
  std::string name;
};

// The keys "text", a keys file's content, holds. Fails, quoting no key,
// with the line's number: "line 3: a key needs a name after it", "line 3:
// the key is shorter than 16 characters", "line 3: the key holds a
// character other than a letter, a digit or -._~", "line 4: the key of
// line 2 again", and "no key in the file" when there is none.
Result<std::vector<QueryKey>> ParseQueryKeys(std::string_view text);

class QueryKeys {
 public:
  explicit QueryKeys(const std::vector<QueryKey>& keys);
  QueryKeys(const QueryKeys&) = delete;
  QueryKeys& operator=(const QueryKeys&) = delete;

  // The keys of the file at "path", read through "fs": "QUERY_KEYS_FILE:
  // " before the error of reading it or of ParseQueryKeys ("QUERY_KEYS_FILE:
  // open /run/keys: No such file or directory").
  static Result<std::unique_ptr<QueryKeys>> Read(const std::string& path, FileSystem* fs);

  // The name of "key", or null when it is none of the keys. Every key is
  // compared, each as a SHA-256 digest in constant time, so the time taken
  // tells neither which key is near nor how long one is.
  const std::string* NameOf(std::string_view key) const;

 private:
  struct Entry {
    Sha256Digest digest;
    std::string name;
  };
  static std::vector<Entry> Digests(const std::vector<QueryKey>& keys);

  const std::vector<Entry> entries_;
};

}  // namespace mapkeeper
