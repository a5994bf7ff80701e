#include "base/channel.hpp"

#include <cstdint>

#include "base/fatal.hpp"

namespace quarn_core::base::detail {

void Waker::register_waiter(WaitContext* cx, std::uint32_t operation) {
  std::lock_guard lock(mu_);
  entries_.push_back(Entry{cx, operation});
  empty_.store(false, std::memory_order_seq_cst);
}

void Waker::unregister(WaitContext* cx) noexcept {
  std::lock_guard lock(mu_);
  std::erase_if(entries_, [cx](const Entry& e) { return e.cx == cx; });
  empty_.store(entries_.empty(), std::memory_order_seq_cst);
}

void Waker::notify_slow() noexcept {
  std::uint32_t* word = nullptr;
  {
    std::lock_guard lock(mu_);
    // Entries whose context another channel selected already, or that aborted, stay until their
    // thread unregisters them; skip them and wake the first one still waiting.
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->cx->try_claim(it->operation)) {
        word = it->cx->address();
        entries_.erase(it);
        break;
      }
    }
    empty_.store(entries_.empty(), std::memory_order_seq_cst);
  }
  // Woken outside the lock, so that the woken thread does not block at once on this lock when
  // it unregisters. Its context may be gone by now: FUTEX_WAKE only uses the address as a key
  // and never touches the memory, and a stray wake-up of a later wait at the same address is
  // harmless (every futex wait re-checks its word).
  if (word != nullptr) WakeWord::wake_address(word);
}

void Waker::disconnect() noexcept {
  std::lock_guard lock(mu_);
  for (const Entry& e : entries_) {
    if (e.cx->try_claim(e.operation)) e.cx->wake();
  }
}

std::size_t Waker::waiting() const noexcept {
  std::lock_guard lock(mu_);
  return entries_.size();
}

void fatal_bad_capacity(std::size_t capacity) {
  fatal("bounded channel capacity must be between 1 and 2^62, not {}", capacity);
}

}  // namespace quarn_core::base::detail
