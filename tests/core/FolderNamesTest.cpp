// Which names taken from data may become one folder below a parent.
#include "core/files/FolderNames.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

TEST(FolderNamesTest, OnlyNamesThatStayInsideTheParentAreSafe) {
  using namespace std::string_literals;
  const std::vector<std::pair<std::string, bool>> cases = {
      {"3f2b8c1e-0d4a-4c59-9a57-0e1f2d3c4b5a", true},
      {"Work", true},
      {"a..b", true},
      {"work.", true},
      {"", false},
      {".", false},
      {"..", false},
      {".hidden", false},
      {"../escape", false},
      {"a/b", false},
      {"/absolute", false},
      {"trailing/", false},
      {"nul\0inside"s, false},
  };
  for (const auto& [name, safe] : cases) {
    EXPECT_EQ(isSafeFolderName(name), safe) << '"' << name << '"';
  }
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
