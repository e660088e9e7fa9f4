// The system's link to supervisord, which runs the Overpass processes (the
// dispatcher among them): learn the state of, start, stop and restart a
// named process through supervisord's XML-RPC interface, one HTTP POST per
// call to the endpoint URL (by default "http://<host>:9001/RPC2").
//
// Each request carries the header "Content-Type: text/xml" and is bounded by
// the client's time-out (15 s unless the constructor is given another), for
// connecting, sending and reading the answer together, and its answer's
// body by 64 KiB. A call succeeds when
// the answer has status 200 and holds no fault; the value of a successful
// answer is not looked at. Nothing is logged and nothing is retried.
//
// Credentials: a URL of the form "http://user:password@host:port/RPC2" is
// sent to the host without the "user:password@" part, together with the
// header "Authorization: Basic ..." built from the percent-decoded user and
// password. They never appear in an error text (the HTTP client's errors
// name the URL it was given, which no longer holds them). A password that
// holds "/", "?", "#" or "@" must be percent-encoded; a URL that cannot be
// read (see ParseUrl) is refused before anything is sent, with a text that
// does not quote it.
//
// A call given up on (a time-out) may still be carried out: a supervisord
// that was stopped (SIGSTOP, a paused container) takes the requests the
// kernel accepted meanwhile once it goes on, in the order they came. A
// restart is therefore built on the state supervisord answers with, never
// on a stop's outcome alone (see RestartProcess).
//
// Errors of GetProcessState, StartProcess and StopProcess are
// "supervisord getProcessInfo(<name>): ", "supervisord startProcess(<name>): "
// or "supervisord stopProcess(<name>): " followed by one of:
//   "XML-RPC marshal error: <cause>"   the name cannot be put in an XML document
//   "XML-RPC request error: <cause>"   the URL is unusable (no http or
//                                       https URL, a control character, a
//                                       bad escape in the user or password)
//   "XML-RPC HTTP error: <cause>"      no answer: no connection, time-out
//   "XML-RPC HTTP <status>: <body>"    any status but 200, with the whole body
//                                       (as much as arrived, at most 64 KiB)
//   "XML-RPC read response error: <cause>"  a 200 answer cut short or longer
//                                       than 64 KiB
//   "XML-RPC fault <code>: <string>"   supervisord's fault, e.g.
//                                       "XML-RPC fault 10: BAD_NAME: nosuch"
//   "XML-RPC unmarshal error: <cause>" a 200 answer that is no method response
//                                       (or, for getProcessInfo, one that
//                                       names no "statename")
//
// Thread-safety: the client holds no mutable state; every operation may be
// called from any number of threads at once. Operations block the calling
// thread for up to the time-out per request (a restart: for several
// requests, and for a stop under way, up to kStopWait).
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/http_client.h"
#include "supervisord/process_supervisor.h"
#include "supervisord/xml_rpc.h"

namespace mapkeeper {

// The steps of a restart, each chosen from the state supervisord answers
// with just before it.
enum class RestartStep {
  kAwaitStop,  // a stop is under way (perhaps a late one): wait for its end
  kStop,       // it runs or is coming up: stop it
  kStart,      // it does not run: start it
  kGiveUp,     // it does not stop, or its state is unknown
};

// The next step from "state"; "stop_sent" whether this restart has sent its
// stop, "wait_over" whether the wait for a stop under way has lasted
// kStopWait.
RestartStep NextRestartStep(ProcessState state, bool stop_sent, bool wait_over);

class SupervisordClient final : public ProcessSupervisor {
 public:
  static constexpr std::chrono::seconds kTimeout{15};
  // How long a restart waits for a stop under way: supervisord kills a
  // process that has not stopped after its stopwaitsecs (30 s in the
  // deployment).
  static constexpr std::chrono::seconds kStopWait{60};

  // "base_url" is the XML-RPC endpoint and may carry "user:password@"; an
  // unusable one shows as "XML-RPC request error" on every call. "http"
  // must outlive the client. "timeout" bounds each request (zero: none).
  SupervisordClient(std::string base_url, HttpClient* http,
                    std::chrono::milliseconds timeout = kTimeout);
  SupervisordClient(const SupervisordClient&) = delete;
  SupervisordClient& operator=(const SupervisordClient&) = delete;

  // Whether "base_url" is usable; the error is the cause that every call
  // would report after "XML-RPC request error: ", and quotes nothing of it.
  static Status CheckUrl(std::string_view base_url);

  // "supervisor.getProcessInfo" with "name" as its one argument; the state
  // its answer names ("statename").
  Result<ProcessState> GetProcessState(const std::string& name) override;
  // "supervisor.startProcess" with "name" as its one argument; supervisord
  // answers once the process has stayed up for its start time, or with a
  // fault (ALREADY_STARTED, BAD_NAME, ABNORMAL_TERMINATION while a stop is
  // under way, ...).
  Status StartProcess(const std::string& name) override;
  // "supervisor.stopProcess" with "name" as its one argument; a process
  // that is not running (or is being stopped) gives the fault NOT_RUNNING.
  Status StopProcess(const std::string& name);
  // GetProcessState first, then the steps NextRestartStep gives, each after
  // asking for the state anew (every half second while a stop is under
  // way). supervisord answers requests in the order they came, so once it
  // has answered the first, every call sent before has been carried out,
  // and none of them can stop the process after this start. Returns what
  // StartProcess returned; the error of the first GetProcessState that
  // failed (nothing more is sent, so nothing can act late); or, on kGiveUp,
  // the stop's error, else "supervisord restart(<name>): the process is
  // <STATE>".
  Status RestartProcess(const std::string& name) override;

 private:
  // Where requests go: the endpoint without credentials, and the
  // Authorization header value when the URL carried any.
  struct Target {
    std::string url;
    std::optional<std::string> authorization;
  };
  static Result<Target> ParseTarget(std::string_view base_url);

  // "supervisor.<operation>" with "name" as its one argument, filling
  // "*resp" (when not null) from the answer; errors carry the prefix
  // "supervisord <operation>(<name>): ".
  Status processCall(std::string_view operation, const std::string& name,
                     XmlRpcMethodResponse* resp = nullptr) const;

  // Calls "method" with "args" and, on success, fills "*resp" (when not null)
  // with the decoded answer. Fails with one of the XML-RPC errors above.
  Status call(std::string_view method, const std::vector<XmlRpcArg>& args,
              XmlRpcMethodResponse* resp) const;

  // Constant after construction.
  const Result<Target> target_;
  HttpClient* const http_;
  const std::chrono::milliseconds timeout_;
};

}  // namespace mapkeeper
