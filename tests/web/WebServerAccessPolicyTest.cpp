/*
 * Tests how the web server judges and lists network addresses. Table rows of address text are
 * parsed and put to the access policy twice, with remote access off and on. Peer endpoints, built
 * by hand or taken from a real socket pair, are turned into the kind of address that policy takes.
 * The last tests sort interface rows, made up or read from this machine, into a local and a
 * Tailscale list. The tests share no state and can run in any order.
 */
#include "web/server/WebServerAccessPolicy.h"

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <asio/io_context.hpp>
#include <asio/ip/address_v6.hpp>
#include <asio/ip/tcp.hpp>

#include "web/server/WebServer.h"
#include "web/server/WebServerClientAddresses.h"

#include <net/if.h>
#include <sys/socket.h>

namespace quorvel {
namespace {

struct PolicyCase {
  std::string address;
  bool allowedWithoutRemoteAccess;
  bool allowedWithRemoteAccess;
};

class WebServerAccessPolicyTest : public ::testing::TestWithParam<PolicyCase> {};

// The parse is asserted first, because a mistyped row would otherwise dereference an empty
// optional. Each row is checked under both settings, so a range that leaks into the wrong setting
// shows up.
TEST_P(WebServerAccessPolicyTest, DecidesByTheFirstMatchingRange) {
  const PolicyCase& c = GetParam();
  const auto address = IPAddress::parse(c.address);
  ASSERT_TRUE(address.has_value()) << c.address;
  EXPECT_EQ(WebServerAccessPolicy::isAllowed(*address, false), c.allowedWithoutRemoteAccess) << c.address;
  EXPECT_EQ(WebServerAccessPolicy::isAllowed(*address, true), c.allowedWithRemoteAccess) << c.address;
}

INSTANTIATE_TEST_SUITE_P(
    Ranges, WebServerAccessPolicyTest,
    ::testing::Values(
        // Loopback, also in its full and its IPv4-mapped forms; ::2 is public.
        PolicyCase{"127.0.0.1", true, true}, PolicyCase{"127.255.0.9", true, true},
        PolicyCase{"::1", true, true}, PolicyCase{"0:0:0:0:0:0:0:1", true, true},
        PolicyCase{"::ffff:127.0.0.1", true, true}, PolicyCase{"::2", false, false},
        // Tailscale's 100.64.0.0/10 and nothing else of 100.0.0.0/8.
        PolicyCase{"100.63.255.255", false, false}, PolicyCase{"100.64.0.1", false, true},
        PolicyCase{"100.127.255.254", false, true}, PolicyCase{"100.128.0.1", false, false},
        // Tailscale's IPv6 prefix wins over the unique-local range around it.
        PolicyCase{"fd7a:115c:a1e0::1", false, true}, PolicyCase{"fd7a:115c:a1e1::1", true, true},
        PolicyCase{"fd00::1", true, true}, PolicyCase{"fc00::5", true, true},
        // RFC 1918, also IPv4-mapped; its 172.16.0.0/12 edges.
        PolicyCase{"10.0.0.1", true, true}, PolicyCase{"192.168.1.5", true, true},
        PolicyCase{"::ffff:192.168.1.5", true, true}, PolicyCase{"172.16.0.1", true, true},
        PolicyCase{"172.31.255.255", true, true}, PolicyCase{"172.15.0.1", false, false},
        PolicyCase{"172.32.0.1", false, false},
        // Link-local of both families; fec0:: lies just past fe80::/10.
        PolicyCase{"169.254.3.4", true, true}, PolicyCase{"fe80::1", true, true},
        PolicyCase{"febf::1", true, true}, PolicyCase{"fec0::1", false, false},
        // Public addresses, also IPv4-mapped ones.
        PolicyCase{"8.8.8.8", false, false}, PolicyCase{"::ffff:8.8.8.8", false, false},
        PolicyCase{"2001:db8::1", false, false}, PolicyCase{"::ffff:100.64.0.1", false, true}));

TEST(WebServerRemoteAddressTest, KeepsTheFamilyOfThePeer) {
  const auto v4 = extractRemoteAddress(asio::ip::tcp::endpoint(asio::ip::make_address("192.168.1.5"), 5000));
  ASSERT_TRUE(v4.has_value());
  EXPECT_EQ(v4->family(), IPAddress::Family::v4);
  EXPECT_EQ(v4->text(), "192.168.1.5");

  // The dual-stack listener's IPv4 clients arrive mapped and stay v6, yet pass the IPv4 tests.
  const auto mapped =
      extractRemoteAddress(asio::ip::tcp::endpoint(asio::ip::make_address("::ffff:192.168.1.5"), 5000));
  ASSERT_TRUE(mapped.has_value());
  EXPECT_EQ(mapped->family(), IPAddress::Family::v6);
  // Equality takes the family into account, so the same client seen through an IPv4 and a
  // dual-stack socket compares as two different addresses.
  EXPECT_NE(*mapped, *v4);
  EXPECT_TRUE(mapped->isRFC1918());

  const auto v6 = extractRemoteAddress(asio::ip::tcp::endpoint(asio::ip::make_address("fd00::7"), 5000));
  ASSERT_TRUE(v6.has_value());
  EXPECT_EQ(v6->text(), "fd00::7");
}

TEST(WebServerRemoteAddressTest, APeerWithAZoneGivesNoAddress) {
  asio::ip::address_v6 linkLocal = asio::ip::make_address_v6("fe80::1");
  // A scope id of 0 means no zone, and if_nametoindex returns 0 for an unknown name, so 1 stands
  // in when there is no "lo". Nothing connects here, so the index need not belong to a real
  // interface.
  linkLocal.scope_id(if_nametoindex("lo") != 0 ? if_nametoindex("lo") : 1);
  EXPECT_FALSE(extractRemoteAddress(asio::ip::tcp::endpoint(linkLocal, 5000)).has_value());
  // Without a zone the same address is an ordinary, allowed client.
  EXPECT_TRUE(
      extractRemoteAddress(asio::ip::tcp::endpoint(asio::ip::make_address("fe80::1"), 5000)).has_value());
}

TEST(WebServerRemoteAddressTest, ReadsTheConnectedPeerOfARealSocket) {
  asio::io_context context;
  // Port 0 lets the kernel pick a free port, which local_endpoint() then reports. The blocking
  // connect finishes before accept is called because the listen backlog holds the connection, so
  // one thread is enough.
  asio::ip::tcp::acceptor acceptor(context, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  asio::ip::tcp::socket client(context);
  client.connect(acceptor.local_endpoint());
  asio::ip::tcp::socket accepted = acceptor.accept();

  const auto address = extractRemoteAddress(accepted);
  ASSERT_TRUE(address.has_value());
  EXPECT_EQ(*address, IPAddress::parse("127.0.0.1"));
  EXPECT_TRUE(address->isLoopback());

  // This socket was never opened, so it has no peer to ask for; the result must be empty, not an
  // exception.
  asio::ip::tcp::socket unconnected(context);
  EXPECT_FALSE(extractRemoteAddress(unconnected).has_value());
}

// Sets IFF_UP alone, even for the "lo" row below, so that row cannot be left out on account of an
// IFF_LOOPBACK flag.
platform::InterfaceAddress ipv4Row(std::string name, std::string host) {
  return platform::InterfaceAddress{
      .name = std::move(name), .flags = IFF_UP, .family = AF_INET, .numericHost = std::move(host)};
}

// The rows are out of order on purpose, so the expected lists also prove the sorting. Of the
// twelve, five end up local and one Tailscale; the public, loopback, unparsable, hostless and
// non-IPv4 rows are dropped without failing the call.
TEST(WebServerIPv4AddressesTest, SortsTheRowsIntoLocalAndTailscale) {
  const std::vector<platform::InterfaceAddress> rows = {
      ipv4Row("tailscale0", "100.100.1.2"),
      ipv4Row("eth0", "192.168.1.9"),
      ipv4Row("eth1", "10.1.2.3"),
      ipv4Row("eth2", "203.0.113.7"),  // public: neither list
      ipv4Row("lo", "127.0.0.1"),
      ipv4Row("eth3", "192.168.1.10"),
      ipv4Row("eth4", "169.254.8.8"),
      ipv4Row("eth5", "10.1.2.3"),  // duplicates stay
      ipv4Row("odd", "not an address"),
      {.name = "eth6", .flags = IFF_UP, .family = AF_INET, .numericHost = std::nullopt},
      {.name = "eth7", .flags = IFF_UP, .family = AF_INET6, .numericHost = "fd7a:115c:a1e0::1"},
      {.name = "eth8", .flags = IFF_UP, .family = AF_PACKET, .numericHost = std::nullopt},
  };
  const WebServerIPv4Addresses addresses = ipv4AddressesFromInterfaces(rows);
  // Text order: "192.168.1.10" before "192.168.1.9".
  EXPECT_EQ(addresses.local,
            (std::vector<std::string>{"10.1.2.3", "10.1.2.3", "169.254.8.8", "192.168.1.10", "192.168.1.9"}));
  EXPECT_EQ(addresses.tailscale, (std::vector<std::string>{"100.100.1.2"}));
}

// A missing interface list and an empty one give the same result, so a caller cannot tell them
// apart from the lists alone.
TEST(WebServerIPv4AddressesTest, NoInterfaceListGivesTwoEmptyLists) {
  EXPECT_EQ(ipv4AddressesFromInterfaces(std::nullopt), WebServerIPv4Addresses{});
  EXPECT_EQ(ipv4AddressesFromInterfaces(std::vector<platform::InterfaceAddress>{}), WebServerIPv4Addresses{});
}

// The interfaces are read twice, once inside listIPv4Addresses and once here, so the equality
// holds as long as the machine's addresses stay the same in between. On a machine with only
// loopback both lists are empty and the loop has nothing to check.
TEST(WebServerIPv4AddressesTest, ListsThisMachinesRowsSortedWithoutLoopback) {
  const WebServerIPv4Addresses now = WebServer::listIPv4Addresses();
  EXPECT_EQ(now, ipv4AddressesFromInterfaces(platform::readInterfaceAddresses()));
  for (const auto* list : {&now.local, &now.tailscale}) {
    EXPECT_TRUE(std::is_sorted(list->begin(), list->end()));
    for (const std::string& text : *list) EXPECT_FALSE(IPAddress::parse(text)->isLoopback()) << text;
  }
}

}  // namespace
}  // namespace quorvel
