// The names a browser reaches the server under, over the wire: wrong passwords a page posts under a
// name of its own that points at this machine (a rebound name) count against that name only, never
// locking out the owner's logins from the same address under the server's own names; other names
// of one address share one count, so no client escapes the throttle by naming new hosts; and a
// session cookie is named for its listener, as a browser sends a cookie of a host to every port.
#include "web/server/WebServer.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <climits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/DriveManualExecutor.h"
#include "web/WebRouteTableWorld.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

class LoginNamesOverTheWireTest : public testing::Test, protected testing_support::WebRouteTableWorld {
 protected:
  // A JSON login posted from 127.0.0.1 under the name, as a page of that name posts it: its Origin
  // the same name, so the cross-site check finds nothing wrong.
  std::string loginUnder(std::uint16_t port, std::string_view name, std::string_view password) {
    const std::string host = std::string(name) + ":" + std::to_string(port);
    const std::string body = R"({"password":")" + std::string(password) + "\"}";
    return exchange(port,
                    "POST /api/auth/login HTTP/1.1\r\nHost: " + host + "\r\nOrigin: http://" + host +
                        "\r\nContent-Type: application/json\r\nContent-Length: " +
                        std::to_string(body.size()) + "\r\n\r\n" + body,
                    "127.0.0.1");
  }
  static std::string statusLine(const std::string& answer) { return answer.substr(0, answer.find("\r\n")); }
};

TEST_F(LoginNamesOverTheWireTest, WrongPasswordsUnderAReboundNameLockOutNoLoginUnderTheServersOwnNames) {
  const std::uint16_t port = startBrowserListener();
  // Ten wrong passwords under the rebound name: the throttle answers that name from the sixth on.
  std::vector<std::string> statuses;
  for (int i = 0; i < 10; ++i) statuses.push_back(statusLine(loginUnder(port, "rebind.example", "wrong")));
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), "HTTP/1.1 401 Unauthorized"), 5);
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), "HTTP/1.1 429 Too Many Requests"), 5);
  // Another name a page might take is counted with it, so naming new hosts escapes nothing.
  EXPECT_EQ(statusLine(loginUnder(port, "rebind-2.example", "wrong")), "HTTP/1.1 429 Too Many Requests");

  // The owner, from the very same address, under the server's own names.
  char machine[HOST_NAME_MAX + 1] = {};
  ASSERT_EQ(::gethostname(machine, sizeof machine - 1), 0);
  for (const std::string& own : {std::string("127.0.0.1"), std::string("localhost"), std::string(machine),
                                 std::string(machine) + ".local", std::string("LOCALHOST.")}) {
    const std::string right = loginUnder(port, own, kPassword);
    EXPECT_EQ(statusLine(right), "HTTP/1.1 200 OK") << own << ": " << right;
    // Host-only: no Domain, so no page under another name is ever sent it.
    EXPECT_NE(right.find("\r\nSet-Cookie: " + WebServer::sessionCookieNameFor(port) + "="),
              std::string::npos);
    EXPECT_EQ(right.find("Domain"), std::string::npos) << right;
  }

  // What the rebound name obtains: the open routes, and no session for any other.
  const std::string items =
      exchange(port, "GET /api/items HTTP/1.1\r\nHost: rebind.example:" + std::to_string(port) + "\r\n\r\n");
  EXPECT_EQ(statusLine(items), "HTTP/1.1 401 Unauthorized");
  EXPECT_TRUE(handlers.calls.empty());
}

TEST_F(LoginNamesOverTheWireTest, ANameTheRightPasswordWasGivenUnderIsCountedOnItsOwnFromThen) {
  const std::uint16_t port = startBrowserListener();
  // The owner's other device reaches the server under a name of the local network's.
  EXPECT_EQ(statusLine(loginUnder(port, "nas.lan", kPassword)), "HTTP/1.1 200 OK");
  for (int i = 0; i < 6; ++i) loginUnder(port, "rebind.example", "wrong");
  EXPECT_EQ(statusLine(loginUnder(port, "rebind.example", "wrong")), "HTTP/1.1 429 Too Many Requests");
  EXPECT_EQ(statusLine(loginUnder(port, "nas.lan", kPassword)), "HTTP/1.1 200 OK");
  // An address literal is the server's own only when it is the address the request came in on.
  EXPECT_EQ(statusLine(loginUnder(port, "10.9.8.7", kPassword)), "HTTP/1.1 429 Too Many Requests");
  EXPECT_EQ(statusLine(loginUnder(port, "[::ffff:127.0.0.1]", kPassword)), "HTTP/1.1 200 OK");
}

// A browser keeps the cookies of 127.0.0.1 by name alone, whatever the port.
class CookieJar {
 public:
  void take(const std::string& answer) {
    const std::string field = "\r\nSet-Cookie: ";
    const std::size_t at = answer.find(field);
    if (at == std::string::npos) return;
    const std::size_t begin = at + field.size();
    const std::string cookie = answer.substr(begin, answer.find_first_of(";\r", begin) - begin);
    const std::size_t equals = cookie.find('=');
    const std::string name = cookie.substr(0, equals);
    const std::string value = cookie.substr(equals + 1);
    if (answer.find("Max-Age=0", begin) < answer.find("\r\n", begin)) {
      cookies_.erase(name);
    } else {
      cookies_[name] = value;
    }
  }
  std::string line() const {
    std::string text = "Cookie: ";
    for (const auto& [name, value] : cookies_) text += name + "=" + value + "; ";
    return text + "\r\n";
  }
  std::size_t size() const { return cookies_.size(); }

 private:
  std::map<std::string, std::string> cookies_;
};

TEST(SessionCookieOverTheWireTest, LoggingIntoOneServerOfAMachineEndsNoSessionOfAnother) {
  testing_support::WebRouteTableWorld first;
  testing_support::WebRouteTableWorld second;
  const std::uint16_t firstPort = first.startBrowserListener();
  const std::uint16_t secondPort = second.startBrowserListener();
  ASSERT_NE(firstPort, secondPort);
  const auto post = [](testing_support::WebRouteTableWorld& world, std::uint16_t port, std::string_view path,
                       const std::string& extra, const std::string& body) {
    return world.exchange(port, "POST " + std::string(path) + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                                    std::to_string(port) + "\r\nContent-Type: application/json\r\n" + extra +
                                    "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
  };
  const std::string login = R"({"password":")" + std::string(first.kPassword) + "\"}";
  CookieJar jar;
  jar.take(post(first, firstPort, "/api/auth/login", "", login));
  jar.take(post(second, secondPort, "/api/auth/login", "", login));
  EXPECT_EQ(jar.size(), 2u);
  const auto check = [&](testing_support::WebRouteTableWorld& world, std::uint16_t port) {
    const std::string answer =
        world.exchange(port, "GET /api/auth/check HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                 "\r\n" + jar.line() + "\r\n");
    return answer.substr(0, answer.find("\r\n"));
  };
  EXPECT_EQ(check(first, firstPort), "HTTP/1.1 200 OK");
  EXPECT_EQ(check(second, secondPort), "HTTP/1.1 200 OK");

  // A logout of the second expires its own cookie only.
  jar.take(post(second, secondPort, "/api/auth/logout", jar.line(), ""));
  EXPECT_EQ(jar.size(), 1u);
  EXPECT_EQ(check(first, firstPort), "HTTP/1.1 200 OK");
  EXPECT_EQ(check(second, secondPort), "HTTP/1.1 401 Unauthorized");
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
