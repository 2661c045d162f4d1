/*
 * Checks a text comparison that treats upper and lower case as equal but still tells accented
 * letters from plain ones.
 */
#include "core/text/LocalizedCaseInsensitiveOrder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

TEST(LocalizedCaseInsensitiveOrder, IgnoresCaseButNotAccentsAndKeepsTiesInPlace) {
  const LocalizedCaseInsensitiveOrder byText;
  EXPECT_EQ(byText.compare("Machine Learning", "machine learning"), 0);
  EXPECT_LT(byText.compare("Cafe", "Caf\u00e9"), 0);
  EXPECT_LT(byText.compare("apple", "Banana"), 0);
  EXPECT_GT(byText.compare("banana", "Apple"), 0);
  std::vector<std::string> texts = {"beta", "AI", "Alpha", "ai", "alpha"};
  // "AI" and "ai" compare equal, so the stable sort leaves them in input order; std::cref spares
  // the sort copies of the comparator.
  std::stable_sort(texts.begin(), texts.end(), std::cref(byText));
  EXPECT_EQ(texts, (std::vector<std::string>{"AI", "ai", "Alpha", "alpha", "beta"}));
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
