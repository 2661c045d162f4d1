// The observable value: replay on registration, change-only set, the always-announcing assign, and
// tokens that end an observation.
#include "core/shell/Observable.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

TEST(Observable, SetDropsAnEqualValueWhileAssignAnnouncesEveryAssignment) {
  Observable<std::string> value{"a"};
  std::vector<std::string> seen;
  ObservationToken token = value.observe([&](const std::string& v) { seen.push_back(v); });
  value.set("a");
  value.set("b");
  value.assign("b");
  value.assign("c");
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "b", "b", "c"}));
  EXPECT_EQ(value.get(), "c");
  token.reset();
  value.assign("d");
  EXPECT_EQ(seen.size(), 4u);
  EXPECT_EQ(value.observerCount(), 0u);
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
