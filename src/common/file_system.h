// The file system as the service uses it. FileSystem is a narrow interface
// so tests can make single operations fail (as root, permissions cannot);
// DefaultFileSystem() is the real one.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/error.h"

namespace mapkeeper {

// What lstat tells about one entry; a symbolic link is described itself,
// not its target.
struct EntryInfo {
  bool is_dir = false;
  int64_t size = 0;
};

class FileSystem {
 public:
  virtual ~FileSystem() = default;

  // The whole content of the file at "path" (following links).
  virtual Result<std::string> ReadFile(const std::string& path) = 0;
  // The names in directory "path", without "." and "..", sorted by byte value.
  virtual Result<std::vector<std::string>> ListDir(const std::string& path) = 0;
  // Information on "path" itself; a symbolic link is not followed.
  virtual Result<EntryInfo> LinkInfo(const std::string& path) = 0;
  // True when "path" exists, following symbolic links.
  virtual bool Exists(const std::string& path) = 0;
};

// The process's real file system. Thread-safe; lives for the whole process.
FileSystem* DefaultFileSystem();

// "dir" and "name" joined with one "/".
std::string JoinPath(const std::string& dir, const std::string& name);

}  // namespace mapkeeper
