#include "runtime/run/init.hpp"

#include "base/fatal.hpp"
#include "base/log.hpp"
#include "runtime/exec/arg_resolution.hpp"
#include "runtime/exec/result_map.hpp"
#include "runtime/net/network_init.hpp"
#include "runtime/resolve/dependency_counter.hpp"
#include "runtime/resolve/resolution_strategy.hpp"
#include "runtime/resolve/worker_step.hpp"
#include "runtime/run/runtime.hpp"
#include "sched/async_recorder.hpp"
#include "sched/custom_scheduler/custom_scheduler.hpp"
#include "sched/scheduler.hpp"
#include "timing/time_buffer/time_buffer.hpp"
#include "timing/utils_rdtsc.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <stdexcept>

namespace quarn_core::runtime {

namespace {

constexpr std::size_t kMaxSlots = 64;

// Refuses a graph with a node whose instances can never all be released: no frame that holds it
// would ever complete. A group's release follows from its count alone, whatever else the node
// carries: a condition (of either kind) decides whether a released instance runs, not when it is
// released, and a conditional edge is followed until every instance has passed; a loop adds no
// edge; a one-to-one follower's arrivals are the instances its count releases. Only a target edge
// into a node without a barrier releases its instance on every call, whatever the count, so such
// a node is left out. Progressive counting releases a group's last instance once the group has
// taken `deps_per_group` decrements, and at least one; a barrier fires once a decrement takes its
// count from above 0 to 0, so a barrier group that starts at 0 never fires. Per group, it counts
// the completions the node's incoming edges deliver in a frame when every predecessor instance
// completes: each predecessor has one edge, shaped by the argument its count comes from (later
// arguments on the same predecessor read, they do not count); an edge without a group decrements
// every group once per instance in its window, a grouped edge only the group
// (instance - lo) / group_div, and a group beyond the node's groups takes nothing.
void refuse_unreleasable_nodes(const GraphCompiled& c, const buffers::NodeDepMap& deps) {
  const std::vector<Node>& nodes = c.graph.nodes;
  if (deps.num_slots == 0) return;
  const std::span<const buffers::NodeDependencyEntry> entries = deps.slot(0);
  std::vector<std::vector<std::pair<std::size_t, const SuccEdge*>>> incoming(nodes.size());
  for (std::size_t x = 0; x < nodes.size(); ++x) {
    for (const SuccEdge& e : c.successor_arena.edges_of(x)) {
      if (e.succ < nodes.size()) incoming[e.succ].emplace_back(x, &e);
    }
  }
  for (std::size_t s = 0; s < nodes.size() && s < entries.size() && s < c.node_cache.size(); ++s) {
    const Node& node = nodes[s];
    const NodeCacheEntry& entry = c.node_cache[s];
    const buffers::NodeDependencyEntry& d = entries[s];
    // The "$network" pseudo-node is released by datagrams, not by edges.
    if (node.name == kNetworkNodeName) continue;
    if (entry.initial || d.factor() == 0 || d.num_groups() == 0) continue;
    std::vector<std::uint64_t> got(d.num_groups(), 0);
    bool by_count = true;
    for (const auto& [x, e] : incoming[s]) {
      if (e->target && !d.has_barrier()) {
        by_count = false;
        break;
      }
      const std::uint64_t lo = e->hi == kNoWindow ? 0 : e->lo;
      const std::uint64_t hi = std::min<std::uint64_t>(e->hi == kNoWindow ? nodes[x].factor : e->hi, nodes[x].factor);
      if (hi <= lo) continue;
      if (e->group_div == 0) {
        for (std::uint64_t& g : got) g += hi - lo;
        continue;
      }
      for (std::size_t q = 0; q < got.size(); ++q) {
        const std::uint64_t first = lo + q * e->group_div;
        const std::uint64_t end = std::min(hi, first + e->group_div);
        if (first < end) got[q] += end - first;
      }
    }
    if (!by_count) continue;
    const std::size_t last = d.factor() - 1;
    if (d.has_barrier() && d.deps_per_group() == 0) {
      base::fatal(
          "Node '{}' can never complete its instances 0-{}: its barrier awaits no predecessor completion per frame, "
          "so it never fires",
          node.name, last);
    }
    const std::uint64_t need = std::max<std::uint64_t>(1, d.deps_per_group());
    for (std::size_t q = 0; q < got.size(); ++q) {
      if (got[q] >= need) continue;
      // The last group also holds the instances past num_groups × group_size.
      const std::size_t first = q * d.group_size();
      base::fatal(
          "Node '{}' can never complete its instances {}-{}: they need {} predecessor completions per frame and "
          "the edges into the node deliver {}",
          node.name, first, q + 1 == got.size() ? last : first + d.group_size() - 1, need, got[q]);
    }
  }
}

// Refuses a grouped read of a predecessor instance that does not exist: in group mode instance i
// of a node reads one predecessor instance by its group (argument resolution's group rule), and
// an instance outside the predecessor's range would never be stored. The instance read grows
// with i, so the first and the last instance of the node bound every instance it reads.
void refuse_grouped_reads_outside(const GraphCompiled& c) {
  const std::vector<Node>& nodes = c.graph.nodes;
  ResolutionView view;
  view.nodes = nodes;
  view.group_by = &c.pred_group_by;
  for (std::size_t k = 0; k < nodes.size() && k < c.node_cache.size(); ++k) {
    const Node& node = nodes[k];
    if (node.factor == 0 || !node.group_size || *node.group_size == 0) continue;
    auto check = [&](const std::vector<ResPredCache>& reads) {
      for (const ResPredCache& rp : reads) {
        if (rp.is_dep || rp.indexes.size() != 1 || rp.pred >= nodes.size()) continue;
        const PredFetch f = pred_fetch_of(rp);
        for (const std::uint64_t i : {std::uint64_t{0}, node.factor - 1}) {
          if (grouped_pred_instance(f, i, view)) continue;
          base::fatal(
              "Node '{}' instance {} reads an instance of predecessor '{}' outside its {} instances (group_size {}, "
              "index {})",
              node.name, i, nodes[rp.pred].name, rp.pred_factor, *node.group_size, rp.indexes.front());
        }
      }
    };
    check(c.node_cache[k].args.res_preds);
    if (c.node_cache[k].condition) check(c.node_cache[k].condition->args.res_preds);
  }
}

// The receiver threads keep `recv_pool_size` buffers (at least one) of one packet each for every
// socket: their total must stay within what a machine gives a run.
constexpr std::uint64_t kMaxReceivePoolBytes = std::uint64_t{1} << 32;

tl::expected<void, BuildError> check_receive_pools(const GraphNetworkConfig& net, std::size_t recv_pool_size) {
  const std::size_t pool = std::max<std::size_t>(recv_pool_size, 1);
  unsigned __int128 bytes = 0;
  const bool overflow = __builtin_mul_overflow(static_cast<unsigned __int128>(net.num_sockets), pool, &bytes) ||
                        __builtin_mul_overflow(bytes, net.packet_length, &bytes);
  if (!overflow && bytes <= kMaxReceivePoolBytes) return {};
  return tl::unexpected(BuildError(
      fmt::format("the receive buffer pools of {} sockets, {} buffers of {} bytes each, exceed the limit of {} bytes",
                  net.num_sockets, pool, net.packet_length, kMaxReceivePoolBytes)));
}

}  // namespace

void select_unchecked_wrappers(std::span<const NodeCacheEntry> node_cache) {
  if (std::getenv("QUARN_DISABLE_UNCHECKED_WRAPPERS") != nullptr) {
    QUARN_LOG(base::Level::Info, kInitTarget, "unchecked wrappers disabled via QUARN_DISABLE_UNCHECKED_WRAPPERS");
    return;
  }
  const auto selected =
      std::count_if(node_cache.begin(), node_cache.end(), [](const NodeCacheEntry& e) { return e.unchecked_wrapper; });
  QUARN_LOG(base::Level::Info, kInitTarget, "unchecked wrapper selection complete",
            {{"selected", fmt::to_string(selected)}, {"total", fmt::to_string(node_cache.size())}});
}

std::vector<Node> result_store_layout(const Graph& graph) {
  std::size_t count = graph.nodes.size();
  if (graph.post_nodes) count = std::max(count, graph.post_nodes->size());
  std::vector<Node> layout(count);
  for (std::size_t k = 0; k < count; ++k) {
    Node& n = layout[k];
    n.id = static_cast<NodeId>(k);
    n.factor = 0;
    if (k < graph.nodes.size()) n.factor = graph.nodes[k].factor;
    if (graph.post_nodes && k < graph.post_nodes->size()) n.factor = std::max(n.factor, (*graph.post_nodes)[k].factor);
  }
  return layout;
}

tl::expected<QuarnRt, BuildError> QuarnRtBuilder::build() && {
  QuarnRtBuilder b = std::move(*this);

  // 1 - 2. Slot count and queue capacity.
  b.slots = std::min(b.slots, b.max_frames);
  if (b.slots == 0) return tl::unexpected(BuildError("slots must be >= 1 (got 0)"));
  if (b.slots > kMaxSlots) {
    return tl::unexpected(BuildError(fmt::format(
        "Quarn supports at most {} concurrent slots (got {}); this limit is enforced by the u64 completion bitmaps",
        kMaxSlots, b.slots)));
  }
  if (b.batch_queue_capacity == 0) return tl::unexpected(BuildError("batch_queue_capacity must be > 0 (got 0)"));
  // An intake that takes nothing at once and never spins never takes a completion: every frame
  // that resolves through the queue would hang.
  if (b.batching_size == 0 && b.spin_iterations == 0) {
    return tl::unexpected(
        BuildError("batching_size and spin_iterations are both 0: no completion would ever be taken from the queue"));
  }
  if (!b.scheduler) base::fatal("the runtime builder needs a scheduler");

  // 3. Unchecked wrappers.
  select_unchecked_wrappers(b.compiled.node_cache);

  // 6. Core split.
  const SchedulerImpl& sched = *b.scheduler;
  b.system_threads = sched.system_threads();
  b.core_offset = sched.system_core_start();
  b.receiver_threads = sched.receiver_threads();
  b.receiver_core_offset = sched.receiver_core_start();
  b.workers = sched.num_workers();
  b.single_slot = b.slots == 1;

  // 7. Timing. Counter stamps need the calibrated frequency: calibrate before the front exists.
  std::shared_ptr<time_buffer::TimeBufferManager> timing;
  if (b.use_rdtsc) (void)RDTSC_FREQ_GHZ.get();
  if (b.timing) {
    timing = std::make_shared<time_buffer::TimeBufferManager>(time_buffer::TimeBufferManager::new_async(
        b.slots + b.system_threads, b.system_threads, b.use_rdtsc, b.exclude_frames));
  }

  // 8. Recorder.
  std::shared_ptr<AsyncRecorder> recorder;
  if (b.record) {
    recorder = b.recorder ? std::move(b.recorder)
                          : std::make_shared<AsyncRecorder>(b.system_threads + b.receiver_threads + b.workers, 100);
  }
  b.recorder.reset();

  // 9. Dependency counter.
  GraphCompiled& compiled = b.compiled;
  refuse_grouped_reads_outside(compiled);
  auto counter = base::fatal_on_exhaustion(
      fmt::format("Out of memory while building the runtime tables for {} slots", b.slots), [&] {
        return std::make_shared<MultiThreadedCounter>(b.slots, std::move(compiled.dep_counts), compiled.graph.nodes);
      });
  refuse_unreleasable_nodes(compiled, counter->node_dep_map());
  for (std::size_t k = 0; k < compiled.node_cache.size(); ++k) {
    if (compiled.node_cache[k].inputs_follow_count) counter->count_exactly(k);
  }
  if (base::log_enabled(base::Level::Debug, kRuntimeLogTarget)) {
    base::log_emit(base::Level::Debug, kRuntimeLogTarget,
                   fmt::format("\nDependencyCounter initialized:\n{}\n", counter->debug_info()));
  }

  // 11. Network side: the packet queue and the bound sockets (the section checked first).
  std::size_t packet_capacity = 1;
  std::vector<NetworkSocket> sockets;
  if (compiled.graph.network_config) {
    const GraphNetworkConfig& net = *compiled.graph.network_config;
    if (auto ok = check_receive_pools(net, b.recv_pool_size); !ok) return tl::unexpected(std::move(ok.error()));
    packet_capacity = packet_queue_capacity(net.frame_packets);
    auto bound = bind_network(net, compiled.graph, compiled.pred_windows, b.receiver_threads, b.socket_recv_buf_bytes);
    if (!bound) return tl::unexpected(std::move(bound.error()));
    sockets = std::move(*bound);
  }

  // 12. Result store: frame slots, the resolution threads' timing slots, the post slot.
  const std::vector<Node> layout = result_store_layout(compiled.graph);
  auto store = base::fatal_on_exhaustion(
      fmt::format("Out of memory while building the runtime tables for {} slots", b.slots), [&] {
        return std::make_shared<buffers::LockFreeResultMap>(layout, layout.size(), b.slots + b.system_threads + 1);
      });

  // 13. The state.
  EngineParts parts;
  RuntimeConfig& c = parts.config;
  c = static_cast<const RuntimeConfig&>(b);
  // Task times keep the plain run's choices: the instances of a coalesced bulk task are timed one
  // by one (exec/task_run.hpp). So does the task record on the pool, which records each instance of
  // a bulk task, and each task a worker runs next in the same job, as a task of its own; the custom
  // scheduler records a job as one task, so there the run keeps a task per instance.
  c.coalesce_cheap_nodes = b.coalesce_cheap_nodes && (!recorder || sched.pool() != nullptr);
  parts.graph_cache = make_graph_cache(compiled);
  parts.graph = std::move(compiled.graph);
  parts.scheduler = std::move(b.scheduler);
  parts.dep_counter = std::move(counter);
  parts.result_map = std::move(store);
  parts.strategy = std::make_shared<MultiSlotBatchStrategy>();
  parts.completion_capacity = b.batch_queue_capacity;
  parts.packet_capacity = packet_capacity;
  parts.timing = std::move(timing);
  parts.recorder = std::move(recorder);
  parts.start = b.start;
  const std::size_t max_frames = c.max_frames;
  std::shared_ptr<Engine> shared;
  try {
    shared = Engine::create(std::move(parts));
    if (shared->graph->network_config) install_network(*shared, std::move(sockets));
  } catch (const std::bad_alloc&) {
    base::fatal("Out of memory while building the runtime for {} frames", max_frames);
  } catch (const std::length_error&) {
    base::fatal("Out of memory while building the runtime for {} frames", max_frames);
  }

  // 14. The custom scheduler's node executor is installed with the state (Engine::create).
  return QuarnRt(std::move(shared), b.registry);
}

}  // namespace quarn_core::runtime
