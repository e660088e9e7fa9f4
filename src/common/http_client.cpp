#include "common/http_client.h"

#include <curl/curl.h>
#include <dlfcn.h>

#include <memory>
#include <string_view>

#include "common/url.h"

namespace mapkeeper {
namespace {

constexpr long kMaxRedirects = 10;

// What the callbacks learn while the exchange runs.
struct Exchange {
  size_t max_body = 0;
  bool body_over_cap = false;  // the body went past max_body; the transfer stopped
  HttpResponse response;
  int block_status = 0;        // status of the header block being read
  bool final_headers = false;  // a non-1xx header block has been read whole
};

size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    // A new header block: an interim answer, a redirect, or the final one.
    ex->final_headers = false;
    ex->block_status = 0;
    size_t sp = line.find(' ');
    if (sp != std::string_view::npos) {
      for (size_t i = sp + 1; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i) {
        ex->block_status = ex->block_status * 10 + (line[i] - '0');
      }
    }
  } else if (line == "\r\n" || line == "\n") {
    ex->final_headers = ex->block_status >= 200;
    ex->response.status = ex->block_status;
  }
  return size * count;
}

size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  std::string& body = ex->response.body;
  size_t n = size * count;
  if (n > ex->max_body - body.size()) {
    // Keep what fits; taking less than was offered makes curl stop at once.
    body.append(data, ex->max_body - body.size());
    ex->body_over_cap = true;
    return 0;
  }
  body.append(data, n);
  return n;
}

// The libcurl functions in use, looked up in the library loaded at run time.
struct Curl {
  decltype(&curl_global_init) global_init;
  decltype(&curl_easy_init) easy_init;
  decltype(&curl_easy_cleanup) easy_cleanup;
  decltype(&curl_easy_setopt) easy_setopt;
  decltype(&curl_easy_perform) easy_perform;
  decltype(&curl_easy_strerror) easy_strerror;
  decltype(&curl_slist_append) slist_append;
  decltype(&curl_slist_free_all) slist_free_all;
};

template <typename Function>
bool Bind(void* library, const char* name, Function* f) {
  *f = reinterpret_cast<Function>(dlsym(library, name));
  return *f != nullptr;
}

Result<Curl> Load() {
  void* lib = dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) return Error::New(std::string("cannot load libcurl: ") + dlerror());
  Curl c;
  bool bound = Bind(lib, "curl_global_init", &c.global_init) &&
               Bind(lib, "curl_easy_init", &c.easy_init) &&
               Bind(lib, "curl_easy_cleanup", &c.easy_cleanup) &&
               Bind(lib, "curl_easy_setopt", &c.easy_setopt) &&
               Bind(lib, "curl_easy_perform", &c.easy_perform) &&
               Bind(lib, "curl_easy_strerror", &c.easy_strerror) &&
               Bind(lib, "curl_slist_append", &c.slist_append) &&
               Bind(lib, "curl_slist_free_all", &c.slist_free_all);
  if (!bound) return Error::New(std::string("cannot load libcurl: ") + dlerror());
  c.global_init(CURL_GLOBAL_DEFAULT);
  return c;
}

// How an error names the request: '<method> "<url>": ', with the URL's
// password shown as "***".
std::string RequestPrefix(const HttpRequest& request) {
  return request.method + " \"" + RedactUrl(request.url) + "\": ";
}

// libcurl, loaded and initialised on the first request rather than with
// the program: it brings some thirty libraries (GnuTLS, Kerberos, LDAP, ...)
// whose loading alone costs a service that has fetched nothing yet a third
// of its memory. The library stays loaded; a failure to load is final.
const Result<Curl>& LibCurl() {
  static const Result<Curl> curl = Load();  // thread-safe, once
  return curl;
}

}  // namespace

CurlHttpClient::CurlHttpClient() = default;

Result<HttpResponse> CurlHttpClient::Do(const HttpRequest& request) {
  const Result<Curl>& lib = LibCurl();
  if (!lib.ok()) return Error::Wrap(RequestPrefix(request), lib.error());
  const Curl& c = *lib;
  std::unique_ptr<CURL, decltype(c.easy_cleanup)> curl(c.easy_init(), c.easy_cleanup);
  std::unique_ptr<curl_slist, decltype(c.slist_free_all)> headers(nullptr, c.slist_free_all);
  // Send bodies at once instead of waiting for "100 Continue" first.
  headers.reset(c.slist_append(nullptr, "Expect:"));
  for (const auto& [name, value] : request.headers) {
    std::string line = name + ": " + value;
    headers.reset(c.slist_append(headers.release(), line.c_str()));
  }

  Exchange ex;
  ex.max_body = request.max_body_bytes;
  char detail[CURL_ERROR_SIZE] = {0};
  CURL* h = curl.get();
  c.easy_setopt(h, CURLOPT_URL, request.url.c_str());
  c.easy_setopt(h, CURLOPT_NOSIGNAL, 1L);  // time-outs must not use signals in a threaded program
  c.easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  c.easy_setopt(h, CURLOPT_MAXREDIRS, kMaxRedirects);
  c.easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
  c.easy_setopt(h, CURLOPT_ERRORBUFFER, detail);
  c.easy_setopt(h, CURLOPT_HEADERFUNCTION, OnHeader);
  c.easy_setopt(h, CURLOPT_HEADERDATA, &ex);
  c.easy_setopt(h, CURLOPT_WRITEFUNCTION, OnBody);
  c.easy_setopt(h, CURLOPT_WRITEDATA, &ex);
  c.easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  if (request.method == "GET") {
    c.easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (request.method != "POST") {
    c.easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  if (!request.body.empty() || request.method == "POST") {
    c.easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
    c.easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  }

  CURLcode rc = c.easy_perform(h);
  if (rc == CURLE_OK) return std::move(ex.response);

  std::string cause = ex.body_over_cap ? "response body larger than " +
                                             std::to_string(request.max_body_bytes) + " bytes"
                      : detail[0] != '\0' ? detail
                                          : c.easy_strerror(rc);
  // libcurl's own text may quote a URL with a password: the proxy's.
  Error error = Error::New(RequestPrefix(request) + RedactUserinfoIn(cause));
  bool followed_redirect = ex.block_status >= 300 && ex.block_status < 400;
  if (!ex.final_headers || followed_redirect) return error;
  ex.response.body_error = error;
  return std::move(ex.response);
}

}  // namespace mapkeeper
