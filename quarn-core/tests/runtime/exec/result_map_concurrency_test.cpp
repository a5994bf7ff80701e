// The result store's reset between frames, driven as the runtime drives it: writers on several
// threads store a frame's values in one slot and give back their unit of the slot's in-flight
// count; the thread that gives back the last unit resets the slot and starts the next frame. A
// reset must find every store of the frame, whichever thread made it, and a frame that stored
// nothing must leave the slot as empty as it found it.

#include "runtime/exec/result_map.hpp"

#include <quarn_testing/watchdog.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace quarn_core::buffers {
namespace {

using quarn_types::CmTypes;

constexpr std::size_t kWriters = 4;
constexpr std::size_t kInstances = 3;
constexpr int kFrames = 3000;

std::vector<Node> one_node_per_writer() {
  std::vector<Node> nodes;
  for (std::size_t k = 0; k < kWriters; ++k) {
    Node n;
    n.id = static_cast<NodeId>(k);
    n.name = "n" + std::to_string(k);
    n.factor = kInstances;
    nodes.push_back(std::move(n));
  }
  return nodes;
}

NodeInfo key(std::size_t slot, std::size_t node, std::size_t index) {
  NodeInfo k;
  k.slot = slot;
  k.node_id = static_cast<NodeId>(node);
  k.index = index;
  k.count = 1;
  return k;
}

// Frame f: writer w stores only when (f + w) % 3 != 0, and in every third frame no writer
// stores at all; the kinds rotate over an inline scalar, a boxed text and a skipped mark.
bool stores(int frame, std::size_t writer) {
  return frame % 3 != 2 && (static_cast<std::size_t>(frame) + writer) % 3 != 0;
}

TEST(ResultStoreFrames, TheResetAfterAFramesLastUnitEmptiesEveryStoreOfThatFrame) {
  quarn_testing::Watchdog dog;
  const std::vector<Node> nodes = one_node_per_writer();
  LockFreeResultMap store(nodes, nodes.size(), 2);
  const CmTypes text = CmTypes::String("boxed");
  std::atomic<int> frame{0};
  std::atomic<std::uint64_t> in_flight{kWriters};
  std::atomic<int> leftovers{0};

  auto writer = [&](std::size_t w) {
    for (int f = 0; f < kFrames; ++f) {
      while (frame.load(std::memory_order_acquire) != f) std::this_thread::yield();
      if (stores(f, w)) {
        for (std::size_t i = 0; i < kInstances; ++i) {
          switch ((static_cast<std::size_t>(f) + i) % 3) {
            case 0: store.set(key(0, w, i), CmTypes::I64(f)); break;
            case 1: store.set(key(0, w, i), text); break;
            default: store.set_skipped(key(0, w, i)); break;
          }
        }
      }
      // The last unit of the frame: reset the slot, check it, start the next frame.
      if (in_flight.fetch_sub(1, std::memory_order_seq_cst) == 1) {
        store.reinit_slot(0);
        for (std::size_t n = 0; n < kWriters; ++n) {
          for (std::size_t i = 0; i < kInstances; ++i) {
            if (store.tag_at(store.entry_index(0, n, i)) != LockFreeResultMap::kEmpty) {
              leftovers.fetch_add(1, std::memory_order_relaxed);
            }
          }
        }
        in_flight.store(kWriters, std::memory_order_seq_cst);
        frame.store(f + 1, std::memory_order_release);
      }
    }
  };
  std::vector<std::thread> threads;
  for (std::size_t w = 0; w < kWriters; ++w) threads.emplace_back(writer, w);
  for (std::thread& t : threads) t.join();

  EXPECT_EQ(leftovers.load(), 0) << "entries a reset left filled";
  EXPECT_EQ(text.strong_count(), 1u) << "boxes a reset left held";
}

}  // namespace
}  // namespace quarn_core::buffers
