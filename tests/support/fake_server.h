// An in-process HTTP server on a loopback port for tests (cpp-httplib), started on construction
// and stopped on destruction.
//
//   testsupport::FakeServer server;
//   server.http().Get("/x", [](const httplib::Request&, httplib::Response& res) { ... });
//   server.Start();
//   client.Do({.url = server.URL("/x")});
#pragma once

#include <httplib.h>

#include <string>
#include <chrono>
#include <thread>

namespace testsupport {

class FakeServer {
 public:
  // One request per connection unless a test asks for more (set_keep_alive_max_count): a client that
  // keeps its connections open would otherwise hold up Stop until the server's keep-alive times out.
  FakeServer() { server_.set_keep_alive_max_count(1); }
  ~FakeServer() { Stop(); }
  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;

  httplib::Server& http() { return server_; }

  void Start() {
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // Listens on the given port (one a stopped server used); false when it is taken.
  bool StartOn(int port) {
    if (!server_.bind_to_port("127.0.0.1", port)) return false;
    port_ = port;
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return true;
  }
  void Stop() {
    if (thread_.joinable()) {
      server_.stop();
      thread_.join();
    }
  }
  int port() const { return port_; }
  std::string Base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string URL(const std::string& path) const { return Base() + path; }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
};

}  // namespace testsupport
