#pragma once
// The one list of graph shapes and fixture cases that are known not to finish (or to run an
// instance twice) on the current runtime, read from quarn-core/tests/fixtures/hang/expected_hangs.txt.
// The stress tests skip what it names (GTEST_SKIP with the entry as the reason) so that the suite
// stays green until the runtime mends them; emptying the list, or setting QUARN_EXPECTED_HANGS=off,
// runs every case strictly.
//
// Entries, one a line ('#' starts a comment):
//   tag:<shape>      a generated graph holding this shape (see quarn_testing/random_graphs.hpp)
//   <pattern>        a fixture case name "<fixture>/<mode>/w<workers>", a shell pattern (fnmatch)

#include <fnmatch.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace quarn_testing {

class ExpectedHangs {
 public:
  static const ExpectedHangs& get() {
    static const ExpectedHangs list(QUARN_SOURCE_DIR "/quarn-core/tests/fixtures/hang/expected_hangs.txt");
    return list;
  }

  explicit ExpectedHangs(const std::string& path) {
    const char* mode = std::getenv("QUARN_EXPECTED_HANGS");
    if (mode != nullptr && std::string_view(mode) == "off") return;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
      if (const auto hash = line.find('#'); hash != std::string::npos) line.erase(hash);
      while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r')) line.pop_back();
      std::size_t start = 0;
      while (start < line.size() && (line[start] == ' ' || line[start] == '\t')) ++start;
      line.erase(0, start);
      if (line.empty()) continue;
      if (line.starts_with("tag:")) {
        tags_.insert(line.substr(4));
      } else {
        patterns_.push_back(line);
      }
    }
  }

  // The first listed tag among `tags`, if any.
  template <class Tags>
  std::optional<std::string> tag(const Tags& tags) const {
    for (const std::string& t : tags)
      if (tags_.contains(t)) return t;
    return std::nullopt;
  }

  // The first pattern that matches the case name, if any.
  std::optional<std::string> case_name(const std::string& name) const {
    for (const std::string& p : patterns_)
      if (::fnmatch(p.c_str(), name.c_str(), 0) == 0) return p;
    return std::nullopt;
  }

  bool empty() const { return tags_.empty() && patterns_.empty(); }

 private:
  std::set<std::string> tags_;
  std::vector<std::string> patterns_;
};

}  // namespace quarn_testing
