#pragma once

// The ground types every module builds on, below even the platform layer:
// an operation's result or its error.

#include <expected>
#include <string>
#include <utility>

namespace base {

// An operation's failure: the text that reaches the user or the log.
struct Error {
  std::string text;
};

template <typename T>
using Result = std::expected<T, Error>;

// Result<void> reads as Status at call sites that only succeed or fail.
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(std::string text) {
  return std::unexpected<Error>(Error{std::move(text)});
}

inline Status Ok() { return {}; }

}  // namespace base
