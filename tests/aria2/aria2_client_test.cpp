// The Aria2Client against a scripted WebSocket peer: the wire format, how
// replies reach their callers, and what the connection task does with
// messages, failures and slow peers that the real aria2 cannot be made to
// produce.

#include "aria2/aria2_client.h"

#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <cstdlib>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "aria2/result_text.h"
#include "support/fake_http_server.h"
#include "support/log_capture.h"
#include "support/process.h"
#include "support/scripted_ws_peer.h"
#include "support/temp_dir.h"

namespace mapkeeper {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ssl = asio::ssl;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using testing::LogCapture;
using testing::ScriptedWsPeer;
using testing::WaitUntil;
using namespace std::chrono_literals;

const char kSecret[] = "s3cret";

//------------------------------------------------------------------------------
// Helpers

Json Parsed(const std::string& request) { return *ParseJson(request); }

// A reply to "request": its id, then "members" (e.g. "\"result\":\"OK\"").
std::string ReplyTo(const std::string& request, const std::string& members) {
  std::string reply = "{\"id\":" + std::to_string(Parsed(request)["id"].get<int64_t>());
  return reply + (members.empty() ? "" : "," + members) + "}";
}

std::string MethodOf(const std::string& request) {
  return Parsed(request)["method"].get<std::string>();
}

std::vector<std::string> MethodsOf(const std::vector<std::string>& requests) {
  std::vector<std::string> methods;
  for (const std::string& r : requests) methods.push_back(MethodOf(r));
  return methods;
}

// Answers "aria2.unpause" at once and nothing else.
std::vector<std::string> AnswerOnlyUnpause(const std::string& request) {
  if (MethodOf(request) != "aria2.unpause") return {};
  return {ReplyTo(request, R"("result":"OK")")};
}

// Answers every request with the same members, which the test may change.
class FixedAnswer {
 public:
  explicit FixedAnswer(std::string members) : members_(std::move(members)) {}

  void Set(std::string members) {
    std::lock_guard<std::mutex> lock(mu_);
    members_ = std::move(members);
  }

  ScriptedWsPeer::Script Script() {
    return [this](const std::string& request) {
      std::lock_guard<std::mutex> lock(mu_);
      return std::vector<std::string>{ReplyTo(request, members_)};
    };
  }

 private:
  std::mutex mu_;
  std::string members_;  // guarded by mu_
};

bool WaitConnected(const Aria2Client& client) {
  return WaitUntil([&] { return client.IsConnected(); }, 20s);
}

class Aria2ClientTest : public ::testing::Test {
 protected:
  // Whatever a test did, the secret never reaches the log.
  void TearDown() override {
    for (const std::string& m : log_.messages()) EXPECT_EQ(m.find(kSecret), std::string::npos) << m;
  }

  LogCapture log_;
};

//------------------------------------------------------------------------------
// Requests and replies

TEST_F(Aria2ClientTest, RequestsCarryTheNextIdTheTokenAndTheParameters) {
  const int port = testing::FreePort();
  Aria2Client client("ws://127.0.0.1:" + std::to_string(port) + "/jsonrpc", kSecret,
                     {.redial = 200ms});
  // Nothing listens yet: the call is refused, and its id is spent.
  EXPECT_EQ(Text(client.PauseDownload("g")), "not connected to aria2");

  ScriptedWsPeer peer({.script =
                           [](const std::string& request) {
                             bool list = MethodOf(request).starts_with("aria2.tell");
                             return std::vector<std::string>{
                                 ReplyTo(request, list ? "\"result\":[]" : "\"result\":\"OK\"")};
                           },
                       .port = port});
  ASSERT_TRUE(WaitConnected(client));
  const std::string url = "http://127.0.0.1:16801/large.bin?a=1&b=2";
  EXPECT_EQ(Text(client.PauseDownload("4e4f43e509b543ab")), "ok");
  EXPECT_EQ(Text(client.ResumeDownload("4e4f43e509b543ab")), "ok");
  EXPECT_EQ(Text(client.AddDownload(url, "", "")), "OK");
  EXPECT_EQ(Text(client.AddDownload(url, "http://127.0.0.1:3128", "")), "OK");
  EXPECT_EQ(Text(client.AddDownload(url, "http://127.0.0.1:3128", "large.bin")), "OK");
  EXPECT_EQ(Text(client.GetActiveDownloads()), "names:");
  EXPECT_EQ(Text(client.GetWaitingDownloads()), "names:");
  EXPECT_EQ(Text(client.GetStoppedDownloads()), "names:");
  EXPECT_EQ(Text(client.RemoveDownload("4e4f43e509b543ab")), "ok");
  Aria2Client no_secret(peer.url(), "");
  ASSERT_TRUE(WaitConnected(no_secret));
  EXPECT_EQ(Text(no_secret.GetActiveDownloads()), "names:");

  const std::string head = R"({"jsonrpc":"2.0","id":)";
  const std::string token = R"(["token:s3cret")";
  const std::string quoted_url = R"(["http://127.0.0.1:16801/large.bin?a=1\u0026b=2"])";
  EXPECT_EQ(
      peer.received(),
      (std::vector<std::string>{
          head + R"(2,"method":"aria2.pause","params":)" + token + ",\"4e4f43e509b543ab\"]}\n",
          head + R"(3,"method":"aria2.unpause","params":)" + token + ",\"4e4f43e509b543ab\"]}\n",
          head + R"(4,"method":"aria2.addUri","params":)" + token + "," + quoted_url + "]}\n",
          head + R"(5,"method":"aria2.addUri","params":)" + token + "," + quoted_url +
              R"(,{"all-proxy":"http://127.0.0.1:3128"}]})" + "\n",
          head + R"(6,"method":"aria2.addUri","params":)" + token + "," + quoted_url +
              R"(,{"all-proxy":"http://127.0.0.1:3128","out":"large.bin"}]})" + "\n",
          head + R"(7,"method":"aria2.tellActive","params":)" + token + "]}\n",
          head + R"(8,"method":"aria2.tellWaiting","params":)" + token + ",0,100]}\n",
          head + R"(9,"method":"aria2.tellStopped","params":)" + token + ",0,100]}\n",
          head + R"(10,"method":"aria2.remove","params":)" + token + ",\"4e4f43e509b543ab\"]}\n",
          head + R"(11,"method":"aria2.removeDownloadResult","params":)" + token +
              ",\"4e4f43e509b543ab\"]}\n",
          head + R"(1,"method":"aria2.tellActive","params":[]})" + "\n",
      }));
}

TEST_F(Aria2ClientTest, RepliesBecomeResultsOrErrors) {
  FixedAnswer answer("");
  ScriptedWsPeer peer({.script = answer.Script()});
  Aria2Client client(peer.url(), kSecret);
  ASSERT_TRUE(WaitConnected(client));

  using Operation = std::function<std::string(Aria2Client&)>;
  const Operation add = [](Aria2Client& c) {
    return Text(c.AddDownload("http://h/a.bin", "", ""));
  };
  const Operation pause = [](Aria2Client& c) { return Text(c.PauseDownload("g")); };
  const Operation active = [](Aria2Client& c) { return Text(c.GetActiveDownloads()); };
  const Operation waiting = [](Aria2Client& c) { return Text(c.GetWaitingDownloads()); };
  struct Case {
    std::string members;
    Operation operation;
    std::string want;
    bool prefix_only = false;  // "want" begins the text; the rest is the JSON reader's
  };
  const std::string files =
      R"("result":[{"gid":"a","files":[{"path":"\/dl\/a.bin"}]},{"gid":"b"}])";
  const Case cases[] = {
      {R"("jsonrpc":"2.0","result":"2089b05ecca3d829")", add, "2089b05ecca3d829"},
      {R"("result":5)", add, "invalid response: cannot read number as a GID"},
      {R"("result":{})", active, "invalid response: cannot read object as a list of downloads"},
      {R"("result":[{"gid":"g","totalLength":1}])", active,
       R"(invalid response: cannot read number into "totalLength" of type string)"},
      {files, active, "names:[a.bin][]"},
      {files, waiting, "names:[][]"},
      // An error object wins over a result.
      {R"("result":"g","error":{"code":1,"message":"GID#g cannot be paused now"})", pause,
       "RPC error 1: GID#g cannot be paused now"},
      {R"("error":{"code":1,"message":"Unauthorized"})", active, "RPC error 1: Unauthorized"},
      // Neither result nor error: fine where the result is not read.
      {"", pause, "ok"},
      {"", add, "invalid response: ", true},
      {"", active, "invalid response: ", true},
  };
  for (const Case& c : cases) {
    answer.Set(c.members);
    std::string got = c.operation(client);
    EXPECT_EQ(c.prefix_only ? got.substr(0, c.want.size()) : got, c.want) << c.members;
  }
}

// The waiting and stopped lists are asked for together, once the active
// list has come: this peer answers neither until it holds both requests.
TEST_F(Aria2ClientTest, WaitingAndStoppedListsAreAskedTogether) {
  std::vector<std::string> held;  // peer's thread only
  ScriptedWsPeer peer({.script = [&held](const std::string& request) {
    if (MethodOf(request) == "aria2.tellActive") {
      return std::vector<std::string>{ReplyTo(request, R"("result":[{"gid":"a"}])")};
    }
    held.push_back(request);
    std::vector<std::string> replies;
    if (held.size() < 2) return replies;
    for (const std::string& r : held) {
      replies.push_back(ReplyTo(r, R"("result":[{"gid":")" + MethodOf(r) + "\"}]"));
    }
    held.clear();
    return replies;
  }});
  Aria2Client client(peer.url(), kSecret, {.call = 5s});
  ASSERT_TRUE(WaitConnected(client));

  DownloadLists lists = client.GetAllDownloads();
  ASSERT_TRUE(lists.active.ok() && lists.waiting.ok() && lists.stopped.ok())
      << Text(lists.waiting) << " " << Text(lists.stopped);
  EXPECT_EQ(lists.active->at(0).gid, "a");
  EXPECT_EQ(lists.waiting->at(0).gid, "aria2.tellWaiting");
  EXPECT_EQ(lists.stopped->at(0).gid, "aria2.tellStopped");
}

TEST_F(Aria2ClientTest, RemoveTriesRemoveThenForceRemoveThenClearsTheResult) {
  // Which of the three methods aria2 accepts for the GID.
  struct Case {
    std::set<std::string> accepted;
    std::vector<std::string> methods;
    std::string want;
  };
  const Case cases[] = {
      {{"aria2.remove"}, {"aria2.remove", "aria2.removeDownloadResult"}, "ok"},
      {{"aria2.forceRemove"},
       {"aria2.remove", "aria2.forceRemove", "aria2.removeDownloadResult"},
       "ok"},
      {{"aria2.removeDownloadResult"},
       {"aria2.remove", "aria2.forceRemove", "aria2.removeDownloadResult"},
       "ok"},
      {{},
       {"aria2.remove", "aria2.forceRemove", "aria2.removeDownloadResult"},
       "RPC error 1: GID 0123456789abcdef is not found"},
  };
  for (const Case& c : cases) {
    ScriptedWsPeer peer({.script = [&c](const std::string& request) {
      std::string members =
          c.accepted.contains(MethodOf(request))
              ? R"("result":"OK")"
              : R"("error":{"code":1,"message":"GID 0123456789abcdef is not found"})";
      return std::vector<std::string>{ReplyTo(request, members)};
    }});
    Aria2Client client(peer.url(), kSecret);
    ASSERT_TRUE(WaitConnected(client));
    EXPECT_EQ(Text(client.RemoveDownload("0123456789abcdef")), c.want);
    EXPECT_EQ(MethodsOf(peer.received()), c.methods);
  }
}

//------------------------------------------------------------------------------
// Messages that no call waits for

TEST_F(Aria2ClientTest, MessagesForNoWaitingCallAreLoggedAndTheConnectionStays) {
  ScriptedWsPeer peer({.script = [](const std::string& request) {
    return std::vector<std::string>{
        R"({"jsonrpc":"2.0","method":"aria2.onDownloadStart","params":[{"gid":"20944f263eb1704f"}]})",
        "this is not json",
        "[1,2]",
        R"({"id":999,"jsonrpc":"2.0","result":"late"})",
        ReplyTo(request, R"("result":"OK")"),
    };
  }});
  Aria2Client client(peer.url(), kSecret);
  ASSERT_TRUE(WaitConnected(client));

  EXPECT_EQ(Text(client.PauseDownload("g")), "ok");
  // Messages are handled in order, so all four were logged before the reply.
  std::vector<std::string> logged = log_.messages();
  ASSERT_EQ(logged.size(), 4u);
  EXPECT_EQ(logged[0], "aria2: received message with no pending caller (id=0)");
  EXPECT_TRUE(logged[1].starts_with("aria2: failed to parse message: ")) << logged[1];
  EXPECT_EQ(logged[2], "aria2: failed to parse message: cannot read array as a reply object");
  EXPECT_EQ(logged[3], "aria2: received message with no pending caller (id=999)");
  EXPECT_EQ(peer.connections(), 1);
  EXPECT_TRUE(client.IsConnected());
}

TEST_F(Aria2ClientTest, ReplyAfterTheTimeOutFindsNoCaller) {
  ScriptedWsPeer peer({.script = AnswerOnlyUnpause});
  Aria2Client client(peer.url(), kSecret, {.call = 1s});
  ASSERT_TRUE(WaitConnected(client));

  EXPECT_EQ(Text(client.PauseDownload("g")), "aria2 RPC call timed out after 1s");
  ASSERT_TRUE(WaitUntil([&] { return peer.received().size() == 1; }, 20s));
  peer.Send(ReplyTo(peer.received().at(0), R"("result":"OK")"));
  EXPECT_TRUE(log_.WaitForMessage("aria2: received message with no pending caller (id=1)"));
  EXPECT_EQ(Text(client.ResumeDownload("g")), "ok");
}

TEST_F(Aria2ClientTest, ATimeOutCountsFromItsOwnRequest) {
  ScriptedWsPeer peer({.script = AnswerOnlyUnpause});
  Aria2Client client(peer.url(), kSecret, {.call = 2s});
  ASSERT_TRUE(WaitConnected(client));

  // A call answered in time, then one that never is, written while the
  // first one's time would still run: half way through it, so that a
  // loaded machine may start the second call late and still in time.
  EXPECT_EQ(Text(client.ResumeDownload("g")), "ok");
  std::this_thread::sleep_for(1s);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Text(client.PauseDownload("g")), "aria2 RPC call timed out after 2s");
  EXPECT_GE(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_EQ(Text(client.ResumeDownload("g")), "ok");
}

TEST_F(Aria2ClientTest, ASilentAria2FailsCallsFastUntilItIsHeardAgain) {
  // Takes every request and answers none, as a stopped daemon, except that
  // it would answer a resume at once: one written to it would succeed.
  ScriptedWsPeer peer({.script = AnswerOnlyUnpause});
  Aria2Client client(peer.url(), kSecret, {.silence = 300ms});
  ASSERT_TRUE(WaitConnected(client));

  // Two callers waiting together both learn it, long before the call time-out.
  auto first = std::async(std::launch::async, [&] { return Text(client.PauseDownload("a")); });
  auto second = std::async(std::launch::async, [&] { return Text(client.GetActiveDownloads()); });
  const std::string silent = "aria2 is not responding (nothing received for 300ms)";
  EXPECT_EQ(first.get(), silent);
  EXPECT_EQ(second.get(), silent);
  EXPECT_TRUE(log_.WaitForMessage(silent + "; calls fail until it answers"));
  EXPECT_FALSE(client.IsConnected());

  // Later calls fail at once, without writing to the stuck connection.
  EXPECT_EQ(Text(client.ResumeDownload("a")), silent);

  // Its late reply shows that aria2 is back.
  ASSERT_TRUE(WaitUntil([&] { return !peer.received().empty(); }, 20s));
  peer.Send(ReplyTo(peer.received().at(0), R"("result":"OK")"));
  EXPECT_TRUE(log_.WaitForMessage("aria2 is responding again"));
  EXPECT_TRUE(client.IsConnected());
  EXPECT_EQ(peer.connections(), 1);
}

TEST_F(Aria2ClientTest, ASlowReplyIsWaitedForWhileAria2AnswersOthers) {
  ScriptedWsPeer peer({.script = AnswerOnlyUnpause});
  // A silence long enough for the later call's round trip on a loaded
  // machine.
  Aria2Client client(peer.url(), kSecret, {.call = 6s, .silence = 5s});
  ASSERT_TRUE(WaitConnected(client));

  // The pause is never answered, but aria2 answers a later call within the
  // silence: the pause then runs to its own time-out.
  auto paused = std::async(std::launch::async, [&] { return Text(client.PauseDownload("a")); });
  ASSERT_TRUE(WaitUntil([&] { return peer.received().size() == 1; }, 20s));
  EXPECT_EQ(Text(client.ResumeDownload("a")), "ok");
  EXPECT_EQ(paused.get(), "aria2 RPC call timed out after 6s");
  EXPECT_TRUE(client.IsConnected());
}

//------------------------------------------------------------------------------
// Losing the connection

TEST_F(Aria2ClientTest, DroppedConnectionFailsEveryWaitingCallAtOnce) {
  ScriptedWsPeer peer({});  // never answers
  Aria2Client client(peer.url(), kSecret, {.redial = 200ms});
  ASSERT_TRUE(WaitConnected(client));

  auto first = std::async(std::launch::async, [&] { return Text(client.PauseDownload("a")); });
  auto second = std::async(std::launch::async, [&] { return Text(client.GetActiveDownloads()); });
  ASSERT_TRUE(WaitUntil([&] { return peer.received().size() == 2; }, 20s));
  peer.Drop();
  // Long before the 30 s time-out, which would read differently.
  EXPECT_EQ(first.get(), "RPC error -1: connection lost");
  EXPECT_EQ(second.get(), "RPC error -1: connection lost");
  EXPECT_TRUE(
      log_.WaitFor([](const std::string& m) { return m.starts_with("aria2 read error: "); }));

  // The task dials again by itself.
  EXPECT_TRUE(WaitUntil([&] { return peer.connections() == 2 && client.IsConnected(); }, 20s));
}

TEST_F(Aria2ClientTest, WriteToAPeerThatStoppedReadingGivesTheConnectionUp) {
  ScriptedWsPeer peer({.read = false});
  Aria2Client client(peer.url(), kSecret, {.call = 100ms, .redial = 200ms, .write = 2s});
  ASSERT_TRUE(WaitConnected(client));

  // A small request goes out (its reply never comes); the stuck write
  // starts later, half way through the first write's time, and has its own
  // full time.
  EXPECT_EQ(Text(client.PauseDownload("g")), "aria2 RPC call timed out after 100ms");
  std::this_thread::sleep_for(1s);
  // Far more than the socket buffers take.
  const std::string huge(16 << 20, 'a');
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Text(client.AddDownload(huge, "", "")), "write failed: timed out after 2s");
  EXPECT_GE(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_TRUE(log_.WaitForMessage("aria2 read error: write failed: timed out after 2s"));
  EXPECT_TRUE(WaitUntil([&] { return peer.connections() == 2; }, 20s));
}

TEST_F(Aria2ClientTest, OpeningHandshakeIsTimeLimited) {
  // Takes the upgrade request and never answers it.
  testing::FakeHttpServer silent(
      [](const testing::FakeRequest&) { return testing::FakeReply{.hang = true}; });
  Aria2Client client("ws://127.0.0.1:" + std::to_string(silent.port()) + "/jsonrpc", kSecret,
                     {.redial = 200ms, .handshake = 200ms});

  EXPECT_TRUE(
      log_.WaitForMessage("aria2 connection failed: dial failed: WebSocket handshake: timed out "
                          "after 200ms, retrying in 200ms..."));
  EXPECT_EQ(Text(client.PauseDownload("g")), "not connected to aria2");
  EXPECT_FALSE(client.IsConnected());
}

TEST_F(Aria2ClientTest, ManyCallersGetTheirOwnRepliesWhenTheyComeOutOfOrder) {
  constexpr int kCallers = 8;
  constexpr int kCallsEach = 25;
  // Holds requests until every caller waits, then answers them backwards,
  // each with the URL it asked to add.
  std::vector<std::string> held;  // peer's thread only
  ScriptedWsPeer peer({.script = [&held](const std::string& request) {
    held.push_back(request);
    std::vector<std::string> replies;
    if (held.size() < kCallers) return replies;
    for (auto it = held.rbegin(); it != held.rend(); ++it) {
      std::string url = Parsed(*it)["params"][1][0].get<std::string>();
      replies.push_back(ReplyTo(*it, "\"result\":\"" + url + "\""));
    }
    held.clear();
    return replies;
  }});
  Aria2Client client(peer.url(), kSecret);
  ASSERT_TRUE(WaitConnected(client));

  std::vector<std::future<int>> callers;
  for (int c = 0; c < kCallers; ++c) {
    callers.push_back(std::async(std::launch::async, [&client, c] {
      int mismatches = 0;
      for (int i = 0; i < kCallsEach; ++i) {
        std::string url = "http://h/" + std::to_string(c) + "/" + std::to_string(i);
        if (Text(client.AddDownload(url, "", "")) != url) ++mismatches;
      }
      return mismatches;
    }));
  }
  for (auto& caller : callers) EXPECT_EQ(caller.get(), 0);
  EXPECT_EQ(peer.received().size(), size_t{kCallers * kCallsEach});
}

//------------------------------------------------------------------------------
// wss

// A TLS WebSocket peer that answers every request with "OK".
class TlsPeer {
 public:
  TlsPeer(const std::string& cert, const std::string& key) : tls_(ssl::context::tls_server) {
    tls_.use_certificate_chain_file(cert);
    tls_.use_private_key_file(key, ssl::context::pem);
    acceptor_.async_accept([this](beast::error_code ec, tcp::socket socket) {
      if (ec) return;
      ws_.emplace(std::move(socket), tls_);
      ws_->next_layer().async_handshake(ssl::stream_base::server, [this](beast::error_code ec) {
        if (ec) return;
        ws_->async_accept([this](beast::error_code ec) {
          if (!ec) Serve();
        });
      });
    });
    thread_ = std::thread([this] { io_.run(); });
  }
  ~TlsPeer() {
    io_.stop();
    thread_.join();
  }

  int port() const { return acceptor_.local_endpoint().port(); }

 private:
  void Serve() {
    ws_->async_read(buffer_, [this](beast::error_code ec, size_t) {
      if (ec) return;
      reply_ = ReplyTo(beast::buffers_to_string(buffer_.data()), R"("result":"OK")");
      buffer_.consume(buffer_.size());
      ws_->text(true);
      ws_->async_write(asio::buffer(reply_), [this](beast::error_code ec, size_t) {
        if (!ec) Serve();
      });
    });
  }

  ssl::context tls_;
  asio::io_context io_;
  tcp::acceptor acceptor_{io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  std::optional<websocket::stream<ssl::stream<tcp::socket>>> ws_;
  beast::flat_buffer buffer_;
  std::string reply_;
  std::thread thread_;
};

// A self-signed certificate for "subject_alt_name"; returns false if
// openssl failed.
bool MakeCertificate(const testing::TempDir& dir, const std::string& name,
                     const std::string& subject_alt_name) {
  testing::ChildProcess openssl(
      {.argv = {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                "ec_paramgen_curve:prime256v1", "-nodes", "-days", "1", "-subj",
                "/CN=mapkeeper test", "-addext", "subjectAltName=" + subject_alt_name, "-keyout",
                dir.Join(name + ".key"), "-out", dir.Join(name + ".pem")}});
  return openssl.Wait(30s) == 0;
}

TEST_F(Aria2ClientTest, WssVerifiesThePeersCertificateAndHostName) {
  testing::TempDir dir;
  ASSERT_TRUE(MakeCertificate(dir, "loopback", "IP:127.0.0.1"));
  ASSERT_TRUE(MakeCertificate(dir, "other-name", "DNS:aria2.invalid"));
  struct Case {
    std::string served;   // certificate the peer shows
    std::string trusted;  // the only certificate in the trust store
    bool connects;
  };
  const Case cases[] = {
      {"loopback", "loopback", true},
      {"other-name", "other-name", false},  // trusted, but for another host
      {"loopback", "other-name", false},    // right host, not trusted
  };
  for (const Case& c : cases) {
    // The platform's default trust store, pointed at one file.
    ASSERT_EQ(setenv("SSL_CERT_FILE", dir.Join(c.trusted + ".pem").c_str(), 1), 0);
    ASSERT_EQ(setenv("SSL_CERT_DIR", dir.path().c_str(), 1), 0);
    TlsPeer peer(dir.Join(c.served + ".pem"), dir.Join(c.served + ".key"));
    log_.Clear();
    Aria2Client client("wss://127.0.0.1:" + std::to_string(peer.port()) + "/jsonrpc", kSecret);
    if (c.connects) {
      ASSERT_TRUE(WaitConnected(client)) << c.served;
      EXPECT_EQ(Text(client.PauseDownload("g")), "ok");
    } else {
      EXPECT_TRUE(log_.WaitFor([](const std::string& m) {
        return m.starts_with("aria2 connection failed: dial failed: TLS handshake: ") &&
               m.find("certificate verify failed") != std::string::npos;
      })) << c.served;
    }
    unsetenv("SSL_CERT_FILE");
    unsetenv("SSL_CERT_DIR");
  }
}

}  // namespace
}  // namespace mapkeeper
