#pragma once
// Random graphs of every shape the graph file allows, for the stress tests: the in-process
// random-graph test and the program campaign write them, the first with computing functions and a
// model of what each instance must run and return, the second with "noop" only.
//
// A graph is built from shapes ("motifs"), each adding a few nodes that read earlier ones, so that
// every shape is there often and every graph says which shapes it holds (its tags): one-to-one
// chains, offsets near both ends, diamonds and longer reconvergent paths, one-to-one reads beside
// fan-ins and barriers, fan-ins, windows near both ends, barriers (grouped nodes, group_by),
// grouped reads across groups, grouped trees, node conditions (on one or several counted
// predecessors, reading non-predecessors and other instances, with loops, and on nodes whose only
// predecessors are what their condition reads), argument conditions
// (also on barrier nodes), windows out of fan-out-bulk nodes, loops on plain nodes, group_by
// windows feeding nodes with fewer groups (with a condition, a loop or a second read beside them:
// most of these the loader refuses), factors 0 and 1, and now and then factors far beyond the usual
// ones (up to `max_factor`, 4,096 by default), read only by nodes that keep the reads per frame low.
//
// Values (computing flavour): instance i of node k returns k + i + the sum of the results it reads
// ("probe"); a "$dep" read gives None (0), a barrier nothing. Node conditions call "cond_probe"
// with k, the instance index and their reads; it returns the first read (and lets the test count
// the evaluations of each instance). Successors read only nodes whose every instance runs.

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace quarn_testing::graphs {

enum class Kind { Res, Dep, Barrier };

// One argument that names a predecessor.
struct Read {
  Kind kind = Kind::Res;
  std::size_t pred = 0;
  std::vector<std::int64_t> indexes;
  std::optional<std::uint64_t> group_by;
};

enum class Op { Eq, Neq };

// A condition on one more argument of the node: the instance index ("$factor" with the value
// "$index"; without a value an argument is None) or a result read.
// The function does not see the conditioned argument; a read still counts as a dependency.
struct ArgCondition {
  bool on_index = false;
  Read read;
  Op op = Op::Eq;
  std::uint64_t value = 0;
};

// A node condition: its first read compared with `value` (the other reads are only waited for).
// `always` writes it so that it holds for every instance (Neq a value no result takes).
struct NodeCondition {
  std::vector<Read> reads;
  Op op = Op::Eq;
  std::uint64_t value = 0;
  bool always = false;
};

struct Node {
  std::size_t factor = 1;
  std::optional<std::size_t> group_size;
  std::vector<Read> reads;
  std::optional<NodeCondition> condition;
  std::optional<ArgCondition> arg_condition;
  std::optional<Read> loop_read;  // a "loop" with "loop_args" reading this
  int priority = 1;               // 0 high, 1 normal, 2 low
  // A worker range "a-b", both cut to the last worker of the run when the file is written.
  std::optional<std::pair<std::size_t, std::size_t>> workers;
};

struct Graph {
  std::vector<Node> nodes;
  std::set<std::string> tags;
};

inline constexpr std::uint64_t kNever = std::numeric_limits<std::uint64_t>::max();

// ---- the model -----------------------------------------------------------------------------------

// The predecessor instances that instance i of node n reads through `r` (a result read), by the
// argument resolution rules: one index is an offset (in group mode: group q of n reads
// q * stride + offset), several indexes are offsets each. Empty when an instance lies outside the
// predecessor.
inline std::vector<std::size_t> read_instances(const Graph& g, std::size_t n, const Read& r, std::size_t i) {
  const Node& node = g.nodes[n];
  const std::size_t f = g.nodes[r.pred].factor;
  std::vector<std::size_t> out;
  if (r.indexes.empty() || f == 0) return out;
  auto wrap = [f](std::int64_t v) {
    const auto m = static_cast<std::int64_t>(f);
    return static_cast<std::size_t>(((v % m) + m) % m);
  };
  if (r.indexes.size() == 1 && node.group_size && *node.group_size > 0) {
    std::size_t stride = f;
    if (g.nodes[r.pred].group_size) {
      stride = *g.nodes[r.pred].group_size;
    } else {
      for (const Read& o : node.reads)
        if (o.pred == r.pred && o.group_by) stride = *o.group_by;
    }
    const std::int64_t p = static_cast<std::int64_t>((i / *node.group_size) * stride) + r.indexes[0];
    if (p < 0 || p >= static_cast<std::int64_t>(f)) return {};
    out.push_back(static_cast<std::size_t>(p));
    return out;
  }
  for (std::int64_t o : r.indexes) out.push_back(wrap(static_cast<std::int64_t>(i) + o));
  return out;
}

enum class Runs { Once, Never };

struct Expect {
  Runs runs = Runs::Once;
  std::uint64_t value = 0;  // when it runs
};

inline std::uint64_t sum_of(const std::vector<std::vector<Expect>>& e, const Graph& g, std::size_t n, const Read& r,
                            std::size_t i) {
  if (r.kind != Kind::Res) return 0;
  std::uint64_t v = 0;
  for (std::size_t p : read_instances(g, n, r, i)) v += e[r.pred][p].value;
  return v;
}

inline bool holds(Op op, std::uint64_t seen, std::uint64_t value) {
  return op == Op::Eq ? seen == value : seen != value;
}

// What every instance does in one frame: an instance whose condition (on the node or on an
// argument) fails never runs, whatever the options and wherever its release is resolved.
inline std::vector<std::vector<Expect>> expect(const Graph& g) {
  std::vector<std::vector<Expect>> e(g.nodes.size());
  for (std::size_t k = 0; k < g.nodes.size(); ++k) {
    const Node& n = g.nodes[k];
    e[k].resize(n.factor);
    for (std::size_t i = 0; i < n.factor; ++i) {
      std::uint64_t v = k + i;
      for (const Read& r : n.reads) v += sum_of(e, g, k, r, i);
      Expect x{Runs::Once, v};
      if (n.condition && !n.condition->always) {
        const Read& r = n.condition->reads.front();
        const auto at = read_instances(g, k, r, i);
        const std::uint64_t seen = at.empty() ? 0 : e[r.pred][at.front()].value;
        if (!holds(n.condition->op, seen, n.condition->value)) x.runs = Runs::Never;
      }
      if (n.arg_condition) {
        const ArgCondition& c = *n.arg_condition;
        std::uint64_t seen = i;
        if (!c.on_index) {
          const auto at = read_instances(g, k, c.read, i);
          seen = at.empty() ? 0 : e[c.read.pred][at.front()].value;
        }
        if (!holds(c.op, seen, c.value)) x.runs = Runs::Never;
      }
      e[k][i] = x;
    }
  }
  return e;
}

// ---- the graph file ------------------------------------------------------------------------------

inline std::string indexes_text(const std::vector<std::int64_t>& ix) {
  if (ix.size() == 1) return fmt::to_string(ix[0]);
  bool run = ix.size() >= 2 && ix[0] >= 0;
  for (std::size_t j = 1; run && j < ix.size(); ++j) run = ix[j] == ix[0] + static_cast<std::int64_t>(j);
  if (run) return fmt::format("{}-{}", ix.front(), ix.back());
  return fmt::format("{}", fmt::join(ix, ","));
}

inline std::string read_json(const Read& r, const std::string& condition = "") {
  const char* type = r.kind == Kind::Res ? "$res" : r.kind == Kind::Dep ? "$dep" : "$barrier";
  std::string pred = fmt::format(R"("name": "n{}", "indexes": "{}")", r.pred, indexes_text(r.indexes));
  if (r.group_by) pred += fmt::format(R"(, "group_by": {})", *r.group_by);
  return fmt::format(R"({{"type": "{}", "predecessor": {{{}}}{}}})", type, pred, condition);
}

inline const char* op_text(Op op) { return op == Op::Eq ? "Eq" : "Neq"; }

// The graph file for a run on `workers` workers. `computing`: "probe" and "cond_probe" (the
// in-process test's registry), a node condition's arguments led by the node and the instance
// index; otherwise every function is "noop" (the program's own registry).
inline std::string to_json(const Graph& g, bool computing, std::size_t workers) {
  const char* fn = computing ? "probe" : "noop";
  const char* cond_fn = computing ? "cond_probe" : "noop";
  std::string out = "{\"nodes\": [";
  for (std::size_t k = 0; k < g.nodes.size(); ++k) {
    const Node& n = g.nodes[k];
    std::vector<std::string> args{fmt::format(R"({{"type": "u64", "value": "{}"}})", k),
                                  R"({"type": "$ref", "value": "$index"})"};
    for (const Read& r : n.reads) args.push_back(read_json(r));
    if (n.arg_condition) {
      const ArgCondition& c = *n.arg_condition;
      const std::string cond = fmt::format(R"(, "condition": {{"operation": "{}", "value": "{}", "value_type": "{}"}})",
                                           op_text(c.op), c.value, c.on_index ? "usize" : "u64");
      args.push_back(c.on_index ? fmt::format(R"({{"type": "$factor", "value": "$index"{}}})", cond)
                                : read_json(c.read, cond));
    }
    std::string extra;
    if (n.group_size) extra += fmt::format(R"(, "group_size": {})", *n.group_size);
    if (n.condition) {
      const NodeCondition& c = *n.condition;
      std::vector<std::string> cargs;
      if (computing) {
        cargs.push_back(fmt::format(R"({{"type": "u64", "value": "{}"}})", k));
        cargs.push_back(R"({"type": "$ref", "value": "$index"})");
      }
      for (const Read& r : c.reads) cargs.push_back(read_json(r));
      extra += fmt::format(
          R"(, "condition": {{"operation": "{}", "value": "{}", "value_type": "u64", "function": "{}", "args": [{}]}})",
          c.always ? "Neq" : op_text(c.op), c.always ? kNever : c.value, cond_fn, fmt::join(cargs, ", "));
    }
    if (n.loop_read) {
      extra +=
          fmt::format(R"(, "loop": {{"name": "l{}", "factor": 2}}, "loop_args": [{}])", k, read_json(*n.loop_read));
    }
    if (n.priority != 1) extra += fmt::format(R"(, "priority": "{}")", n.priority == 0 ? "high" : "low");
    if (n.workers && workers > 0) {
      extra += fmt::format(R"(, "use_workers": "{}-{}")", std::min(n.workers->first, workers - 1),
                           std::min(n.workers->second, workers - 1));
    }
    out += fmt::format(R"({}{{"name": "n{}", "function": "{}", "factor": {}, "args": [{}]{}}})", k == 0 ? "\n" : ",\n",
                       k, fn, n.factor, fmt::join(args, ", "), extra);
  }
  out += "\n]}\n";
  return out;
}

// ---- the generator -------------------------------------------------------------------------------

struct GenOptions {
  std::size_t max_nodes = 14;
  std::size_t max_factor = 4096;    // factors beyond 64 are rare
  std::size_t workers = 4;          // worker ranges lie within this many workers
  std::size_t motifs = 40;          // at most this many shapes
  std::optional<std::size_t> only;  // this shape alone (0 to kMotifs - 1), on fresh sources
};

inline constexpr std::size_t kMotifs = 30;
// The shape the loader refuses most often (group_by windows into fewer groups): it comes a quarter
// as often as the others, since a refusal loses the whole graph.
inline constexpr std::size_t kRareMotif = 28;

class Generator {
 public:
  Generator(std::uint64_t seed, GenOptions o) : rng_(seed * 0x9E3779B97F4A7C15ULL + 1), o_(o) {}

  Graph make() {
    const std::size_t sources = 1 + pick(2);
    for (std::size_t s = 0; s < sources; ++s) source(factor());
    if (o_.only) {
      motif(*o_.only);
      decorate();
      return std::move(g_);
    }
    for (std::size_t m = 0; m < o_.motifs && g_.nodes.size() + 4 <= o_.max_nodes; ++m) {
      std::size_t k = pick(kMotifs);
      if (k == kRareMotif && pick(4) != 0) {
        k = pick(kMotifs - 1);
        if (k >= kRareMotif) ++k;
      }
      motif(k);
    }
    if (pick(6) == 0) {
      source(0);
      g_.tags.insert("factor0_source");
    }
    decorate();
    return std::move(g_);
  }

 private:
  std::size_t pick(std::size_t n) { return n == 0 ? 0 : static_cast<std::size_t>(rng_() % n); }

  std::size_t factor() {
    static constexpr std::size_t kF[] = {1, 1, 2, 3, 4, 4, 5, 8, 8, 16};
    static constexpr std::size_t kBig[] = {65, 128, 512, 1024, 2048, 4096};
    if (pick(48) == 0) {
      const std::size_t big = kBig[pick(std::size(kBig))];
      if (big <= o_.max_factor) return big;
    }
    if (pick(12) == 0) return std::min<std::size_t>(o_.max_factor / 2, 24 + pick(9));
    return kF[pick(std::size(kF))];
  }
  // A factor for a node that reads all `reads` instances of a predecessor per instance: the reads
  // of a frame stay within 65,536.
  std::size_t reader_factor(std::size_t reads, std::size_t avoid = 0) {
    for (;;) {
      const std::size_t f = factor();
      if (f != avoid && f * std::max<std::size_t>(reads, 1) <= 65536) return f;
    }
  }

  std::size_t add(Node n) {
    g_.nodes.push_back(std::move(n));
    readable_.push_back(true);
    return g_.nodes.size() - 1;
  }
  std::size_t source(std::size_t f) {
    Node n;
    n.factor = f;
    const std::size_t k = add(std::move(n));
    readable_[k] = f > 0;
    return k;
  }
  // A node every instance of which runs, with at least `min` instances; or a new source.
  std::size_t readable(std::size_t min = 1) {
    std::vector<std::size_t> c;
    for (std::size_t k = 0; k < g_.nodes.size(); ++k)
      if (readable_[k] && g_.nodes[k].factor >= min) c.push_back(k);
    if (c.empty() || pick(5) == 0) return source(std::max(min, factor()));
    return c[pick(c.size())];
  }
  std::size_t readable_of_factor(std::size_t f) {
    std::vector<std::size_t> c;
    for (std::size_t k = 0; k < g_.nodes.size(); ++k)
      if (readable_[k] && g_.nodes[k].factor == f) c.push_back(k);
    if (c.empty() || pick(3) == 0) return source(f);
    return c[pick(c.size())];
  }

  static Read res(std::size_t p, std::vector<std::int64_t> ix, Kind k = Kind::Res) {
    return Read{k, p, std::move(ix), {}};
  }
  static std::vector<std::int64_t> range(std::size_t lo, std::size_t n) {
    std::vector<std::int64_t> v;
    for (std::size_t j = 0; j < n; ++j) v.push_back(static_cast<std::int64_t>(lo + j));
    return v;
  }
  std::size_t other_factor(std::size_t f) {
    for (;;) {
      const std::size_t x = factor();
      if (x != f) return x;
    }
  }

  // A node of factor f reading p one to one.
  std::size_t follow(std::size_t p) {
    Node n;
    n.factor = g_.nodes[p].factor;
    n.reads.push_back(res(p, {0}));
    return add(std::move(n));
  }

  // The value a leaf condition compares with: one that some instance sees.
  void leaf_condition(std::size_t k, Read r) {
    NodeCondition c;
    c.reads.push_back(r);
    c.op = pick(3) == 0 ? Op::Neq : Op::Eq;
    Node& n = g_.nodes[k];
    n.condition = c;
    readable_[k] = false;
    pending_values_.push_back(k);
  }

  void motif(std::size_t m) {
    switch (m) {
      case 0:
      case 1: {  // one-to-one chain
        follow(readable());
        g_.tags.insert("chain");
        break;
      }
      case 2: {  // an offset near either end, on equal factors (a target edge) or not
        const std::size_t p = readable(2);
        const std::size_t f = g_.nodes[p].factor;
        Node n;
        const bool equal = pick(2) == 0;
        n.factor = equal ? f : other_factor(f);
        static constexpr int kAt[] = {1, -1, 2};
        const int at = kAt[pick(3)];
        const auto last = static_cast<std::int64_t>(f) - 1;
        n.reads.push_back(res(p, {at < 0 ? last : std::min<std::int64_t>(at, last)}));
        add(std::move(n));
        g_.tags.insert(equal ? "offset" : "offset_unequal");
        break;
      }
      case 3:
      case 4: {  // a diamond, or a longer reconvergent path, of one-to-one edges
        const std::size_t a = readable(2);
        std::size_t x = follow(a);
        const std::size_t extra = pick(3);
        for (std::size_t j = 0; j < extra; ++j) x = follow(x);
        Node s;
        s.factor = g_.nodes[a].factor;
        s.reads = {res(a, {0}), res(x, {0})};
        if (pick(2) == 0) std::swap(s.reads[0], s.reads[1]);
        add(std::move(s));
        g_.tags.insert(extra == 0 ? "diamond" : "reconvergent");
        break;
      }
      case 5:
      case 6: {  // a one-to-one read beside a fan-in or a barrier
        const std::size_t x = readable(2);
        const std::size_t fx = g_.nodes[x].factor;
        std::size_t y = readable(2);
        if (y == x || g_.nodes[y].factor == fx) y = source(other_factor(fx) < 2 ? fx + 1 : other_factor(fx));
        if (g_.nodes[y].factor == fx || g_.nodes[y].factor < 2) y = source(fx + 1);
        if (fx * g_.nodes[y].factor > 65536) y = source(fx == 2 ? 3 : 2);
        const std::size_t fy = g_.nodes[y].factor;
        Node s;
        s.factor = fx;
        const bool barrier = m == 6;
        s.reads = {res(x, {0}), res(y, range(0, fy), barrier ? Kind::Barrier : Kind::Res)};
        if (pick(2) == 0) std::swap(s.reads[0], s.reads[1]);
        add(std::move(s));
        g_.tags.insert(barrier ? "one_to_one_beside_barrier" : "one_to_one_beside_fanin");
        break;
      }
      case 7: {  // a fan-in of every instance
        const std::size_t p = readable(2);
        const std::size_t f = g_.nodes[p].factor;
        Node s;
        s.factor = reader_factor(f, f);
        s.reads.push_back(res(p, range(0, f)));
        add(std::move(s));
        g_.tags.insert("fanin");
        break;
      }
      case 8: {  // a result window near either end, of another length than the node
        const std::size_t p = readable(3);
        const std::size_t f = g_.nodes[p].factor;
        const std::size_t len = 2 + pick(f - 1);
        Node s;
        s.factor = reader_factor(len, len);
        const std::size_t lo = pick(2) == 0 ? 0 : f - len;
        s.reads.push_back(res(p, range(lo, len)));
        add(std::move(s));
        g_.tags.insert("res_window");
        break;
      }
      case 9: {  // a dependency window as long as the node, near either end or inside
        const std::size_t p = readable(2);
        const std::size_t f = g_.nodes[p].factor;
        Node s;
        s.factor = 1 + pick(std::min<std::size_t>(f - 1, 256));
        const std::size_t lo = pick(3) == 0 ? pick(f - s.factor + 1) : pick(2) == 0 ? 0 : f - s.factor;
        s.reads.push_back(res(p, range(lo, s.factor), Kind::Dep));
        add(std::move(s));
        g_.tags.insert("window_edge");
        break;
      }
      case 10: {  // a barrier over every instance, the node grouped or not
        const std::size_t p = readable();
        Node s;
        s.factor = reader_factor(g_.nodes[p].factor);
        if (s.factor >= 4 && s.factor % 2 == 0 && pick(2) == 0) s.group_size = s.factor / 2;
        s.reads.push_back(res(p, range(0, g_.nodes[p].factor), Kind::Barrier));
        // Beside it a one-to-one read; a grouped node would read it in group mode, so there a
        // dependency only.
        if (pick(2) == 0) s.reads.push_back(res(readable(), {0}, s.group_size ? Kind::Dep : Kind::Res));
        if (s.reads.size() == 2 && s.reads[1].pred == p) s.reads.pop_back();
        g_.tags.insert(s.group_size ? "barrier_grouped_node" : "barrier");
        add(std::move(s));
        break;
      }
      case 11: {  // a barrier with group_by: predecessor groups release node groups
        const std::size_t gb = 1 + pick(4);
        const std::size_t groups = 1 + pick(3);
        const std::size_t p = readable_of_factor(gb * groups);
        Node s;
        s.factor = groups * (1 + pick(3));
        Read r = res(p, range(0, gb * groups), Kind::Barrier);
        r.group_by = gb;
        s.reads.push_back(r);
        add(std::move(s));
        g_.tags.insert("barrier_group_by");
        break;
      }
      case 12: {  // a grouped read across groups: each group reads instances other groups bring
        const std::size_t gb = 2 + 2 * pick(2);
        const std::size_t groups = 2 + pick(2);
        const std::size_t p = readable_of_factor(gb * groups);
        Node s;
        const std::size_t gs = 1 + pick(2);
        s.factor = gs * groups;
        s.group_size = gs;
        Read r = res(p, range(0, gb * groups));
        r.group_by = gb;
        s.reads.push_back(r);
        if (s.factor == gb * groups) break;  // that read count would take the source instance alone
        add(std::move(s));
        g_.tags.insert("grouped_cross");
        break;
      }
      case 13: {  // a grouped tree: each instance of a level releases a group of two of the next
        std::size_t prev = readable_of_factor(1 + pick(2));
        const bool results = pick(3) == 0;
        if (results && g_.nodes[prev].group_size) prev = source(g_.nodes[prev].factor);
        // A single result read of a grouped level takes group q at q * 2: one level only.
        const std::size_t levels = results ? 1 : 2 + pick(2);
        for (std::size_t l = 0; l < levels; ++l) {
          const std::size_t f = g_.nodes[prev].factor;
          Node s;
          s.factor = 2 * f;
          s.group_size = 2;
          Read r = results ? res(prev, {0}) : res(prev, range(0, f), Kind::Dep);
          r.group_by = 1;
          s.reads.push_back(r);
          prev = add(std::move(s));
        }
        g_.tags.insert(results ? "grouped_single_read" : "grouped_tree");
        break;
      }
      case 14:
      case 15: {  // a leaf with a node condition on its one-to-one predecessor
        const std::size_t p = readable();
        const std::size_t c = follow(p);
        leaf_condition(c, res(p, {0}));
        g_.tags.insert("cond");
        break;
      }
      case 16: {  // a condition node with two counted predecessors
        const std::size_t a = readable(1);
        const std::size_t f = g_.nodes[a].factor;
        std::size_t b = pick(2) == 0 ? follow(a) : readable_of_factor(f);
        if (b == a) b = follow(a);
        Node c;
        c.factor = f;
        c.reads = {res(a, {0}), res(b, {0})};
        const std::size_t k = add(std::move(c));
        if (pick(3) == 0) {
          g_.nodes[k].condition = NodeCondition{{res(a, {0})}, Op::Neq, 0, true};
        } else {
          leaf_condition(k, res(pick(2) == 0 ? a : b, {0}));
        }
        g_.tags.insert("cond_two_preds");
        break;
      }
      case 17: {  // a condition beside a fan-in
        const std::size_t a = readable(1);
        const std::size_t f = g_.nodes[a].factor;
        std::size_t y = readable(2);
        if (g_.nodes[y].factor == f || y == a) y = source(f + 1);
        if (f * g_.nodes[y].factor > 65536) y = source(f == 2 ? 3 : 2);
        Node c;
        c.factor = f;
        c.reads = {res(a, {0}), res(y, range(0, g_.nodes[y].factor), pick(2) == 0 ? Kind::Res : Kind::Barrier)};
        const std::size_t k = add(std::move(c));
        leaf_condition(k, res(a, {0}));
        g_.tags.insert("cond_beside_fanin");
        break;
      }
      case 18: {  // a condition whose function reads a node that is no predecessor
        const std::size_t x = readable();
        const std::size_t d = follow(x);
        const std::size_t c = follow(x);
        leaf_condition(c, res(d, {0}));
        g_.tags.insert("cond_nonpred");
        break;
      }
      case 19: {  // a condition that reads another instance of a conditioned predecessor
        const std::size_t a = readable(2);
        const std::size_t b = follow(a);
        g_.nodes[b].condition = NodeCondition{{res(a, {0})}, Op::Neq, 0, true};
        const std::size_t c = follow(b);
        leaf_condition(c, res(b, {1}));
        g_.tags.insert("cond_other_instance");
        break;
      }
      case 20: {  // a condition node with a loop whose arguments read another node
        const std::size_t p = readable();
        const Read loop = res(readable(), {0});
        const std::size_t c = follow(p);
        g_.nodes[c].loop_read = loop;
        leaf_condition(c, res(p, {0}));
        g_.tags.insert("cond_loop");
        break;
      }
      case 21: {  // a condition that always holds, in the middle of the graph
        const std::size_t p = readable();
        const std::size_t c = follow(p);
        g_.nodes[c].condition = NodeCondition{{res(p, {0})}, Op::Neq, 0, true};
        g_.tags.insert("cond_always");
        break;
      }
      case 22: {  // an argument condition on a result read
        const std::size_t p = readable();
        Node s;
        s.factor = g_.nodes[p].factor;
        ArgCondition a;
        a.read = res(p, {0});
        a.op = pick(3) == 0 ? Op::Neq : Op::Eq;
        s.arg_condition = a;
        if (pick(2) == 0) s.reads.push_back(res(p, {0}));
        const std::size_t k = add(std::move(s));
        readable_[k] = false;
        pending_values_.push_back(k);
        g_.tags.insert("arg_cond");
        break;
      }
      case 23: {  // a barrier node with only an argument condition
        const std::size_t p = readable_of_factor(1);
        const std::size_t q = readable_of_factor(2);
        Node b;
        b.factor = 4;
        b.group_size = 2;
        b.reads = {res(p, {0}, Kind::Barrier), res(q, {0, 1}, Kind::Dep)};
        ArgCondition a;
        a.on_index = true;
        a.op = pick(2) == 0 ? Op::Eq : Op::Neq;
        a.value = pick(4);
        b.arg_condition = a;
        const std::size_t k = add(std::move(b));
        readable_[k] = false;
        g_.tags.insert("barrier_arg_cond");
        break;
      }
      case 24: {  // a window out of a fan-out-bulk node
        const std::size_t a = readable(4);
        const std::size_t f = g_.nodes[a].factor;
        const std::size_t b = follow(a);
        Node c;
        c.factor = 1 + pick(std::min<std::size_t>(f - 2, 256));
        const std::size_t lo = 1 + pick(f - c.factor - 1);
        c.reads.push_back(res(b, range(lo, c.factor), Kind::Dep));
        add(std::move(c));
        g_.tags.insert("window_out_of_bulk");
        break;
      }
      case 25: {  // a fan-in, then one instance of it
        const std::size_t a = readable(2);
        const std::size_t f = g_.nodes[a].factor;
        Node b;
        b.factor = reader_factor(f, f);
        b.reads.push_back(res(a, range(0, f)));
        const std::size_t bk = add(std::move(b));
        g_.tags.insert("fanin");
        if (g_.nodes[bk].factor < 2) break;
        Node c;
        c.factor = 1;
        c.reads.push_back(res(bk, {static_cast<std::int64_t>(pick(g_.nodes[bk].factor))}));
        add(std::move(c));
        g_.tags.insert("fanin_then_single");
        break;
      }
      case 29: {  // a node whose only predecessors are what its node condition reads
        const std::size_t p = readable();
        const Read r = res(p, {static_cast<std::int64_t>(pick(g_.nodes[p].factor))});
        // Now and then a second read to wait for.
        const std::optional<Read> also = pick(3) == 0 ? std::optional<Read>(res(readable(), {0})) : std::nullopt;
        Node n;
        n.factor = factor();
        const std::size_t k = add(std::move(n));
        if (pick(3) == 0) {
          g_.nodes[k].condition = NodeCondition{{r}, Op::Neq, 0, true};  // read by later shapes
        } else {
          leaf_condition(k, r);
        }
        if (also) g_.nodes[k].condition->reads.push_back(*also);
        // Now and then a follower, which runs whether the condition holds or not.
        if (pick(2) == 0) {
          Node f;
          f.factor = g_.nodes[k].factor;
          f.reads.push_back(res(k, {0}, Kind::Dep));
          add(std::move(f));
        }
        g_.tags.insert("cond_initial");
        break;
      }
      case 27: {  // a loop on a node without a condition, its arguments reading another node
        const std::size_t p = readable();
        const Read loop = res(readable(), {0});
        const std::size_t k = follow(p);
        g_.nodes[k].loop_read = loop;
        g_.tags.insert("loop");
        break;
      }
      case 28: {  // a group_by window feeding a node with fewer groups than the window has
        const std::size_t gb = 1 + pick(4);
        const std::size_t groups = 2 + pick(3);
        const std::size_t p = readable_of_factor(gb * groups);
        Node s;
        const std::size_t node_groups = 1 + pick(groups - 1);
        const std::size_t gs = 1 + pick(2);
        s.factor = node_groups * gs;
        if (gs > 1 && pick(2) == 0) s.group_size = gs;
        const std::size_t span = pick(4) == 0 ? gb * groups + gb : gb * groups;  // now and then beyond p
        Read r = res(p, range(0, span), pick(2) == 0 ? Kind::Barrier : Kind::Dep);
        static constexpr std::uint64_t kOddGroupBy[] = {0, 9};
        r.group_by = pick(5) == 0 ? kOddGroupBy[pick(2)] : gb;
        s.reads.push_back(r);
        // Beside it: a second read of the same predecessor, a condition or a loop.
        switch (pick(4)) {
          case 0: s.reads.push_back(res(p, {static_cast<std::int64_t>(pick(gb * groups))}, Kind::Dep)); break;
          case 1: s.condition = NodeCondition{{res(p, {0})}, Op::Neq, 0, true}; break;
          case 2: {
            ArgCondition a;
            a.on_index = true;
            a.op = Op::Neq;
            a.value = kNever;
            s.arg_condition = a;
            break;
          }
          default: s.loop_read = res(readable(), {0}); break;
        }
        const std::size_t k = add(std::move(s));
        readable_[k] = false;
        g_.tags.insert("group_by_fewer_groups");
        break;
      }
      default: {  // factor 0: a leaf of none, or a predecessor of none
        if (pick(2) == 0) {
          Node z;
          z.factor = 0;
          z.reads.push_back(res(readable(), {0}, pick(2) == 0 ? Kind::Res : Kind::Dep));
          const std::size_t k = add(std::move(z));
          readable_[k] = false;
          g_.tags.insert("factor0_leaf");
        } else {
          const std::size_t z = source(0);
          Node s;
          s.factor = factor();
          s.reads.push_back(res(z, {0}, pick(2) == 0 ? Kind::Dep : Kind::Barrier));
          if (pick(2) == 0) s.reads.push_back(res(readable(), {0}));
          add(std::move(s));
          g_.tags.insert("factor0_pred");
        }
        break;
      }
    }
  }

  // Condition values that some instance sees, priorities and worker ranges.
  void decorate() {
    for (std::size_t k : pending_values_) {
      const auto e = expect(g_);
      Node& n = g_.nodes[k];
      if (n.factor == 0) continue;
      const std::size_t i = pick(n.factor);
      if (n.condition) {
        const auto at = read_instances(g_, k, n.condition->reads.front(), i);
        n.condition->value = at.empty() ? 0 : e[n.condition->reads.front().pred][at.front()].value;
      } else if (n.arg_condition) {
        const auto at = read_instances(g_, k, n.arg_condition->read, i);
        n.arg_condition->value = at.empty() ? 0 : e[n.arg_condition->read.pred][at.front()].value;
      }
    }
    for (Node& n : g_.nodes) {
      n.priority = static_cast<int>(pick(3));
      if (pick(4) == 0) {
        const std::size_t a = pick(o_.workers);
        n.workers = std::pair{a, a + pick(o_.workers - a)};
      }
    }
  }

  std::mt19937_64 rng_;
  GenOptions o_;
  Graph g_;
  std::vector<bool> readable_;
  std::vector<std::size_t> pending_values_;
};

inline Graph generate(std::uint64_t seed, GenOptions o = {}) { return Generator(seed, o).make(); }

// Graphs of at most `max_nodes` nodes (a shape may go a few beyond) and factors up to 64.
inline GenOptions of_size(std::size_t max_nodes) {
  GenOptions o;
  o.max_nodes = max_nodes;
  return o;
}

}  // namespace quarn_testing::graphs
