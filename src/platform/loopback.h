// A small HTTP/1.1 responder on 127.0.0.1 for one-shot callbacks (the browser sign-in's redirect),
// built to stay answerable while other local processes misbehave: one thread waits on every socket
// at once, so a client that sends slowly, or not at all, holds nothing but its own connection; the
// whole request head must arrive within a deadline; a few connections are open at a time (the
// oldest one still sending its head gives way to a new one); and stopping closes every socket at
// once instead of waiting for clients.
//
//   auto server = TRY(platform::LoopbackServer::Start({.head_deadline = 4s}, [&](const auto& req, uint64_t id) {
//     return platform::LoopbackDecision::Reply({.status = 400, .body = "Invalid request\n"});
//   }));
//   server->Port();        // for the redirect address
//   server->Stop();        // also on destruction
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/result.h"

namespace platform {

// The request line of a request whose head has fully arrived (header lines are not kept).
struct LoopbackRequest {
  std::string method;
  std::string target;  // as sent: path and query
};

struct LoopbackReply {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string content_type = "text/plain; charset=utf-8";
};

// What to do with a request: answer now, or hold the connection open until Answer() is called
// for it or `hold` has passed (then `reply` is sent). A held connection whose client goes away is
// closed and forgotten.
struct LoopbackDecision {
  LoopbackReply reply;
  std::optional<std::chrono::milliseconds> hold;

  static LoopbackDecision Reply(LoopbackReply r) { return {std::move(r), std::nullopt}; }
  static LoopbackDecision Hold(std::chrono::milliseconds wait, LoopbackReply when_unanswered) {
    return {std::move(when_unanswered), wait};
  }
};

struct LoopbackServerOptions {
  // The whole request head (request line and headers) must arrive within this time of the accept.
  std::chrono::milliseconds head_deadline{std::chrono::seconds(4)};
  size_t max_connections = 8;
  size_t max_head_bytes = 8192;
  // The listener closes by itself this long after the start (connections held open stay).
  std::optional<std::chrono::milliseconds> close_after;
  // Headers sent with every reply.
  std::vector<std::pair<std::string, std::string>> default_headers;
  // Runs the server's thread (the launcher passes its failure guard); called directly when empty.
  std::function<void(const std::function<void()>&)> guard;
};

class LoopbackServer {
 public:
  // Called on the server's thread for each complete request head; it must not block. The number
  // names the connection for Answer().
  using Handler = std::function<LoopbackDecision(const LoopbackRequest&, uint64_t connection)>;

  // Listens on 127.0.0.1 with a port the system chooses and starts serving.
  static core::Result<std::unique_ptr<LoopbackServer>> Start(LoopbackServerOptions options, Handler handler);

  virtual ~LoopbackServer() = default;
  virtual int Port() const = 0;
  // Sends the reply on a held connection and closes it; nothing happens when it is gone.
  virtual void Answer(uint64_t connection, LoopbackReply reply) = 0;
  // No new connections: closes the listening socket and every connection still sending its head.
  // Held connections stay until answered or their time is up.
  virtual void CloseListener() = 0;
  // Closes every socket at once, held connections included, and ends the thread. Idempotent.
  virtual void Stop() = 0;
  // Connections open right now (reading or held); for tests and the log.
  virtual size_t OpenConnections() const = 0;
};

}  // namespace platform
