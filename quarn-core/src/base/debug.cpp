/*
 * Sends text already formatted by print_debug to the logger as one DEBUG event under kDebugTarget.
 */
#include "base/debug.hpp"

namespace quarn_core::detail {

void emit_debug(std::string message) { base::log_emit(base::Level::Debug, kDebugTarget, std::move(message)); }

}  // namespace quarn_core::detail
