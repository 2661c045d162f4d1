/*
 * Checks the hook that lets one named host be fetched from a port on the loopback address while
 * the address policy goes on judging other hosts. Parsing of the setting comes first, then the
 * parsed hook is joined to a recording fallback resolver and to clipper options without any
 * network, and at the end a whole clip runs against a local server. fromValue yields an optional,
 * so each test that uses the hook asserts it before touching resolver or applyTo.
 */
#include "app/automation/AutomationClipHost.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/net/IPAddress.h"
#include "core/net/Url.h"
#include "sources/clips/WebClipperWorld.h"

namespace quorvel {
namespace {

TEST(AutomationClipHost, OnlyAWellFormedValueWithAutomationOnArmsTheHook) {
  // The accepted value is trimmed and its host lower-cased, so the leading space, the newline and
  // the capitals all disappear from what the accessors return.
  const auto armed = AutomationClipHost::fromValue(true, " Clip.Test=127.0.0.1:8123\n");
  ASSERT_TRUE(armed);
  EXPECT_EQ(armed->host(), "clip.test");
  EXPECT_EQ(armed->loopbackAddress(), "127.0.0.1");
  EXPECT_EQ(armed->loopbackPort(), 8123);

  struct Case {
    bool enabled;
    std::optional<std::string_view> value;
  };
  // The first row is well formed, so only the switched-off flag can make it inert. Ports run from
  // 1 to 65535: 0 and 65536 sit just outside, and "80x" shows that trailing text after the digits
  // spoils the whole value. The left side must be a plain host name, which rules out an empty one,
  // a space, a port of its own, localhost and an IP literal.
  const std::vector<Case> inert = {
      {false, "clip.test=127.0.0.1:8123"},
      {true, std::nullopt},
      {true, ""},
      {true, "clip.test"},
      {true, "clip.test=127.0.0.1"},
      {true, "clip.test=127.0.0.1:"},
      {true, "clip.test=127.0.0.1:0"},
      {true, "clip.test=127.0.0.1:65536"},
      {true, "clip.test=127.0.0.1:80x"},
      {true, "clip.test=127.0.0.1:-1"},
      {true, "=127.0.0.1:8123"},
      {true, "clip test=127.0.0.1:8123"},
      {true, "clip.test:80=127.0.0.1:8123"},
      {true, "localhost=127.0.0.1:8123"},
      {true, "10.0.0.1=127.0.0.1:8123"},
      // Connections go to this machine only.
      {true, "clip.test=203.0.113.7:8123"},
      {true, "clip.test=192.168.1.2:8123"},
      {true, "clip.test=::1:8123"},
      {true, "clip.test=example.org:8123"},
  };
  for (const Case& c : inert) {
    // Printing "(unset)" tells the nullopt row from the empty-string row when one of them fails.
    EXPECT_FALSE(AutomationClipHost::fromValue(c.enabled, c.value))
        << c.enabled << " " << (c.value ? std::string(*c.value) : "(unset)");
  }
}

TEST(AutomationClipHost, OnlyTheNamedHostIsRedirectedAndTheAddressPolicyStillJudgesEveryOther) {
  const auto hook = AutomationClipHost::fromValue(true, "clip.test=127.0.0.1:8123");
  ASSERT_TRUE(hook);
  std::vector<std::string> fallbackLookups;
  // The fallback records each name it is asked for, which separates hosts the hook answers itself
  // from hosts it passes on. Its answers cover three outcomes of the policy: a loopback address, a
  // private one and a public one. It captures fallbackLookups by reference, so the vector has to
  // outlive resolve.
  const WebServerClipper::HostAddressResolver resolve =
      hook->resolver([&fallbackLookups](const std::string& host) {
        fallbackLookups.push_back(host);
        if (host == "inside.test") return std::vector<IPAddress>{*IPAddress::parse("127.0.0.1")};
        if (host == "lan.test") return std::vector<IPAddress>{*IPAddress::parse("192.168.1.20")};
        return std::vector<IPAddress>{*IPAddress::parse("198.51.100.9")};
      });

  const auto permission = [&resolve](std::string_view url) {
    return WebServerClipper::validateFetchURL(*Url::parse(url), resolve);
  };
  // The named host passes as a public site, without asking the machine's resolver.
  const WebServerClipper::FetchPermission clip = permission("http://CLIP.test/article.html");
  EXPECT_FALSE(clip.refusal);
  // The hook does not answer with the loopback address, because the policy refuses that, as
  // inside.test shows below. The real target is given separately, through connectTo. The capitals
  // in the URL must not prevent the match.
  EXPECT_EQ(clip.addresses, (std::vector<IPAddress>{*IPAddress::parse("203.0.113.5")}));
  EXPECT_TRUE(fallbackLookups.empty());

  // Every other host goes to the machine's resolver and through the policy as before.
  EXPECT_FALSE(permission("http://public.test/").refusal);
  EXPECT_TRUE(permission("http://inside.test/").refusal);
  EXPECT_TRUE(permission("http://lan.test/").refusal);
  // The match is on the whole name: a subdomain of the named host reaches the fallback and passes
  // only because its address there is public.
  EXPECT_FALSE(permission("http://sub.clip.test/").refusal);
  EXPECT_EQ(fallbackLookups,
            (std::vector<std::string>{"public.test", "inside.test", "lan.test", "sub.clip.test"}));
  // Addresses written into the URL are never the hook's business.
  EXPECT_TRUE(permission("http://127.0.0.1:8123/").refusal);
  EXPECT_TRUE(permission("http://localhost:8123/").refusal);

  // Connections: the named host's port 80 only, to the loopback port.
  WebServerClipper::Options options;
  // A provider with an entry of its own is installed first, to show that applyTo adds to an
  // existing provider's result and does not replace it.
  options.sessionConfigurationProvider = [] {
    WebServerClipper::SessionConfiguration session;
    session.connectTo.push_back({"other.test", 443, "127.0.0.1", 9000});
    return session;
  };
  hook->applyTo(options);
  const WebServerClipper::SessionConfiguration session = options.sessionConfigurationProvider();
  // The existing entry stays in front and the hook's entry follows it; the size is asserted
  // because the next lines index into the vector.
  ASSERT_EQ(session.connectTo.size(), 2u);
  EXPECT_EQ(session.connectTo[0].host, "other.test");
  EXPECT_EQ(session.connectTo[1].host, "clip.test");
  EXPECT_EQ(session.connectTo[1].port, 80);
  EXPECT_EQ(session.connectTo[1].toHost, "127.0.0.1");
  EXPECT_EQ(session.connectTo[1].toPort, 8123);
  ASSERT_TRUE(options.hostAddressResolver);
  EXPECT_EQ(options.hostAddressResolver("clip.test"),
            (std::vector<IPAddress>{*IPAddress::parse("203.0.113.5")}));
}

// The hook on a real clipper and a real server on 127.0.0.1: the named host's page is fetched from
// the loopback port, while a host the machine resolves to itself is still refused.
class AutomationClipHostFetch : public testing_support::WebClipperWorld {};

TEST_F(AutomationClipHostFetch, TheNamedHostIsClippedFromTheLoopbackPortAndEveryOtherHostIsJudgedAsBefore) {
  serve("/article", html("An article", "<p>Words of the article.</p>"));
  // inside.test resolves to loopback while unknown.test gets no entry, which is why the two are
  // refused with different messages further down.
  dns["inside.test"] = {address("127.0.0.1")};
  const auto hook =
      AutomationClipHost::fromValue(true, "pages.test=127.0.0.1:" + std::to_string(server.port()));
  ASSERT_TRUE(hook);
  makeClipper([&hook](Clipper::Options& options) { hook->applyTo(options); });

  // The URL names no port and so means port 80, the one the hook redirects to the server's own
  // port.
  const Job job = clip("http://pages.test/article");
  ASSERT_EQ(job.state, State::completed) << job.error.value_or("");
  ASSERT_TRUE(job.outputFilename);
  const nlohmann::json file = clipFile(*job.outputFilename);
  EXPECT_EQ(file["title"], "An article");
  EXPECT_NE(file["content"].get<std::string>().find("Words of the article."), std::string::npos);
  EXPECT_EQ(lookupsOf("pages.test"), 0);

  EXPECT_EQ(validationMessage("http://inside.test/article"), "URL not allowed: loopback");
  EXPECT_EQ(validationMessage("http://unknown.test/article"), "URL not allowed: unresolvable host");
  // The server really listens here, so the refusal must come from the policy and not from a failed
  // connection.
  EXPECT_EQ(validationMessage("http://127.0.0.1:" + std::to_string(server.port()) + "/article"),
            "URL not allowed: loopback");
}

}  // namespace
}  // namespace quorvel
