// One launcher per data root. The first launcher (the primary) holds an flock on
// launcherdata/misc/launcher.process.lock and listens on the local socket launcher.sock beside it,
// in the 0700 misc directory. A later launcher (a secondary) that finds the lock taken connects
// to the socket and sends its command — "focus" or "protocol-open" with a link — as one JSON
// line, and ends. Only processes of this user reach the socket, and the primary answers only peers
// whose credentials (SO_PEERCRED) name this user, so nobody else can open links, raise the window
// or fill the log.
//
//   auto got = singleinstance::AcquireOrSignal(root, {.type = "focus"});
//   if (!got) { ...report and end... }
//   if (got->signalled) { ...end: the running launcher took over... }
//   got->guard->BindCommandHandler(handler);  ...  got->guard->Release();
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/fd.h"
#include "core/json.h"
#include "core/result.h"

namespace singleinstance {

inline constexpr std::string_view kLockFileName = "launcher.process.lock";
inline constexpr std::string_view kMarkerFileName = "launcher.mutex";
inline constexpr std::string_view kSocketFileName = "launcher.sock";
// Where launchers that served a loopback TCP port published it; removed when found.
inline constexpr std::string_view kLegacyEndpointFileName = "launcher.endpoint";
inline constexpr std::string_view kFocus = "focus";
inline constexpr std::string_view kProtocolOpen = "protocol-open";
inline constexpr size_t kMaxCommandBytes = 16384;
inline constexpr size_t kMaxReplyBytes = 64;

struct Command {
  std::string type;  // "focus" or "protocol-open"; blank counts as "focus"
  std::string url;
  std::string target;
  std::string server_code;
};

// The trimmed type, "focus" when blank.
std::string NormalizeType(std::string_view type);

// The wire form: {"type":..., "url":..., "target":..., "server_code":...}, empty members left out.
core::Json EncodeCommand(const Command& command);
// Decodes one command; fails on anything but a JSON object whose members have the right types.
// Members it does not know are ignored.
core::Result<Command> DecodeCommand(std::string_view text);

struct Timing {
  std::chrono::milliseconds deliver_total{2000};   // how long a secondary keeps trying
  std::chrono::milliseconds retry_pause{40};
  std::chrono::milliseconds connect_timeout{500};
  std::chrono::milliseconds exchange_deadline{700};  // send and read, from connect
  std::chrono::milliseconds serve_deadline{2000};    // an accepted connection
  std::chrono::milliseconds release_wait{500};       // how long Release waits for running tasks
  std::chrono::seconds bad_peer_log_interval{60};     // one record per misbehaving peer this often
};

using Handler = std::function<void(const std::string& type, const std::string& url, const std::string& target,
                                   const std::string& server_code)>;

// The address of the socket in the misc directory. A data root can make the path longer than a
// socket address holds (108 bytes); the socket is then named through an open descriptor of the
// directory (/proc/self/fd/<n>/launcher.sock), which `dir` keeps open while the address is used.
struct SocketAddress {
  std::filesystem::path path;  // the socket's real path, for records and removal
  std::string name;            // what bind and connect are given
  core::Fd dir;
};
core::Result<SocketAddress> AddressIn(const std::filesystem::path& misc_dir);
// Connects to the socket in misc_dir, giving up after timeout. The peer must run as this user.
core::Result<core::Fd> ConnectEndpoint(const std::filesystem::path& misc_dir, std::chrono::milliseconds timeout);

// The primary's hold on the data root. Release (also run by the destructor) closes the endpoint,
// ends its connections, waits at most Timing::release_wait for its tasks, deletes the socket and
// the marker, and lets go of the lock; only the first call acts. A handler task still running then
// is joined by the destructor.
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

  const std::filesystem::path& SocketPath() const { return address_.path; }
  const std::filesystem::path& MarkerPath() const { return marker_path_; }

 private:
  Guard() = default;
  void AcceptLoop();
  void Serve(int fd, uid_t uid, pid_t pid);
  void Spawn(std::function<void()> fn);
  // Whether a misbehaving peer's record is due: at most one per peer per interval.
  bool BadPeerRecordDue(uid_t uid, pid_t pid);

  std::filesystem::path root_;
  std::filesystem::path misc_dir_;
  std::filesystem::path marker_path_;
  SocketAddress address_;
  Timing timing_;
  int listener_ = -1;
  int wake_[2] = {-1, -1};  // written by Release: ends the accept loop and every connection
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
  std::condition_variable tasks_cv_;  // a task has ended
  bool closing_ = false;
  std::vector<Task> tasks_;

  std::mutex peers_mu_;
  std::map<std::pair<uid_t, pid_t>, std::chrono::steady_clock::time_point> peers_;  // last record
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
