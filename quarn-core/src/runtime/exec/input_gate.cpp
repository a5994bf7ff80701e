#include "runtime/exec/input_gate.hpp"

#include "base/fatal.hpp"
#include "base/fence.hpp"
#include "runtime/exec/result_map.hpp"
#include "runtime/exec/arg_resolution.hpp"

#include <algorithm>

namespace quarn_core::runtime {

namespace {

constexpr std::size_t kNoInstance = static_cast<std::size_t>(-1);

// Instance count a task stands for: a single task is one instance.
std::uint64_t instances_of(const NodeInfo& t) noexcept { return t.count < 2 ? 1 : t.count; }

// What the reads of one instance (or of a run of instances) are in the task's slot: all stored;
// some not stored yet; or one of them belongs to an instance that did not run in the frame (it
// never will be stored, and the instance is settled without running).
enum class State : std::uint8_t { Stored, Missing, Skipped };

// How many predecessor instances one Res argument gives an instance, and which is its j-th, by the
// rules the argument gathering fetches by. An argument that reads no instance of its predecessor
// (a factor of 0, a group beyond the predecessor) reads kNoInstance: the reader reports the broken
// graph.
std::size_t reads_in(const PredFetch& f) noexcept {
  const std::size_t m = f.offsets.size();
  if (m == 0) return 0;
  if (f.pred_factor == 0 || m == 1 || m == f.owner_factor) return 1;
  return m;
}

std::size_t read_at(const ExecCtx& shared, const PredFetch& f, std::size_t i, std::size_t source_index, std::size_t j) {
  if (f.pred_factor == 0) return kNoInstance;
  const auto at = [&](std::int64_t o) {
    return static_cast<std::size_t>(find_pred_index(static_cast<std::int64_t>(i), o, f.pred_factor));
  };
  const std::size_t m = f.offsets.size();
  if (m == 1) {
    if (f.owner_group_size && *f.owner_group_size != 0) {
      return grouped_pred_instance(f, i, shared.view).value_or(kNoInstance);
    }
    return at(f.offsets[0]);
  }
  if (m == f.owner_factor) return source_index % f.pred_factor;
  return at(f.offsets[j]);
}

// The fetches whose reads a task of `node` waits for: its cached Res arguments (Dep arguments read
// nothing) and, with `condition`, what its condition reads: the condition function's result
// arguments, or else its conditioned arguments (which the node's own argument cache leaves out).
void fetches_of(const RunBase& shared, NodeId node, bool condition, std::vector<PredFetch>& out) {
  out.clear();
  const NodeCacheEntry& e = shared.node(node);
  for (const ResPredCache& r : e.args.res_preds) {
    if (!r.is_dep) out.push_back(pred_fetch_of(r));
  }
  if (!condition) return;
  if (e.condition) {
    for (const ResPredCache& r : e.condition->args.res_preds) {
      if (!r.is_dep) out.push_back(pred_fetch_of(r));
    }
    return;
  }
  const auto& nodes = shared.graph->nodes;
  base::check_index(node, nodes.size());
  const Node& n = nodes[node];
  for (const Arg& a : n.args) {
    if (!a.condition || !a.predecessor) continue;
    const std::optional<std::size_t> pred = a.value.as_res();
    if (!pred || *pred >= nodes.size()) continue;
    PredFetch f;
    f.pred = static_cast<NodeId>(*pred);
    f.pred_factor = nodes[*pred].factor;
    f.pred_group_size = nodes[*pred].group_size;
    f.offsets = a.predecessor->indexes;
    f.owner = node;
    f.owner_group_size = n.group_size;
    f.owner_factor = n.factor;
    f.group_by = a.predecessor->group_by;
    out.push_back(f);
  }
}

// Where a look at a task's reads stopped: instance offset, fetch, read of that fetch, and the
// result found missing there.
struct Pos {
  std::uint64_t instance = 0;
  std::uint32_t fetch = 0;
  std::uint32_t read = 0;
  std::uint64_t key = 0;
};

// The look at the reads of one task. One look at a time per thread (its fetch list is the
// thread's). A read of the predecessor instance just looked at is not loaded again when it was
// stored (instances of a bulk task often read the same one): a stored tag stays stored in its
// frame.
class Look {
 public:
  Look(const ExecCtx& shared, const NodeInfo& task, bool condition)
      : shared_(shared), task_(task), fetches_(scratch()) {
    fetches_of(shared, task.node_id, condition, fetches_);
  }

  bool reads_nothing() const noexcept { return fetches_.empty(); }

  // The state of the instance at offset `at.instance` from (`at.fetch`, `at.read`) on; at a
  // missing read, `at` says where it is.
  State scan(Pos& at) {
    const std::size_t i = task_.index + at.instance;
    for (; at.fetch < fetches_.size(); ++at.fetch, at.read = 0) {
      const PredFetch& f = fetches_[at.fetch];
      const std::size_t n = reads_in(f);
      for (; at.read < n; ++at.read) {
        const std::size_t p = read_at(shared_, f, i, task_.source_index, at.read);
        const std::uint8_t t = tag(f.pred, p);
        if (t == buffers::LockFreeResultMap::kSkipped) return State::Skipped;
        if (t == buffers::LockFreeResultMap::kEmpty) {
          at.key = held_key(f.pred, p);
          return State::Missing;
        }
      }
    }
    return State::Stored;
  }

  // Goes on from where a held run's look stopped: true with `at` at the next missing read, false
  // when none is left (each instance reads only stored or skipped results).
  bool resume(Pos& at) {
    const std::uint64_t n = instances_of(task_);
    for (; at.instance < n; ++at.instance, at.fetch = 0, at.read = 0) {
      if (scan(at) == State::Missing) return true;
    }
    return false;
  }

  // Splits the task into runs of consecutive instances in the same state, in order, and passes
  // each to `emit(run, state, where)` (`where`: the first missing read of a missing run, at the
  // run's first instance).
  template <class Emit>
  void split(Emit&& emit) {
    const std::uint64_t n = instances_of(task_);
    Pos start;
    State state = State::Stored;
    const auto emit_run = [&](std::uint64_t end) {
      Pos where = start;
      where.instance = 0;
      emit(run(start.instance, end), state, where);
    };
    for (std::uint64_t k = 0; k < n; ++k) {
      Pos at;
      at.instance = k;
      const State s = scan(at);
      if (k != 0 && s != state) emit_run(k);
      if (k == 0 || s != state) {
        start = at;
        state = s;
      }
    }
    emit_run(n);
  }

 private:
  static std::vector<PredFetch>& scratch() {
    static thread_local std::vector<PredFetch> list = [] {
      std::vector<PredFetch> l;
      l.reserve(8);
      return l;
    }();
    return list;
  }

  // The task's instances from offset `from` to `to`; the whole task keeps its own count.
  NodeInfo run(std::uint64_t from, std::uint64_t to) const noexcept {
    NodeInfo r = task_;
    if (from == 0 && to == instances_of(task_)) return r;
    r.index = task_.index + from;
    r.count = to - from;
    return r;
  }

  // The store tag of one read; a read outside the store counts as stored: nothing will ever be
  // stored there, so the task goes out and its argument gathering reports the broken read.
  std::uint8_t tag(NodeId pred, std::size_t p) {
    if (p == memo_p_ && pred == memo_pred_ && p != kNoInstance) return memo_tag_;
    const buffers::LockFreeResultMap& store = *shared_.result_map;
    if (p == kNoInstance || pred >= store.num_nodes() || p >= store.node_count(pred) ||
        task_.slot >= store.num_slots()) {
      return buffers::LockFreeResultMap::kBoxed;
    }
    const std::uint8_t t = store.tag_at(store.entry_index(task_.slot, pred, p));
    if (t != buffers::LockFreeResultMap::kEmpty) {
      memo_pred_ = pred;
      memo_p_ = p;
      memo_tag_ = t;
    }
    return t;
  }

  const ExecCtx& shared_;
  const NodeInfo task_;
  std::vector<PredFetch>& fetches_;
  NodeId memo_pred_ = 0;
  std::size_t memo_p_ = kNoInstance;
  std::uint8_t memo_tag_ = 0;
};

HeldList& held_list(SlotsCtx& shared, std::size_t slot) {
  auto& lists = shared.slot_data->held;
  base::check_index(slot, lists.size());
  return lists[slot];
}

bool same_run(const HeldTask& h, const NodeInfo& t, bool condition) noexcept {
  return h.task.node_id == t.node_id && h.task.index == t.index && h.task.generation == t.generation &&
         h.task.count == t.count && h.condition == condition;
}

HeldTask held_at(const NodeInfo& run, bool condition, const Pos& at) {
  return HeldTask{run, condition, at.instance, at.fetch, at.read};
}

Pos pos_of(const HeldTask& h) {
  Pos at;
  at.instance = h.instance;
  at.fetch = h.fetch;
  at.read = h.read;
  return at;
}

// The missing runs of one admission, filed and looked at again.
struct Filed {
  HeldTask held;
  std::uint64_t key = 0;
};

std::vector<Filed>& filed_scratch() {
  static thread_local std::vector<Filed> list;
  return list;
}

std::vector<HeldTask>& moved_scratch() {
  static thread_local std::vector<HeldTask> list;
  return list;
}

}  // namespace

bool admit_or_hold(ExecCtx& shared, NodeInfo& task, bool condition, std::vector<NodeInfo>& also) {
  if (task.is_post || task.node_id >= shared.graph_cache->node_cache.size()) return true;
  bool passed = false;
  const auto pass = [&](const NodeInfo& run, State state) {
    NodeInfo r = run;
    r.skipped = state == State::Skipped;
    if (!passed) {
      task = r;
      passed = true;
    } else {
      also.push_back(r);
    }
  };
  // The instances' states: runs that go now pass, missing runs are gathered to be filed.
  std::vector<Filed>& filed = filed_scratch();
  filed.clear();
  const NodeInfo whole = task;
  {
    Look look(shared, whole, condition);
    if (look.reads_nothing()) return true;
    look.split([&](const NodeInfo& run, State state, const Pos& at) {
      if (state != State::Missing) return pass(run, state);
      filed.push_back(Filed{held_at(run, condition, at), at.key});
    });
  }
  if (filed.empty()) return passed;

  race_point(RacePoint::ReadsMissing);
  HeldList& list = held_list(shared, whole.slot);
  SlotCounters& c = shared.slot(whole.slot);
  {
    std::lock_guard lock(list.mutex);
    for (const Filed& f : filed) list.waiting[f.key].push_back(f.held);
    c.held.store(c.held.load(std::memory_order_relaxed) + static_cast<std::uint32_t>(filed.size()),
                 std::memory_order_relaxed);
  }
  // Orders the filing against the stores of late producers: the count against a resolution
  // thread's, the fence against a worker's (see the header).
  touch_hold(c);
  base::seq_cst_fence();
  race_point(RacePoint::TaskHeld);

  // The second look, under the lock: a run a producer has taken meanwhile is the producer's.
  std::lock_guard lock(list.mutex);
  std::uint32_t held = c.held.load(std::memory_order_relaxed);
  for (const Filed& f : filed) {
    auto it = list.waiting.find(f.key);
    if (it == list.waiting.end()) continue;
    std::vector<HeldTask>& runs = it->second;
    auto at =
        std::find_if(runs.begin(), runs.end(), [&](const HeldTask& h) { return same_run(h, f.held.task, condition); });
    if (at == runs.end()) continue;
    HeldTask h = *at;
    Look again(shared, h.task, condition);
    Pos where = pos_of(h);
    const bool missing = again.resume(where);
    if (missing && where.key == f.key) continue;
    runs.erase(at);
    if (runs.empty()) list.waiting.erase(it);
    if (missing) {
      list.waiting[where.key].push_back(held_at(h.task, condition, where));
      continue;
    }
    --held;
    again.split([&](const NodeInfo& run, State state, const Pos&) { pass(run, state); });
  }
  c.held.store(held, std::memory_order_relaxed);
  return passed;
}

void take_released(ExecCtx& shared, std::size_t slot, NodeId node, std::size_t first, std::size_t count,
                   std::vector<HeldTask>& out) {
  if (slot >= shared.config.slots) return;
  SlotCounters& c = shared.slot(slot);
  if (c.held.load(std::memory_order_relaxed) == 0) return;
  HeldList& list = held_list(shared, slot);
  const std::uint32_t g = c.current_generation();
  std::vector<HeldTask>& moved = moved_scratch();
  std::lock_guard lock(list.mutex);
  std::uint32_t held = c.held.load(std::memory_order_relaxed);
  for (std::size_t p = first; p < first + count && held != 0; ++p) {
    auto it = list.waiting.find(held_key(node, p));
    if (it == list.waiting.end()) continue;
    moved.clear();
    moved.swap(it->second);
    list.waiting.erase(it);
    for (const HeldTask& h : moved) {
      if (h.task.generation != g) {  // its frame is over
        --held;
        continue;
      }
      Look look(shared, h.task, h.condition);
      Pos where = pos_of(h);
      if (look.resume(where)) {
        list.waiting[where.key].push_back(held_at(h.task, h.condition, where));
        continue;
      }
      --held;
      look.split([&](const NodeInfo& run, State state, const Pos&) {
        HeldTask r{run, h.condition};
        r.task.skipped = state == State::Skipped;
        out.push_back(r);
      });
    }
    moved.clear();
  }
  c.held.store(held, std::memory_order_relaxed);
}

}  // namespace quarn_core::runtime
