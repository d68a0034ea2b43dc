#pragma once

// Text from outside (adapter names from the system's listing, miner output)
// may hold bytes that are not UTF-8; whatever takes only UTF-8 (JSON, the
// metrics exposition) gets it with each such byte replaced.

#include <string>
#include <string_view>

namespace util {

// `text` with every byte that does not belong to a well-formed UTF-8
// sequence (overlong forms, surrogates and code points past U+10FFFF
// included) replaced by U+FFFD.
std::string ValidUtf8(std::string_view text);

}  // namespace util
