#pragma once
// Pretty JSON text for the files the program writes (reports, state dumps).
//
// nlohmann's own dump writes doubles in its own form (1e+16, not always the shortest digits) and
// throws on invalid UTF-8; this writer keeps nlohmann's sorted objects and two-space layout and
// differs only there.

#include <nlohmann/json.hpp>

#include <string>

namespace quarn_core::base {

// Text of a JSON value: sorted keys, two spaces per level, one member or element per line,
// [] and {} for empty containers, no final newline; floats in their shortest round-trip form
// with a trailing ".0" for whole values (exponent form from 1e16 and below 1e-5), non-finite
// floats as null; texts that are not valid UTF-8 get U+FFFD for each bad sequence.
std::string json_text(const nlohmann::json& value);

// One JSON number in the form above, appended to `out`.
void write_json_float(std::string& out, double value);

}  // namespace quarn_core::base
