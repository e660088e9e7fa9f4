// URLs and Host values as users and clients may send them: reading must
// never fail badly, a URL read once must read the same without its user
// information, and redaction must leave only "***" of a password. The same
// bytes also pass through RedactUserinfoIn as another program's message.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "common/url.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  (void)mapkeeper::ParseHostPort(text);
  std::string shown = mapkeeper::RedactUrl(text);
  (void)mapkeeper::RedactUserinfoIn(text);
  mapkeeper::Result<mapkeeper::Url> url = mapkeeper::ParseUrl(text);
  if (!url.ok()) return 0;
  if (!url->password.empty()) {
    mapkeeper::Result<mapkeeper::Url> redacted = mapkeeper::ParseUrl(shown);
    if (!redacted.ok() || redacted->password != "***" ||
        redacted->authority.host != url->authority.host) {
      std::abort();
    }
  }
  mapkeeper::Result<mapkeeper::Url> again = mapkeeper::ParseUrl(url->WithoutUserinfo());
  if (!again.ok() || again->has_userinfo || again->authority.host != url->authority.host ||
      again->authority.port != url->authority.port || again->rest != url->rest) {
    std::abort();
  }
  return 0;
}
