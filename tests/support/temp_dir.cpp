/*
 * Creates a uniquely named directory, fills it with files on request, and deletes the whole tree
 * on destruction, ignoring errors there.
 */
#include "support/temp_dir.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace mapkeeper::testing {

TempDir::TempDir() {
  // A writable array, because mkdtemp replaces the X's in place with the name it created.
  char tmpl[] = "/tmp/mapkeeper-test-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ignored;
  // Undo chmods of tests so everything can be removed.
  for (auto it = std::filesystem::recursive_directory_iterator(
           path_, std::filesystem::directory_options::skip_permission_denied, ignored);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
    // is_directory follows symlinks, so without the second test a link's target outside the tree
    // would be chmodded.
    if (it->is_directory(ignored) && !it->is_symlink(ignored)) {
      // Runs before increment descends into this directory, so one set to mode 000 can still be
      // entered.
      std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::add, ignored);
    }
  }
  std::filesystem::remove_all(path_, ignored);
}

std::string TempDir::Write(const std::string& name, const std::string& content) const {
  std::filesystem::path full = std::filesystem::path(path_) / name;
  std::filesystem::create_directories(full.parent_path());
  // The temporary stream closes at the end of this statement, flushing the content before the path
  // is returned.
  std::ofstream(full, std::ios::binary) << content;
  return full.string();
}

}  // namespace mapkeeper::testing
