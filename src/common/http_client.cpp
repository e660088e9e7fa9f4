#include "common/http_client.h"

#include <curl/curl.h>
#include <dlfcn.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string_view>

#include "common/url.h"

namespace mapkeeper {
namespace {

constexpr long kMaxRedirects = 10;

using SteadyClock = std::chrono::steady_clock;

// What the callbacks learn while the exchange runs.
struct Exchange {
  const HttpRequest* request = nullptr;
  size_t max_body = 0;
  bool body_over_cap = false;  // the body went past max_body; the transfer stopped
  size_t body_bytes = 0;       // of the final answer's body, kept or handed to the sink
  std::optional<Error> sink_error;  // the sink refused a chunk; the transfer stopped
  bool stopped = false;             // the request's stop said so; the transfer stopped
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

// Keeps "chunk" of the body, or hands it to the request's sink; false when
// the sink refused it.
bool TakeBody(Exchange* ex, std::string_view chunk) {
  ex->body_bytes += chunk.size();
  const bool to_sink = ex->request->body_sink && ex->block_status >= 200 && ex->block_status < 300;
  if (!to_sink) {
    ex->response.body.append(chunk);
    return true;
  }
  if (Status taken = ex->request->body_sink(chunk); !taken.ok()) {
    ex->sink_error = taken.error();
    return false;
  }
  return true;
}

size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  size_t n = size * count;
  // Taking less than was offered makes curl stop at once.
  if (n > ex->max_body - ex->body_bytes) {
    // Keep what fits.
    TakeBody(ex, std::string_view(data, ex->max_body - ex->body_bytes));
    ex->body_over_cap = true;
    return 0;
  }
  return TakeBody(ex, std::string_view(data, n)) ? n : 0;
}

int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* ex = static_cast<Exchange*>(user);
  ex->stopped = ex->stopped || ex->request->stop();
  return ex->stopped ? 1 : 0;
}

// The libcurl functions in use, looked up in the library loaded at run time.
struct Curl {
  decltype(&curl_global_init) global_init;
  decltype(&curl_easy_init) easy_init;
  decltype(&curl_easy_cleanup) easy_cleanup;
  decltype(&curl_easy_setopt) easy_setopt;
  decltype(&curl_easy_perform) easy_perform;
  decltype(&curl_easy_getinfo) easy_getinfo;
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
               Bind(lib, "curl_easy_getinfo", &c.easy_getinfo) &&
               Bind(lib, "curl_easy_strerror", &c.easy_strerror) &&
               Bind(lib, "curl_slist_append", &c.slist_append) &&
               Bind(lib, "curl_slist_free_all", &c.slist_free_all);
  if (!bound) return Error::New(std::string("cannot load libcurl: ") + dlerror());
  c.global_init(CURL_GLOBAL_DEFAULT);
  return c;
}

// libcurl, loaded and initialised on the first request rather than with
// the program: it brings some thirty libraries (GnuTLS, Kerberos, LDAP, ...)
// whose loading alone costs a service that has fetched nothing yet a third
// of its memory. The library stays loaded; a failure to load is final.
const Result<Curl>& LibCurl() {
  static const Result<Curl> curl = Load();  // thread-safe, once
  return curl;
}

// How an error names the request: '<method> "<url>": ', with the URL's
// password shown as "***".
std::string RequestPrefix(const HttpRequest& request) {
  return request.method + " \"" + RedactUrl(request.url) + "\": ";
}

// One transfer of a request: where it goes and what it sends. A redirect
// that this client follows itself starts another.
struct Hop {
  std::string url;
  std::string method;
  std::string body;
};

// What one transfer brought.
struct Transfer {
  CURLcode rc = CURLE_OK;
  std::string cause;  // why it failed, when rc is not CURLE_OK
  Exchange ex;
  std::string redirect_url;  // a redirect's absolute target, when libcurl did not follow it
};

// Runs one transfer; libcurl follows redirects itself when "curl_follows".
Transfer Perform(const Curl& c, const HttpRequest& request, const Hop& hop, bool curl_follows,
                 std::chrono::milliseconds timeout) {
  std::unique_ptr<CURL, decltype(c.easy_cleanup)> curl(c.easy_init(), c.easy_cleanup);
  std::unique_ptr<curl_slist, decltype(c.slist_free_all)> headers(nullptr, c.slist_free_all);
  // Send bodies at once instead of waiting for "100 Continue" first.
  headers.reset(c.slist_append(nullptr, "Expect:"));
  for (const auto& [name, value] : request.headers) {
    std::string line = name + ": " + value;
    headers.reset(c.slist_append(headers.release(), line.c_str()));
  }

  Transfer t;
  t.ex.request = &request;
  t.ex.max_body = request.max_body_bytes;
  char detail[CURL_ERROR_SIZE] = {0};
  CURL* h = curl.get();
  c.easy_setopt(h, CURLOPT_URL, hop.url.c_str());
  c.easy_setopt(h, CURLOPT_NOSIGNAL, 1L);  // time-outs must not use signals in a threaded program
  c.easy_setopt(h, CURLOPT_FOLLOWLOCATION, curl_follows ? 1L : 0L);
  c.easy_setopt(h, CURLOPT_MAXREDIRS, kMaxRedirects);
  c.easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  c.easy_setopt(h, CURLOPT_ERRORBUFFER, detail);
  c.easy_setopt(h, CURLOPT_HEADERFUNCTION, OnHeader);
  c.easy_setopt(h, CURLOPT_HEADERDATA, &t.ex);
  c.easy_setopt(h, CURLOPT_WRITEFUNCTION, OnBody);
  c.easy_setopt(h, CURLOPT_WRITEDATA, &t.ex);
  c.easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  if (request.stop) {
    c.easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    c.easy_setopt(h, CURLOPT_XFERINFOFUNCTION, OnProgress);
    c.easy_setopt(h, CURLOPT_XFERINFODATA, &t.ex);
  }
  if (request.low_speed_bytes > 0 && request.low_speed_time.count() > 0) {
    c.easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, static_cast<long>(request.low_speed_bytes));
    c.easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(request.low_speed_time.count()));
  }
  if (hop.method == "GET") {
    c.easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (hop.method != "POST") {
    c.easy_setopt(h, CURLOPT_CUSTOMREQUEST, hop.method.c_str());
  }
  if (!hop.body.empty() || hop.method == "POST") {
    c.easy_setopt(h, CURLOPT_POSTFIELDS, hop.body.data());
    c.easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(hop.body.size()));
  }

  t.rc = c.easy_perform(h);
  if (t.ex.body_over_cap) {
    t.cause = "response body larger than " + std::to_string(request.max_body_bytes) + " bytes";
  } else if (t.ex.sink_error) {
    t.cause = t.ex.sink_error->message();
  } else if (t.ex.stopped) {
    t.cause = "stopped";
  } else if (t.rc != CURLE_OK) {
    t.cause = detail[0] != '\0' ? detail : c.easy_strerror(t.rc);
  }
  char* answered = nullptr;
  t.ex.response.url =
      c.easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &answered) == CURLE_OK && answered != nullptr
          ? answered
          : hop.url;
  char* target = nullptr;
  if (!curl_follows && c.easy_getinfo(h, CURLINFO_REDIRECT_URL, &target) == CURLE_OK &&
      target != nullptr) {
    t.redirect_url = target;
  }
  return t;
}

// The request's outcome, from its last transfer.
Result<HttpResponse> Finish(const HttpRequest& request, Transfer t, bool curl_follows) {
  if (t.rc == CURLE_OK) return std::move(t.ex.response);
  // libcurl's own text may quote a URL with a password: the proxy's.
  Error error = Error::New(RequestPrefix(request) + RedactUserinfoIn(t.cause));
  // A failure after the headers of a redirect that libcurl was following
  // came before the final answer.
  bool followed_redirect = curl_follows && t.ex.block_status >= 300 && t.ex.block_status < 400;
  if (!t.ex.final_headers || followed_redirect) return error;
  t.ex.response.body_error = error;
  return std::move(t.ex.response);
}

bool IsRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::string PortOf(const Url& url) {
  if (!url.authority.port.empty()) return url.authority.port;
  if (url.scheme == "http") return "80";
  if (url.scheme == "https") return "443";
  return "";
}

// Why kSameOrigin refuses a redirect from "from" to "to"; "" when it may
// be followed. A target that does not read as a URL counts as another host.
std::string SameOriginRefusal(std::string_view from, std::string_view to) {
  Result<Url> a = ParseUrl(from);
  Result<Url> b = ParseUrl(to);
  if (a.ok() && b.ok() && a->scheme != b->scheme) return "redirect to another scheme refused";
  if (!a.ok() || !b.ok() || a->authority.host != b->authority.host) {
    return "redirect to another host refused";
  }
  if (PortOf(*a) != PortOf(*b)) return "redirect to another port refused";
  return "";
}

// What is left of a time limit "limit" that ends at "deadline": at least
// 1 ms, since libcurl reads zero as no limit, unless "limit" is zero.
std::chrono::milliseconds TimeLeft(std::chrono::milliseconds limit,
                                   SteadyClock::time_point deadline) {
  if (limit.count() == 0) return limit;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
  return std::max(left, std::chrono::milliseconds(1));
}

// The transfer a redirect with "status" to "url" leads to.
Hop NextHop(Hop hop, int status, std::string url) {
  hop.url = std::move(url);
  if (status == 303 || ((status == 301 || status == 302) && hop.method == "POST")) {
    hop.method = "GET";
    hop.body.clear();
  }
  return hop;
}

}  // namespace

CurlHttpClient::CurlHttpClient() = default;

Result<HttpResponse> CurlHttpClient::Do(const HttpRequest& request) {
  const Result<Curl>& lib = LibCurl();
  if (!lib.ok()) return Error::Wrap(RequestPrefix(request), lib.error());
  Hop hop{request.url, request.method, request.body};
  if (request.redirects == RedirectPolicy::kAny) {
    return Finish(request, Perform(*lib, request, hop, true, request.timeout), true);
  }

  // Redirects are followed here, so that each target is checked first; the
  // time limit holds for all transfers together.
  const SteadyClock::time_point deadline = SteadyClock::now() + request.timeout;
  for (long redirects = 0;; ++redirects) {
    Transfer t = Perform(*lib, request, hop, false, TimeLeft(request.timeout, deadline));
    int status = t.ex.response.status;
    if (t.rc != CURLE_OK || request.redirects == RedirectPolicy::kNone || !IsRedirect(status) ||
        t.redirect_url.empty()) {
      return Finish(request, std::move(t), false);
    }
    if (redirects == kMaxRedirects) {
      return Error::New(RequestPrefix(request) + "Maximum (" + std::to_string(kMaxRedirects) +
                        ") redirects followed");
    }
    std::string refusal = SameOriginRefusal(request.url, t.redirect_url);
    if (!refusal.empty()) return Error::New(RequestPrefix(request) + refusal);
    hop = NextHop(std::move(hop), status, std::move(t.redirect_url));
  }
}

}  // namespace mapkeeper
