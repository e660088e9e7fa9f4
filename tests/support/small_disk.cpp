#include "support/small_disk.h"

#include <sys/mount.h>

namespace mapkeeper::testing {

SmallDisk::SmallDisk(int64_t bytes) {
  const std::string options = "size=" + std::to_string(bytes) + ",mode=0755";
  mounted_ =
      ::mount("tmpfs", dir_.path().c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0;
}

SmallDisk::~SmallDisk() {
  // Detached, so that a file a child still holds open does not keep it.
  if (mounted_) ::umount2(dir_.path().c_str(), MNT_DETACH);
}

}  // namespace mapkeeper::testing
