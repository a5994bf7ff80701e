#pragma once
// Per-node tables that graph compilation fills once and every runtime thread reads without locks:
// how to assemble a call's argument list, which predecessor results an argument takes, the
// compiled node condition, and the flags that steer dispatch and resolution.

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "graph/graph_struct.hpp"

namespace quarn_core::runtime {

using quarn_types::CmTypes;
using quarn_types::NodeFunction;

// One result (`Res`) or dependency (`Dep`) argument of a node.
struct ResPredCache {
  std::optional<std::uint64_t> pred_group_size;  // group_size of the node the value names (absent for Dep)
  std::optional<std::uint64_t> group_size;       // the owning node's group_size (absent for Dep)
  std::vector<std::int64_t> indexes;             // the predecessor indexes; empty without predecessor and for Dep
  std::uint64_t pred_factor = 0;                 // factor of the node the value names; 0 for Dep
  std::uint64_t factor = 0;                      // the owning node's factor
  NodeId node = 0;                               // the owning node
  NodeId pred = 0;                               // the node id carried by the value
  bool is_dep = false;                           // a Dep argument is passed as None and only orders execution
  bool consecutive = false;                      // two or more indexes, each one above the one before

  bool operator==(const ResPredCache&) const = default;
};

// How to assemble one call's argument list. Positions count the cached arguments: for a node's
// own arguments the conditioned ones are left out (and the later ones move up); for a node
// condition's arguments nothing is left out.
struct ArgCacheEntry {
  // The template: one slot per argument of the full list, holding a constant (or the single value
  // of a one-value init object) at its position, None where the value comes at run time and in the
  // spare trailing slots that left-out arguments free.
  std::vector<CmTypes> const_args{};
  std::vector<std::size_t> multi_ref_positions{};  // Ref to an init object with two or more values
  // Those objects' values, parallel to the positions: the init object's own list, shared, not copied.
  std::vector<ObjectValues> multi_ref_values{};
  std::vector<std::size_t> index_positions{};     // Ref 0: the instance index
  std::vector<std::size_t> workers_positions{};   // Ref 1: the worker count
  std::vector<std::size_t> result_positions{};    // Res and Dep arguments
  std::vector<std::size_t> result_arg_indexes{};  // their indexes in the full list, parallel
  std::vector<ResPredCache> res_preds{};          // one per cached Res or Dep argument, in order
};

// A compiled node condition: the condition function is called with `args` and its result compared
// with `expected` by `operation`.
struct NodeConditionCache {
  ArgCacheEntry args;
  CmTypes expected;
  NodeFunction condition_fn = nullptr;
  ConditionOp operation = ConditionOp::Eq;
};

// A bulk form of a node function: called once for instances first .. end - 1 with one argument
// list; its result is dropped.
using RangeFunction = CmTypes (*)(std::size_t first, std::size_t end, const CmTypes* args, std::size_t count);

// Per predecessor id: the largest index count of a node's unconditioned Res/Dep arguments from
// it, 0 where none. Reads as a list indexed by predecessor id, one entry more than the highest id
// named (a single 0 when none is named, empty for "$network"), but holds only the ids named, so
// that a node late in a long graph does not carry an entry for every node before it.
class PredIndexCounts {
 public:
  struct Entry {
    NodeId pred = 0;
    std::uint64_t count = 0;
    bool operator==(const Entry&) const = default;
  };

  PredIndexCounts() = default;  // the empty list
  // From the largest index count per named predecessor.
  static PredIndexCounts from(const std::map<NodeId, std::uint64_t>& counts);

  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  // The count for predecessor `pred`; 0 for an id not named, also beyond size().
  std::uint64_t operator[](std::size_t pred) const noexcept;
  std::span<const Entry> entries() const noexcept { return entries_; }  // the named ids, ascending
  std::vector<std::uint64_t> dense() const;                             // the whole list

  bool operator==(const PredIndexCounts&) const = default;
  friend bool operator==(const PredIndexCounts& a, const std::vector<std::uint64_t>& b) { return a.dense() == b; }

 private:
  std::vector<Entry> entries_;
  std::size_t size_ = 0;
};

// How a call's argument list is made, decided once when the graph is compiled.
enum class ArgForm : std::uint8_t {
  // For each instance, from the argument cache: a prepared list kept per worker
  // (`use_arg_templates`) or a fresh one.
  Gathered,
  // The same list for every instance, of values that carry no shared block: the cache's
  // constants are passed as they are, nothing is copied or gathered.
  Fixed,
  // As Fixed, with every value None (arguments that only order execution): one shared list of
  // Nones serves every such node, so the call reads nothing of its node.
  Nones,
};

// The longest list the `Nones` form passes.
inline constexpr std::size_t kMaxNoneArgs = 16;

namespace detail {
// kMaxNoneArgs None values, at namespace scope so that a call reads no initialisation guard.
extern const std::array<CmTypes, kMaxNoneArgs> g_none_args;
}  // namespace detail

// kMaxNoneArgs None values, shared by every call of the `Nones` form.
inline const CmTypes* none_args() noexcept { return detail::g_none_args.data(); }

// The form of an argument cache (`Gathered` when any value varies between instances or carries a
// shared block).
ArgForm arg_form_of(const ArgCacheEntry& args) noexcept;

// How a worker releases the successors of a task it ran (runtime/resolve/worker_step.cpp).
enum class StepRelease : std::uint8_t {
  General,      // the successor walk (runtime/resolve/successor_release.hpp), every rule tested per edge
  None,         // no successor edge
  One,          // one count-only edge to a successor of one instance under an exact count
  OneGathered,  // One, to a successor whose count takes many decrements a frame (a wide join)
  Many,         // 2 .. kMaxPlainSuccs edges, each like One's
};

// A worker's plan for the tasks of a node, decided once when the runtime takes the tables, each
// field with its rule in `prepare_worker_steps` (runtime/resolve/worker_step.cpp). Packed into
// six bytes of the node entry's first line.
struct [[gnu::packed]] WorkerPlan {
  StepRelease release : 3 = StepRelease::General;
  // With a planned release: the call is the whole run of a single task (the node's fixed
  // arguments, no result to store, no record, no task times, nothing to decide before it runs).
  bool fixed_call : 1 = false;
  // A task of this node that a worker releases is kept by that worker, whatever the node costs.
  bool keep_released : 1 = false;
  // One: the successor's task is kept (its `keep_released`).
  bool next_kept : 1 = false;
  // One, Many: each successor's count takes this one decrement a frame and nothing else.
  bool counted_once : 1 = false;
  // Its completions are counted at once, not deferred with the unit (an initial or condition node).
  bool counts_at_once : 1 = false;
  std::uint8_t succs = 0;  // successor edges
  std::uint32_t at = 0;    // One*: the successor's id; Many: the first edge in the successor arena
};
static_assert(sizeof(WorkerPlan) == 6 && alignof(WorkerPlan) == 1);

// Aligned to a cache line and laid out hot first: what every task and every release of the node
// reads (function, factor, dispatch fields, flags and the constants' list) sits on the entry's
// first 64 bytes, so that a task touches one line of its node's entry and a graph of many nodes
// keeps a working set of one line per node (the rest of the entry is read on rarer paths).
struct alignas(64) NodeCacheEntry {
  NodeFunction node_fn = nullptr;
  std::uint64_t factor = 0;
  std::uint64_t affinity_group = 0;  // the scheduler's worker group for the node's tasks
  std::uint8_t priority = kPriorityNormal;
  ArgForm arg_form = ArgForm::Gathered;  // how its calls get their argument list
  bool initial = false;                  // its completions do not count against a slot's pending tasks
  bool condition_task = false;           // a conditioned argument or a node condition
  bool resolve_on_worker = false;        // no successor has a condition (on the node or an argument)
  bool store_result = false;             // some node reads its results
  bool one_to_one = false;               // one-to-one follower of its only result predecessor
  // Every instance of every predecessor it reads counts once against its one dependency count,
  // and nothing in the graph is ever skipped: an instance released by the decrement that takes
  // that count to 0 reads only stored results (see `mark_inputs_follow_count`).
  bool inputs_follow_count = false;
  bool use_arg_templates = false;  // workers may keep its prepared argument list per thread
  bool unchecked_wrapper = false;  // written 0; the runtime builder may set it
  // The worker's plan for a task of this node: none (General) here; the runtime sets it when it
  // takes the tables (`prepare_worker_steps`, runtime/resolve/worker_step.hpp). In the six bytes
  // the fields above leave free before `args`, on the line every task reads.
  WorkerPlan plan;
  ArgCacheEntry args;  // the node's unconditioned arguments (`const_args` first)

  PredIndexCounts pred_index_counts;
  std::string name;
  std::string function_name;
  std::optional<NodeConditionCache> condition;  // exactly when the node has a node condition
  std::uint64_t cond_index = 0;                 // position in the walk of the graph's condition nodes; 0 otherwise
  std::uint64_t successor_count = 0;
  std::optional<RangeFunction> range_fn;  // never set by compilation
};

// The list a call of a node of the `Fixed` or `Nones` form takes (`args.const_args.size()` values).
inline const CmTypes* fixed_args(const NodeCacheEntry& e) noexcept {
  return e.arg_form == ArgForm::Nones ? none_args() : e.args.const_args.data();
}

// An argument cache and, beside it, the largest index count of each predecessor that its Res and
// Dep arguments name.
struct ArgCacheBuild {
  ArgCacheEntry entry;  // res_preds left empty
  std::map<NodeId, std::uint64_t> pred_index_counts;
};

// Builds the argument cache of one argument list, leaving out conditioned arguments when
// `skip_conditioned` is set. `owner` names the node in the fatal errors for a Ref to an init object
// that does not exist or holds no values.
ArgCacheBuild build_arg_cache(std::span<const Arg> args, const InitObjects& objects, bool skip_conditioned,
                              std::string_view owner);

// The result records of one argument list of `owner` (its own arguments, or its condition's),
// leaving out conditioned arguments when `skip_conditioned` is set. A Res or Dep value that names
// no node of `nodes` is a fatal error.
std::vector<ResPredCache> build_res_preds(const Node& owner, std::span<const Arg> args, bool skip_conditioned,
                                          std::span<const Node> nodes);

// Fatal errors, naming `owner`, for the references of `args` that name nothing: a Ref to an init
// object that does not exist or holds no values, a Res or Dep value beyond the node list.
void check_arg_references(std::string_view owner, std::span<const Arg> args, std::size_t node_count,
                          const InitObjects& objects);

// The `pred_index_counts` list of a node from its predecessor map.
PredIndexCounts pred_index_count_list(const std::map<NodeId, std::uint64_t>& counts);

}  // namespace quarn_core::runtime
