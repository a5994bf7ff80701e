// libFuzzer target: loads arbitrary bytes as a graph file. Loading must end in a graph, a load
// error or a fatal error (the fatal errors of unresolvable counts), never in a crash, a leak or
// a hang. Each successful load is also printed, to walk the whole model.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/fatal.hpp"
#include "graph/graph_gen.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    auto spec = quarn_core::from_json_str(text, 4);
    if (spec) {
      (void)spec->graph.graph_text();
      (void)spec->graph.get_condition_indexes();
    } else {
      (void)spec.error().debug();
    }
  } catch (const quarn_core::base::FatalError&) {
    // A count naming no usable variable: the program ends here with status 101.
  }
  return 0;
}
