#pragma once
// Memory for the work-stealing pool's jobs: one heap of fixed-size blocks per pool thread (and one
// for spawns from outside the pool), so that a spawn allocates nothing in the steady state and a
// job finished on another thread is never handed to that thread's `free`.

#include "base/spin.hpp"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <new>
#include <vector>

namespace quarn_core::work_stealing {

// A heap of blocks of kBlockSize bytes, cut from slabs that live as long as the heap.
//
// Blocks come back in two ways. The owner's own frees go onto a list linked through the blocks
// (they are in its cache). Blocks freed by other threads come back in *nodes*: a freed block that
// holds the addresses of up to kNodeSlots other freed blocks of the same heap, so that the freeing
// thread writes only into the node, and the owner, taking blocks back, reads the addresses from
// one or two cache lines instead of following a link through every block (a chain of cache misses
// on lines that the other thread last wrote).
//
// Protocol. `local_`, `node_`, `slabs_` and `outgoing_` belong to the heap's owner: its pool thread
// (for the heap of outside spawns: whoever holds the pool's try-lock around it). `remote_` is a
// stack of nodes freed by other threads:
//  - any thread pushes a chain of nodes with a compare-exchange (release): the addresses and
//    links it wrote into the nodes, and everything the jobs wrote before they were destroyed, are
//    published with it;
//  - only the owner takes from it, always the whole stack at once, with an exchange (acquire), and
//    only when it has nothing else left. No single node is ever popped, so a pusher's
//    compare-exchange cannot succeed on a stale head (no ABA), and a block is reused only after
//    the exchange that handed it back, which happens after its job was destroyed.
// A pool thread that frees a block of another heap fills a node for that heap and pushes it once
// it holds kBatch blocks (the node and kNodeSlots addresses), or when the thread runs out of work
// (flush_outgoing). Other threads push single blocks as empty nodes.
class JobHeap {
 public:
  static constexpr std::size_t kBlockSize = base::kCacheLine;  // also keeps two jobs off one line
  static constexpr std::size_t kSlabBlocks = 64;

 private:
  struct FreeBlock {
    FreeBlock* next;
  };
  struct FreeNode;
  static constexpr std::size_t kNodeHeader = 2 * sizeof(void*);

 public:
  static constexpr std::size_t kNodeSlots = (kBlockSize - kNodeHeader) / sizeof(void*);
  static constexpr std::size_t kBatch = 1 + kNodeSlots;  // blocks handed back at once

  JobHeap() = default;
  JobHeap(const JobHeap&) = delete;
  JobHeap& operator=(const JobHeap&) = delete;
  ~JobHeap() {
    for (void* slab : slabs_) ::operator delete (slab, std::align_val_t{kBlockSize});
  }

  // Before any use: this heap's index among `heaps` heaps of the pool.
  void init(std::size_t index, std::size_t heaps) {
    index_ = index;
    outgoing_.assign(heaps, nullptr);
  }

  // Owner only: a block of kBlockSize bytes aligned to kBlockSize.
  void* allocate() {
    if (local_ != nullptr) {
      FreeBlock* block = local_;
      local_ = block->next;
      return block;
    }
    if (node_ == nullptr) {
      node_ = remote_.exchange(nullptr, std::memory_order_acquire);
      if (node_ == nullptr) {
        add_slab();
        FreeBlock* block = local_;
        local_ = block->next;
        return block;
      }
    }
    if (node_->count != 0) return node_->blocks[--node_->count];
    FreeNode* node = node_;
    node_ = node->next;
    return node;
  }

  // Owner only: a block of this heap.
  void free_own(void* p) noexcept { local_ = new (p) FreeBlock{local_}; }

  // Owner only: a block of `home`, another heap of the same pool, freed by this heap's thread.
  void free_foreign(JobHeap& home, void* p) noexcept {
    FreeNode*& node = outgoing_[home.index_];
    if (node == nullptr) {
      node = new (p) FreeNode;
      return;
    }
    node->blocks[node->count++] = p;
    if (node->count == kNodeSlots) {
      home.push_chain(node, node);
      node = nullptr;
    }
  }

  // Owner only: hands every node held for other heaps back. `heaps` is the pool's array of heaps.
  void flush_outgoing(JobHeap* heaps) noexcept {
    for (std::size_t i = 0; i < outgoing_.size(); ++i) {
      if (outgoing_[i] == nullptr) continue;
      heaps[i].push_chain(outgoing_[i], outgoing_[i]);
      outgoing_[i] = nullptr;
    }
  }

  // Any thread: a block of this heap.
  void free_remote(void* p) noexcept {
    auto* node = new (p) FreeNode;
    push_chain(node, node);
  }

  // Owner only: the number of slabs cut so far.
  std::size_t slab_count() const noexcept { return slabs_.size(); }

 private:
  struct FreeNode {
    FreeNode* next = nullptr;
    std::size_t count = 0;  // addresses in `blocks`
    void* blocks[kNodeSlots];
  };
  static_assert(sizeof(FreeNode) <= kBlockSize && offsetof(FreeNode, blocks) == kNodeHeader);

  void push_chain(FreeNode* head, FreeNode* tail) noexcept {
    FreeNode* top = remote_.load(std::memory_order_relaxed);
    do {
      tail->next = top;
    } while (!remote_.compare_exchange_weak(top, head, std::memory_order_release, std::memory_order_relaxed));
  }

  void add_slab() {
    auto* slab = static_cast<unsigned char*>(::operator new (kSlabBlocks* kBlockSize, std::align_val_t{kBlockSize}));
    slabs_.push_back(slab);
    FreeBlock* list = nullptr;
    for (std::size_t i = kSlabBlocks; i-- > 0;) list = new (slab + i * kBlockSize) FreeBlock{list};
    local_ = list;
  }

  alignas(base::kCacheLine) std::atomic<FreeNode*> remote_{nullptr};  // other threads push, owner takes all
  alignas(base::kCacheLine) FreeBlock* local_ = nullptr;              // owner only
  FreeNode* node_ = nullptr;  // owner only: nodes taken from `remote_`, being handed out
  std::size_t index_ = 0;
  std::vector<FreeNode*> outgoing_;  // owner only, by heap index: the node being filled
  std::vector<void*> slabs_;         // owner only
};

}  // namespace quarn_core::work_stealing
