#pragma once
// Memory for the work-stealing pool's jobs: one heap of fixed-size blocks per pool thread (and one
// for spawns from outside the pool), so that a spawn allocates nothing in the steady state and a
// job finished on another thread is never handed to that thread's `free`.

#include "base/spin.hpp"

#include <atomic>
#include <cstddef>
#include <new>
#include <vector>

namespace quarn_core::work_stealing {

// A heap of blocks of kBlockSize bytes, cut from slabs that live as long as the heap.
//
// Protocol. `local_`, `slabs_` and `outgoing_` belong to the heap's owner: its pool thread (for
// the heap of outside spawns: whoever holds the pool's try-lock around it). `remote_` is a stack
// of blocks freed by other threads:
//  - any thread pushes a chain of blocks with a compare-exchange (release): the links it wrote
//    into the blocks, and everything the job wrote before it was destroyed, are published with it;
//  - only the owner takes from it, always the whole stack at once, with an exchange (acquire), and
//    only when its own list is empty. No single block is ever popped, so a pusher's
//    compare-exchange cannot succeed on a stale head (no ABA), and a block is reused only after
//    the exchange that handed it back, which happens after its job was destroyed.
// A pool thread that frees a block of another heap keeps it in a batch for that heap and pushes
// the batch as one chain once it holds kBatch blocks, or when the thread runs out of work
// (flush_outgoing). Other threads push single blocks.
class JobHeap {
 public:
  static constexpr std::size_t kBlockSize = base::kCacheLine;  // also keeps two jobs off one line
  static constexpr std::size_t kBatch = 32;
  static constexpr std::size_t kSlabBlocks = 64;

  JobHeap() = default;
  JobHeap(const JobHeap&) = delete;
  JobHeap& operator=(const JobHeap&) = delete;
  ~JobHeap() {
    for (void* slab : slabs_) ::operator delete (slab, std::align_val_t{kBlockSize});
  }

  // Before any use: this heap's index among `heaps` heaps of the pool.
  void init(std::size_t index, std::size_t heaps) {
    index_ = index;
    outgoing_.assign(heaps, Batch{});
  }

  // Owner only: a block of kBlockSize bytes aligned to kBlockSize.
  void* allocate() {
    if (local_ == nullptr) {
      local_ = remote_.exchange(nullptr, std::memory_order_acquire);
      if (local_ == nullptr) add_slab();
    }
    FreeBlock* block = local_;
    local_ = block->next;
    return block;
  }

  // Owner only: a block of this heap.
  void free_own(void* p) noexcept { local_ = new (p) FreeBlock{local_}; }

  // Owner only: a block of `home`, another heap of the same pool, freed by this heap's thread.
  void free_foreign(JobHeap& home, void* p) noexcept {
    Batch& batch = outgoing_[home.index_];
    auto* block = new (p) FreeBlock{batch.head};
    if (batch.head == nullptr) batch.tail = block;
    batch.head = block;
    if (++batch.count == kBatch) {
      home.push_chain(batch.head, batch.tail);
      batch = Batch{};
    }
  }

  // Owner only: hands every batch held for other heaps back. `heaps` is the pool's array of heaps.
  void flush_outgoing(JobHeap* heaps) noexcept {
    for (std::size_t i = 0; i < outgoing_.size(); ++i) {
      Batch& batch = outgoing_[i];
      if (batch.count == 0) continue;
      heaps[i].push_chain(batch.head, batch.tail);
      batch = Batch{};
    }
  }

  // Any thread: a block of this heap.
  void free_remote(void* p) noexcept {
    auto* block = new (p) FreeBlock{nullptr};
    push_chain(block, block);
  }

  // Owner only: the number of slabs cut so far.
  std::size_t slab_count() const noexcept { return slabs_.size(); }

 private:
  struct FreeBlock {
    FreeBlock* next;
  };
  struct Batch {
    FreeBlock* head = nullptr;
    FreeBlock* tail = nullptr;
    std::size_t count = 0;
  };

  void push_chain(FreeBlock* head, FreeBlock* tail) noexcept {
    FreeBlock* top = remote_.load(std::memory_order_relaxed);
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

  alignas(base::kCacheLine) std::atomic<FreeBlock*> remote_{nullptr};  // other threads push, owner takes all
  alignas(base::kCacheLine) FreeBlock* local_ = nullptr;               // owner only
  std::size_t index_ = 0;
  std::vector<Batch> outgoing_;  // owner only, by heap index
  std::vector<void*> slabs_;     // owner only
};

}  // namespace quarn_core::work_stealing
