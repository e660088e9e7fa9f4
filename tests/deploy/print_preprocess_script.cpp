// Prints the preprocessing script the service writes beside region.conf, so
// that the loader's tests can write it as the service does.

#include <iostream>

#include "overpass/region_conf.h"

int main() {
  std::cout << mapkeeper::kPreprocessScript;
  return 0;
}
