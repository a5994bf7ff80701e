#pragma once
// Debug printing of the engine's internals (graph loading, compilation, dependency counts).
// The text is formatted only when DEBUG is enabled for the target "quarn_core::debug".

#include <fmt/format.h>

#include <string>
#include <string_view>
#include <utility>

#include "base/log.hpp"

namespace quarn_core {

inline constexpr std::string_view kDebugTarget = "quarn_core::debug";

namespace detail {
void emit_debug(std::string message);
}  // namespace detail

// Emits one DEBUG event of target "quarn_core::debug" whose message is the formatted text.
template <class... Args>
void print_debug(fmt::format_string<Args...> format, Args&&... args) {
  if (!base::log_enabled(base::Level::Debug, kDebugTarget)) return;
  detail::emit_debug(fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace quarn_core
