#pragma once

#include <map>
#include <string>

#include "util/result.h"

namespace shell {

// The page's files by path relative to the page's root ("index.html",
// "assets/index-3f2a.js"), with their content.
using PageFiles = std::map<std::string, std::string, std::less<>>;

// The page compiled into the program: the files Vite built, or a stand-in
// that says the page was not built.
PageFiles EmbeddedPage();
// False when EmbeddedPage is the stand-in.
bool EmbeddedPageIsBuilt();

// Every regular file below `dir` (hidden ones skipped).
util::Result<PageFiles> ReadPageFolder(const std::string& dir);

}  // namespace shell
