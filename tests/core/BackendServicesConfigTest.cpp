/*
 * Checks when a build counts as having analytics configured. Maps of build values are wrapped in a
 * BuildInfo and put through separate resolvers for the credentials and for the service address,
 * and then through the endpoint resolver that joins the two. A value still equal to its
 * placeholder is treated like a missing one. The last test reads the program's own build values,
 * so it skips itself where a client id was supplied.
 */
#include "core/settings/BackendServicesConfig.h"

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
  // Nothing means not configured; there is no result with only one of the two values filled in.
  std::optional<Credentials> expected;
};

TEST(BackendServicesConfig, AnalyticsCredentialsNeedBothValuesConfigured) {
  const std::string idKey(BuildInfo::kAnalyticsClientIdKey);
  const std::string secretKey(BuildInfo::kAnalyticsClientSecretKey);
  const std::string idPlaceholder(BuildInfo::kAnalyticsClientIdPlaceholder);
  const std::string secretPlaceholder(BuildInfo::kAnalyticsClientSecretPlaceholder);
  // Values are trimmed before they are compared, so a padded placeholder is still recognised and "
  // \t" counts as blank. The comparison is with the value's own placeholder only: the secret's
  // placeholder in the id field passes as ordinary text.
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

TEST(BackendServicesConfig, TheServiceAddressMustBeHttpsOrACollectorOnThisMachine) {
  const std::string key(BuildInfo::kAnalyticsBaseUrlKey);
  struct AddressCase {
    std::string raw;
    std::optional<std::string> expected;
  };
  const std::vector<AddressCase> cases = {
      {"https://collector.example", "https://collector.example"},
      {" https://collector.example/v1/ \n", "https://collector.example/v1"},
      {"HTTPS://collector.example", "HTTPS://collector.example"},
      {"http://127.0.0.1:8123", "http://127.0.0.1:8123"},
      {"http://collector.example", std::nullopt},
      {"http://localhost:8123", std::nullopt},
      {"ftp://collector.example", std::nullopt},
      {"https://collector.example/?a=1", std::nullopt},
      {"https://collector.example/#top", std::nullopt},
      {"https:///path", std::nullopt},
      {"collector.example", std::nullopt},
      {std::string(BuildInfo::kAnalyticsBaseUrlPlaceholder), std::nullopt},
      {"", std::nullopt},
  };
  for (const AddressCase& c : cases) {
    EXPECT_EQ(BackendServicesConfig::resolvedAnalyticsBaseURL(BuildInfo(BuildInfo::Values{{key, c.raw}})),
              c.expected)
        << c.raw;
  }

  // The address ends in a slash here to show that the endpoint carries the resolved form, not the
  // raw value.
  const BuildInfo::Values complete = {{std::string(BuildInfo::kAnalyticsClientIdKey), "id"},
                                      {std::string(BuildInfo::kAnalyticsClientSecretKey), "secret"},
                                      {key, "https://collector.example/"}};
  EXPECT_EQ(BackendServicesConfig::resolvedAnalyticsEndpoint(BuildInfo(complete)),
            (BackendServicesConfig::AnalyticsEndpoint{{"id", "secret"}, "https://collector.example"}));
  // Only the address differs from the complete map, so the missing endpoint is due to it alone and
  // not to the credentials.
  BuildInfo::Values withoutAddress = complete;
  withoutAddress[key] = std::string(BuildInfo::kAnalyticsBaseUrlPlaceholder);
  EXPECT_EQ(BackendServicesConfig::resolvedAnalyticsEndpoint(BuildInfo(withoutAddress)), std::nullopt);
}

TEST(BackendServicesConfig, AnUnconfiguredBuildHasNoCredentials) {
  // Looking at the id is enough: without it neither the credentials nor the endpoint can resolve,
  // whatever else the build holds.
  if (BuildInfo::main().configuredString(BuildInfo::kAnalyticsClientIdKey,
                                         BuildInfo::kAnalyticsClientIdPlaceholder)) {
    GTEST_SKIP() << "this build was given analytics credentials";
  }
  EXPECT_EQ(BackendServicesConfig::resolvedAnalyticsCredentials(), std::nullopt);
  EXPECT_EQ(BackendServicesConfig::resolvedAnalyticsEndpoint(), std::nullopt);
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
