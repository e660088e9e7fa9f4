// A scripted WebSocket peer on 127.0.0.1 that stands in for aria2 where the
// real one cannot be made to misbehave: every message it receives is
// recorded and handed to the test's script, which returns the messages to
// send back (none, one or several, in order). The test may also push
// messages of its own, drop the connection, or have the peer stop reading.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace mapkeeper::testing {

class ScriptedWsPeer {
 public:
  // Called on the peer's own thread, one message at a time.
  using Script = std::function<std::vector<std::string>(const std::string& message)>;

  struct Options {
    Script script;
    int port = 0;  // 0: any free port
    // False: after the opening handshake nothing is ever read, like a peer
    // that has stopped reading.
    bool read = true;
  };

  explicit ScriptedWsPeer(Options options);
  ScriptedWsPeer(const ScriptedWsPeer&) = delete;
  ScriptedWsPeer& operator=(const ScriptedWsPeer&) = delete;
  ~ScriptedWsPeer();

  int port() const;
  // "ws://127.0.0.1:<port>/jsonrpc"
  std::string url() const;
  // Every message received so far, on any connection, in order.
  std::vector<std::string> received() const;
  // Opening handshakes completed so far.
  int connections() const;

  // Sends "message" on the latest connection.
  void Send(std::string message);
  // Closes the latest connection's socket, without a closing handshake.
  void Drop();

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace mapkeeper::testing
