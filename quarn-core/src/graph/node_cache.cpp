/*
 * Builds the per-node argument tables when a graph is compiled. build_arg_cache sorts each kept
 * argument either into a constant slot of a template or into a position list that is filled at run
 * time. build_res_preds records each Res or Dep argument's predecessor details. arg_form_of then
 * reads the finished cache to choose how calls get their list. References that name nothing stop
 * the load through base::fatal instead of returning an error. PredIndexCounts keeps the largest
 * index count per predecessor sparsely, ascending by id, and expands it to a dense list on
 * request.
 */
#include "graph/node_cache.hpp"

#include <algorithm>
#include <array>
#include <limits>

#include "base/fatal.hpp"

namespace quarn_core::runtime {

namespace {

using quarn_types::CmTag;

// Object k of a Ref argument (k >= 2); the object must exist and hold a value.
const ObjectValues& checked_object(const InitObjects& objects, std::size_t k, std::string_view owner) {
  if (k >= objects.size()) base::fatal("Node '{}' refers to init object {}, which does not exist", owner, k);
  if (objects[k].empty()) base::fatal("Node '{}' refers to init object {}, which holds no values", owner, k);
  return objects[k];
}

void check_value(std::string_view owner, const CmTypes& value, std::size_t node_count, const InitObjects& objects) {
  // Refs 0 and 1 are the instance index and the worker count, filled at run time, so only k >= 2
  // is looked up in the objects.
  if (const auto k = value.as_ref(); k && *k >= 2) {
    checked_object(objects, *k, owner);
  } else if (const auto v = value.as_res(); v && *v >= node_count) {
    base::fatal("Node '{}' takes the result of node {}, which does not exist", owner, *v);
  } else if (const auto d = value.as_dep(); d && *d >= node_count) {
    base::fatal("Node '{}' depends on node {}, which does not exist", owner, *d);
  }
}

// The dep flag only picks the wording of the fatal message; both cases stop the load.
const Node& checked_node(std::span<const Node> nodes, std::size_t id, std::string_view owner, bool dep) {
  if (id >= nodes.size()) {
    if (dep) base::fatal("Node '{}' depends on node {}, which does not exist", owner, id);
    base::fatal("Node '{}' takes the result of node {}, which does not exist", owner, id);
  }
  return nodes[id];
}

}  // namespace

namespace detail {
const std::array<CmTypes, kMaxNoneArgs> g_none_args{};
}  // namespace detail

ArgForm arg_form_of(const ArgCacheEntry& args) noexcept {
  // A Ref to the index, to the worker count or to an object of several values differs between
  // instances, so the list must be gathered per call.
  if (!args.multi_ref_positions.empty() || !args.index_positions.empty() || !args.workers_positions.empty()) {
    return ArgForm::Gathered;
  }
  // A Dep argument's place holds None in the constants and stays None; a Res argument varies.
  if (!std::all_of(args.res_preds.begin(), args.res_preds.end(), [](const ResPredCache& r) { return r.is_dep; }) ||
      args.res_preds.size() != args.result_positions.size()) {
    // A Res argument varies per instance. The size test also catches a cache whose res_preds were
    // not filled: two Dep arguments with empty res_preds give 0 != 2, so the form is Gathered.
    return ArgForm::Gathered;
  }
  bool all_none = true;
  for (const CmTypes& v : args.const_args) {
    // A value carrying a shared block is never passed as a fixed constant.
    if (quarn_types::detail::is_shared_tag(static_cast<std::uint8_t>(v.tag()))) return ArgForm::Gathered;
    all_none = all_none && v.is(CmTag::None);
  }
  // Nones needs every slot None and at most 16 of them, so the shared 16-entry array covers the
  // list. For example, three Dep arguments give [None, None, None] and so Nones, while 20 of them
  // give Fixed.
  return all_none && args.const_args.size() <= kMaxNoneArgs ? ArgForm::Nones : ArgForm::Fixed;
}

void check_arg_references(std::string_view owner, std::span<const Arg> args, std::size_t node_count,
                          const InitObjects& objects) {
  for (const Arg& arg : args) check_value(owner, arg.value, node_count, objects);
}

ArgCacheBuild build_arg_cache(std::span<const Arg> args, const InitObjects& objects, bool skip_conditioned,
                              std::string_view owner) {
  ArgCacheBuild out;
  ArgCacheEntry& e = out.entry;
  // The template is sized to the full list while m counts only kept arguments. With args
  // [conditioned, Int 5] and skipping, Int 5 lands in slot 0 and slot 1 stays None.
  e.const_args.assign(args.size(), CmTypes::None());
  std::size_t m = 0;  // position among the kept arguments
  for (std::size_t i = 0; i < args.size(); ++i) {
    const Arg& arg = args[i];
    // A skipped argument does not advance m, so the later arguments move up one position.
    if (skip_conditioned && arg.condition) continue;
    const CmTypes& v = arg.value;
    switch (v.tag()) {
      case CmTag::Res:
      case CmTag::Dep:
        e.result_positions.push_back(m);
        e.result_arg_indexes.push_back(i);
        if (arg.predecessor) {
          // std::map's operator[] starts a new predecessor at 0. Two arguments from node 3 with 2
          // and 5 indexes leave 5.
          std::uint64_t& largest = out.pred_index_counts[arg.predecessor->node];
          largest = std::max<std::uint64_t>(largest, arg.predecessor->indexes.size());
        }
        break;
      case CmTag::Ref: {
        const std::size_t k = *v.as_ref();
        // The slot stays None; the runtime writes the index or the worker count at these
        // positions.
        if (k == 0) {
          e.index_positions.push_back(m);
        } else if (k == 1) {
          e.workers_positions.push_back(m);
        } else {
          const ObjectValues& values = checked_object(objects, k, owner);
          // A one-value object is the same for every instance, so it is inlined as a constant.
          if (values.size() == 1) {
            e.const_args[m] = values.front();
          } else {
            e.multi_ref_positions.push_back(m);
            e.multi_ref_values.push_back(values);
          }
        }
        break;
      }
      // A Barrier keeps None in its slot but still takes a position, since m advances.
      case CmTag::Barrier: break;
      default: e.const_args[m] = v; break;
    }
    ++m;
  }
  return out;
}

// Emits one record per kept Res or Dep argument, in argument order. Called with the same skip
// flag, the records line up with build_arg_cache's result_positions.
std::vector<ResPredCache> build_res_preds(const Node& owner, std::span<const Arg> args, bool skip_conditioned,
                                          std::span<const Node> nodes) {
  std::vector<ResPredCache> out;
  for (const Arg& arg : args) {
    if (skip_conditioned && arg.condition) continue;
    if (const auto v = arg.value.as_res()) {
      const Node& pred = checked_node(nodes, *v, owner.name, false);
      ResPredCache r;
      r.pred_group_size = pred.group_size;
      r.group_size = owner.group_size;
      if (arg.predecessor) r.indexes = arg.predecessor->indexes;
      r.consecutive = r.indexes.size() >= 2;
      for (std::size_t j = 1; r.consecutive && j < r.indexes.size(); ++j) {
        // The max test keeps the + 1 from overflowing. [4, 5, 6] is consecutive, while [4, 6] and
        // [7] are not.
        r.consecutive =
            r.indexes[j - 1] < std::numeric_limits<std::int64_t>::max() && r.indexes[j] == r.indexes[j - 1] + 1;
      }
      r.pred_factor = pred.factor;
      r.factor = owner.factor;
      r.node = owner.id;
      r.pred = static_cast<NodeId>(*v);
      r.is_dep = false;
      out.push_back(std::move(r));
    } else if (const auto d = arg.value.as_dep()) {
      // Only validates the id; a Dep record leaves both group sizes empty and pred_factor at 0.
      checked_node(nodes, *d, owner.name, true);
      ResPredCache r;
      r.factor = owner.factor;
      r.node = owner.id;
      r.pred = static_cast<NodeId>(*d);
      r.is_dep = true;
      out.push_back(std::move(r));
    }
  }
  return out;
}

PredIndexCounts PredIndexCounts::from(const std::map<NodeId, std::uint64_t>& counts) {
  PredIndexCounts out;
  if (counts.empty()) {
    // An empty map reads as the list [0], with no entries stored.
    out.size_ = 1;  // the single 0
    return out;
  }
  out.entries_.reserve(counts.size());
  for (const auto& [id, count] : counts) out.entries_.push_back(Entry{id, count});
  // rbegin is the map's highest id. {2: 3, 7: 1} gives size 8.
  out.size_ = std::size_t{counts.rbegin()->first} + 1;
  return out;
}

std::uint64_t PredIndexCounts::operator[](std::size_t pred) const noexcept {
  // The binary search relies on entries_ being ascending, which holds because they were copied
  // from an ordered map.
  const auto it = std::lower_bound(entries_.begin(), entries_.end(), pred,
                                   [](const Entry& e, std::size_t p) { return e.pred < p; });
  return it != entries_.end() && it->pred == pred ? it->count : 0;
}

std::vector<std::uint64_t> PredIndexCounts::dense() const {
  // {2: 3, 7: 1} expands to [0, 0, 3, 0, 0, 0, 0, 1].
  std::vector<std::uint64_t> out(size_, 0);
  for (const Entry& e : entries_) out[e.pred] = e.count;
  return out;
}

PredIndexCounts pred_index_count_list(const std::map<NodeId, std::uint64_t>& counts) {
  return PredIndexCounts::from(counts);
}

}  // namespace quarn_core::runtime
