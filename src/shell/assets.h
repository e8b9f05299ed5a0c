// Files embedded in the executable and served to the web view from memory. The build turns a
// directory of built front-end files into such a table (cmake/EmbedFiles.cmake); the shell serves
// it at tavrolin://app/ with index.html as the entry page.
#pragma once

#include <span>
#include <string_view>

namespace shell {

struct EmbeddedFile {
  std::string_view path;  // relative, with forward slashes: "index.html", "assets/index.js"
  std::string_view mime;  // from the extension: "text/html", "text/javascript", ...
  std::string_view data;
};

// The launcher's front end: frontend/dist when it was built before configuring, otherwise the
// placeholder page of src/shell/placeholder.
std::span<const EmbeddedFile> FrontendFiles();

// The page-side half of the bridge (src/shell/bridge.js), injected into every page of the origin.
std::span<const EmbeddedFile> BridgeScriptFiles();

// Looks a request path up in a table: leading slashes, a query and a fragment are ignored, and the
// empty path means index.html. Returns nullptr when nothing matches.
const EmbeddedFile* FindFile(std::span<const EmbeddedFile> files, std::string_view request_path);

}  // namespace shell
