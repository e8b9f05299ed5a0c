/*
 * Turns the raw output of a running game into clean lines for a log file, a bounded ring and a
 * queue of batches. One feeding thread cuts the bytes into lines per stream, cleans them and
 * writes the file; the ring and the queue are guarded by one mutex. When a batch callback was
 * given, a second thread drains the queue and calls it. Finish takes the remaining partial lines,
 * closes the log and waits for that thread.
 */
#include "gameconsole/gameconsole.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "core/fileio.h"
#include "core/strings.h"
#include "launcherlog/launcherlog.h"

namespace gameconsole {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kRedacted = "<redacted>";
// Secret beginnings shorter than this at the end of a cut line are left: they tell nothing.
constexpr size_t kMinSecretPrefix = 6;
// Shorter values are not taken as secrets: replacing every occurrence of a few common characters
// would garble the output and hide nothing a guess would not find.
constexpr size_t kMinSecretBytes = 8;

// The searched text must not be empty, as it would match forever; SetSecrets drops blank values.
// The search resumes behind the replacement, so inserted text is not matched again.
void ReplaceAll(std::string& text, std::string_view what, std::string_view with) {
  size_t pos = 0;
  while ((pos = text.find(what, pos)) != std::string::npos) {
    text.replace(pos, what.size(), with);
    pos += with.size();
  }
}

// Terminal control sequences (colours, cursor moves) and control characters other than tab.
std::string StripControls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == 0x1B) {
      if (i + 1 < text.size() && text[i + 1] == '[') {
        // CSI: parameter and intermediate bytes, then one final byte in 0x40..0x7E.
        size_t j = i + 2;
        while (j < text.size() && static_cast<unsigned char>(text[j]) >= 0x20 && static_cast<unsigned char>(text[j]) < 0x40) ++j;
        // i stops on the final byte and the loop's ++i passes it: for ESC "[31mred" j stops at "m"
        // and "red" remains. An unfinished sequence swallows the rest of the text.
        i = j < text.size() ? j : text.size() - 1;
      } else {
        // Other escapes: intermediate bytes, then one final byte.
        size_t j = i + 1;
        while (j < text.size() && static_cast<unsigned char>(text[j]) >= 0x20 && static_cast<unsigned char>(text[j]) < 0x30) ++j;
        i = j < text.size() ? j : text.size() - 1;
      }
      continue;
    }
    if ((c < 0x20 && c != '\t') || c == 0x7F) continue;
    out.push_back(char(c));
  }
  return out;
}

const char* StreamName(Stream s) { return s == Stream::kErr ? "err" : "out"; }

core::Json ExitJson(const Exit& e) {
  core::Json j = {{"exitCode", e.code}, {"signal", e.signal}, {"durationMs", e.duration_ms}};
  if (!e.crash_report.empty()) j["crashReport"] = e.crash_report;
  return j;
}

}  // namespace

// Example: "aé" is the bytes 61 C3 A9; with max 2, text[2] is the continuation byte A9, so end
// drops to 1 and "a" is returned.
std::string CutUTF8(std::string_view text, size_t max) {
  if (text.size() <= max) return std::string(text);
  size_t end = max;
  // Back off continuation bytes so that no character is split.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return std::string(text.substr(0, end));
}

std::string CleanLine(std::string_view raw, const std::vector<std::string>& secrets, bool cut) {
  std::string text(raw);
  for (const auto& s : secrets) ReplaceAll(text, s, kRedacted);
  if (cut) {
    // The line was cut: a secret may stop part-way at its end.
    for (const auto& s : secrets) {
      // Longest beginning first: for the secret "abcdefghij" and a line ending in "abcdefg", k = 9
      // and 8 fail and 7 is replaced. The full length needs no test, since whole occurrences are
      // already gone.
      for (size_t k = std::min(s.size() - 1, text.size()); k >= kMinSecretPrefix; --k) {
        if (text.ends_with(std::string_view(s).substr(0, k))) {
          text.replace(text.size() - k, k, kRedacted);
          break;
        }
      }
    }
  }
  return StripControls(launcherlog::Sanitize(text));
}

Console::Console(std::string game_id, std::string server_code, Limits limits, EmitFn emit)
    : game_id_(std::move(game_id)), server_code_(std::move(server_code)), limits_(limits), emit_(std::move(emit)) {
  if (emit_) flusher_ = std::jthread([this](std::stop_token stop) { FlushLoop(stop); });
}

Console::~Console() {
  // Lines still queued are not sent. flusher_ is the last member, so it is joined before the
  // mutex, queue and condition it uses are destroyed.
  flusher_.request_stop();
  wake_.notify_all();
}

core::Status Console::OpenLog(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return core::Fail(core::Error::FromErrno("open game log " + path.string(), errno));
  log_ = core::Fd(fd);
  std::lock_guard lock(mu_);
  log_path_ = path;
  return core::Ok();
}

fs::path Console::LogPath() const {
  std::lock_guard lock(mu_);
  return log_path_;
}

// TakeLine reads secrets_ without a lock, so it must be set before feeding begins. The sort
// matters for values like "abcdefghij" and "abcdefgh": with the shorter one first, "<redacted>ij"
// would remain.
void Console::SetSecrets(std::vector<std::string> secrets) {
  std::erase_if(secrets, [](const std::string& s) { return core::IsBlank(s) || s.size() < kMinSecretBytes; });
  // The longest first: a secret that contains another is replaced whole.
  std::sort(secrets.begin(), secrets.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
  secrets_ = std::move(secrets);
}

void Console::Feed(Stream stream, std::string_view bytes) {
  Partial& partial = partial_[stream == Stream::kErr ? 1 : 0];
  while (!bytes.empty()) {
    const size_t nl = bytes.find('\n');
    const std::string_view piece = bytes.substr(0, nl);
    // The min keeps the subtraction from wrapping. With a limit of 65536 and 65530 bytes held, a
    // piece of 10 adds 6 and marks the line cut; the rest up to the newline is dropped.
    const size_t room = limits_.log_line_bytes - std::min(limits_.log_line_bytes, partial.text.size());
    partial.text.append(piece.substr(0, room));
    if (piece.size() > room) partial.cut = true;
    if (nl == std::string_view::npos) break;
    TakeLine(stream, partial);
    bytes.remove_prefix(nl + 1);
  }
  FlushLog();
}

void Console::TakeLine(Stream stream, Partial& partial) {
  if (partial.text.ends_with('\r')) partial.text.pop_back();
  std::string text = CleanLine(partial.text, secrets_, partial.cut);
  const bool log_cut = partial.cut;
  partial.text.clear();
  partial.cut = false;
  WriteLog(log_cut ? fmt::format("{} [line cut at {} bytes]\n", text, limits_.log_line_bytes) : text + "\n");

  Line line{CutUTF8(text, limits_.page_line_bytes), stream, log_cut || text.size() > limits_.page_line_bytes};
  std::lock_guard lock(mu_);
  if (finished_) return;
  // Numbers follow ring positions, so a line has the same number in a batch and in Snapshot.
  const uint64_t seq = first_seq_ + ring_.size();
  if (emit_) {
    const bool was_empty = pending_.empty();
    if (was_empty) pending_first_seq_ = seq;
    pending_bytes_ += line.text.size();
    pending_.push_back(line);
    // Drops the oldest lines when the page falls behind: at 1001 queued with a limit of 1000, one
    // goes, pending_first_seq_ rises by one and skipped_ counts it. One line stays even if it
    // alone passes batch_bytes.
    while (pending_.size() > limits_.batch_lines || (pending_bytes_ > limits_.batch_bytes && pending_.size() > 1)) {
      pending_bytes_ -= pending_.front().text.size();
      pending_.pop_front();
      ++pending_first_seq_;
      ++skipped_;
    }
    // The flusher needs a wake-up only while the queue is empty, so only the first line gives one.
    if (was_empty) wake_.notify_all();
  }
  ring_text_bytes_ += line.text.size();
  ring_.push_back(std::move(line));
  while (ring_.size() > limits_.ring_lines || (ring_text_bytes_ > limits_.ring_bytes && ring_.size() > 1)) {
    ring_text_bytes_ -= ring_.front().text.size();
    ring_.pop_front();
    ++first_seq_;
  }
}

void Console::WriteLog(std::string_view text) {
  if (!log_ || log_full_) return;
  // Buffered bytes count too, as they are not in log_written_ yet. The line that would pass the
  // limit is left out whole and the note takes its place.
  if (log_written_ + int64_t(log_buffer_.size() + text.size()) > limits_.log_bytes) {
    log_full_ = true;
    log_buffer_ += fmt::format("[launcher] the game's output passed {} MiB; the rest is not written to this file\n",
                               limits_.log_bytes >> 20);
    return;
  }
  log_buffer_.append(text);
}

void Console::FlushLog() {
  if (log_buffer_.empty()) return;
  if (log_) {
    if (auto st = core::WriteAll(log_.get(), log_buffer_); !st) {
      launcherlog::Warnf("minecraft", "game log write failed; later output is not written: {}", st.error());
      // With log_ reset, WriteLog returns at once, while the ring and the batches go on.
      log_.Reset();
    }
  }
  log_written_ += int64_t(log_buffer_.size());
  log_buffer_.clear();
}

void Console::Finish(const Exit& exit) {
  for (Stream s : {Stream::kOut, Stream::kErr}) {
    Partial& partial = partial_[s == Stream::kErr ? 1 : 0];
    // Must come before finished_ is set, after which TakeLine keeps nothing for the page.
    if (!partial.text.empty() || partial.cut) TakeLine(s, partial);
  }
  FlushLog();
  if (log_) {
    if (auto st = log_.Close("close game log"); !st) launcherlog::Warnf("minecraft", "{}", st.error());
  }
  std::unique_lock lock(mu_);
  if (finished_) return;
  finished_ = true;
  exit_ = exit;
  if (!emit_) return;
  wake_.notify_all();
  // Releases mu_ while waiting. emit_ must not call Finish: the flusher would then wait for
  // itself.
  wake_.wait(lock, [&] { return drained_; });
}

std::optional<Exit> Console::Exited() const {
  std::lock_guard lock(mu_);
  return exit_;
}

core::Json Console::LineJson(const Line& line) {
  core::Json j = {{"text", line.text}, {"stream", StreamName(line.stream)}};
  if (line.cut) j["cut"] = true;
  return j;
}

core::Json Console::TakeBatchLocked() {
  core::Json lines = core::Json::array();
  for (const auto& l : pending_) lines.push_back(LineJson(l));
  core::Json batch = {{"gameId", game_id_}, {"serverCode", server_code_}, {"firstSeq", pending_first_seq_}, {"lines", std::move(lines)},
                      {"skipped", skipped_}};
  pending_first_seq_ += pending_.size();
  pending_.clear();
  pending_bytes_ = 0;
  skipped_ = 0;
  return batch;
}

void Console::FlushLoop(std::stop_token stop) {
  launcherlog::Recover("minecraft-console", [&] {
    std::unique_lock lock(mu_);
    auto last = std::chrono::steady_clock::time_point::min();
    while (!stop.stop_requested()) {
      wake_.wait(lock, stop, [&] { return !pending_.empty() || finished_; });
      if (stop.stop_requested()) break;
      // The first batch goes out at once. Later ones wait out the interval, since the predicate is
      // always false and only a stop request ends the wait early; lines arriving meanwhile join
      // the batch.
      if (last != std::chrono::steady_clock::time_point::min()) {
        // At most one batch per interval, the last one too.
        wake_.wait_until(lock, stop, last + limits_.batch_interval, [] { return false; });
        if (stop.stop_requested()) break;
      }
      if (!pending_.empty()) {
        core::Json batch = TakeBatchLocked();
        // emit_ runs unlocked, so feeding goes on meanwhile and the callback may call Snapshot.
        lock.unlock();
        emit_(batch);
        last = std::chrono::steady_clock::now();  // the interval counts from the batch's delivery
        lock.lock();
      }
      if (finished_ && pending_.empty()) break;
    }
    drained_ = true;
  });
  std::lock_guard lock(mu_);
  // Repeated outside Recover so that Finish is released however the body ended.
  drained_ = true;
  wake_.notify_all();
}

core::Json Console::Snapshot() const {
  std::lock_guard lock(mu_);
  core::Json lines = core::Json::array();
  for (const auto& l : ring_) lines.push_back(LineJson(l));
  core::Json j = {{"gameId", game_id_}, {"serverCode", server_code_}, {"firstSeq", first_seq_}, {"lines", std::move(lines)},
                  {"running", !exit_.has_value()}, {"logName", log_path_.filename().string()}};
  if (exit_) j["exit"] = ExitJson(*exit_);
  return j;
}

std::vector<std::string> Console::Tail(size_t n) const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  // The comparison avoids unsigned wrap: with 5 lines, n = 2 starts at 3 and n = 9 at 0.
  const size_t from = ring_.size() > n ? ring_.size() - n : 0;
  for (size_t i = from; i < ring_.size(); ++i) out.push_back(ring_[i].text);
  return out;
}

}  // namespace gameconsole
