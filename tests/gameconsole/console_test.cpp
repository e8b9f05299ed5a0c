// The game console: lines out of arbitrary chunks, redaction before anything leaves it, the bounds
// of the ring, the game log and the batches, and the pace of the batches.
#include "gameconsole/gameconsole.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "core/fileio.h"
#include "support/temp_dir.h"

namespace {

using gameconsole::Stream;
using namespace std::chrono_literals;

std::vector<std::string> Texts(const core::Json& lines) {
  std::vector<std::string> out;
  for (const auto& l : lines) out.push_back(l["text"].get<std::string>());
  return out;
}

TEST(CleanLine, RedactsSecretsAndDropsTerminalControls) {
  const std::vector<std::string> secrets = {"dnl_0123456789abcdef", "MC4CAQAwBQYDK2VwBCIEI"};
  struct Case {
    const char* name;
    std::string raw;
    // True when the line was cut short, so its end may be the beginning of a secret whose rest is
    // lost.
    bool cut;
    std::string want;
  };
  // In the cut case the tail "dnl_0123456789" is the first 14 of the secret's 20 characters and is
  // redacted, while the 4 characters of "dnl_" alone are too few to count. Escape sequences and
  // the bell character vanish whole, but a tab stays.
  const Case cases[] = {
      {"plain line", "[12:00:01] [Render thread/INFO]: Setting user: player", false,
       "[12:00:01] [Render thread/INFO]: Setting user: player"},
      // A mod printing the game's arguments: no name=value form, only the known value tells.
      {"token as a bare argument", "args: [--username, player, --accessToken, dnl_0123456789abcdef, --uuid, x]", false,
       "args: [--username, player, --accessToken, <redacted>, --uuid, x]"},
      {"key from the environment", "TAVROLIN_LAUNCH_PRIVATE_KEY is MC4CAQAwBQYDK2VwBCIEI!", false,
       "TAVROLIN_LAUNCH_PRIVATE_KEY is <redacted>!"},
      {"the log's own rules", "accessToken=abc refresh_token: def mail a.b@example.com", false,
       "accessToken=<redacted> refresh_token: <redacted> mail <redacted-email>"},
      {"colours and controls", "\x1b[32m[INFO]\x1b[0m ok\x07\x1b(B done\tend", false, "[INFO] ok done\tend"},
      {"a cut line ending inside the token", "x=1 token dnl_0123456789", true, "x=1 token <redacted>"},
      {"too short a beginning to tell anything", "see dnl_", true, "see dnl_"},
      {"the same end of an uncut line stays", "prefix dnl_0123456789", false, "prefix dnl_0123456789"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(gameconsole::CleanLine(c.raw, secrets, c.cut), c.want);
  }
}

TEST(CutUTF8, NeverSplitsACharacter) {
  EXPECT_EQ(gameconsole::CutUTF8("abc", 5), "abc");
  // The limit counts bytes, and byte 3 falls inside the second letter, so the cut moves back to 2
  // bytes. A limit of 4 ends exactly between two letters and needs no such step.
  EXPECT_EQ(gameconsole::CutUTF8("абв", 3), "а");  // two bytes each
  EXPECT_EQ(gameconsole::CutUTF8("абв", 4), "аб");
}

TEST(Console, LinesFromChunksBothStreamsAndTheGameLog) {
  testsupport::TempDir dir;
  gameconsole::Limits limits;
  // The two limits differ so that one long line shows both cuts: the page copy ends at 16 bytes,
  // the copy in the log file at 32.
  limits.page_line_bytes = 16;
  limits.log_line_bytes = 32;
  gameconsole::Console console("game-1", "main", limits, nullptr);
  ASSERT_TRUE(console.OpenLog(dir / "game.log"));
  // Blank entries must not act as secrets: an empty string would match at every position of every
  // line.
  console.SetSecrets({"", "  ", "s3cret-token-value"});
  console.Feed(Stream::kOut, "first li");
  console.Feed(Stream::kErr, "an error\r\n");
  console.Feed(Stream::kOut, "ne\r\nsecond s3cret-to");
  // Completes a secret that was split over two chunks. Redaction has to work on the joined line,
  // because neither chunk holds the whole value.
  console.Feed(Stream::kOut, "ken-value\n" + std::string(40, 'x') + "\nunfinished");
  // Finish turns the pending "unfinished" into a line although no newline ever came.
  console.Finish({.code = 1, .duration_ms = 1234, .crash_report = "crash.txt", .crash_report_path = dir / "crash.txt"});
  console.Feed(Stream::kOut, "after the end\n");  // ignored

  const core::Json snap = console.Snapshot();
  EXPECT_EQ(Texts(snap["lines"]), (std::vector<std::string>{"an error", "first line", "second <redacted",
                                                            std::string(16, 'x'), "unfinished"}));
  EXPECT_EQ(snap["lines"][0]["stream"], "err");
  EXPECT_EQ(snap["lines"][1]["stream"], "out");
  // An uncut line has no "cut" key at all, rather than one set to false.
  EXPECT_FALSE(snap["lines"][1].contains("cut"));
  EXPECT_EQ(snap["lines"][2]["cut"], true);  // "second <redacted>" is 17 bytes
  EXPECT_EQ(snap["lines"][3]["cut"], true);
  EXPECT_EQ(snap["gameId"], "game-1");
  EXPECT_EQ(snap["serverCode"], "main");
  EXPECT_EQ(snap["running"], false);
  EXPECT_EQ(snap["logName"], "game.log");
  // Only the crash report's name appears here, not its path.
  EXPECT_EQ(snap["exit"], core::Json({{"exitCode", 1}, {"signal", 0}, {"durationMs", 1234}, {"crashReport", "crash.txt"}}));
  // The redacted line is whole here because its 17 bytes fit in the log's 32, and the note on the
  // long line follows the 32 kept bytes.
  EXPECT_EQ(core::ReadFile(dir / "game.log").value(),
            "an error\nfirst line\nsecond <redacted>\n" + std::string(32, 'x') +
                " [line cut at 32 bytes]\nunfinished\n");
  EXPECT_EQ(console.Tail(2), (std::vector<std::string>{std::string(16, 'x'), "unfinished"}));
}

TEST(Console, TheRingAndTheGameLogStayWithinTheirBounds) {
  testsupport::TempDir dir;
  gameconsole::Limits limits;
  limits.ring_lines = 4;
  // The byte bound bites before the line bound: two lines of 6 bytes make 12, which is over 10, so
  // the ring never gets to its 4 lines.
  limits.ring_bytes = 10;
  limits.log_bytes = 2 << 20;  // MiB, as the note counts
  gameconsole::Console console("game-1", "main", limits, nullptr);
  ASSERT_TRUE(console.OpenLog(dir / "game.log"));
  for (int i = 0; i < 6; ++i) console.Feed(Stream::kOut, "line " + std::to_string(i) + "\n");
  core::Json snap = console.Snapshot();
  // 6 bytes each: only one fits in 10 bytes
  EXPECT_EQ(Texts(snap["lines"]), (std::vector<std::string>{"line 5"}));
  // Sequence numbers start at 0 and go on counting past dropped lines, so they name a line's place
  // in the whole output, not in the ring.
  EXPECT_EQ(snap["firstSeq"], 5);

  // With its newline each line is 1024 bytes, so 3000 of them go well past the 2 MiB bound of the
  // log.
  const std::string block(1023, 'y');
  for (int i = 0; i < 3000; ++i) console.Feed(Stream::kOut, block + "\n");  // 3 MiB
  console.Finish({});
  const std::string log = core::ReadFile(dir / "game.log").value();
  // The extra 200 bytes leave room for the closing note, which is written on top of the bound.
  EXPECT_LE(log.size(), size_t(2 << 20) + 200);
  EXPECT_TRUE(log.ends_with("[launcher] the game's output passed 2 MiB; the rest is not written to this file\n"))
      << log.substr(log.size() - 200);
  snap = console.Snapshot();
  // The newest line is kept even though lines of 1023 bytes were fed against a bound of 10, so the
  // ring does not end up empty.
  EXPECT_EQ(snap["lines"].size(), 1u);
  // The 6 short lines took numbers 0 to 5 and the long ones 6 to 3005.
  EXPECT_EQ(snap["firstSeq"], 6 + 3000 - 1);
}

TEST(Console, BatchesComeAtMostOncePerIntervalAndAccountForEveryLine) {
  gameconsole::Limits limits;
  limits.batch_interval = 50ms;
  limits.batch_lines = 100;
  std::mutex mu;
  std::vector<std::chrono::steady_clock::time_point> times;
  std::vector<core::Json> batches;
  // The callback may run on another thread than the one feeding lines, hence the mutex around both
  // vectors.
  gameconsole::Console console("game-7", "main", limits, [&](const core::Json& batch) {
    std::lock_guard lock(mu);
    times.push_back(std::chrono::steady_clock::now());
    batches.push_back(batch);
  });
  const auto start = std::chrono::steady_clock::now();
  int fed = 0;
  // Up to about 50 lines go in per millisecond, far more than 100 per 50 ms, so batches have to
  // skip lines and the skipped count gets exercised.
  while (std::chrono::steady_clock::now() - start < 600ms) {
    console.Feed(Stream::kOut, "line " + std::to_string(fed++) + "\n");
    if (fed % 50 == 0) std::this_thread::sleep_for(1ms);
  }
  console.Feed(Stream::kErr, "last words\n");
  ++fed;
  // Finish must run before this thread takes mu: the last batch goes through the callback, which
  // needs the same mutex.
  console.Finish({.code = 0});
  std::lock_guard lock(mu);  // the last batch was sent before Finish returned
  ASSERT_GE(batches.size(), 3u);
  // Allows 1 ms of tolerance, since the times are taken inside the callback. The final batch from
  // Finish is held to the same pace.
  for (size_t i = 1; i < times.size(); ++i) EXPECT_GE(times[i] - times[i - 1], 49ms) << "batch " << i;
  // For example, if the first batch skipped 400 lines and carries 100, its firstSeq is 400, next
  // becomes 500 and seen becomes 500.
  uint64_t next = 0, seen = 0;
  for (const auto& b : batches) {
    EXPECT_EQ(b["gameId"], "game-7");
    EXPECT_LE(b["lines"].size(), 100u);
    // every line is either in a batch or counted as skipped before it
    EXPECT_EQ(b["firstSeq"].get<uint64_t>(), next + b["skipped"].get<uint64_t>());
    next = b["firstSeq"].get<uint64_t>() + b["lines"].size();
    seen += b["lines"].size() + b["skipped"].get<uint64_t>();
  }
  EXPECT_EQ(seen, uint64_t(fed));
  // Skipped lines lie before the ones a batch carries, so the newest output survives even when the
  // feed is too fast.
  EXPECT_EQ(Texts(batches.back()["lines"]).back(), "last words");
  EXPECT_EQ(batches.back()["lines"].back()["stream"], "err");
}

}  // namespace
