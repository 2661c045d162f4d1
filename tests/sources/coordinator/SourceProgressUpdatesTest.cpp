/*
 * Checks how a timeline load update is built from a run token. A token owned by a Set gives an
 * update that carries the token's source id, namespace, Set id and source generation, while a
 * token without a usable Set gives no update. Both tests build their token through one helper, so
 * ownership is the one part of it that varies.
 */
#include "sources/coordinator/SourceProgressUpdates.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

SourceRunToken tokenOwnedBy(SourceLifecycleOwnership ownership) {
  SourceRunToken token;
  token.sourceId = 42;
  token.sourceNamespace = "folder-abc";
  token.type = "folder";
  token.ownership = std::move(ownership);
  // The two generations differ so that the 7 expected in the update can be told from the selection
  // generation, which would show as 3.
  token.sourceGeneration = 7;
  token.selectionGeneration = 3;
  return token;
}

TEST(SourceTimelineLoadUpdateTest, TakesSourceNamespaceSetAndSourceGenerationFromTheToken) {
  const auto update = SourceTimelineLoadUpdate::fromToken(tokenOwnedBy(SourceLifecycleOwnership::set("S")),
                                                          "Vault", SourceTimelineLoadUpdate::Phase::finished);
  ASSERT_TRUE(update.has_value());
  EXPECT_EQ(*update, (SourceTimelineLoadUpdate{42, "folder-abc", "S", 7, "Vault",
                                               SourceTimelineLoadUpdate::Phase::finished}));
}

struct SetlessCase {
  const char* name;
  SourceLifecycleOwnership ownership;
};

class SourceTimelineLoadUpdateSetlessTest : public ::testing::TestWithParam<SetlessCase> {};

// Reading the Set of such a token would be fatal; a load outside every Set is not reported.
TEST_P(SourceTimelineLoadUpdateSetlessTest, ATokenWithoutASetGivesNoUpdate) {
  EXPECT_EQ(SourceTimelineLoadUpdate::fromToken(tokenOwnedBy(GetParam().ownership), std::nullopt,
                                                SourceTimelineLoadUpdate::Phase::began),
            std::nullopt);
}

// The blank id is a space and a newline: a Set id of whitespace alone counts as missing, just as
// the empty one does.
INSTANTIATE_TEST_SUITE_P(Cases, SourceTimelineLoadUpdateSetlessTest,
                         ::testing::Values(SetlessCase{"globalInternal",
                                                       SourceLifecycleOwnership::globalInternal()},
                                           SetlessCase{"emptySetId", SourceLifecycleOwnership::set("")},
                                           SetlessCase{"blankSetId", SourceLifecycleOwnership::set(" \n")}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
