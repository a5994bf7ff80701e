#include "runtime/resolve/node_dep.hpp"

#include <algorithm>

#include "base/debug.hpp"
#include "base/fatal.hpp"

namespace quarn_core::buffers {

namespace {

// Generations advance by one per frame and may wrap: `a` is newer than `b` when it is ahead by
// less than half the range.
bool newer(std::uint32_t a, std::uint32_t b) noexcept { return static_cast<std::int32_t>(a - b) > 0; }

}  // namespace

NodeDependencyEntry::NodeDependencyEntry(const Node& node, std::uint64_t total) {
  using quarn_types::CmTag;
  if (node.factor > UINT32_MAX) {
    base::fatal("Dependency counter: node {} has {} instances per frame, more than a count word holds", node.name,
                node.factor);
  }
  const auto factor = static_cast<std::uint32_t>(node.factor);
  for (const Arg& arg : node.args) {
    if (arg.value.is(CmTag::Barrier)) has_barrier_ = true;
  }
  is_condition_ = node.condition.has_value();
  // A node with a condition of either kind (on the node, or on an argument) releases a firing
  // barrier group through the sent marks, so that no instance is released twice in a frame.
  claim_on_fire_ = is_condition_;
  for (const Arg& arg : node.args) {
    if (arg.condition) claim_on_fire_ = true;
  }

  // Barrier grouping: the largest group_by and index count among the barrier arguments with a
  // group_by.
  std::optional<std::uint64_t> candidate;
  bool barrier_grouping = false;
  std::uint64_t group_by = 0;
  std::uint64_t num_pred_packets = 0;
  for (const Arg& arg : node.args) {
    if (!arg.value.is(CmTag::Barrier) || !arg.predecessor || !arg.predecessor->group_by) continue;
    barrier_grouping = true;
    group_by = std::max(group_by, *arg.predecessor->group_by);
    num_pred_packets = std::max<std::uint64_t>(num_pred_packets, arg.predecessor->indexes.size());
  }
  if (barrier_grouping) {
    std::uint64_t num_barrier_groups = 0;
    std::uint64_t instances_per_group = 0;
    if (num_pred_packets == 0 || group_by == 0) {
      num_barrier_groups = 1;
      instances_per_group = factor;
    } else {
      num_barrier_groups = num_pred_packets / group_by;
      instances_per_group = group_by <= num_pred_packets ? factor / num_barrier_groups : factor;
    }
    print_debug(
        "DB: BARRIER GROUPING: node={}, factor={}, total_deps={}, group_by={}, num_pred_packets={}, "
        "num_barrier_groups={}, instances_per_group={}",
        node.name, factor, total, group_by, num_pred_packets, num_barrier_groups, instances_per_group);
    candidate = instances_per_group;
  } else {
    candidate = node.group_size;
  }

  std::uint32_t group_size = 0;
  std::uint32_t num_groups = 1;
  std::uint64_t deps_per_instance = 0;
  if (!candidate || *candidate == 0 || *candidate >= factor) {
    group_size = factor;
    deps_per_group_ = static_cast<std::uint32_t>(total);
    deps_per_instance = factor == 0 ? 0 : total / factor;
  } else {
    group_size = static_cast<std::uint32_t>(*candidate);  // below factor
    num_groups = static_cast<std::uint32_t>(factor / *candidate);
    deps_per_group_ = static_cast<std::uint32_t>(total / num_groups);
    deps_per_instance = deps_per_group_ / *candidate;
  }

  if (factor != 1 || num_groups != 1 || deps_per_instance != deps_per_group_) {
    wide_ = std::make_unique<Wide>();
    wide_->deps_per_instance = deps_per_instance;
    wide_->factor = factor;
    wide_->group_size = group_size;
    wide_->num_groups = num_groups;
    if (num_groups > 1) wide_->groups = std::make_unique<PaddedCounter[]>(num_groups);
    if (factor > 1) wide_->marks = std::make_unique<std::atomic<std::uint64_t>[]>(factor);
  }
  for (std::size_t i = 0; i < num_groups; ++i)
    count_word(i).store(make_word(0, deps_per_group_), std::memory_order_relaxed);
  for (std::size_t j = 0; j < factor; ++j) mark_word(j).store(0, std::memory_order_relaxed);
  // Condition nodes are re-armed; they always scan the whole ready prefix.
  full_scan_.store(is_condition_, std::memory_order_relaxed);
  single_ = factor == 1 && num_groups == 1 && !has_barrier_;
}

NodeDependencyEntry::NodeDependencyEntry(NodeDependencyEntry&& other) noexcept
    : own_count_(other.own_count_.load(std::memory_order_relaxed)),
      own_mark_(other.own_mark_.load(std::memory_order_relaxed)),
      wide_(std::move(other.wide_)),
      deps_per_group_(other.deps_per_group_),
      full_scan_(other.full_scan_.load(std::memory_order_relaxed)),
      has_barrier_(other.has_barrier_),
      is_condition_(other.is_condition_),
      claim_on_fire_(other.claim_on_fire_),
      exact_(other.exact_),
      single_(other.single_) {}

std::size_t NodeDependencyEntry::group_end(std::size_t i) const noexcept {
  // The last group also takes the instances past num_groups × group_size, when the factor is not a
  // multiple of the group size: they are released with it, and increment_dependency counts them
  // in it too.
  if (i + 1 >= num_groups()) return factor();
  return std::min<std::size_t>(factor(), (i + 1) * group_size());
}

std::uint32_t NodeDependencyEntry::remaining(std::size_t group, std::uint32_t generation) const noexcept {
  const std::uint64_t w = remaining_word(group);
  return word_generation(w) == generation ? word_count(w) : deps_per_group_;
}

bool NodeDependencyEntry::is_sent(std::size_t index, std::uint32_t generation) const noexcept {
  const std::uint64_t w = sent_word(index);
  return word_generation(w) == generation && word_count(w) != 0;
}

[[gnu::always_inline]] inline NodeDependencyEntry::Step NodeDependencyEntry::decrement(std::size_t group,
                                                                                       std::uint32_t g,
                                                                                       std::uint32_t amount) noexcept {
  std::atomic<std::uint64_t>& word = count_word(group);
  std::uint64_t w = word.load(std::memory_order_acquire);
  for (;;) {
    // A caller of an older generation than the word's is stale: its frame is gone, and writing
    // its tag would restart the current frame's count.
    if (newer(word_generation(w), g)) return {0, 0, true};
    const std::uint32_t current = word_generation(w) == g ? word_count(w) : deps_per_group_;
    const std::uint32_t next = current > amount ? current - amount : 0;
    if (word.compare_exchange_weak(w, make_word(g, next), std::memory_order_seq_cst, std::memory_order_acquire)) {
      check_exact_step(current, amount, g);
      return {current, next, false, word_generation(w) != g};
    }
  }
}

std::size_t NodeDependencyEntry::ready_prefix(std::uint32_t r, std::size_t len) const noexcept {
  if (len == 0) return 0;
  if (r == 0) return len;
  if (deps_per_instance() == 0) return 0;
  // Offset k (below group_size) is ready when r <= deps_per_instance × (group_size − 1 − k),
  // i.e. k < group_size − ceil(r / deps_per_instance); the tail of the last group needs r = 0.
  const std::uint64_t c = (std::uint64_t{r} + deps_per_instance() - 1) / deps_per_instance();
  if (c >= group_size()) return 0;
  return std::min<std::size_t>(group_size() - c, len);
}

void NodeDependencyEntry::need_full_scan() noexcept {
  if (!full_scan_.load(std::memory_order_relaxed)) full_scan_.store(true, std::memory_order_seq_cst);
}

void NodeDependencyEntry::claim(std::size_t j, std::uint32_t g, std::vector<std::size_t>& ready) noexcept {
  std::atomic<std::uint64_t>& mark = mark_word(j);
  std::uint64_t w = mark.load(std::memory_order_acquire);
  for (;;) {
    if (word_generation(w) == g && word_count(w) != 0) return;  // sent in g already
    if (newer(word_generation(w), g)) return;                   // a stale caller
    if (mark.compare_exchange_weak(w, make_word(g, 1), std::memory_order_seq_cst, std::memory_order_acquire)) {
      ready.push_back(j);
      return;
    }
  }
}

bool NodeDependencyEntry::decrease_and_get_ready_into(std::uint32_t g, std::optional<std::size_t> group,
                                                      std::uint32_t amount, std::optional<std::size_t> target,
                                                      std::vector<std::size_t>& ready) {
  ready.clear();
  if (single_ && !target) {
    if (group && *group != 0) return false;
    return decrease_single(g, amount, ready);
  }
  std::size_t first = 0;
  std::size_t last = num_groups();
  if (group) {
    if (*group >= num_groups()) return false;
    first = *group;
    last = *group + 1;
  }

  if (has_barrier_) {
    for (std::size_t i = first; i < last; ++i) {
      const Step step = decrement(i, g, amount);
      if (step.stale || step.current == 0 || step.next != 0) continue;  // fires only on the crossing to zero
      const std::size_t b = std::min<std::size_t>(group_begin(i), factor());
      const std::size_t e = group_end(i);
      if (claim_on_fire_) {
        for (std::size_t j = b; j < e; ++j) claim(j, g, ready);
      } else {
        ready.reserve(ready.size() + (e - b));
        for (std::size_t j = b; j < e; ++j) ready.push_back(j);
      }
    }
    return false;
  }

  if (target) {
    need_full_scan();
    const std::size_t t = *target;
    for (std::size_t i = first; i < last; ++i) {
      const Step step = decrement(i, g, amount);
      if (step.stale || t >= factor()) continue;
      claim(t, g, ready);
    }
    return false;
  }

  bool counted_out = false;
  for (std::size_t i = first; i < last; ++i) {
    const Step step = decrement(i, g, amount);
    if (step.stale) continue;
    const std::size_t b = std::min<std::size_t>(group_begin(i), factor());
    const std::size_t len = group_end(i) - b;
    const std::size_t upto = ready_prefix(step.next, len);
    // A count already at 0 (a node that needs no completions, or one beyond the last) has no
    // transition to own: such calls scan the whole group, as the first of them must.
    const bool whole = step.fresh || step.current == 0 || full_scan_.load(std::memory_order_seq_cst);
    const std::size_t from = whole ? 0 : std::min(ready_prefix(step.current, len), upto);
    if (exact_) {
      for (std::size_t k = from; k < upto; ++k) ready.push_back(b + k);
    } else {
      for (std::size_t k = from; k < upto; ++k) claim(b + k, g, ready);
    }
    counted_out = counted_out || (num_groups() == 1 && step.current == amount && step.next == 0);
  }
  return counted_out;
}

std::uint32_t NodeDependencyEntry::increment_dependency(std::size_t index, std::uint32_t g) {
  need_full_scan();
  const std::size_t group = group_size() == 0 ? 0 : std::min<std::size_t>(index / group_size(), num_groups() - 1);
  std::atomic<std::uint64_t>& word = count_word(group);
  std::uint64_t w = word.load(std::memory_order_acquire);
  for (;;) {
    if (newer(word_generation(w), g)) return word_count(w);  // stale caller: nothing changes
    const std::uint32_t current = word_generation(w) == g ? word_count(w) : deps_per_group_;
    const std::uint32_t next = current == UINT32_MAX ? current : current + 1;
    if (word.compare_exchange_weak(w, make_word(g, next), std::memory_order_seq_cst, std::memory_order_acquire)) {
      return next;
    }
  }
}

void NodeDependencyEntry::reset_sent(std::size_t index, std::uint32_t g) {
  if (index >= factor()) return;
  need_full_scan();
  std::atomic<std::uint64_t>& mark = mark_word(index);
  std::uint64_t w = mark.load(std::memory_order_acquire);
  for (;;) {
    // A stale caller must not clear the mark of a newer frame (its instance would run twice).
    if (newer(word_generation(w), g)) return;
    if (mark.compare_exchange_weak(w, make_word(g, 0), std::memory_order_seq_cst, std::memory_order_acquire)) return;
  }
}

namespace {

template <class Get>
void write_words(std::string& out, std::size_t n, Get get) {
  out.push_back('[');
  for (std::size_t i = 0; i < n; ++i) {
    if (i != 0) out.append(", ");
    out.append(std::to_string(get(i)));
  }
  out.push_back(']');
}

}  // namespace

void NodeDependencyEntry::write_debug(std::string& out) const {
  out.append("NodeDependencyEntry { remaining_deps: ");
  write_words(out, num_groups(), [&](std::size_t i) { return remaining_word(i); });
  out.append(", instances_sent: ");
  write_words(out, factor(), [&](std::size_t i) { return sent_word(i); });
  out.append(", factor: ").append(std::to_string(factor()));
  out.append(", group_size: ").append(std::to_string(group_size()));
  out.append(", num_groups: ").append(std::to_string(num_groups()));
  out.append(", deps_per_group: ").append(std::to_string(deps_per_group_));
  out.append(", deps_per_instance: ").append(std::to_string(deps_per_instance()));
  out.append(", has_barrier: ").append(has_barrier_ ? "true" : "false");
  out.append(", is_condition: ").append(is_condition_ ? "true" : "false");
  out.append(" }");
}

void NodeDepMap::write_debug(std::string& out) const {
  out.append("NodeDepMap { slots: [");
  for (std::size_t s = 0; s < num_slots; ++s) {
    if (s != 0) out.append(", ");
    out.push_back('[');
    const std::span<const NodeDependencyEntry> row = slot(s);
    for (std::size_t k = 0; k < row.size(); ++k) {
      if (k != 0) out.append(", ");
      row[k].write_debug(out);
    }
    out.push_back(']');
  }
  out.append("] }");
}

}  // namespace quarn_core::buffers
