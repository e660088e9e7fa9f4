#include "supervisord/supervisord_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <sstream>

#include "support/fake_http_server.h"
#include "support/process.h"
#include "support/supervisord_daemon.h"

namespace mapkeeper {
namespace {

using testing::FakeHttpServer;
using testing::FakeReply;
using testing::FakeRequest;
using testing::SupervisordDaemon;

// "ok", or the error's text.
std::string Text(const Status& s) { return s.ok() ? "ok" : s.error().message(); }

// The request bodies supervisord was sent for "dispatcher".
const char kStopBody[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<methodCall><methodName>supervisor.stopProcess"
    "</methodName><params><param><value><string>dispatcher</string></value></param></params>"
    "</methodCall>";
const char kStartBody[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<methodCall><methodName>supervisor.startProcess"
    "</methodName><params><param><value><string>dispatcher</string></value></param></params>"
    "</methodCall>";
const char kInfoBody[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<methodCall><methodName>"
    "supervisor.getProcessInfo</methodName><params><param><value><string>dispatcher</string>"
    "</value></param></params></methodCall>";

// supervisord's answers.
const char kSuccess[] =
    "<?xml version='1.0'?>\n<methodResponse>\n<params>\n<param>\n"
    "<value><boolean>1</boolean></value>\n</param>\n</params>\n</methodResponse>\n";
const char k401Body[] =
    "<head>\r\n<title>Error response</title>\r\n</head>\r\n<body>\r\n<h1>Error response</h1>\r\n"
    "<p>Error code 401.\r\n<p>Message: Unauthorized.\r\n</body>\r\n";

// A getProcessInfo answer naming "state", cut to the members read.
std::string Info(const std::string& state) {
  return "<?xml version='1.0'?>\n<methodResponse>\n<params>\n<param>\n<value><struct>\n"
         "<member>\n<name>name</name>\n<value><string>dispatcher</string></value>\n</member>\n"
         "<member>\n<name>statename</name>\n<value><string>" +
         state +
         "</string></value>\n</member>\n</struct></value>\n</param>\n</params>\n"
         "</methodResponse>\n";
}

// A fault answer whose struct holds "members" as written.
std::string Fault(const std::string& members) {
  return "<?xml version='1.0'?>\n<methodResponse>\n<fault>\n<value><struct>\n" + members +
         "</struct></value>\n</fault>\n</methodResponse>\n";
}
std::string Member(const std::string& name, const std::string& value) {
  return "<member>\n<name>" + name + "</name>\n<value>" + value + "</value>\n</member>\n";
}

// When process "pid" started, which tells it from a later process given the
// same PID; nothing once no process has it.
std::optional<std::string> StartTime(pid_t pid) {
  const std::string stat = testing::ReadWholeFile("/proc/" + std::to_string(pid) + "/stat");
  // "pid (comm) state ...": the start time is the 20th field after comm.
  std::istringstream fields(stat.substr(stat.rfind(')') + 1));
  std::string field;
  for (int i = 0; i < 20 && fields >> field; ++i) {
  }
  if (!fields) return std::nullopt;
  return field;
}

// Hands every request to the test and answers with one fixed outcome.
class FakeHttp final : public HttpClient {
 public:
  Result<HttpResponse> Do(const HttpRequest& request) override {
    requests.push_back(request);
    return HttpResponse{200, kSuccess, std::nullopt};
  }
  std::vector<HttpRequest> requests;
};

//----------------------------------------------------------------------------
// Against a real supervisord

TEST(SupervisordClient, RestartRestartsTheDispatcher) {
  SupervisordDaemon daemon;
  ASSERT_TRUE(daemon.WaitForDispatcherRunning(1)) << daemon.Log();
  std::optional<pid_t> before = daemon.DispatcherPid();
  ASSERT_TRUE(before);
  const std::optional<std::string> started = StartTime(*before);
  ASSERT_TRUE(started);
  CurlHttpClient http;
  SupervisordClient client(daemon.url(), &http);

  EXPECT_EQ(Text(client.RestartProcess("dispatcher")), "ok");
  EXPECT_TRUE(daemon.WaitForDispatcherRunning(2)) << daemon.Log();
  EXPECT_TRUE(testing::WaitUntil([&] { return daemon.DispatcherPid() != before; },
                                 std::chrono::seconds(10)));
  EXPECT_NE(StartTime(*before), started) << "the old dispatcher still runs";
}

TEST(SupervisordClient, RestartStartsAStoppedDispatcher) {
  SupervisordDaemon daemon;
  ASSERT_TRUE(daemon.WaitForDispatcherRunning(1)) << daemon.Log();
  CurlHttpClient http;
  SupervisordClient client(daemon.url(), &http);
  ASSERT_EQ(Text(client.StopProcess("dispatcher")), "ok");
  std::optional<pid_t> stopped = daemon.DispatcherPid();
  Result<ProcessState> state = client.GetProcessState("dispatcher");
  ASSERT_TRUE(state.ok()) << state.error().message();
  EXPECT_EQ(*state, ProcessState::kStopped);

  // Stopping it again is refused; the restart goes on and starts it.
  EXPECT_EQ(Text(client.StopProcess("dispatcher")),
            "supervisord stopProcess(dispatcher): XML-RPC fault 70: NOT_RUNNING: dispatcher");
  EXPECT_EQ(Text(client.RestartProcess("dispatcher")), "ok");
  EXPECT_TRUE(daemon.WaitForDispatcherRunning(2)) << daemon.Log();
  EXPECT_TRUE(testing::WaitUntil([&] { return daemon.DispatcherPid() != stopped; },
                                 std::chrono::seconds(10)));
}

TEST(SupervisordClient, FaultsOfTheRealDaemon) {
  SupervisordDaemon daemon;
  ASSERT_TRUE(daemon.WaitForDispatcherRunning(1)) << daemon.Log();
  CurlHttpClient http;
  SupervisordClient client(daemon.url(), &http);
  EXPECT_EQ(Text(client.StartProcess("nosuch")),
            "supervisord startProcess(nosuch): XML-RPC fault 10: BAD_NAME: nosuch");
  EXPECT_EQ(Text(client.StopProcess("nosuch")),
            "supervisord stopProcess(nosuch): XML-RPC fault 10: BAD_NAME: nosuch");
  EXPECT_EQ(Text(client.RestartProcess("nosuch")),
            "supervisord getProcessInfo(nosuch): XML-RPC fault 10: BAD_NAME: nosuch");
  Result<ProcessState> state = client.GetProcessState("dispatcher");
  ASSERT_TRUE(state.ok()) << state.error().message();
  EXPECT_EQ(*state, ProcessState::kRunning);
  EXPECT_EQ(Text(client.StartProcess("dispatcher")),
            "supervisord startProcess(dispatcher): XML-RPC fault 60: ALREADY_STARTED: dispatcher");
}

// A stop sent while supervisord was stopped (a paused container) and given
// up on is carried out once it goes on; the restart after it must not be
// undone by it, nor fail on the stop still under way.
TEST(SupervisordClient, ALateStopDoesNotUndoARestart) {
  // Ends a second after TERM, as the loader ends its children first.
  SupervisordDaemon daemon({.dispatcher_script = "trap 'sleep 1; kill \"$child\"; exit 0' TERM\n"
                                                 "sleep 100000 & child=$!\n"
                                                 "wait \"$child\"\n"});
  ASSERT_TRUE(daemon.WaitForDispatcherRunning(1)) << daemon.Log();
  CurlHttpClient http;
  SupervisordClient client(daemon.url(), &http, std::chrono::seconds(2));

  daemon.Freeze();
  Status late = client.StopProcess("dispatcher");
  daemon.Thaw();
  ASSERT_FALSE(late.ok());
  EXPECT_TRUE(late.error().message().starts_with(
      "supervisord stopProcess(dispatcher): XML-RPC HTTP error: "))
      << late.error().message();

  EXPECT_EQ(Text(client.RestartProcess("dispatcher")), "ok");
  Result<ProcessState> state = client.GetProcessState("dispatcher");
  ASSERT_TRUE(state.ok()) << state.error().message();
  EXPECT_EQ(*state, ProcessState::kRunning) << daemon.Log();
  EXPECT_EQ(daemon.DispatcherRunningCount(), 2) << daemon.Log();
}

TEST(SupervisordClient, BasicAuthentication) {
  // Characters that must be percent-encoded in a URL's user information.
  SupervisordDaemon daemon({.username = "ad min", .password = "p@ss/w:rd"});
  ASSERT_TRUE(daemon.WaitForDispatcherRunning(1)) << daemon.Log();
  CurlHttpClient http;

  SupervisordClient client(daemon.url(), &http);
  EXPECT_EQ(Text(client.RestartProcess("dispatcher")), "ok");
  EXPECT_TRUE(daemon.WaitForDispatcherRunning(2)) << daemon.Log();

  const std::string wrong = "http://ad%20min:wrong@127.0.0.1:" + std::to_string(daemon.port());
  for (const std::string& url : {wrong + "/RPC2", daemon.url_without_credentials()}) {
    SupervisordClient refused(url, &http);
    EXPECT_EQ(Text(refused.StopProcess("dispatcher")),
              "supervisord stopProcess(dispatcher): XML-RPC HTTP 401: " + std::string(k401Body))
        << url;
  }
}

//----------------------------------------------------------------------------
// Against a scripted peer

TEST(SupervisordClient, SendsOneXmlRpcPostPerCall) {
  // RUNNING until the stop, then STOPPED.
  std::atomic<bool> stopped = false;
  FakeHttpServer server([&](const FakeRequest& r) {
    if (r.body == kStopBody) stopped = true;
    if (r.body == kInfoBody) return FakeReply{.body = Info(stopped ? "STOPPED" : "RUNNING")};
    return FakeReply{.body = kSuccess};
  });
  CurlHttpClient http;
  SupervisordClient client(server.url() + "/RPC2", &http);
  EXPECT_EQ(Text(client.RestartProcess("dispatcher")), "ok");

  std::vector<FakeRequest> sent = server.requests();
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[0].body, kInfoBody);
  EXPECT_EQ(sent[1].body, kStopBody);
  EXPECT_EQ(sent[2].body, kInfoBody);
  EXPECT_EQ(sent[3].body, kStartBody);
  for (const FakeRequest& r : sent) {
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, "/RPC2");
    EXPECT_EQ(r.headers.at("content-type"), "text/xml");
    EXPECT_EQ(r.headers.count("authorization"), 0u);
  }
}

TEST(SupervisordClient, SendsCredentialsOnlyAsBasicAuthentication) {
  struct Case {
    const char* url;
    const char* sent_url;
    const char* authorization;  // null: no header
  };
  const Case cases[] = {
      {"http://admin:s3cret@sv:9001/RPC2", "http://sv:9001/RPC2", "Basic YWRtaW46czNjcmV0"},
      {"http://admin@sv:9001/RPC2", "http://sv:9001/RPC2", "Basic YWRtaW46"},
      {"http://a%20b:p%40ss%3aw%2Frd@sv/RPC2", "http://sv/RPC2", "Basic YSBiOnBAc3M6dy9yZA=="},
      {"http://admin:p@ss@sv", "http://sv", "Basic YWRtaW46cEBzcw=="},
      {"http://:@sv/RPC2", "http://sv/RPC2", "Basic Og=="},
      {"http://sv:9001/RPC2?next=a@b", "http://sv:9001/RPC2?next=a@b", nullptr},
  };
  for (const Case& c : cases) {
    FakeHttp http;
    ASSERT_EQ(Text(SupervisordClient(c.url, &http).StartProcess("dispatcher")), "ok") << c.url;
    ASSERT_EQ(http.requests.size(), 1u);
    const HttpRequest& r = http.requests[0];
    EXPECT_EQ(r.url, c.sent_url);
    std::vector<std::pair<std::string, std::string>> headers = {{"Content-Type", "text/xml"}};
    if (c.authorization) headers.emplace_back("Authorization", c.authorization);
    EXPECT_EQ(r.headers, headers) << c.url;
  }
}

TEST(SupervisordClient, BoundsEachRequestByTheTimeout) {
  FakeHttp http;
  ASSERT_TRUE(SupervisordClient("http://sv/RPC2", &http).StartProcess("dispatcher").ok());
  ASSERT_TRUE(SupervisordClient("http://sv/RPC2", &http, std::chrono::milliseconds(250))
                  .StartProcess("dispatcher")
                  .ok());
  ASSERT_EQ(http.requests.size(), 2u);
  EXPECT_EQ(http.requests[0].timeout, std::chrono::seconds(15));
  EXPECT_EQ(http.requests[1].timeout, std::chrono::milliseconds(250));
}

TEST(SupervisordClient, ErrorTextsOfAnswers) {
  struct Case {
    const char* name;
    FakeReply reply;
    std::string want;
  };
  const std::string bad_name = Member("faultCode", "<int>10</int>") +
                               Member("faultString", "<string>BAD_NAME: nosuch</string>");
  const Case cases[] = {
      {"success", {.body = kSuccess}, "ok"},
      {"500 with a body",
       {.status = 500, .body = "Internal Server Error\r\n\r\nsee the log"},
       "XML-RPC HTTP 500: Internal Server Error\r\n\r\nsee the log"},
      {"404 without a body", {.status = 404}, "XML-RPC HTTP 404: "},
      {"fault", {.body = Fault(bad_name)}, "XML-RPC fault 10: BAD_NAME: nosuch"},
      {"fault code not an int",
       {.body = Fault(Member("faultCode", "<i4>10</i4>") +
                      Member("faultString", "<string>BAD_NAME: nosuch</string>"))},
       "XML-RPC fault 0: BAD_NAME: nosuch"},
      {"fault without members", {.body = Fault("")}, "XML-RPC fault 0: "},
      {"fault members in any order, the later one of a name counts",
       {.body = Fault(Member("faultString", "<string>first</string>") +
                      Member("faultCode", "<int>1</int>") + Member("faultCode", "<int> 2 </int>") +
                      Member("faultString", "<string>second</string>"))},
       "XML-RPC fault 2: second"},
      {"fault code that does not parse",
       {.body = Fault(Member("faultCode", "<int>ten</int>"))},
       "XML-RPC unmarshal error: <int> \"ten\" is not a 64-bit integer"},
      {"result that does not parse",
       {.body = "<methodResponse><params><param><value><int>1.5</int></value></param></params>"
                "</methodResponse>"},
       "XML-RPC unmarshal error: <int> \"1.5\" is not a 64-bit integer"},
      {"root not methodResponse",
       {.body = "<?xml version='1.0'?>\n<html><body>busy</body></html>"},
       "XML-RPC unmarshal error: expected element <methodResponse>, found <html>"},
      {"not XML",
       {.body = "OK"},
       "XML-RPC unmarshal error: XML syntax error at byte 2: No document element found"},
  };
  for (const Case& c : cases) {
    FakeHttpServer server([&](const FakeRequest&) { return c.reply; });
    CurlHttpClient http;
    SupervisordClient client(server.url() + "/RPC2", &http);
    std::string want = c.want == "ok" ? c.want : "supervisord startProcess(dispatcher): " + c.want;
    EXPECT_EQ(Text(client.StartProcess("dispatcher")), want) << c.name;
  }
}

TEST(SupervisordClient, AnswerCutShort) {
  FakeHttpServer server([](const FakeRequest& r) {
    std::string status = r.target == "/ok" ? "200 OK" : "500 Internal Server Error";
    return FakeReply{.raw = "HTTP/1.1 " + status + "\r\nContent-Length: 500\r\n\r\n<?xml"};
  });
  CurlHttpClient http;

  Status ok = SupervisordClient(server.url() + "/ok", &http).StopProcess("dispatcher");
  ASSERT_FALSE(ok.ok());
  EXPECT_TRUE(ok.error().message().starts_with(
      "supervisord stopProcess(dispatcher): XML-RPC read response error: POST \"" + server.url() +
      "/ok\": "))
      << ok.error().message();

  // For any other status the part that arrived is quoted.
  EXPECT_EQ(Text(SupervisordClient(server.url() + "/err", &http).StopProcess("dispatcher")),
            "supervisord stopProcess(dispatcher): XML-RPC HTTP 500: <?xml");
}

TEST(SupervisordClient, ReadsAnswersOfUpTo64KiB) {
  FakeHttpServer server([](const FakeRequest& r) {
    // kSuccess followed by blank lines, to the size the target asks for.
    size_t size = std::stoul(r.target.substr(1));
    return FakeReply{.body = kSuccess + std::string(size - std::string(kSuccess).size(), '\n')};
  });
  CurlHttpClient http;
  EXPECT_EQ(Text(SupervisordClient(server.url() + "/65536", &http).StopProcess("dispatcher")),
            "ok");
  const std::string url = server.url() + "/65537";
  EXPECT_EQ(Text(SupervisordClient(url, &http).StopProcess("dispatcher")),
            "supervisord stopProcess(dispatcher): XML-RPC read response error: POST \"" + url +
                "\": response body larger than 65536 bytes");
}

TEST(SupervisordClient, NoAnswer) {
  FakeHttpServer silent([](const FakeRequest&) { return FakeReply{.hang = true}; });
  CurlHttpClient http;
  const std::string closed = "http://127.0.0.1:" + std::to_string(testing::FreePort()) + "/RPC2";
  for (const std::string& url : {silent.url() + "/RPC2", closed}) {
    // Long enough for each request to be sent on a loaded machine.
    SupervisordClient client(url, &http, std::chrono::seconds(1));
    Status s = client.RestartProcess("dispatcher");
    ASSERT_FALSE(s.ok());
    EXPECT_TRUE(s.error().message().starts_with(
        "supervisord getProcessInfo(dispatcher): XML-RPC HTTP error: POST \"" + url + "\": "))
        << s.error().message();
  }
  // Nothing after the unanswered question: no stop that could act late.
  // (The server may read the question after the client has given up.)
  ASSERT_TRUE(
      testing::WaitUntil([&] { return !silent.requests().empty(); }, std::chrono::seconds(20)));
  std::vector<FakeRequest> sent = silent.requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].body, kInfoBody);
}

TEST(SupervisordClient, AnInfoWithoutAState) {
  FakeHttp http;
  Result<ProcessState> state = SupervisordClient("http://sv/RPC2", &http).GetProcessState("d");
  ASSERT_FALSE(state.ok());
  EXPECT_EQ(
      state.error().message(),
      "supervisord getProcessInfo(d): XML-RPC unmarshal error: the answer names no statename");
}

TEST(NextRestartStep, StopsWhatRunsAndStartsOnlyWhatIsStopped) {
  using enum ProcessState;
  using enum RestartStep;
  struct Case {
    ProcessState state;
    bool stop_sent;
    bool wait_over;
    RestartStep step;
  };
  const Case cases[] = {
      {kRunning, false, false, kStop},       {kStarting, false, false, kStop},
      {kBackoff, false, false, kStop},       {kRunning, true, false, kGiveUp},
      {kStopping, false, false, kAwaitStop}, {kStopping, true, false, kAwaitStop},
      {kStopping, false, true, kGiveUp},     {kStopped, false, false, kStart},
      {kStopped, true, false, kStart},       {kExited, false, false, kStart},
      {kFatal, false, false, kStart},        {kUnknown, false, false, kGiveUp},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(NextRestartStep(c.state, c.stop_sent, c.wait_over), c.step)
        << ProcessStateName(c.state) << " stop_sent=" << c.stop_sent
        << " wait_over=" << c.wait_over;
  }
}

TEST(SupervisordClient, RefusesBeforeSending) {
  FakeHttp http;
  EXPECT_EQ(Text(SupervisordClient("http://sv/RPC2\r\nX-Injected: 1", &http).StartProcess("d")),
            "supervisord startProcess(d): XML-RPC request error: URL holds a blank or control "
            "character");
  EXPECT_EQ(Text(SupervisordClient("ftp://sv/RPC2", &http).StartProcess("d")),
            "supervisord startProcess(d): XML-RPC request error: URL scheme must be http or https");
  EXPECT_EQ(Text(SupervisordClient("http://sv/RPC2", &http).StopProcess("bad\x01name")),
            "supervisord stopProcess(bad\x01name): XML-RPC marshal error: text holds U+0001, "
            "which XML cannot carry");
  EXPECT_TRUE(http.requests.empty());
}

TEST(SupervisordClient, PasswordInTheUrlAppearsInNoErrorText) {
  FakeHttpServer server([](const FakeRequest& r) {
    if (r.target == "/hang") return FakeReply{.hang = true};
    if (r.target == "/cut")
      return FakeReply{.raw = "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\n<"};
    return FakeReply{.status = 401, .body = k401Body};
  });
  const std::string host = server.url().substr(std::string("http://").size());
  const std::string closed = "127.0.0.1:" + std::to_string(testing::FreePort());
  CurlHttpClient http;
  for (const std::string& url :
       {"http://admin:hunter2@" + host + "/hang", "http://admin:hunter2@" + host + "/cut",
        "http://admin:hunter2@" + host + "/RPC2", "http://admin:hunter2@" + closed + "/RPC2",
        "http://admin:hunter2%zz@" + host + "/RPC2", "http://admin:hunter2@" + host + "/\x7f",
        "admin:hunter2@" + host + "/RPC2", "http://admin:hun/ter2#x@" + host + "/RPC2"}) {
    SupervisordClient client(url, &http, std::chrono::milliseconds(300));
    Status s = client.RestartProcess("dispatcher");
    ASSERT_FALSE(s.ok()) << url;
    EXPECT_EQ(s.error().message().find("hunter2"), std::string::npos) << s.error().message();
    EXPECT_EQ(s.error().message().find("ter2"), std::string::npos) << s.error().message();
  }
  for (const FakeRequest& r : server.requests()) {
    EXPECT_EQ(r.headers.at("authorization"), "Basic YWRtaW46aHVudGVyMg==");
  }
}

}  // namespace
}  // namespace mapkeeper
