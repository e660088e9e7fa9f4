// The service's verification of one local file, as a whole process:
// fetches the published MD5 from "md5-url" and hashes "file" through
// verifyMD5, the code path a completed download takes.
//
//   md5_probe <md5-url> <file>

#include <chrono>
#include <cstdio>

#include "common/http_client.h"
#include "region/md5_check.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <md5-url> <file>\n", argv[0]);
    return 2;
  }
  mapkeeper::CurlHttpClient http;
  mapkeeper::Status s = mapkeeper::verifyMD5(http, argv[1], argv[2], std::chrono::seconds(60));
  if (!s.ok()) {
    std::fprintf(stderr, "%s\n", s.error().message().c_str());
    return 1;
  }
  return 0;
}
