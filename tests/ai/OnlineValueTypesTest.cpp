// The values the routers carry: the cost normalisation of a usage, the request roles and their
// stored choices, and the provider routing of embeddings with its one-line rendering.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>

#include "ai/online/OpenRouterClient.h"
#include "core/models/OpenRouterProviderRouting.h"
#include "core/models/RemoteModelRole.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

TEST(OnlineValueTypesTest, NormalizedCostIsFiniteAndNeverNegative) {
  const double infinity = std::numeric_limits<double>::infinity();
  struct Case {
    std::optional<double> cost;
    std::optional<double> normalized;
  };
  // A negative cost is raised to 0, while a non-finite or missing one stays unknown. The
  // difference matters: 0 means free, an empty result means there is no cost to book.
  for (const Case& c :
       {Case{0.0021, 0.0021}, Case{0.0, 0.0}, Case{-0.5, 0.0}, Case{-0.0, 0.0}, Case{infinity, std::nullopt},
        Case{-infinity, std::nullopt}, Case{std::nan(""), std::nullopt}, Case{std::nullopt, std::nullopt}}) {
    OpenRouterClient::Usage usage;
    usage.cost = c.cost;
    // The message prints -999 when no cost was set, because an empty optional must not be
    // dereferenced.
    EXPECT_EQ(usage.normalizedCostUSD(), c.normalized) << (c.cost ? *c.cost : -999);
  }
}

TEST(OnlineValueTypesTest, RolesReadBackFromTheirRawValuesAndNameTheirSelection) {
  // Running over the full list of roles means a role added there without a matching raw value
  // fails here.
  for (RemoteModelRole role : kAllRemoteModelRoles) {
    EXPECT_EQ(remoteModelRoleFromRawValue(rawValue(role)), role);
  }
  EXPECT_EQ(rawValue(RemoteModelRole::chatTemporalIntent), "chatTemporalIntent");
  // Raw values are matched exactly, including case, and the empty string is no role.
  EXPECT_EQ(remoteModelRoleFromRawValue("Chat"), std::nullopt);
  EXPECT_EQ(remoteModelRoleFromRawValue(""), std::nullopt);

  EXPECT_EQ(selectionKind(RemoteModelRole::chat), RemoteModelSelectionKind::manual);
  EXPECT_EQ(selectionKind(RemoteModelRole::longSummary), RemoteModelSelectionKind::manual);
  EXPECT_EQ(selectionKind(RemoteModelRole::chatTemporalIntent), RemoteModelSelectionKind::manual);
  for (RemoteModelRole role : {RemoteModelRole::microSummary, RemoteModelRole::aiTitle,
                               RemoteModelRole::aiTags, RemoteModelRole::tagConsolidation}) {
    EXPECT_EQ(selectionKind(role), RemoteModelSelectionKind::automatic) << rawValue(role);
  }
  // This role has no stored choice at all, which is different from an automatic one.
  EXPECT_EQ(selectionKind(RemoteModelRole::htmlCleanView), std::nullopt);
}

TEST(OnlineValueTypesTest, EmbeddingRoutingByPurpose) {
  // Only two fields are set, so the comparison also requires the others to be unset for document
  // embeddings.
  OpenRouterProviderRouting document;
  document.zdr = true;
  document.sort = "throughput";
  EXPECT_EQ(OpenRouterProviderRouting::embeddingPolicy("qwen/qwen3-embedding-8b", EmbeddingPurpose::document),
            document);
  // The query policy is a fixed one, checked field by field below.
  EXPECT_EQ(OpenRouterProviderRouting::embeddingPolicy("any/model", EmbeddingPurpose::query),
            OpenRouterProviderRouting::queryEmbedding());

  const OpenRouterProviderRouting query = OpenRouterProviderRouting::queryEmbedding();
  EXPECT_EQ(query.zdr, true);
  EXPECT_EQ(query.order, (std::vector<std::string>{"nebius", "deepinfra", "siliconflow/fp8"}));
  EXPECT_EQ(query.allowFallbacks, true);
  // These stay unset rather than false or empty, so they do not appear in the rendered line.
  EXPECT_EQ(query.quantizations, std::nullopt);
  EXPECT_EQ(query.requireParameters, std::nullopt);
  EXPECT_EQ(query.sort, std::nullopt);
}

TEST(OnlineValueTypesTest, RoutingRendersItsSetFieldsInOrder) {
  // An unset field is skipped, so a routing without any set field renders as an empty string.
  EXPECT_EQ(OpenRouterProviderRouting{}.description(), "");
  EXPECT_EQ(OpenRouterProviderRouting::zeroDataRetention().description(), "zdr=true");
  EXPECT_EQ(OpenRouterProviderRouting::queryEmbedding().description(),
            "zdr=true order=[nebius,deepinfra,siliconflow/fp8] allow_fallbacks=true");
  OpenRouterProviderRouting all;
  // False and an empty list count as set values: they render as zdr=false and order=[], unlike
  // fields that were never set.
  all.zdr = false;
  all.order = std::vector<std::string>{};
  all.allowFallbacks = true;
  all.quantizations = std::vector<std::string>{"fp8"};
  all.requireParameters = true;
  all.sort = "latency";
  EXPECT_EQ(
      all.description(),
      "zdr=false order=[] allow_fallbacks=true quantizations=[fp8] require_parameters=true sort=latency");
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
