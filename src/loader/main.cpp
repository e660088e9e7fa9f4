// The region loader: the Overpass container's "dispatcher" program (see
// region_loader.h). Settings come from the environment; an empty value
// counts as unset.

#include <unistd.h>

#include <cstdlib>
#include <string>

#include "common/clock.h"
#include "common/file_system.h"
#include "loader/child.h"
#include "loader/region_loader.h"

namespace mk = mapkeeper;

namespace {

void Setting(const char* name, std::string* value) {
  const char* set = std::getenv(name);
  if (set != nullptr && *set != '\0') *value = set;
}

}  // namespace

int main() {
  // A stop must reach every child: the loader leads its own process group
  // (supervisord starts it so; anyone else gets it here).
  if (::getpgrp() != ::getpid()) ::setsid();

  mk::LoaderSettings settings;
  Setting("OVERPASS_DB_ROOT", &settings.db_root);
  Setting("OVERPASS_DOWNLOADS_PATH", &settings.downloads_root);
  Setting("OVERPASS_SHM_FILE", &settings.shm_file);
  Setting("OVERPASS_FLUSH_SIZE", &settings.flush_size);
  Setting("OVERPASS_META", &settings.meta);

  mk::Signals signals;
  mk::RegionLoader loader(settings, mk::DefaultFileSystem(), mk::SystemClock(), &signals);
  return loader.Run();
}
