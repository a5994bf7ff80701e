// libFuzzer target: loads arbitrary bytes as a graph file, compiles what loads and computes its
// dependency counts. A load error and a fatal error (a count naming no usable variable, a
// function missing from the registry, a value that no successor edge holds, memory running out)
// are normal outcomes; a crash, a hang, a leak or memory beyond the run's limit is not.
//
// Compilation asks the scheduler front only for each node's worker group; a stand-in answers for
// it here (group 0 without a worker spec, else 1, as a custom scheduler with two groups might),
// so that no worker threads start for every input.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/fatal.hpp"
#include "graph/graph_gen.hpp"

// Freed memory held back by the address checker counts against the run's memory limit; a small
// quarantine keeps that limit about what the graph costs.
extern "C" const char* __asan_default_options() { return "quarantine_size_mb=16"; }

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    auto spec = quarn_core::from_json_str(text, 4);
    if (!spec) return 0;
    const auto front = [](const quarn_core::WorkerRangeSpec* workers) -> std::size_t { return workers ? 1 : 0; };
    quarn_core::CompileOptions options;
    options.arg_templates_disabled = size % 2 == 0;
    const quarn_core::GraphCompiled compiled = quarn_core::compile_graph(std::move(*spec), front, options);
    (void)compiled.graph.dependency_count_vec();
  } catch (const quarn_core::base::FatalError&) {
    // The program ends here with status 101.
  }
  return 0;
}
