#include "base/file.hpp"

#include <gtest/gtest.h>
#include <quarn_testing/temp_dir.hpp>

#include <cerrno>
#include <string>

namespace quarn_core::base {
namespace {

using quarn_testing::TempDir;

TEST(File, WriteCreatesOrTruncatesAndReadGivesTheBytesBack) {
  TempDir dir("quarn-file");
  const std::string path = (dir / "out.bin").string();
  const std::string bytes = std::string("a\0b\n", 4) + std::string(200'000, 'x');
  ASSERT_TRUE(write_file(path, bytes).has_value());
  EXPECT_EQ(read_file(path).value(), bytes);
  ASSERT_TRUE(write_file(path, "short").has_value());
  EXPECT_EQ(read_file(path).value(), "short");
  ASSERT_TRUE(write_file(path, "").has_value());
  EXPECT_EQ(read_file(path).value(), "");
}

TEST(File, PathWithNulByteIsRefusedNotCutShort) {
  TempDir dir("quarn-file");
  const std::string cut = (dir / "a").string();
  const std::string with_nul = cut + std::string("\0b", 2);
  for (const auto& failure : {write_file(with_nul, "x").error(), FileError(read_file(with_nul).error())}) {
    EXPECT_EQ(failure.stage, FileError::Stage::Open);
    EXPECT_TRUE(failure.refused_path());
    EXPECT_EQ(failure.message, "file name contained an unexpected NUL byte");
  }
  EXPECT_FALSE(read_file(cut).has_value()) << "nothing was created at the cut-short path";
}

TEST(File, FailuresCarryTheirStageAndErrno) {
  TempDir dir("quarn-file");
  const auto missing = read_file((dir / "missing").string());
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().stage, FileError::Stage::Open);
  EXPECT_EQ(missing.error().os_error, ENOENT);
  EXPECT_EQ(missing.error().message, "No such file or directory");

  const auto no_dir = write_file((dir / "no" / "file").string(), "x");
  ASSERT_FALSE(no_dir.has_value());
  EXPECT_EQ(no_dir.error().stage, FileError::Stage::Open);
  EXPECT_EQ(no_dir.error().os_error, ENOENT);

  const auto directory = read_file(dir.path().string());
  ASSERT_FALSE(directory.has_value());
  EXPECT_EQ(directory.error().stage, FileError::Stage::Read);
  EXPECT_EQ(directory.error().os_error, EISDIR);
  EXPECT_FALSE(directory.error().refused_path());

  const auto full = write_file("/dev/full", "x");
  ASSERT_FALSE(full.has_value());
  EXPECT_EQ(full.error().stage, FileError::Stage::Write);
  EXPECT_EQ(full.error().os_error, ENOSPC);
}

}  // namespace
}  // namespace quarn_core::base
