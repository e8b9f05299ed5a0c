// Cost of one log record with fields through the redaction rules, written to a real file.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>

#include "launcherlog/launcherlog.h"

namespace {

void BM_WriteRecordWithFields(benchmark::State& state) {
  // mkdtemp replaces the X characters in place, so this has to be a writable array.
  char tmpl[] = "/tmp/tavrolin-bench-XXXXXX";
  const std::filesystem::path root = ::mkdtemp(tmpl);
  (void)launcherlog::Init(root);
  for (auto _ : state) {
    // The fields mix plain values with a token in a URL query, an access_token key and an e-mail
    // address, so both harmless and sensitive input is measured.
    launcherlog::Write(launcherlog::Level::kInfo, "http", "request completed GET /api/v1/servers/public?game=minecraft",
                       {{"request_id", "http-0123456789ab"},
                        {"status", 200},
                        {"duration_ms", 42},
                        {"url", "https://api.example.com/api/v1/users/me?token=abc"},
                        {"access_token", "eyJhbGciOi"},
                        {"note", "player bob@example.com connected"}});
  }
  // The log is closed before its directory is removed.
  launcherlog::Close();
  std::filesystem::remove_all(root);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_WriteRecordWithFields);

// Measures the text rules alone, on a message without secrets and with no file involved.
void BM_SanitizePlainMessage(benchmark::State& state) {
  const std::string msg = "scan finished server=alpha files=10000 missing=12 duration_ms=812";
  for (auto _ : state) benchmark::DoNotOptimize(launcherlog::Sanitize(msg));
}
BENCHMARK(BM_SanitizePlainMessage);

}  // namespace

BENCHMARK_MAIN();
