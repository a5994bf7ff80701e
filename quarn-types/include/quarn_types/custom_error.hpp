// CustomError: the error of the value parsers, one text that says what was wrong.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "quarn_types/text_forms.hpp"

namespace quarn_types {

class CustomError {
 public:
  // An error whose details are a copy of `details`.
  explicit CustomError(std::string details) : details(std::move(details)) {}
  explicit CustomError(std::string_view details) : details(details) {}
  explicit CustomError(const char* details) : details(details) {}

  // The description: the details text; there is no underlying cause.
  const std::string& description() const noexcept { return details; }

  friend bool operator==(const CustomError&, const CustomError&) = default;

  std::string details;
};

// Debug form: CustomError { details: "..." }
template <>
struct DebugForm<CustomError> {
  static void write(std::string& out, const CustomError& e) {
    DebugRecord(out, "CustomError").field("details", e.details).finish();
  }
};

}  // namespace quarn_types

// Display form: the details text alone.
template <>
struct fmt::formatter<quarn_types::CustomError> : fmt::formatter<std::string_view> {
  template <class FormatContext>
  auto format(const quarn_types::CustomError& e, FormatContext& ctx) const -> decltype(ctx.out()) {
    return fmt::formatter<std::string_view>::format(std::string_view(e.details), ctx);
  }
};
