// The region loader: the Overpass container's "dispatcher" program (see
// region_loader.h), with the settings of its environment
// (loader/loader_settings.h).

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "common/clock.h"
#include "common/file_system.h"
#include "loader/child.h"
#include "loader/region_loader.h"

namespace mk = mapkeeper;

int main() {
  // A stop must reach every child: the loader leads its own process group
  // (supervisord starts it so; anyone else gets it here).
  if (::getpgrp() != ::getpid()) ::setsid();

  mk::Result<mk::LoaderSettings> settings = mk::ReadLoaderSettings(std::getenv);
  if (!settings.ok()) {
    std::fprintf(stderr, "region-loader: %s\n", settings.error().message().c_str());
    return 2;
  }
  mk::Signals signals;
  mk::RegionLoader loader(*settings, mk::DefaultFileSystem(), mk::SystemClock(), &signals);
  return loader.Run();
}
