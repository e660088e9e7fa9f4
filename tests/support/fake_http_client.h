// An HttpClient that answers in-process, for unit tests: every request is
// answered by a function the test sets, and remembered.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/http_client.h"

namespace mapkeeper::testing {

using HttpAnswer = std::function<Result<HttpResponse>(const HttpRequest&)>;

class FakeHttpClient final : public HttpClient {
 public:
  Result<HttpResponse> Do(const HttpRequest& request) override {
    HttpAnswer answer;
    {
      std::lock_guard<std::mutex> lock(mu_);
      requests_.push_back(request);
      answer = answer_;
    }
    Result<HttpResponse> response = answer(request);  // unlocked: an answer may block
    // No redirect is followed here: the request's URL answered.
    if (response.ok() && response->url.empty()) response->url = request.url;
    return response;
  }
  void SetAnswer(HttpAnswer answer) {
    std::lock_guard<std::mutex> lock(mu_);
    answer_ = std::move(answer);
  }
  std::vector<HttpRequest> requests() const {
    std::lock_guard<std::mutex> lock(mu_);
    return requests_;
  }

 private:
  mutable std::mutex mu_;
  HttpAnswer answer_ = Serve(404, "");
  std::vector<HttpRequest> requests_;

 public:
  // Answers every request with "status" and "body".
  static HttpAnswer Serve(int status, std::string body) {
    return [=](const HttpRequest&) -> Result<HttpResponse> {
      return HttpResponse{status, body, std::nullopt};
    };
  }
};

}  // namespace mapkeeper::testing
