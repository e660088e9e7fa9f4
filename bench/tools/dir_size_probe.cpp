// The Overpass monitor's directory size, as a whole process: the walk the
// status endpoint makes over the database directory on every poll.
//
//   dir_size_probe <dir>

#include <cstdio>

#include "overpass/overpass_monitor.h"

namespace {

// The monitor's server is never asked here.
class NoServer final : public mapkeeper::HttpClient {
 public:
  mapkeeper::Result<mapkeeper::HttpResponse> Do(const mapkeeper::HttpRequest&) override {
    return mapkeeper::Error::New("no server");
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <dir>\n", argv[0]);
    return 2;
  }
  NoServer http;
  mapkeeper::OverpassMonitor monitor("http://127.0.0.1:1", argv[1], argv[1], &http,
                                     mapkeeper::DefaultFileSystem());
  std::printf("%s\n", monitor.GetDBSize().c_str());
  return 0;
}
