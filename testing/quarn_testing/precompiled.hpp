#pragma once
// The standard and third-party headers that nearly every test parses, compiled once per build
// and reused by each test target (CMakeLists.txt): parsing them was about two thirds of a test's
// compile time. Only headers whose meaning no test changes with a macro of its own belong here.

#include <absl/container/flat_hash_map.h>
#include <absl/functional/any_invocable.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <tl/expected.hpp>
#include <x86intrin.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <span>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <variant>
#include <vector>
