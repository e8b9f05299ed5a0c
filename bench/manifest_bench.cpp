// Cost of turning a signed manifest's bytes into a checked Manifest: the JSON decode, the file path
// checks and the digest, for a client of the size of the development network's large fixture.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "core/sha256.h"
#include "launcher/detail/internal.h"
#include "launcher/launcher.h"

namespace {

// Builds the JSON text by hand; the same count gives the same text, so results stay comparable.
std::string ManifestText(int files) {
  std::string out = R"({"schemaVersion":3,"kind":"tavrolin.minecraft.client.manifest","sequence":7,)"
                    R"("publishedAt":"2026-12-01T10:00:00Z","id":"r7","serverCode":"main","mcVersion":"1.20.1",)"
                    R"("assetIndex":"5","mainClass":"cpw.mods.bootstraplauncher.BootstrapLauncher",)"
                    R"("managedDirs":["mods","libraries"],"files":[)";
  for (int i = 0; i < files; ++i) {
    // Hashing the index gives each entry a well-formed digest of its own without any file content.
    const std::string hash = core::Sha256Hex(std::to_string(i));
    // Every fifth entry is a library: 10 gives lib10/1.0/lib10-1.0.jar. The others lie in a
    // directory named after the first two digits of their hash.
    const std::string path = i % 5 == 0 ? fmt::format("libraries/net/tavrolin/devnet/lib{0}/1.{1}/lib{0}-1.{1}.jar", i, i % 10)
                                        : fmt::format("assets/objects/{}/{}", hash.substr(0, 2), hash);
    // Doubled braces are literal ones in a format string; the comma precedes every entry but the
    // first.
    out += fmt::format(R"({}{{"path":"{}","size":{},"sha256":"{}"}})", i ? "," : "", path, 50'000 + i, hash);
  }
  out += R"(],"launch":{"auth":{"mode":"tavrolin_online"},"jvmArgs":["-Xms1G"],"gameArgs":["--launchTarget","forge_client"]}})";
  return out;
}

void BM_DecodeAndCheckManifest(benchmark::State& state) {
  // Built once outside the loop, so only decoding, path checks and digest are timed.
  const std::string text = ManifestText(int(state.range(0)));
  for (auto _ : state) {
    auto m = launcher::DecodeManifest(text);
    if (!m || !launcher::detail::ValidateManifestFilePaths(*m)) state.SkipWithError("manifest refused");
    benchmark::DoNotOptimize(launcher::detail::ManifestDigest(text));
    benchmark::DoNotOptimize(m);
  }
  // Text size times iterations, which the library reports as throughput.
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
  state.counters["bytes"] = double(text.size());
}
BENCHMARK(BM_DecodeAndCheckManifest)->Arg(1'500)->Arg(20'000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
