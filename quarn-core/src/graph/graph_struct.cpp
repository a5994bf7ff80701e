/*
 * Names socket kinds and condition operations for their DebugForm writers; a value beyond the
 * enumerators gets the first name.
 */
#include "graph/graph_struct.hpp"

namespace quarn_core {

std::string_view to_string(SocketType t) noexcept {
  switch (t) {
    case SocketType::Udp: return "Udp";
  }
  return "Udp";
}

std::string_view to_string(ConditionOp op) noexcept {
  switch (op) {
    case ConditionOp::Eq: return "Eq";
    case ConditionOp::Neq: return "Neq";
    case ConditionOp::Gt: return "Gt";
    case ConditionOp::Lt: return "Lt";
  }
  return "Eq";
}

}  // namespace quarn_core
