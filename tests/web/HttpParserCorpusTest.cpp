// Every seed of the request fuzzer's corpus through the same entry function the fuzz target
// calls, so each build checks the parser's promises on the edge cases the seeds hold, with or
// without a fuzzing compiler.
#include "web/http/HTTPRequestFuzzInput.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

TEST(HttpParserCorpusTest, EverySeedKeepsTheParsersPromises) {
  int seeds = 0;
  for (const auto& entry : std::filesystem::directory_iterator(QUORVEL_HTTP_CORPUS_DIR)) {
    const std::string name = entry.path().filename().string();
    if (!entry.is_regular_file() || name.starts_with(".")) continue;
    std::ifstream file(entry.path(), std::ios::binary);
    const std::string input((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    EXPECT_EQ(checkHTTPRequestInput(input), std::nullopt) << name;
    ++seeds;
  }
  EXPECT_GE(seeds, 20);
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
