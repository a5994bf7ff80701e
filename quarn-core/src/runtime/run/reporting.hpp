#pragma once
// The runtime's report outputs after a run: the JSON performance report, fed with the graph's
// edges by node name, and the note on the scheduler record. The built runtime's
// `write_json_report` and `write_runtime_record` are these functions on its shared state.

#include "timing/time_buffer/buffer.hpp"

#include <cstddef>
#include <string_view>

namespace quarn_core {
struct Graph;
}

namespace quarn_core::runtime {

struct RunBase;

inline constexpr std::string_view kReportingTarget = "quarn_core::runtime::reporting";

// One entry per node in node-list order: its name and its successors' names in the order of its
// successor list (a node past the end of the successor table has none; a successor named twice
// appears twice). A successor id outside the node list is a fatal error.
time_buffer::GraphEdges report_edges(const Graph& graph);

// Hands the edges, the path and the number of warm-up frames to leave out to the timing front,
// which writes the report and logs its own failures. Without a timing front it does nothing:
// no file, no log event.
void write_json_report(const RunBase& shared, std::string_view path, std::size_t exclude_frames);

// Writes nothing: the scheduler has already written the record from the same recorder. Logs at
// DEBUG whether recording was on.
void write_runtime_record(const RunBase& shared);

}  // namespace quarn_core::runtime
