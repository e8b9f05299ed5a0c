// Links of the "tavrolin" scheme with which web pages of the network open the launcher, e.g.
// tavrolin://mcl?server=Survival. ParseURL reads one link, ParseArgs finds the first link among the
// command-line arguments; a text longer than kMaxLinkBytes is no link (a start with it only brings
// the running launcher forward). Parsing is lenient (empty target or server code still count as a link);
// Valid() is the rule the application applies before it acts on a request.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"

namespace protocol {

inline constexpr std::string_view kScheme = "tavrolin";
inline constexpr std::string_view kTargetServerList = "mcl";
inline constexpr size_t kMaxTokenBytes = 64;
// A longer text (blanks around it aside) is no link: nothing the network links to needs more.
inline constexpr size_t kMaxLinkBytes = 2048;

struct OpenRequest {
  std::string url;          // the link, trimmed
  std::string target;       // normalised target token
  std::string server_code;  // normalised server code
  bool operator==(const OpenRequest&) const = default;
};

// {"url", "target", "server_code"}.
core::Json ToJson(const OpenRequest& request);

std::optional<OpenRequest> ParseURL(std::string_view text);
std::optional<OpenRequest> ParseArgs(const std::vector<std::string>& args);

// Trimmed, stripped of leading and trailing "/", lower-cased, only letters and digits of any
// script, "_" and "-" kept, cut to 64 bytes (never inside a character).
std::string normalizeToken(std::string_view text);

// Target "mcl" and a non-empty server code.
bool Valid(const OpenRequest& request);

}  // namespace protocol
