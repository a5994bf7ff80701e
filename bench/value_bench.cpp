// The value type on the hot path: copy plus release of shared and inline values, from one and
// from four threads sharing one value, and parsing integer texts.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "quarn_types/cm_types.hpp"
#include "quarn_types/parsers.hpp"

namespace {

using quarn_types::CmTypes;

// One value per kind, shared by every thread of a run (so the four-thread runs contend on one
// reference count, as results read by several successors do).
const CmTypes& value_of(int kind) {
  static const CmTypes i64 = CmTypes::I64(42);
  static const CmTypes text = CmTypes::String("a result text of moderate length");
  static const CmTypes list = CmTypes::VecCmt({CmTypes::I32(1), CmTypes::String("x"), CmTypes::F64(2.5)});
  return kind == 0 ? i64 : kind == 1 ? text : list;
}

void copy_release(benchmark::State& state, int kind) {
  const CmTypes& v = value_of(kind);
  for (auto _ : state) {
    CmTypes copy = v;
    benchmark::DoNotOptimize(copy);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_CopyRelease_I64(benchmark::State& state) { copy_release(state, 0); }
void BM_CopyRelease_String(benchmark::State& state) { copy_release(state, 1); }
void BM_CopyRelease_VecCmt(benchmark::State& state) { copy_release(state, 2); }

BENCHMARK(BM_CopyRelease_I64)->Threads(1)->Threads(4)->UseRealTime();
BENCHMARK(BM_CopyRelease_String)->Threads(1)->Threads(4)->UseRealTime();
BENCHMARK(BM_CopyRelease_VecCmt)->Threads(1)->Threads(4)->UseRealTime();

// One million i32 texts, parsed per iteration; ns per text = time / 1e6.
const std::vector<std::string>& i32_texts() {
  static const std::vector<std::string> texts = [] {
    std::vector<std::string> t;
    t.reserve(1'000'000);
    std::uint32_t x = 12345;
    for (int i = 0; i < 1'000'000; ++i) {
      x = x * 1664525u + 1013904223u;
      t.push_back(std::to_string(static_cast<std::int32_t>(x)));
    }
    return t;
  }();
  return texts;
}

void BM_ParseMillionI32_StringToCmtype(benchmark::State& state) {
  const auto& texts = i32_texts();
  const std::string type = "i32";
  for (auto _ : state) {
    for (const std::string& t : texts) {
      auto r = quarn_types::string_to_cmtype(type, t);
      benchmark::DoNotOptimize(r);
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(texts.size()));
}
BENCHMARK(BM_ParseMillionI32_StringToCmtype)->Unit(benchmark::kMillisecond);

void BM_ParseMillionI32_Parser(benchmark::State& state) {
  const auto& texts = i32_texts();
  const quarn_types::Parser parse = quarn_types::PARSERS.find("i32");
  for (auto _ : state) {
    for (const std::string& t : texts) {
      auto r = parse(t);
      benchmark::DoNotOptimize(r);
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(texts.size()));
}
BENCHMARK(BM_ParseMillionI32_Parser)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
