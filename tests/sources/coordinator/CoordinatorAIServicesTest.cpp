// What the coordinator's AI services report of the local chat models: the ones whose files the
// local model configuration finds in place, in a data home of the test's own.
#include "sources/coordinator/CoordinatorAIServices.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/QuorvelPathsTestSupport.h"
#include "support/TempDir.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

void writeSparseFile(const std::filesystem::path& path, std::uintmax_t size) {
  std::filesystem::create_directories(path.parent_path());
  { std::ofstream touch(path, std::ios::binary); }
  std::filesystem::resize_file(path, size);
}

TEST(CoordinatorAIServices, InstalledChatModelsAreThoseWhosePartsAreInPlace) {
  testing_support::TempDir dataHome;
  testing_support::ScopedEnvironment environment;
  environment.set("XDG_DATA_HOME", dataHome.path().string());
  CoordinatorAIServices services;
  EXPECT_TRUE(services.availableChatModelIds().empty());

  const std::filesystem::path models = dataHome.path() / "tessaro" / "Models";
  writeSparseFile(models / "qwen2.5-7b-instruct-q4_k_m-00001-of-00002.gguf", 3'993'201'344);
  EXPECT_TRUE(services.availableChatModelIds().empty());
  writeSparseFile(models / "qwen2.5-7b-instruct-q4_k_m-00002-of-00002.gguf", 689'872'288);
  EXPECT_EQ(services.availableChatModelIds(), (std::vector<std::string>{"qwen-2.5-7b-instruct-q4_k_m"}));
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
