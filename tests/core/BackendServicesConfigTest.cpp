#include "core/BackendServicesConfig.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using Credentials = BackendServicesConfig::AnalyticsCredentials;

struct Case {
  std::string name;
  BuildInfo::Values values;
  std::optional<Credentials> expected;
};

TEST(BackendServicesConfig, AnalyticsCredentialsNeedBothValuesConfigured) {
  const std::string idKey(BuildInfo::kAnalyticsClientIdKey);
  const std::string secretKey(BuildInfo::kAnalyticsClientSecretKey);
  const std::string idPlaceholder(BuildInfo::kAnalyticsClientIdPlaceholder);
  const std::string secretPlaceholder(BuildInfo::kAnalyticsClientSecretPlaceholder);
  const std::vector<Case> cases = {
      {"both set", {{idKey, "id"}, {secretKey, "secret"}}, Credentials{"id", "secret"}},
      {"id trimmed", {{idKey, " id\n"}, {secretKey, "secret"}}, Credentials{"id", "secret"}},
      {"secret is its placeholder", {{idKey, "id"}, {secretKey, secretPlaceholder}}, std::nullopt},
      {"id is its placeholder", {{idKey, idPlaceholder}, {secretKey, "secret"}}, std::nullopt},
      {"padded placeholder", {{idKey, "id"}, {secretKey, "  " + secretPlaceholder + "\n"}}, std::nullopt},
      {"another value's placeholder counts",
       {{idKey, secretPlaceholder}, {secretKey, "s"}},
       Credentials{secretPlaceholder, "s"}},
      {"blank secret", {{idKey, "id"}, {secretKey, " \t"}}, std::nullopt},
      {"secret missing", {{idKey, "id"}}, std::nullopt},
      {"nothing", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(BackendServicesConfig::resolvedAnalyticsCredentials(BuildInfo(c.values)), c.expected) << c.name;
  }
}

TEST(BackendServicesConfig, AnUnconfiguredBuildHasNoCredentials) {
  if (BuildInfo::main().configuredString(BuildInfo::kAnalyticsClientIdKey,
                                         BuildInfo::kAnalyticsClientIdPlaceholder)) {
    GTEST_SKIP() << "this build was given analytics credentials";
  }
  EXPECT_EQ(BackendServicesConfig::resolvedAnalyticsCredentials(), std::nullopt);
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
