// The console page, compiled into the program, and the file server that
// answers every path no API route takes.
#pragma once

#include <string_view>

#include "api/router.h"

namespace mapkeeper {

// The bytes of static/index.html as they were at build time.
std::string_view EmbeddedIndexHtml();

// "/" gives the console page; a path ending in "/index.html" is redirected
// to "./"; every other path is the plain-text 404.
Response ServeStatic(const Request& request);

}  // namespace mapkeeper
