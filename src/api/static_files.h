// The console page, compiled into the program, the file server that
// answers every path no API route takes, and the health check.
#pragma once

#include <string_view>

#include "api/router.h"

namespace mapkeeper {

// The bytes of static/index.html as they were at build time.
std::string_view EmbeddedIndexHtml();

// "/" gives the console page; a path ending in "/index.html" is redirected
// to "./"; every other path is the plain-text 404.
Response ServeStatic(const Request& request);

// The health check for a container's supervisor: GET and HEAD give 200
// and the plain text "ok" (no line feed), telling nothing else.
Response ServeHealth(const Request& request);

}  // namespace mapkeeper
