/*
 * Reports whether a byte string is well-formed UTF-8, passing ASCII bytes directly and decoding
 * each longer sequence.
 */
#include "quarn_types/utf8.hpp"

namespace quarn_types {

bool is_valid_utf8(std::string_view text) noexcept {
  std::size_t i = 0;
  while (i < text.size()) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {  // ASCII runs skip the decoder
      ++i;
      continue;
    }
    const Utf8Step step = decode_utf8(text.substr(i));
    // One ill-formed sequence fails the whole text.
    if (!step.valid) return false;
    i += step.length;
  }
  return true;
}

}  // namespace quarn_types
