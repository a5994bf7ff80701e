#pragma once
// Named places between two steps of the runtime's lock-free protocols, where tests inject yields
// or waits through base::TestHook<RacePoint>; compiled to nothing outside test builds.

#include "base/test_hooks.hpp"

#include <cstdint>

namespace quarn_core::runtime {

// Named places between two steps of a lock-free protocol, for base::TestHook<RacePoint>.

enum class RacePoint : std::uint8_t {
  InFlightRaised,      // dispatch: the slot's in-flight count is raised, the generation not yet read
  BeforeStaleCheck,    // execution/resolution: about to compare the task's generation with the slot's
  ResultStored,        // execution: the result is stored, the completion not yet resolved
  BeforeInFlightDrop,  // resolution: successors dispatched, the in-flight count not yet lowered
  UnitHandedOn,        // worker resolution: its unit handed on to the tasks it sent, all queued
  BeforeIdleGiveBack,  // pool idle step: about to give back the in-flight units its worker carried
  BeforeGatheredStep,  // worker: about to apply the decrements it gathered under its carried units
  SentMarkReset,       // re-arm: the sent mark is reset, the dependency count not yet raised
  SlotReleased,        // slot check: a completed slot is released, its next frame not yet started
  WorkerCompleting,    // worker: announced as a completer, the shutdown flag read clear, no claim yet
  FrameGiven,          // restart: the slot's next frame number is taken, the completion not yet counted
  FrameCounted,        // completion: the frame is counted, the slot not yet released (a restarting
                       // slot: counted after its next frame's number is taken)
  SlotHandedOver,      // slot priority: a Buffering slot is Active and unlocked, its tasks not yet queued
  ReadsMissing,        // input gate: a task was found to miss a read, it is not held yet
  TaskHeld,            // input gate: a task is in its slot's held list, its reads not yet looked at again
  PacketPlaced,        // admission: a packet's completion is in the batch or the slot's buffer
  CarriersAwaited,     // state release: a worker still carries units; the release waits for them
  SlotParking,         // frame window: a slot's next frame is not admitted, the slot not yet parked
  WindowMoved,         // frame window: the oldest frame moved on, the parked slots not yet looked at
  FrameStarted,        // restart: the slot's next frame is queued, its completion claim not yet given up
};

#define QUARN_RACE_HOOKS QUARN_TEST_HOOKS
inline void race_point(RacePoint p) noexcept { base::TestHook<RacePoint>::at(p); }

}  // namespace quarn_core::runtime
