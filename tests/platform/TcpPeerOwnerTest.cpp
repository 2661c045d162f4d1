// The owner of a loopback connection's other end, asked of the kernel over real sockets: the test's
// own user on IPv4, IPv6, an IPv4 client of a dual-stack listener and an IPv6 client of an IPv4 one, another
// user (a child that took the identity of "nobody" made the socket), and the ends that have no owner: a peer
// that has closed, addresses no connection has, and a listener on the peer's port.
#include "platform/TcpPeerOwner.h"

#include "support/RawTcpClient.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/ip/address.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/v6_only.hpp>

namespace quorvel::platform {
namespace {
namespace QUORVEL_UNITY_ID {

using testing_support::RawTcpClient;

constexpr RawTcpClient::OtherUser kNobody{65534, 65534};

bool hostHasLoopbackIPv6() {
  asio::io_context context;
  asio::ip::tcp::acceptor probe(context);
  std::error_code error;
  probe.open(asio::ip::tcp::v6(), error);
  if (!error) probe.bind({asio::ip::make_address("::1"), 0}, error);
  return !error;
}

// A listener and the connections it accepts, in plain blocking calls.
class OwnedListener {
 public:
  explicit OwnedListener(const std::string& address, bool dualStack = false) : acceptor_(context_) {
    const asio::ip::address bound = asio::ip::make_address(address);
    acceptor_.open(bound.is_v4() ? asio::ip::tcp::v4() : asio::ip::tcp::v6());
    if (dualStack) acceptor_.set_option(asio::ip::v6_only(false));
    acceptor_.bind({bound, 0});
    acceptor_.listen();
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  // The next connection's owner as this end sees it; the connection stays open.
  std::optional<uid_t> ownerOfNext() {
    accepted_ = std::make_unique<asio::ip::tcp::socket>(acceptor_.accept());
    return tcpPeerOwner(accepted_->local_endpoint(), accepted_->remote_endpoint());
  }
  const asio::ip::tcp::socket& accepted() const { return *accepted_; }

 private:
  asio::io_context context_;
  asio::ip::tcp::acceptor acceptor_;
  std::unique_ptr<asio::ip::tcp::socket> accepted_;
};

TEST(TcpPeerOwnerTest, TheOwnUsersConnectionsAreItsOwnOnEveryLoopbackAddress) {
  struct Case {
    std::string listenOn;
    bool dualStack;
    std::string connectTo;
  };
  std::vector<Case> cases = {{"127.0.0.1", false, "127.0.0.1"}};
  if (hostHasLoopbackIPv6()) {
    cases.push_back({"::1", false, "::1"});
    // The IPv4 client arrives as an IPv4-mapped peer, whose socket is an IPv4 one.
    cases.push_back({"::", true, "127.0.0.1"});
    // An IPv6 client socket that reaches an IPv4 listener: the kernel answers for it in IPv6 form.
    cases.push_back({"127.0.0.1", false, "::ffff:127.0.0.1"});
  }
  for (const Case& test : cases) {
    SCOPED_TRACE(test.listenOn + " <- " + test.connectTo);
    OwnedListener listener(test.listenOn, test.dualStack);
    RawTcpClient client(test.connectTo, listener.port());
    EXPECT_EQ(listener.ownerOfNext(), ::geteuid());
  }
}

TEST(TcpPeerOwnerTest, AnotherUsersSocketIsTheirsThoughThisProcessHoldsIt) {
  if (::geteuid() != 0) GTEST_SKIP() << "connecting as another user needs the administrator's rights";
  std::vector<std::string> clients = {"127.0.0.1"};
  if (hostHasLoopbackIPv6()) clients.push_back("::ffff:127.0.0.1");
  for (const std::string& connectTo : clients) {
    SCOPED_TRACE(connectTo);
    OwnedListener listener("127.0.0.1");
    RawTcpClient client(kNobody, connectTo, listener.port());
    EXPECT_EQ(listener.ownerOfNext(), kNobody.uid);
  }
}

TEST(TcpPeerOwnerTest, EndsThatNoOpenSocketOfAUserHoldsHaveNoOwner) {
  // The client's program closed its socket, which the kernel then finishes alone (and reports as
  // the administrator's), or reset the connection, which leaves no socket at all.
  for (const bool reset : {false, true}) {
    SCOPED_TRACE(reset ? "reset" : "closed");
    OwnedListener listener("127.0.0.1");
    auto client = std::make_unique<RawTcpClient>("127.0.0.1", listener.port());
    ASSERT_EQ(listener.ownerOfNext(), ::geteuid());
    const asio::ip::tcp::endpoint local = listener.accepted().local_endpoint();
    const asio::ip::tcp::endpoint peer = listener.accepted().remote_endpoint();
    if (reset) {
      client->reset();
    } else {
      client.reset();
    }
    EXPECT_EQ(tcpPeerOwner(local, peer), std::nullopt);
  }

  // Ports no connection has.
  OwnedListener idle("127.0.0.1");
  const asio::ip::address loopback = asio::ip::make_address("127.0.0.1");
  EXPECT_EQ(tcpPeerOwner({loopback, idle.port()}, {loopback, 1}), std::nullopt);
  // A listener on the port the peer is said to have is no peer, whoever owns it.
  EXPECT_EQ(tcpPeerOwner({loopback, 1}, {loopback, idle.port()}), std::nullopt);
  // An IPv6 end facing an IPv4 one.
  EXPECT_EQ(tcpPeerOwner({asio::ip::make_address("::1"), 1}, {loopback, idle.port()}), std::nullopt);
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel::platform
