/*
 * Fuzzes manifest decoding and the steps run on a decoded manifest, then gives the same bytes to
 * the trust state decoder.
 */
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "launcher/detail/internal.h"
#include "launcher/launcher.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto m = launcher::DecodeManifest(text)) {
    (void)launcher::detail::ValidateManifestMetadata(*m, "alpha");
    // Path validation must not pass a file whose path SafeRelPath refuses, or returns as absolute
    // or starting with "../".
    if (launcher::detail::ValidateManifestFilePaths(*m)) {
      for (const auto& f : m->files) {
        const auto rel = launcher::SafeRelPath(f.path);
        if (!rel || rel->starts_with("../") || rel->starts_with('/')) __builtin_trap();
      }
    }
    launcher::detail::ApplyLaunchDefaults(*m);
  }
  (void)launcher::detail::DecodeTrustState(text);
  return 0;
}
