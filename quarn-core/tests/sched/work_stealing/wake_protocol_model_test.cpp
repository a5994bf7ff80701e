// The pool's wake protocol (sched/work_stealing/pool.cpp, "Waking protocol") checked over every
// interleaving of a model of its push / search / sleep handshake, under the memory model of x86
// (total store order): a thread's plain stores (release or relaxed) wait in a store buffer of its
// own and drain to memory in order at any moment; its loads (seq_cst ones too) read its newest
// buffered store of the word, else memory; a locked instruction (read-modify-write,
// compare-exchange, seq_cst store) and a fence wait until its buffer is empty; the heavy barrier
// (base::heavy_barrier) waits until every thread's buffer is empty. The search runs depth first
// over distinct states, the drains being steps like the threads' own. In every final state a job
// the spawner pushed must not be left while each idle worker sleeps unclaimed (it would wait for
// its busy spawner), and the counts must agree with the words.
//
// The model follows the code step by step: the spawner is WorkStealingPool::push into its own
// deque and notify_after_push, the waker wake_one, the sleeper PoolState::sleep, the last
// searcher the end of worker_main's search. The deque is its `bottom` word and `has_work` a look
// at it (the injector is empty, spreading on). A change to those steps belongs here as well.

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <set>
#include <string>
#include <type_traits>
#include <unordered_set>
#include <vector>

namespace quarn_core::work_stealing {
namespace {

enum Word : std::uint8_t { kBottom, kSleepers, kSearching, kArrivals, kWordZ, kWordS, kWords };
constexpr std::array<const char*, kWords> kWordNames{"bottom",         "sleepers", "searching",
                                                     "sleep_arrivals", "word[Z]",  "word[S]"};
// base::WakeWord's states.
constexpr std::int8_t kAwake = 0;
constexpr std::int8_t kAsleep = 1;
constexpr std::int8_t kClaimed = 2;

enum class Op : std::uint8_t {
  kStore,         // plain store (x86 mov) into the store buffer
  kStoreSc,       // seq_cst store (locked)
  kLoad,          // r0 = word
  kAdd,           // r0 = old value; word += a (locked)
  kCas,           // r0 = 1 when word was a and is now b, else 0 (locked)
  kFence,         // seq_cst fence (mfence)
  kHeavyBarrier,  // base::heavy_barrier(): every buffer drained
  kSaveArrivals,  // r1 = word (wake_one's first read of sleep_arrivals)
  kJumpIf,        // if r0 == a goto target
  kJumpUnless,    // if r0 != a goto target
  kJumpIfSaved,   // if r0 == r1 goto target
  kJump,
  kEnd,
};

struct Instr {
  Op op = Op::kEnd;
  Word word = kBottom;
  std::int8_t a = 0;
  std::int8_t b = 0;
  std::size_t target = 0;
  std::string label;  // the jump's target, resolved by Program::done
  std::string what;   // the line of pool.cpp it stands for
};

// A thread's steps, with labels for the jumps.
class Program {
 public:
  Program& op(Op o, Word w, int a, int b, std::string what) {
    code_.push_back({o, w, static_cast<std::int8_t>(a), static_cast<std::int8_t>(b), 0, {}, std::move(what)});
    return *this;
  }
  Program& jump(Op o, int a, std::string label) {
    code_.push_back({o, kBottom, static_cast<std::int8_t>(a), 0, 0, std::move(label), {}});
    return *this;
  }
  Program& label(const std::string& name) {
    labels_[name] = code_.size();
    return *this;
  }
  std::vector<Instr> done() {
    code_.push_back({Op::kEnd, kBottom, 0, 0, 0, {}, "end"});
    for (Instr& i : code_) {
      if (!i.label.empty()) i.target = labels_.at(i.label);
    }
    return std::move(code_);
  }

 private:
  std::vector<Instr> code_;
  std::map<std::string, std::size_t> labels_;
};

// What the protocol is made of, each part on or off.
struct Variant {
  const char* name;
  bool release_push;   // the spawner publishes its push with a release store (else seq_cst)
  bool spawner_fence;  // notify_after_push fences before it reads `searching`
  bool heavy_barrier;  // a sleeper runs the heavy barrier before its last look
  bool locked_leave;   // the last searcher leaves `searching` with a read-modify-write
};

// wake_one: count the one to claim as searching, claim a sleeping word, or give the count back
// and scan again when a sleeper arrived meanwhile and nobody searches. `p` ends at label `end`.
void wake_one(Program& p, const std::string& tag) {
  p.label(tag + "wake");
  p.op(Op::kSaveArrivals, kArrivals, 0, 0, "arrivals = sleep_arrivals.load()");
  p.op(Op::kAdd, kSearching, 1, 0, "searching.fetch_add(1)");
  for (const Word w : {kWordZ, kWordS}) {
    p.op(Op::kCas, w, kAsleep, kClaimed, std::string("try_claim ") + kWordNames[w]);
    p.jump(Op::kJumpIf, 1, tag + "claimed" + kWordNames[w]);
  }
  p.op(Op::kAdd, kSearching, -1, 0, "searching.fetch_sub(1): nobody to claim");
  p.op(Op::kLoad, kArrivals, 0, 0, "sleep_arrivals.load()");
  p.jump(Op::kJumpIfSaved, 0, "end");
  p.op(Op::kLoad, kSearching, 0, 0, "searching.load()");
  p.jump(Op::kJumpUnless, 0, "end");
  p.jump(Op::kJump, 0, tag + "wake");
  for (const Word w : {kWordZ, kWordS}) {
    p.label(tag + "claimed" + kWordNames[w]);
    p.op(Op::kAdd, kSleepers, -1, 0, "sleepers.fetch_sub(1); wake");
    p.jump(Op::kJump, 0, "end");
  }
}

// WorkStealingPool::push into the spawner's own deque, then notify_after_push.
std::vector<Instr> spawner(const Variant& v) {
  Program p;
  p.op(v.release_push ? Op::kStore : Op::kStoreSc, kBottom, 1, 0,
       v.release_push ? "push: bottom.store(release)" : "push: bottom.store(seq_cst)");
  p.op(Op::kLoad, kSleepers, 0, 0, "sleepers.load()");
  p.jump(Op::kJumpIf, 0, "end");
  if (v.spawner_fence) p.op(Op::kFence, kBottom, 0, 0, "seq_cst_fence()");
  p.op(Op::kLoad, kSearching, 0, 0, "searching.load()");
  p.jump(Op::kJumpUnless, 0, "end");
  wake_one(p, "");
  p.label("end");
  return p.done();
}

// PoolState::sleep on word `w`: count in, store kAsleep, announce, barrier, last look; take the
// word back on work (a waker may have claimed it first), else wait.
void sleep_steps(Program& p, const Variant& v, Word w) {
  p.op(Op::kAdd, kSleepers, 1, 0, "sleepers.fetch_add(1)");
  p.op(Op::kStoreSc, w, kAsleep, 0, std::string("prepare_sleep ") + kWordNames[w]);
  p.op(Op::kAdd, kArrivals, 1, 0, "sleep_arrivals.fetch_add(1)");
  if (v.heavy_barrier) p.op(Op::kHeavyBarrier, kBottom, 0, 0, "heavy_barrier()");
  p.op(Op::kLoad, kBottom, 0, 0, "has_work: bottom.load()");
  p.jump(Op::kJumpIf, 0, "end");  // waits while the word reads kAsleep
  p.op(Op::kCas, w, kAsleep, kAwake, std::string("cancel_sleep ") + kWordNames[w]);
  p.jump(Op::kJumpIf, 0, "end");  // claimed: the waker counted it
  p.op(Op::kAdd, kSleepers, -1, 0, "sleepers.fetch_sub(1)");
  p.label("end");
}

std::vector<Instr> sleeper(const Variant& v) {
  Program p;
  sleep_steps(p, v, kWordZ);
  return p.done();
}

// The last searcher leaves `searching` with a job in hand, and wakes a sleeper when jobs remain.
std::vector<Instr> searcher_with_job(const Variant& v) {
  Program p;
  if (v.locked_leave) {
    p.op(Op::kAdd, kSearching, -1, 0, "searching.fetch_sub(1)");
  } else {
    p.op(Op::kLoad, kSearching, 0, 0, "searching.load()");
    p.op(Op::kStore, kSearching, 0, 0, "searching.store(0, relaxed)");
  }
  p.jump(Op::kJumpUnless, 1, "end");
  p.op(Op::kLoad, kSleepers, 0, 0, "sleepers.load()");
  p.jump(Op::kJumpIf, 0, "end");
  p.op(Op::kLoad, kBottom, 0, 0, "work_left_after_search: bottom.load()");
  p.jump(Op::kJumpIf, 0, "end");
  wake_one(p, "s_");
  p.label("end");
  return p.done();
}

// The last searcher finds nothing and goes to sleep on its own word.
std::vector<Instr> searcher_to_sleep(const Variant& v) {
  Program p;
  p.op(Op::kAdd, kSearching, -1, 0, "searching.fetch_sub(1)");
  sleep_steps(p, v, kWordS);
  return p.done();
}

std::vector<Instr> nothing() { return Program().done(); }

constexpr int kThreads = 3;  // the spawner, the searcher, the sleeper
constexpr std::array<const char*, kThreads> kThreadNames{"spawner", "searcher", "sleeper"};
constexpr int kBuffer = 2;

struct ThreadState {
  std::int8_t pc = 0;
  std::int8_t r0 = 0;
  std::int8_t r1 = 0;
  std::int8_t n = 0;                           // buffered stores
  std::array<std::int8_t, 2 * kBuffer> buf{};  // (word, value), oldest first
};
struct State {
  std::array<std::int8_t, kWords> mem{};
  std::array<ThreadState, kThreads> th{};
};
static_assert(std::has_unique_object_representations_v<State>);

struct Scenario {
  const char* name;
  std::vector<Instr> (*searcher)(const Variant&);
  bool sleeper_asleep;  // the sleeper is asleep from the start (else it goes to sleep)
  bool searching;       // the searcher is counted in `searching` at the start
  std::vector<Word> idle;
};

struct Result {
  std::size_t states = 0;
  std::size_t finals = 0;
  std::string lost;   // the first interleaving that lost a wake-up
  std::string wrong;  // the first final state whose counts disagree with the words
};

class Checker {
 public:
  Checker(const Variant& v, const Scenario& sc) : idle_(sc.idle) {
    code_[0] = spawner(v);
    code_[1] = sc.searcher(v);
    code_[2] = sc.sleeper_asleep ? nothing() : sleeper(v);
    State s;
    s.mem[kSearching] = sc.searching ? 1 : 0;
    if (sc.sleeper_asleep) {
      s.mem[kSleepers] = 1;
      s.mem[kArrivals] = 1;
      s.mem[kWordZ] = kAsleep;
    }
    explore(s);
  }
  const Result& result() const { return result_; }

 private:
  static std::int8_t read(const State& s, int t, Word w) {
    const ThreadState& th = s.th[t];
    for (int k = th.n - 1; k >= 0; --k) {
      if (th.buf[2 * k] == w) return th.buf[2 * k + 1];
    }
    return s.mem[w];
  }
  static void drain(State& s, int t) {
    ThreadState& th = s.th[t];
    s.mem[th.buf[0]] = th.buf[1];
    for (int k = 1; k < th.n; ++k) {
      th.buf[2 * (k - 1)] = th.buf[2 * k];
      th.buf[2 * (k - 1) + 1] = th.buf[2 * k + 1];
    }
    --th.n;
  }
  bool all_drained(const State& s) const {
    for (const ThreadState& th : s.th) {
      if (th.n != 0) return false;
    }
    return true;
  }
  const Instr& next(const State& s, int t) const { return code_[t][static_cast<std::size_t>(s.th[t].pc)]; }

  bool enabled(const State& s, int t) const {
    switch (next(s, t).op) {
      case Op::kEnd: return false;
      case Op::kStoreSc:
      case Op::kAdd:
      case Op::kCas:
      case Op::kFence: return s.th[t].n == 0;
      case Op::kHeavyBarrier: return all_drained(s);
      default: return true;
    }
  }

  // Runs thread t's next step; the line it stands for, with what it read.
  std::string step(State& s, int t) const {
    const Instr& i = next(s, t);
    ThreadState& th = s.th[t];
    std::size_t pc = static_cast<std::size_t>(th.pc) + 1;
    std::string line = std::string(kThreadNames[t]) + ": " + i.what;
    switch (i.op) {
      case Op::kStore:
        EXPECT_LT(th.n, kBuffer);
        th.buf[2 * th.n] = static_cast<std::int8_t>(i.word);
        th.buf[2 * th.n + 1] = i.a;
        ++th.n;
        break;
      case Op::kStoreSc: s.mem[i.word] = i.a; break;
      case Op::kLoad:
        th.r0 = read(s, t, i.word);
        line += " -> " + std::to_string(th.r0);
        break;
      case Op::kSaveArrivals: th.r1 = read(s, t, i.word); break;
      case Op::kAdd:
        th.r0 = s.mem[i.word];
        s.mem[i.word] = static_cast<std::int8_t>(s.mem[i.word] + i.a);
        line += " -> " + std::to_string(th.r0);
        break;
      case Op::kCas:
        th.r0 = s.mem[i.word] == i.a ? 1 : 0;
        if (th.r0 != 0) s.mem[i.word] = i.b;
        line += th.r0 != 0 ? " -> won" : " -> lost";
        break;
      case Op::kFence:
      case Op::kHeavyBarrier: break;
      case Op::kJumpIf:
        if (th.r0 == i.a) pc = i.target;
        line.clear();
        break;
      case Op::kJumpUnless:
        if (th.r0 != i.a) pc = i.target;
        line.clear();
        break;
      case Op::kJumpIfSaved:
        if (th.r0 == th.r1) pc = i.target;
        line.clear();
        break;
      case Op::kJump:
        pc = i.target;
        line.clear();
        break;
      case Op::kEnd: break;
    }
    th.pc = static_cast<std::int8_t>(pc);
    return line;
  }

  void at_end(const State& s) {
    ++result_.finals;
    int asleep = 0;
    int claimed = 0;
    bool all_idle_asleep = true;
    for (const Word w : {kWordZ, kWordS}) {
      asleep += s.mem[w] == kAsleep ? 1 : 0;
      claimed += s.mem[w] == kClaimed ? 1 : 0;
    }
    for (const Word w : idle_) all_idle_asleep = all_idle_asleep && s.mem[w] == kAsleep;
    if (s.mem[kBottom] == 1 && all_idle_asleep && result_.lost.empty()) result_.lost = describe(s);
    if ((s.mem[kSleepers] != asleep || s.mem[kSearching] != claimed) && result_.wrong.empty()) {
      result_.wrong = describe(s);
    }
  }

  std::string describe(const State& s) const {
    std::string out;
    for (const std::string& line : trace_) out += "  " + line + "\n";
    out += " ends with";
    for (int w = 0; w < kWords; ++w) out += std::string(" ") + kWordNames[w] + "=" + std::to_string(s.mem[w]);
    return out;
  }

  void explore(const State& s) {
    std::string key(reinterpret_cast<const char*>(&s), sizeof(State));
    if (!seen_.insert(std::move(key)).second) return;
    ++result_.states;
    bool moved = false;
    for (int t = 0; t < kThreads; ++t) {
      if (enabled(s, t)) {
        State n = s;
        const std::string line = step(n, t);
        if (!line.empty()) trace_.push_back(line);
        explore(n);
        if (!line.empty()) trace_.pop_back();
        moved = true;
      }
      if (s.th[t].n != 0) {
        State n = s;
        const std::string word = kWordNames[n.th[t].buf[0]];
        drain(n, t);
        trace_.push_back(std::string(kThreadNames[t]) + "'s store of " + word + " reaches memory");
        explore(n);
        trace_.pop_back();
        moved = true;
      }
    }
    if (moved) return;
    bool ended = true;
    for (int t = 0; t < kThreads; ++t) ended = ended && next(s, t).op == Op::kEnd;
    EXPECT_TRUE(ended) << "stuck:\n" << describe(s);
    at_end(s);
  }

  std::array<std::vector<Instr>, kThreads> code_;
  std::vector<Word> idle_;
  std::unordered_set<std::string> seen_;
  std::vector<std::string> trace_;
  Result result_;
};

std::vector<Scenario> scenarios() {
  return {
      {"a worker goes to sleep as the last searcher stops with a job", &searcher_with_job, false, true, {kWordZ}},
      {"a worker sleeps as the last searcher stops with a job", &searcher_with_job, true, true, {kWordZ}},
      {"a worker sleeps as the last searcher finds nothing and goes to sleep",
       &searcher_to_sleep,
       true,
       true,
       {kWordZ, kWordS}},
      {"a worker goes to sleep, nobody searches", [](const Variant&) { return nothing(); }, false, false, {kWordZ}},
  };
}

// The protocol as the pool runs it: with the heavy barrier (release pushes, the spawner's fence)
// and without (sequentially consistent pushes, no fence, no barrier).
TEST(WakeProtocolModel, NoInterleavingLeavesAJobQueuedWhileEveryIdleWorkerSleeps) {
  for (const Variant& v : {Variant{"with the heavy barrier", true, true, true, true},
                           Variant{"without the heavy barrier", false, false, false, true}}) {
    for (const Scenario& sc : scenarios()) {
      SCOPED_TRACE(std::string(v.name) + ": " + sc.name);
      const Result r = Checker(v, sc).result();
      EXPECT_GT(r.finals, 0u);
      EXPECT_TRUE(r.lost.empty()) << "a wake-up is lost:\n" << r.lost;
      EXPECT_TRUE(r.wrong.empty()) << "the counts disagree with the words:\n" << r.wrong;
    }
  }
}

// Each ordering step forbids an interleaving that loses a wake-up: without it the search finds
// one, in exactly these situations (so the check above is not vacuous).
TEST(WakeProtocolModel, EachOrderingStepIsNeeded) {
  struct Case {
    Variant variant;
    std::set<std::string> lost_in;  // scenario names
  };
  const std::vector<Scenario> all = scenarios();
  const Case cases[] = {
      // The spawner's push waits in its buffer while it reads the searcher still counted, and
      // the searcher, out of the count, looks at the deque without the job.
      {{"without the spawner's fence", true, false, true, true}, {all[0].name, all[1].name}},
      // A worker goes to sleep and looks at the deque while the spawner's push still waits in
      // its buffer, and the spawner read `sleepers` before the worker counted itself.
      {{"without the sleeper's heavy barrier", true, true, false, true}, {all[0].name, all[3].name}},
      // The searcher's leaving waits in its buffer while it looks at the deque: the spawner,
      // fenced, reads it still counted.
      {{"with the searcher leaving by a plain store", true, true, true, false}, {all[0].name, all[1].name}},
  };
  for (const Case& c : cases) {
    for (const Scenario& sc : all) {
      SCOPED_TRACE(std::string(c.variant.name) + ": " + sc.name);
      const Result r = Checker(c.variant, sc).result();
      EXPECT_EQ(!r.lost.empty(), c.lost_in.count(sc.name) != 0) << r.lost;
    }
  }
}

}  // namespace
}  // namespace quarn_core::work_stealing
