#pragma once
// The state dump: a JSON snapshot of the runtime for a person who wants to see where a run stands
// or why it stalled. Per frame slot its state, frame, generation and counters; the frames in
// flight; the progress counters; the scheduler's job counters; the completion-queue length; the
// network side's parked packets.
//
// Taking a snapshot changes nothing. It may be taken at any moment, also while the resolution,
// receiver and worker threads run: each value is read once with an atomic load, one after the
// other, so the values need not agree with each other (a slot's counters may belong to two
// successive frames). The two reader-writer locks of the slot tables are taken for reading one
// after the other, never together, and the parked-packet mutex only for one copy of its keys.

#include <nlohmann/json.hpp>

#include <string>

namespace quarn_core::runtime {

class NetCtx;

class StateDumper {
 public:
  // The snapshot as a JSON value. Objects are sorted maps: their keys come out in ascending byte
  // order whatever the order they were added in. Every number is an unsigned integer.
  static nlohmann::json dump_value(const NetCtx& shared);

  // The snapshot as text: sorted keys, two blanks of indent per level, one member or element per
  // line, ": " between key and value, no final line break. A failure of the JSON writer is the
  // fatal error "state JSON".
  static std::string dump(const NetCtx& shared);
};

}  // namespace quarn_core::runtime
