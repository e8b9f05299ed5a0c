// One launcher per data root. The first launcher (the primary) holds an flock on
// launcherdata/misc/launcher.process.lock and serves a loopback TCP endpoint whose address and a
// random token it publishes in launcher.endpoint (0600 in the 0700 misc directory). A later
// launcher (a secondary) that finds the lock taken sends its command — "focus" or
// "protocol-open" with a link — as one JSON line carrying that token, and ends. Only processes
// of the same user can read the token, so nobody else can open links or raise the window.
//
//   auto got = singleinstance::AcquireOrSignal(root, {.type = "focus"});
//   if (!got) { ...report and end... }
//   if (got->signalled) { ...end: the running launcher took over... }
//   got->guard->BindCommandHandler(handler);  ...  got->guard->Release();
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/json.h"
#include "core/result.h"

namespace singleinstance {

inline constexpr std::string_view kLockFileName = "launcher.process.lock";
inline constexpr std::string_view kMarkerFileName = "launcher.mutex";
inline constexpr std::string_view kEndpointFileName = "launcher.endpoint";
inline constexpr std::string_view kFocus = "focus";
inline constexpr std::string_view kProtocolOpen = "protocol-open";
inline constexpr size_t kMaxCommandBytes = 16384;
inline constexpr size_t kMaxReplyBytes = 64;
inline constexpr size_t kMaxEndpointFileBytes = 4096;

struct Command {
  std::string type;  // "focus" or "protocol-open"; blank counts as "focus"
  std::string url;
  std::string target;
  std::string server_code;
};

// The trimmed type, "focus" when blank.
std::string NormalizeType(std::string_view type);

// The wire form: {"type":..., "url":..., "target":..., "server_code":..., "token":...}, empty
// members left out.
core::Json EncodeCommand(const Command& command, std::string_view token);
// Decodes one command; fails on anything but a JSON object whose members have the right types.
struct Received {
  Command command;
  std::string token;
};
core::Result<Received> DecodeCommand(std::string_view text);

// The endpoint file: "127.0.0.1:<port>\n<token>\n". Parsing refuses anything but a loopback
// IPv4 address with a port in 1..65535 and a non-empty hexadecimal token.
struct Endpoint {
  std::string host;
  int port = 0;
  std::string token;
};
std::string FormatEndpointFile(const Endpoint& endpoint);
core::Result<Endpoint> ParseEndpointFile(std::string_view text);

struct Timing {
  std::chrono::milliseconds deliver_total{2000};   // how long a secondary keeps trying
  std::chrono::milliseconds retry_pause{40};
  std::chrono::milliseconds connect_timeout{500};
  std::chrono::milliseconds exchange_deadline{700};  // send and read, from connect
  std::chrono::milliseconds serve_deadline{2000};    // an accepted connection
};

using Handler = std::function<void(const std::string& type, const std::string& url, const std::string& target,
                                   const std::string& server_code)>;

// The primary's hold on the data root. Release (also run by the destructor) closes the endpoint,
// waits for its tasks, deletes the endpoint file and the marker, and lets go of the lock; only
// the first call acts.
class Guard {
 public:
  ~Guard();
  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;

  // Replaces the handler that receives every accepted command, each on a task of its own.
  void BindCommandHandler(Handler handler);
  void Release();

  // Takes over the held lock descriptor and starts serving (AcquireOrSignal uses it).
  static core::Result<std::unique_ptr<Guard>> Start(const std::filesystem::path& root, int lock_fd,
                                                    const Timing& timing);

  const std::filesystem::path& EndpointPath() const { return endpoint_path_; }
  const std::filesystem::path& MarkerPath() const { return marker_path_; }
  int Port() const { return port_; }

 private:
  Guard() = default;
  void AcceptLoop();
  void Serve(int fd);
  void Spawn(std::function<void()> fn);

  std::filesystem::path root_;
  std::filesystem::path misc_dir_;
  std::filesystem::path marker_path_;
  std::filesystem::path endpoint_path_;
  std::string token_;
  Timing timing_;
  int listener_ = -1;
  int port_ = 0;
  int wake_[2] = {-1, -1};  // written by Release to end the accept loop
  int lock_fd_ = -1;
  bool started_ = false;

  std::once_flag release_once_;
  std::thread accept_thread_;
  std::shared_mutex handler_mu_;
  Handler handler_;

  struct Task {
    std::shared_ptr<std::atomic<bool>> done;
    std::thread thread;
  };
  std::mutex tasks_mu_;
  bool closing_ = false;
  std::vector<Task> tasks_;
};

struct Acquired {
  std::unique_ptr<Guard> guard;  // set when this process is the primary
  bool signalled = false;        // a primary received the command; this process should end
};

// Becomes the primary of the root, or delivers the command to the running one. An error means
// neither (the caller reports it and ends the process).
core::Result<Acquired> AcquireOrSignal(const std::filesystem::path& root, const Command& command,
                                       const Timing& timing = {});

// Shows, un-minimises and raises the launcher's top-level window with this title (on X11 through
// _NET_ACTIVE_WINDOW). Does nothing when no such window exists or no shell runs.
void BringCurrentLauncherToFront(std::string_view title);

}  // namespace singleinstance
