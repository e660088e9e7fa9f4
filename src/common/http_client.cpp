#include "common/http_client.h"

#include <curl/curl.h>

#include <memory>
#include <string_view>

namespace mapkeeper {
namespace {

constexpr long kMaxRedirects = 10;

// What the callbacks learn while the exchange runs.
struct Exchange {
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
  static_cast<Exchange*>(user)->response.body.append(data, size * count);
  return size * count;
}

void InitCurlOnce() {
  // curl_global_init is not thread-safe; a function-local static runs it once.
  static const CURLcode init = curl_global_init(CURL_GLOBAL_DEFAULT);
  (void)init;
}

}  // namespace

CurlHttpClient::CurlHttpClient() = default;

Result<HttpResponse> CurlHttpClient::Do(const HttpRequest& request) {
  // On first use rather than at construction: it initialises OpenSSL and
  // the rest of libcurl's stack, which a service that fetches nothing yet
  // should not pay for in start-up time and memory.
  InitCurlOnce();
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(nullptr, curl_slist_free_all);
  // Send bodies at once instead of waiting for "100 Continue" first.
  headers.reset(curl_slist_append(nullptr, "Expect:"));
  for (const auto& [name, value] : request.headers) {
    std::string line = name + ": " + value;
    headers.reset(curl_slist_append(headers.release(), line.c_str()));
  }

  Exchange ex;
  char detail[CURL_ERROR_SIZE] = {0};
  CURL* h = curl.get();
  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL,
                   1L);  // time-outs must not use signals in a threaded program
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, kMaxRedirects);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, detail);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &ex);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &ex);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  if (request.method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (request.method != "POST") {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  if (!request.body.empty() || request.method == "POST") {
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  }

  CURLcode rc = curl_easy_perform(h);
  if (rc == CURLE_OK) return std::move(ex.response);

  std::string cause = detail[0] != '\0' ? detail : curl_easy_strerror(rc);
  Error error = Error::New(request.method + " \"" + request.url + "\": " + cause);
  bool followed_redirect = ex.block_status >= 300 && ex.block_status < 400;
  if (!ex.final_headers || followed_redirect) return error;
  ex.response.body_error = error;
  return std::move(ex.response);
}

}  // namespace mapkeeper
