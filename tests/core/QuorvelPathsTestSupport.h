// A private file-system world for storage-location tests: fresh home, data home and temporary
// folders, no database override and no test-host variable, all restored afterwards, so the tests
// hold also when the program is started by hand outside the test environment.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "platform/SystemPaths.h"

namespace quorvel::testing_support {

// Sets and unsets environment variables, restoring every one it touched when it goes away.
class ScopedEnvironment {
 public:
  ScopedEnvironment() = default;
  ScopedEnvironment(const ScopedEnvironment&) = delete;
  ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;
  ~ScopedEnvironment() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }

  void set(const std::string& name, const std::string& value) {
    remember(name);
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  void unset(const std::string& name) {
    remember(name);
    ::unsetenv(name.c_str());
  }

 private:
  void remember(const std::string& name) {
    if (!saved_.contains(name)) saved_[name] = platform::environmentValue(name.c_str());
  }
  std::map<std::string, std::optional<std::string>> saved_;
};

class StorageSandboxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (platform::temporaryDirectory() / "quorvel-paths-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    home_ = root_ / "home";
    data_ = root_ / "data";
    tmp_ = root_ / "tmp";
    for (const auto& folder : {home_, data_, tmp_}) std::filesystem::create_directories(folder);
    env_.set("HOME", home_.string());
    env_.set("XDG_DATA_HOME", data_.string());
    env_.set("TMPDIR", tmp_.string());
    env_.unset("QUORVEL_DB_PATH");
    env_.unset("XCTestConfigurationFilePath");
  }

  void TearDown() override {
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }

  static void touch(const std::filesystem::path& file) {
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file) << "x";
  }

  // Makes the per-user temporary folder unsafe, so that a test-host run finds no database location.
  void makeDatabaseLocationUnresolvable() {
    env_.set("XCTestConfigurationFilePath", "/runner/Unsafe.xctestconfiguration");
    const auto privateFolder = tmp_ / ("quorvel-" + std::to_string(::getuid()));
    std::filesystem::create_directories(privateFolder);
    std::filesystem::permissions(privateFolder, std::filesystem::perms::all);
  }

  ScopedEnvironment env_;
  std::filesystem::path root_;
  std::filesystem::path home_;
  std::filesystem::path data_;
  std::filesystem::path tmp_;
};

}  // namespace quorvel::testing_support
