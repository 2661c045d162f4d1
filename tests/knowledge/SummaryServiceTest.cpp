#include "knowledge/SummaryService.h"

#include <gtest/gtest.h>

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

TEST(SummaryService, NamespaceSignatureIsSortedDistinctAndHashed) {
  const auto signature = SummaryService::canonicalNamespaceSignature({"b", "a", "a"});
  EXPECT_EQ(signature.serialized, "|a|b|");
  EXPECT_EQ(signature.hash, "5860afe649adb70dbd4e82ed611eeb539fc9e786f85a2a4444847c0dd97bb359");
  EXPECT_EQ(SummaryService::canonicalNamespaceSignature({"a", "b"}), signature);

  const auto empty = SummaryService::canonicalNamespaceSignature({});
  EXPECT_EQ(empty.serialized, "||");
  EXPECT_EQ(empty.hash, "565d240f5343e625ae579a4d45a770f1f02c6368b5ed4d06da4fbe6f47c28866");
  EXPECT_EQ(SummaryService::canonicalNamespaceSignature({"a"}).serialized, "|a|");
  // Stray blanks around a namespace and blank namespaces do not make another key.
  EXPECT_EQ(SummaryService::canonicalNamespaceSignature({" a"}).serialized, "|a|");
  EXPECT_EQ(SummaryService::canonicalNamespaceSignature({"\tb\n", "", " ", "a"}), signature);
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
