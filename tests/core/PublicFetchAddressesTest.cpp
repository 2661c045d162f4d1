// The public-fetch rule against the kernel's own routes: a network namespace of the test's own
// where a local route makes a whole range this machine's, and a process that cannot ask the kernel.
#include "core/net/PublicFetchAddresses.h"

#include <sys/resource.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/net/IPAddress.h"
#include "core/net/Url.h"
#include "support/OwnNetworkNamespace.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using testing_support::childOutput;

// "none" when allowed.
std::string refusalText(const std::optional<std::string>& refusal) { return refusal.value_or("none"); }

// How the rule judges each address, and a URL of a name that resolves to it beside a public one.
std::string judged(const std::vector<std::string>& addresses) {
  std::string lines;
  for (const std::string& text : addresses) {
    const IPAddress address = *IPAddress::parse(text);
    const auto resolve = [&address](const std::string&) {
      return std::vector<IPAddress>{*IPAddress::parse("203.0.113.9"), address};
    };
    const auto byName = PublicFetchAddresses::check(*Url::parse("http://mixed.test/"), resolve);
    lines += text + " " + refusalText(PublicFetchAddresses::refusalOf(address)) + " " +
             refusalText(byName.refusal) + "\n";
  }
  return lines;
}

// "A B B" for each address: what the address and a name resolving to it are refused as.
std::string expected(const std::vector<std::pair<std::string, std::string>>& rows) {
  std::string lines;
  for (const auto& [address, refusal] : rows) lines += address + " " + refusal + " " + refusal + "\n";
  return lines;
}

TEST(PublicFetchAddresses, AnAddressALocalRouteDeliversHereIsThisMachinesOwn) {
  // 198.51.100.50 by itself and inside 6to4 and NAT64 addresses; a neighbour outside the route.
  const std::vector<std::string> addresses = {
      "198.51.100.50", "198.51.100.51", "2002:c633:6432::", "64:ff9b::c633:6432",
      "198.51.101.1",  "2001:db8:5::1", "2001:db8:6::1"};
  const testing_support::ChildOutput run = childOutput(
      [&addresses] {
        std::string lines = judged(addresses) + "--\n";
        if (!testing_support::addLocalRoute(*IPAddress::parse("198.51.100.0"), 24))
          return std::string("no route");
        lines +=
            testing_support::addLocalRoute(*IPAddress::parse("2001:db8:5::"), 64) ? "" : "no IPv6 route\n";
        return lines + judged(addresses);
      },
      /*ownNetwork=*/true);
  if (!run.output) GTEST_SKIP() << run.skipReason;
  std::string output = *run.output;
  // A kernel without IPv6 takes no IPv6 route: its addresses stay as they were.
  const std::string noIPv6 = "no IPv6 route\n";
  const bool withIPv6 = output.find(noIPv6) == std::string::npos;
  if (!withIPv6) output.erase(output.find(noIPv6), noIPv6.size());
  const std::string before = expected({{"198.51.100.50", "none"},
                                       {"198.51.100.51", "none"},
                                       {"2002:c633:6432::", "none"},
                                       {"64:ff9b::c633:6432", "none"},
                                       {"198.51.101.1", "none"},
                                       {"2001:db8:5::1", "none"},
                                       {"2001:db8:6::1", "none"}});
  const std::string after = expected({{"198.51.100.50", "this machine"},
                                      {"198.51.100.51", "this machine"},
                                      {"2002:c633:6432::", "this machine"},
                                      {"64:ff9b::c633:6432", "this machine"},
                                      {"198.51.101.1", "none"},
                                      {"2001:db8:5::1", withIPv6 ? "this machine" : "none"},
                                      {"2001:db8:6::1", "none"}});
  EXPECT_EQ(output, before + "--\n" + after);
}

// Without a descriptor to spare, neither the interfaces nor the route can be read: every address
// no range refuses is refused as one that may be this machine's, until a later check can tell.
TEST(PublicFetchAddresses, AnAddressThatCannotBeToldFromThisMachinesIsRefused) {
  const testing_support::ChildOutput run = childOutput(
      [] {
        const rlimit none{0, 0};
        if (::setrlimit(RLIMIT_NOFILE, &none) != 0) return std::string("no limit");
        const auto resolve = [](const std::string&) {
          return std::vector<IPAddress>{*IPAddress::parse("203.0.113.9")};
        };
        return refusalText(PublicFetchAddresses::refusalOf(*IPAddress::parse("203.0.113.9"))) + "\n" +
               refusalText(PublicFetchAddresses::refusalOf(*IPAddress::parse("2001:db8::1"))) + "\n" +
               refusalText(PublicFetchAddresses::check(*Url::parse("http://public.test/"), resolve).refusal) +
               "\n" + refusalText(PublicFetchAddresses::refusalOf(*IPAddress::parse("10.0.0.1"))) + "\n";
      },
      /*ownNetwork=*/false);
  ASSERT_TRUE(run.output) << run.skipReason;
  EXPECT_EQ(*run.output, "uncheckable address\nuncheckable address\nuncheckable address\nprivate IPv4\n");
  EXPECT_TRUE(PublicFetchAddresses::mayPassLater(PublicFetchAddresses::kUncheckableAddress));
  EXPECT_TRUE(PublicFetchAddresses::mayPassLater(PublicFetchAddresses::kUnresolvableHost));
  EXPECT_FALSE(PublicFetchAddresses::mayPassLater("this machine"));
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
