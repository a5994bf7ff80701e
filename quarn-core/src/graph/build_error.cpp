/*
 * Builds the display text through the fmt formatter, prefix included.
 */
#include "graph/build_error.hpp"

namespace quarn_core {

std::string BuildError::to_string() const { return fmt::format("{}", *this); }

}  // namespace quarn_core
