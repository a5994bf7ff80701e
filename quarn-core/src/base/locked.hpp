#pragma once
// A value and the lock that guards it, declared together so that every reader finds the lock.

#include <mutex>
#include <shared_mutex>

namespace quarn_core::base {

// A value behind a reader-writer lock.
template <class T, class Mutex = std::shared_mutex>
struct RwLocked {
  mutable Mutex mutex;
  T value;
};

// A value behind a mutex.
template <class T>
struct Locked {
  mutable std::mutex mutex;
  T value;
};

}  // namespace quarn_core::base
