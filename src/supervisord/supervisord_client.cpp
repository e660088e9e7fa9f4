#include "supervisord/supervisord_client.h"

#include <thread>
#include <utility>

#include "common/base64.h"
#include "common/url.h"

namespace mapkeeper {
namespace {

// supervisord's answers to the calls made here are a few hundred bytes.
constexpr size_t kAnswerMaxBody = 64 << 10;

// How often a restart asks again while a stop is under way.
constexpr std::chrono::milliseconds kStopPoll{500};

// The "statename" member of the struct a getProcessInfo answer holds.
const std::string* StateName(const XmlRpcMethodResponse& resp) {
  if (resp.params.empty() || resp.params[0].values.empty()) return nullptr;
  const std::optional<XmlRpcRespStruct>& info = resp.params[0].values[0].struct_value;
  if (!info) return nullptr;
  for (const XmlRpcRespStructMember& m : info->members) {
    if (m.name == "statename") return &m.value.string_value;
  }
  return nullptr;
}

}  // namespace

RestartStep NextRestartStep(ProcessState state, bool stop_sent, bool wait_over) {
  switch (state) {
    case ProcessState::kStopping:
      return wait_over ? RestartStep::kGiveUp : RestartStep::kAwaitStop;
    case ProcessState::kStarting:
    case ProcessState::kRunning:
    case ProcessState::kBackoff:
      return stop_sent ? RestartStep::kGiveUp : RestartStep::kStop;
    case ProcessState::kStopped:
    case ProcessState::kExited:
    case ProcessState::kFatal:
      return RestartStep::kStart;
    case ProcessState::kUnknown:
      break;
  }
  return RestartStep::kGiveUp;
}

SupervisordClient::SupervisordClient(std::string base_url, HttpClient* http,
                                     std::chrono::milliseconds timeout)
    : target_(ParseTarget(base_url)), http_(http), timeout_(timeout) {}

Status SupervisordClient::StartProcess(const std::string& name) {
  return processCall("startProcess", name);
}

Status SupervisordClient::StopProcess(const std::string& name) {
  return processCall("stopProcess", name);
}

Result<ProcessState> SupervisordClient::GetProcessState(const std::string& name) {
  XmlRpcMethodResponse resp;
  if (Status s = processCall("getProcessInfo", name, &resp); !s.ok()) return s.error();
  const std::string* state = StateName(resp);
  if (state == nullptr) {
    return Error::New("supervisord getProcessInfo(" + name +
                      "): XML-RPC unmarshal error: the answer names no statename");
  }
  return ParseProcessState(*state);
}

Status SupervisordClient::RestartProcess(const std::string& name) {
  const auto wait_end = std::chrono::steady_clock::now() + kStopWait;
  Status stopped;
  bool stop_sent = false;
  for (;;) {
    Result<ProcessState> state = GetProcessState(name);
    if (!state.ok()) return state.error();
    switch (NextRestartStep(*state, stop_sent, std::chrono::steady_clock::now() >= wait_end)) {
      case RestartStep::kAwaitStop:
        std::this_thread::sleep_for(kStopPoll);
        break;
      case RestartStep::kStop:
        // A fault (it ended meanwhile) or a time-out (it stops slowly) is
        // told by the state asked for next.
        stopped = StopProcess(name);
        stop_sent = true;
        break;
      case RestartStep::kStart:
        return StartProcess(name);
      case RestartStep::kGiveUp:
        if (!stopped.ok()) return stopped.error();
        return Error::New("supervisord restart(" + name + "): the process is " +
                          std::string(ProcessStateName(*state)));
    }
  }
}

Status SupervisordClient::processCall(std::string_view operation, const std::string& name,
                                      XmlRpcMethodResponse* resp) const {
  Status s = call("supervisor." + std::string(operation), {name}, resp);
  if (s.ok()) return s;
  return Error::Wrap("supervisord " + std::string(operation) + "(" + name + "): ", s.error());
}

Status SupervisordClient::CheckUrl(std::string_view base_url) {
  Result<Target> target = ParseTarget(base_url);
  if (!target.ok()) return target.error();
  return {};
}

Result<SupervisordClient::Target> SupervisordClient::ParseTarget(std::string_view base_url) {
  // Read whole before anything is sent: a control character could end the
  // request line early or start a header of its own, and a URL read
  // otherwise than it was meant could send the password elsewhere.
  Result<Url> url = ParseUrl(base_url);
  if (!url.ok()) return url.error();
  if (url->scheme != "http" && url->scheme != "https") {
    return Error::New("URL scheme must be http or https");
  }
  Target target{url->WithoutUserinfo(), std::nullopt};
  if (url->has_userinfo)
    target.authorization = "Basic " + EncodeBase64(url->user + ":" + url->password);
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
