/*
 * Checks when startup reconciliation is to be skipped: if one argument matches the flag exactly,
 * or if an environment variable exists, whatever its value. The table passes arguments and
 * variable in directly; the later tests go through the process's real environment and the shared
 * arguments. Both of those outlive a test, so each test that changes them also puts them back or
 * empties them.
 */
#include "core/settings/LaunchArguments.h"

#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

struct SkipCase {
  const char* name;
  std::vector<std::string> arguments;
  // Nothing means that the variable is not set, which differs from an empty text: "" still asks
  // for the skip, as do "0" and "false".
  std::optional<std::string_view> environmentValue;
  bool expected;
};

class SkipReconciliationTest : public ::testing::TestWithParam<SkipCase> {};

TEST_P(SkipReconciliationTest, FollowsTheWholeArgumentOrThePresenceOfTheVariable) {
  const SkipCase& c = GetParam();
  EXPECT_EQ(skipReconciliationRequested(LaunchArguments(c.arguments), c.environmentValue), c.expected);
}

// The row names become part of the test names, so GoogleTest needs them unique and made of
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, SkipReconciliationTest,
    ::testing::Values(
        SkipCase{"nothing", {"/usr/bin/quorvel"}, std::nullopt, false},
        SkipCase{"noArgumentsAtAll", {}, std::nullopt, false},
        SkipCase{"wholeArgument", {"/usr/bin/quorvel", "--skip-reconciliation"}, std::nullopt, true},
        SkipCase{"argumentAmongOthers", {"q", "-v", "--skip-reconciliation", "x"}, std::nullopt, true},
        SkipCase{"argumentWithValue", {"q", "--skip-reconciliation=1"}, std::nullopt, false},
        SkipCase{"argumentWithSuffix", {"q", "--skip-reconciliations"}, std::nullopt, false},
        SkipCase{"argumentInOtherCase", {"q", "--Skip-Reconciliation"}, std::nullopt, false},
        SkipCase{"argumentWithSpace", {"q", " --skip-reconciliation"}, std::nullopt, false},
        SkipCase{"variableOne", {"q"}, "1", true}, SkipCase{"variableZero", {"q"}, "0", true},
        SkipCase{"variableEmpty", {"q"}, "", true}, SkipCase{"variableFalse", {"q"}, "false", true}),
    [](const auto& info) { return std::string(info.param.name); });

// Sets or clears the variable for one test and puts back what was there.
class ScopedVariable {
 public:
  ScopedVariable(const char* name, const char* value) : name_(name) {
    // The old value is copied into a string, because the pointer from getenv may stop being valid
    // once setenv or unsetenv runs.
    if (const char* previous = std::getenv(name)) previous_ = previous;
    if (value != nullptr) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  // A variable that was absent before is removed again, not left empty, since even an empty one
  // counts as a request.
  ~ScopedVariable() {
    if (previous_) {
      setenv(name_, previous_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  // Only the pointer is kept, so the name must outlive this object.
  const char* name_;
  std::optional<std::string> previous_;
};

TEST(LaunchArgumentsTest, TheProcessFormReadsTheEnvironmentEachTime) {
  {
    ScopedVariable unset(kSkipReconciliationVariable, nullptr);
    // Holds only while the shared arguments lack the flag as well.
    EXPECT_FALSE(skipReconciliationRequested());
  }
  for (const char* value : {"", "0", "yes"}) {
    ScopedVariable set(kSkipReconciliationVariable, value);
    EXPECT_TRUE(skipReconciliationRequested()) << "value \"" << value << "\"";
  }
}

TEST(LaunchArgumentsTest, MainsArgumentsAreStoredWhole) {
  const char* argv[] = {"/usr/bin/quorvel", "--skip-reconciliation", "--other", nullptr};
  // The count of 3 leaves out the closing null pointer of argv.
  LaunchArguments::storeShared(3, argv);
  EXPECT_EQ(LaunchArguments::shared().arguments(),
            (std::vector<std::string>{"/usr/bin/quorvel", "--skip-reconciliation", "--other"}));
  {
    // With the variable cleared, only the stored argument can make the answer true.
    ScopedVariable unset(kSkipReconciliationVariable, nullptr);
    EXPECT_TRUE(skipReconciliationRequested());
  }
  // Zero arguments with a null argv are accepted, and the flag is gone again for tests that follow
  // in this process.
  LaunchArguments::storeShared(0, nullptr);
  EXPECT_TRUE(LaunchArguments::shared().arguments().empty());
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
