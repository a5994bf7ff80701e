#pragma once
// A mutex that owns its value and remembers a failure while it was held: a guard destroyed while
// an exception thrown after its lock is unwinding (a FatalError ending the holder's thread)
// marks the mutex poisoned, so that later holders can tell the value may be half updated.
// Locking still succeeds; the guard reports the poison.

#include <atomic>
#include <exception>
#include <mutex>
#include <optional>
#include <utility>

namespace quarn_core::base {

template <class T>
class PoisonMutex {
 public:
  class Guard {
   public:
    Guard(Guard&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)),
          unwinding_at_lock_(other.unwinding_at_lock_),
          poisoned_(other.poisoned_) {}
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    Guard& operator=(Guard&& other) noexcept {
      if (this != &other) {
        release();
        owner_ = std::exchange(other.owner_, nullptr);
        unwinding_at_lock_ = other.unwinding_at_lock_;
        poisoned_ = other.poisoned_;
      }
      return *this;
    }
    ~Guard() { release(); }

    T& operator*() const noexcept { return owner_->value_; }
    T* operator->() const noexcept { return &owner_->value_; }
    // Whether the mutex was poisoned when this guard took it.
    bool poisoned() const noexcept { return poisoned_; }

   private:
    friend class PoisonMutex;
    void release() noexcept {
      if (owner_ == nullptr) return;
      // More exceptions in flight than when the lock was taken: this guard is being destroyed
      // by the unwinding of an exception thrown while it was held.
      if (std::uncaught_exceptions() > unwinding_at_lock_) owner_->poisoned_.store(true, std::memory_order_relaxed);
      owner_->mutex_.unlock();
      owner_ = nullptr;
    }

    explicit Guard(PoisonMutex& owner) noexcept
        : owner_(&owner),
          unwinding_at_lock_(std::uncaught_exceptions()),
          poisoned_(owner.poisoned_.load(std::memory_order_relaxed)) {}

    PoisonMutex* owner_;
    int unwinding_at_lock_;
    bool poisoned_;
  };

  PoisonMutex() = default;
  explicit PoisonMutex(T value) : value_(std::move(value)) {}
  template <class... Args>
  explicit PoisonMutex(std::in_place_t, Args&&... args) : value_(std::forward<Args>(args)...) {}
  PoisonMutex(const PoisonMutex&) = delete;
  PoisonMutex& operator=(const PoisonMutex&) = delete;

  // Always locks; guard.poisoned() tells whether an earlier holder failed.
  Guard lock() {
    mutex_.lock();
    return Guard(*this);
  }

  std::optional<Guard> try_lock() {
    if (!mutex_.try_lock()) return std::nullopt;
    return std::optional<Guard>(Guard(*this));
  }

  bool is_poisoned() const noexcept { return poisoned_.load(std::memory_order_relaxed); }

 private:
  std::mutex mutex_;
  // Written and read under mutex_ by guards; is_poisoned() may read it without the lock.
  std::atomic<bool> poisoned_{false};
  T value_{};
};

}  // namespace quarn_core::base
