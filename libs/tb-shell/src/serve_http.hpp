// The loopback HTTP server of serve mode: httplib's request parser and routes over connections handled
// here, so that a hostile local client cannot starve the others.
//   - A connection waits for its whole header in one shared waiting room (one thread, poll), not on a
//     worker, and gets `header_deadline` for it; an idle kept-alive connection waits there too.
//   - One client address holds at most `per_address` connections; when it asks for more, the oldest of
//     its connections still waiting for a header is dropped, else the new one is refused.
//   - A connection that a route turns into a long-lived stream (`count_as_stream`) counts apart from
//     those: an address holds at most `streams_per_address` streams, and a newer one ends its oldest, so
//     streams nobody reads never crowd out requests.
//   - A request's body must arrive within `request_deadline`; each read or write waits `io_timeout` at most.
//   - A request head that could be read two ways (see head_ok) is answered 400 once and closed.
//   - A connection closed with an answer while its client may still send (a refused body, a connection
//     over the bound) is read out briefly apart from everything else, holding no place and no worker.
// What a request may carry is the routes' business: they decide from the headers, before any body byte is
// read, and mark a connection whose body they leave unread with `close_after_answer`.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

#include <httplib.h>

namespace tb::shell::http {

struct Limits {
  std::chrono::milliseconds header_deadline{5000};
  std::chrono::milliseconds idle_timeout{15000};
  std::chrono::milliseconds io_timeout{5000};
  std::chrono::milliseconds request_deadline{60000};
  std::size_t header_max = 16 * 1024;  // bytes of request line and headers
  std::size_t per_address = 64;        // well below the worker ceiling
  std::size_t streams_per_address = 32;
  std::size_t workers = 256;
};

class Server : public httplib::Server {
 public:
  explicit Server(Limits limits = {});
  ~Server() override;

  // After a bind: lets the kernel queue as many new connections as it allows (httplib asks for 5, and a
  // burst of connects beyond that waits seconds for the handshake to be retried).
  void widen_backlog();

 private:
  // Called by httplib's accept loop for every new connection: hands it to the waiting room at once.
  bool process_and_close_socket(socket_t sock) override;

  struct Room;
  friend struct Room;
  std::shared_ptr<Room> room_;
};

// The headers every answer carries, whoever writes it: no page may show this one in a frame (a page of
// another origin could otherwise lay it, signed in, under a decoy).
const httplib::Headers& answer_headers();

// For the handlers of a request, on the request's thread. The connection is closed after this answer,
// and its place given back at once (the rest of the body is read out briefly, apart from the requests,
// so the client can read the answer, then dropped).
void close_after_answer();
// A function that cuts the current request's connection from any thread (a blocked write returns at
// once); a no-op once the request has ended. Empty outside a request.
std::function<void()> current_connection_cutter();
// For a handler that waits long before it answers, on the request's thread: whether the client has gone
// (its connection closed, or its sending side shut: it asks nothing more and an answer may find nobody).
bool current_client_gone();
// For the handler of a long-lived stream, on the request's thread: the connection counts from now on
// against its address's streams, not its requests. When the address holds more streams than allowed, its
// oldest is ended: `end` is called (once, from another thread) and the connection is cut.
void count_as_stream(std::function<void()> end);

}  // namespace tb::shell::http
