#include "common/file_system.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>

namespace mapkeeper {
namespace {

Error SysError(const std::string& op, const std::string& path, int err) {
  return Error::New(op + " " + path + ": " + std::strerror(err));
}

class PosixFileSystem final : public FileSystem {
 public:
  Result<std::string> ReadFile(const std::string& path) override {
    std::ifstream in(path, std::ios::binary);
    if (!in) return SysError("open", path, errno);
    std::ostringstream content;
    content << in.rdbuf();
    if (in.bad()) return SysError("read", path, errno);
    return content.str();
  }

  Result<std::vector<std::string>> ListDir(const std::string& path) override {
    struct CloseDir {
      void operator()(DIR* d) const { closedir(d); }
    };
    std::unique_ptr<DIR, CloseDir> dir(opendir(path.c_str()));
    if (!dir) return SysError("open", path, errno);
    std::vector<std::string> names;
    errno = 0;
    while (dirent* e = readdir(dir.get())) {
      std::string name = e->d_name;
      if (name != "." && name != "..") names.push_back(std::move(name));
    }
    if (errno != 0) return SysError("readdirent", path, errno);
    std::sort(names.begin(), names.end());
    return names;
  }

  Result<EntryInfo> LinkInfo(const std::string& path) override {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) return SysError("lstat", path, errno);
    return EntryInfo{S_ISDIR(st.st_mode), static_cast<int64_t>(st.st_size)};
  }

  bool Exists(const std::string& path) override {
    struct stat st {};
    return stat(path.c_str(), &st) == 0;
  }
};

}  // namespace

FileSystem* DefaultFileSystem() {
  static PosixFileSystem fs;
  return &fs;
}

std::string JoinPath(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  if (dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

}  // namespace mapkeeper
