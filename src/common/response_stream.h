// An HTTP response written piece by piece to one client, for answers too
// large to hold whole (another server's, passed on as it comes). Each piece
// is taken by the client before the next is asked for, so a client that
// reads slowly slows the writer instead of filling memory.
//
// The HTTP server makes one for a request whose route streams, and the
// operation it hands it to writes either a whole reply (Reply) or a head,
// pieces of the body and an end (WriteHeader, WriteBody, End), or cuts
// the answer short (Abort). Threads: every call must be made on the
// thread of context(), the one that serves the connection, and every
// callback runs there; the stream is not safe for use from other threads.
// A stream destroyed before End(), Abort() or Reply() aborts.
#pragma once

#include <functional>
#include <string_view>

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

namespace boost::asio {
class io_context;
}  // namespace boost::asio

namespace mapkeeper {

class ResponseStream {
 public:
  // Called once a step is done: "ok" false when the client is gone (or too
  // slow to take a piece within the server's write time-out) and the
  // answer is to be given up.
  using Done = std::function<void(bool ok)>;

  virtual ~ResponseStream() = default;

  // The I/O context serving the connection; run by one thread.
  virtual boost::asio::io_context& context() = 0;

  // Answers with "response" whole, as the server answers any request.
  // Nothing else may be called after it.
  virtual void Reply(boost::beast::http::response<boost::beast::http::string_body> response) = 0;

  // Writes the head of the answer: "head"'s status and fields (its version
  // and its Connection field are the server's). With a Content-Length the
  // body must be exactly that long; without one it is sent chunked (or,
  // to an HTTP/1.0 client, up to the close of the connection). To a HEAD
  // request the head alone is sent and the pieces are dropped.
  virtual void WriteHeader(boost::beast::http::response_header<> head, Done done) = 0;

  // Writes the next piece of the body. "data" must stay live and unchanged
  // until "done" runs. REQUIRES: WriteHeader() was done with ok.
  virtual void WriteBody(std::string_view data, Done done) = 0;

  // Ends the body; the connection goes on to the client's next request.
  // REQUIRES: every WriteBody() is done.
  virtual void End() = 0;

  // Closes the connection, so that the client sees the answer cut short.
  virtual void Abort() = 0;

  // Has "gone" run once, on context()'s thread, when the client closes the
  // connection before End() or Abort(); a later call replaces the one
  // before. "gone" must not call back into the stream.
  virtual void OnClientGone(std::function<void()> gone) = 0;
};

}  // namespace mapkeeper
