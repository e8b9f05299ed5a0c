// The running game's console: its standard output and error cut into lines, passed through the
// log's redaction (and the game's own secrets replaced), written into the per-launch game log up to
// a size limit, kept in a bounded ring for the page, and sent to the page in batches at most ten
// times a second. One Console belongs to one game start; the launch workflow feeds it from the
// thread that watches the game, the application object reads it.
//
//   auto console = std::make_shared<gameconsole::Console>("game-1", "main", gameconsole::Limits{},
//                                                         [&](const core::Json& batch) { emit(batch); });
//   console->OpenLog(root / "launcherdata/game-logs/launch-1.log");
//   console->SetSecrets({access_token});
//   console->Feed(gameconsole::Stream::kOut, bytes);     // as the game writes
//   console->Finish({.code = 1, .duration_ms = 5300});  // last batch sent before it returns
//   core::Json ring = console->Snapshot();
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/fd.h"
#include "core/json.h"
#include "core/result.h"

namespace gameconsole {

struct Limits {
  size_t ring_lines = 5000;             // lines kept for the page
  size_t ring_bytes = 2u << 20;         // text of those lines
  size_t page_line_bytes = 4096;        // a longer line reaches the page cut, marked "cut"
  size_t log_line_bytes = 64u << 10;    // a longer line is cut in the game log too
  int64_t log_bytes = int64_t(50) << 20;  // the game log ends with a note once it holds this much
  size_t batch_lines = 1000;            // newest lines one batch carries; older ones are counted as skipped
  size_t batch_bytes = 256u << 10;
  std::chrono::milliseconds batch_interval{100};  // at most one batch per interval
};

enum class Stream { kOut, kErr };

// How the game ended.
struct Exit {
  int code = -1;    // the exit code; -1 when a signal ended it
  int signal = 0;   // the signal that ended it, or 0
  int64_t duration_ms = 0;
  std::string crash_report;                   // name of a crash report the game wrote, or empty
  std::filesystem::path crash_report_path;
};

// Sends one batch ({"gameId", "serverCode", "firstSeq", "lines": [{"text", "stream", "cut"?}], "skipped"}).
using EmitFn = std::function<void(const core::Json& batch)>;

class Console {
 public:
  // game_id names this game start in every batch; server_code is the server it was started for.
  Console(std::string game_id, std::string server_code, Limits limits, EmitFn emit);
  ~Console();
  Console(const Console&) = delete;
  Console& operator=(const Console&) = delete;

  const std::string& GameID() const { return game_id_; }

  // Starts the game log at path (created 0600, emptied). Without a log the console still works.
  core::Status OpenLog(const std::filesystem::path& path);
  std::filesystem::path LogPath() const;
  // Exact values that never leave the console: each is replaced by "<redacted>" (blank ones and
  // ones shorter than 8 bytes are ignored). Set before the game starts.
  void SetSecrets(std::vector<std::string> secrets);

  // Output of the game as it arrives; one thread feeds.
  void Feed(Stream stream, std::string_view bytes);
  // The game has ended: the last partial lines are taken, the log is closed and the last batch is
  // sent before this returns. Later feeds are ignored.
  void Finish(const Exit& exit);
  std::optional<Exit> Exited() const;

  // The ring: {"gameId", "serverCode", "firstSeq", "lines": [...], "running", "logName",
  // "exit"?: {"exitCode", "signal", "durationMs", "crashReport"?}}; "firstSeq" is the number of the
  // first line kept, later lines count up from it.
  core::Json Snapshot() const;
  // The newest n lines of the ring (for the crash help), oldest first.
  std::vector<std::string> Tail(size_t n) const;

 private:
  struct Line {
    std::string text;
    Stream stream;
    bool cut;
  };
  struct Partial {
    std::string text;
    bool cut = false;  // bytes beyond log_line_bytes were dropped
  };

  void TakeLine(Stream stream, Partial& partial);
  void WriteLog(std::string_view text);
  void FlushLog();
  void FlushLoop(std::stop_token stop);
  core::Json TakeBatchLocked();
  static core::Json LineJson(const Line& line);

  const std::string game_id_;
  const std::string server_code_;
  const Limits limits_;
  const EmitFn emit_;
  std::vector<std::string> secrets_;

  // The feeding thread's own state: partial lines and the log file.
  Partial partial_[2];
  core::Fd log_;
  std::filesystem::path log_path_;
  std::string log_buffer_;
  int64_t log_written_ = 0;
  bool log_full_ = false;

  mutable std::mutex mu_;
  std::condition_variable_any wake_;
  std::deque<Line> ring_;
  size_t ring_text_bytes_ = 0;
  uint64_t first_seq_ = 0;  // number of ring_.front()
  std::deque<Line> pending_;  // not yet sent
  size_t pending_bytes_ = 0;
  uint64_t pending_first_seq_ = 0;
  uint64_t skipped_ = 0;  // lines dropped from pending before they were sent
  bool finished_ = false;
  bool drained_ = false;  // the flusher has sent everything after Finish
  std::optional<Exit> exit_;
  std::jthread flusher_;
};

// The text of one line as the page and the game log get it: the log's redaction, then every secret
// replaced by "<redacted>", then terminal control sequences and other control characters (except
// tab) removed. A secret's beginning at the end of a cut line goes too.
std::string CleanLine(std::string_view raw, const std::vector<std::string>& secrets, bool cut);
// At most max bytes of text, cut at a character boundary; invalid UTF-8 is left for the JSON writer.
std::string CutUTF8(std::string_view text, size_t max);

}  // namespace gameconsole
