#pragma once
// The runtime builder's configuration error: one text, shown as "invalid config: {text}".

#include <fmt/format.h>

#include <string>
#include <string_view>
#include <utility>

namespace quarn_core {

class BuildError {
 public:
  explicit BuildError(std::string message) : message_(std::move(message)) {}

  // The text the error was made with, without the prefix.
  const std::string& message() const noexcept { return message_; }
  // The display form: "invalid config: " followed by the text.
  std::string to_string() const;

  bool operator==(const BuildError&) const = default;

 private:
  std::string message_;
};

}  // namespace quarn_core

template <>
struct fmt::formatter<quarn_core::BuildError> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const quarn_core::BuildError& e, Ctx& ctx) const {
    return fmt::format_to(ctx.out(), "invalid config: {}", e.message());
  }
};
