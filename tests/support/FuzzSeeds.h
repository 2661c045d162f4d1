// The seeds of one fuzz target's corpus (tests/fixtures/fuzz/<name>/), read for the corpus tests
// that run them through the target's entry function in every build.
#pragma once

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

namespace quorvel::testing_support {

struct FuzzSeed {
  std::string name;
  std::string bytes;
};

// Every regular file of the corpus folder but hidden ones, in name order.
inline std::vector<FuzzSeed> fuzzSeeds(const std::string& corpus) {
  std::vector<FuzzSeed> seeds;
  for (const auto& entry :
       std::filesystem::directory_iterator(std::filesystem::path(QUORVEL_FUZZ_CORPUS_DIR) / corpus)) {
    const std::string name = entry.path().filename().string();
    if (!entry.is_regular_file() || name.starts_with(".")) continue;
    std::ifstream file(entry.path(), std::ios::binary);
    seeds.push_back(
        {name, std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>())});
  }
  std::sort(seeds.begin(), seeds.end(), [](const FuzzSeed& a, const FuzzSeed& b) { return a.name < b.name; });
  return seeds;
}

}  // namespace quorvel::testing_support
