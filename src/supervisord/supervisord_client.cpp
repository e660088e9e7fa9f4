#include "supervisord/supervisord_client.h"

#include <openssl/evp.h>

#include <cctype>
#include <utility>

#include "common/percent_encoding.h"

namespace mapkeeper {
namespace {

// supervisord's answers to the calls made here are a few hundred bytes.
constexpr size_t kAnswerMaxBody = 64 << 10;

std::string Base64(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()),
                          static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

// Whether "text" is a URL scheme: a letter, then letters, digits, "+", "-", ".".
bool IsScheme(std::string_view text) {
  if (text.empty() || !std::isalpha(static_cast<unsigned char>(text[0]))) return false;
  for (char c : text) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') {
      return false;
    }
  }
  return true;
}

}  // namespace

SupervisordClient::SupervisordClient(std::string base_url, HttpClient* http,
                                     std::chrono::milliseconds timeout)
    : target_(ParseTarget(base_url)), http_(http), timeout_(timeout) {}

Status SupervisordClient::StartProcess(const std::string& name) {
  return processCall("startProcess", name);
}

Status SupervisordClient::StopProcess(const std::string& name) {
  return processCall("stopProcess", name);
}

Status SupervisordClient::RestartProcess(const std::string& name) {
  (void)StopProcess(name);  // a process that is not running is simply started
  return StartProcess(name);
}

Status SupervisordClient::processCall(std::string_view operation, const std::string& name) const {
  XmlRpcMethodResponse resp;  // a successful answer's value is not looked at
  Status s = call("supervisor." + std::string(operation), {name}, &resp);
  if (s.ok()) return s;
  return Error::Wrap("supervisord " + std::string(operation) + "(" + name + "): ", s.error());
}

Result<SupervisordClient::Target> SupervisordClient::ParseTarget(std::string_view base_url) {
  // A control character could end the request line early or start a header
  // of its own.
  for (char c : base_url) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      return Error::New("invalid control character in URL");
    }
  }
  Target target{std::string(base_url), std::nullopt};
  size_t scheme_end = base_url.find("://");
  if (scheme_end == std::string_view::npos || !IsScheme(base_url.substr(0, scheme_end))) {
    return target;
  }
  size_t host = scheme_end + 3;
  size_t authority_end = base_url.find_first_of("/?#", host);
  if (authority_end == std::string_view::npos) authority_end = base_url.size();
  // The user information ends at the last "@", so a password may hold one.
  size_t at = base_url.substr(0, authority_end).rfind('@');
  if (at == std::string_view::npos || at < host) return target;

  std::string_view userinfo = base_url.substr(host, at - host);
  size_t colon = userinfo.find(':');
  std::optional<std::string> user = DecodePercent(userinfo.substr(0, colon));
  std::optional<std::string> password =
      DecodePercent(colon == std::string_view::npos ? "" : userinfo.substr(colon + 1));
  // The message must not quote the bad escape: it may be part of the password.
  if (!user || !password) return Error::New("invalid percent-escape in the URL's user or password");
  target.url = std::string(base_url.substr(0, host)) + std::string(base_url.substr(at + 1));
  target.authorization = "Basic " + Base64(*user + ":" + *password);
  return target;
}

Status SupervisordClient::call(std::string_view method, const std::vector<XmlRpcArg>& args,
                               XmlRpcMethodResponse* resp) const {
  // Build the request document
  XmlRpcMethodCall request{std::string(method), {}};
  for (const XmlRpcArg& arg : args) request.params.push_back(XmlRpcParam{{ToXmlRpcValue(arg)}});
  Result<std::string> document = EncodeMethodCall(request);
  if (!document.ok()) return Error::Wrap("XML-RPC marshal error: ", document.error());

  // Create the request
  if (!target_.ok()) return Error::Wrap("XML-RPC request error: ", target_.error());
  HttpRequest http{.method = "POST",
                   .url = target_->url,
                   .headers = {{"Content-Type", "text/xml"}},
                   .body = std::string(kXmlDeclaration) + "\n" + *document,
                   .timeout = timeout_,
                   .max_body_bytes = kAnswerMaxBody};
  if (target_->authorization) http.headers.emplace_back("Authorization", *target_->authorization);

  // Send it
  Result<HttpResponse> answer = http_->Do(http);
  if (!answer.ok()) return Error::Wrap("XML-RPC HTTP error: ", answer.error());
  if (answer->status != 200) {
    // Whatever part of the body arrived is the best account of the refusal.
    return Error::New("XML-RPC HTTP " + std::to_string(answer->status) + ": " + answer->body);
  }
  if (answer->body_error) return Error::Wrap("XML-RPC read response error: ", *answer->body_error);

  // A fault first, read through the narrow view
  Result<XmlRpcFaultView> view = DecodeFaultView(answer->body);
  if (view.ok() && view->has_fault) {
    int64_t code = 0;
    std::string message;
    for (const XmlRpcFaultMember& m : view->members) {
      if (m.name == "faultCode") code = m.int_value;
      if (m.name == "faultString") message = m.string_value;
    }
    return Error::New("XML-RPC fault " + std::to_string(code) + ": " + message);
  }

  // Then the whole answer
  Result<XmlRpcMethodResponse> decoded = DecodeMethodResponse(answer->body);
  if (!decoded.ok()) return Error::Wrap("XML-RPC unmarshal error: ", decoded.error());
  if (resp != nullptr) *resp = std::move(decoded).value();
  return {};
}

}  // namespace mapkeeper
