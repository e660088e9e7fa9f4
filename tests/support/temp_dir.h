// A fresh directory under /tmp, removed with everything in it when the
// object goes away.
#pragma once

#include <string>

namespace mapkeeper::testing {

class TempDir {
 public:
  TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();

  const std::string& path() const { return path_; }
  // path() + "/" + name.
  std::string Join(const std::string& name) const { return path_ + "/" + name; }
  // Writes "content" to the file "name" (relative to path()), creating
  // parent directories. Returns the full path.
  std::string Write(const std::string& name, const std::string& content) const;

 private:
  std::string path_;
};

}  // namespace mapkeeper::testing
