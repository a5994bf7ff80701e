// The bridge's node functions called from several threads at once: every call holds the
// interpreter lock from its attach step to its detach step, handles are shared between threads,
// and handles released on threads outside any bridge call are freed by a later call on any thread.

#include <atomic>
#include <thread>

#include <quarn_testing/watchdog.hpp>

#include "bridge_host.hpp"

namespace {

using namespace bridge_test;

constexpr int kThreads = 4;
constexpr int kRounds = 150;

std::string text_of_bytes(const CmTypes& value) {
  const auto bytes = value.as_bytes().value();
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

long long int_in(const CmTypes& handle) {
  Gil gil;
  return PyLong_AsLongLong(object_in(handle));
}

TEST(BridgeConcurrency, FourThreadsCallEveryExportAtOnceAndDeferredReleasesAreAllFreed) {
  quarn_testing::Watchdog watchdog;
  start_python();
  const Bridge& b = bridge();
  exec_in_probe("counter = 0");
  const long long alive_before = int_in(call(b.call_any, {load_probe("alive")}));

  // One handle shared by every thread, as a CustomType copy and as an AnyHeld value.
  const CmTypes shared_add = load_probe("add");
  const CmTypes shared_held = shared_add.held();

  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const CmTypes add_copy = shared_add;
      for (int i = 0; i < kRounds; ++i) {
        const CmTypes own_add = call(b.load, {CmTypes::String("bridge_probe"), CmTypes::String("add")});
        const CmTypes& adder = (i % 3 == 0) ? own_add : (i % 3 == 1) ? add_copy : shared_held;
        const CmTypes sum = call(b.call_any, {adder, CmTypes::I64(t * 1000), CmTypes::None(), CmTypes::I64(i)});
        if (int_in(sum) != t * 1000 + i) failures.fetch_add(1);

        const std::string payload = std::to_string(t) + ":" + std::to_string(i);
        const CmTypes echo = load_probe("echo_bytes");
        const CmTypes echoed =
            call(b.call_bytes, {echo,
                                CmTypes::Bytes(std::span<const std::uint8_t>(
                                    reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size())),
                                CmTypes::String("|m")});
        if (text_of_bytes(echoed) != payload + "|m") failures.fetch_add(1);

        if (!call(b.call_void, {load_probe("bump"), CmTypes::None()}).is_none()) failures.fetch_add(1);

        // Released here, outside any bridge call: goes through the deferred list.
        CmTypes tracked = call(b.call_any, {load_probe("make_tracked")});
        tracked = CmTypes::None();
      }
    });
  }
  for (std::thread& t : threads) t.join();

  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(eval_repr("counter"), std::to_string(kThreads * kRounds));
  // Any later bridge call frees what is still deferred.
  EXPECT_EQ(int_in(call(b.call_any, {load_probe("alive")})), alive_before);
  EXPECT_EQ(shared_add.strong_count(), 2u);
}

}  // namespace
