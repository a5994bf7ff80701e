/*
 * Releases the timing front, then the recorder; the counters go with the object afterwards.
 */
#include "runtime/state/telemetry.hpp"

namespace quarn_core::runtime {

Telemetry::~Telemetry() {
  timing.reset();
  recorder.reset();
}

}  // namespace quarn_core::runtime
