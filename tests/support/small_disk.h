// A file system of a few megabytes for one test: a tmpfs of the size asked
// for, mounted on a fresh directory and unmounted (with everything on it)
// when the object goes away. Mounting needs root; where it is refused,
// mounted() is false and the test skips what needs it.
#pragma once

#include <cstdint>
#include <string>

#include "support/temp_dir.h"

namespace mapkeeper::testing {

class SmallDisk {
 public:
  explicit SmallDisk(int64_t bytes);
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;
  ~SmallDisk();

  bool mounted() const { return mounted_; }
  const std::string& path() const { return dir_.path(); }
  std::string Join(const std::string& name) const { return dir_.Join(name); }

 private:
  TempDir dir_;
  bool mounted_ = false;
};

}  // namespace mapkeeper::testing
