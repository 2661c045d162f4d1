/*
 * Checks how a list of network interfaces becomes one satisfied or unsatisfied path, and how
 * monitors report that path to a handler. A table drives the mapping itself, while a few tests
 * read the machine's real interfaces and compare the readings with each other instead of with
 * fixed values. The polling tests script the path and run on a manual executor and clock, so a
 * report reaches the handler only when the test pumps the executor or advances the clock. The last
 * fixture takes the hand-driven monitor through start, change and cancel in the same way.
 */
#include "platform/PathMonitor.h"

#include "platform/Clock.h"
#include "platform/ManualExecutor.h"
#include "platform/SerialQueue.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace quorvel::platform {
namespace {
namespace QUORVEL_UNITY_ID {

using namespace std::chrono_literals;

const NetworkPath kOnline{NetworkPathStatus::satisfied};
const NetworkPath kOffline{NetworkPathStatus::unsatisfied};

// The name becomes the suffix of the generated test's name, so it must be unique in the table and
// hold only letters, digits and underscores.
struct InterfaceCase {
  const char* name;
  std::vector<InterfaceAddress> interfaces;
  NetworkPathStatus expected;
};

class PathFromInterfacesTest : public ::testing::TestWithParam<InterfaceCase> {};

TEST_P(PathFromInterfacesTest, NeedsAnUpNonLoopbackInterfaceWithAnIpAddress) {
  EXPECT_EQ(pathFromInterfaces(GetParam().interfaces).status, GetParam().expected);
}

// Rows use either both flags or none, so an interface that is up but not running is not covered by
// the table.
constexpr unsigned kUp = IFF_UP | IFF_RUNNING;

// In the last row lo is ruled out by its loopback flag and eth0 by its zero flags, so eth1 alone
// makes the path satisfied. An AF_PACKET row is a link-layer address and does not count as an IP
// one.
INSTANTIATE_TEST_SUITE_P(
    Cases, PathFromInterfacesTest,
    ::testing::Values(
        InterfaceCase{"none", {}, NetworkPathStatus::unsatisfied},
        InterfaceCase{"loopbackOnly", {{"lo", kUp | IFF_LOOPBACK, AF_INET}}, NetworkPathStatus::unsatisfied},
        InterfaceCase{"upWithIpv4", {{"eth0", kUp, AF_INET}}, NetworkPathStatus::satisfied},
        InterfaceCase{"upWithIpv6", {{"wlan0", kUp, AF_INET6}}, NetworkPathStatus::satisfied},
        InterfaceCase{"downWithAddress", {{"eth0", 0, AF_INET}}, NetworkPathStatus::unsatisfied},
        InterfaceCase{"upWithLinkLayerRowOnly", {{"eth0", kUp, AF_PACKET}}, NetworkPathStatus::unsatisfied},
        InterfaceCase{"upWithoutAddress", {{"tun0", kUp, std::nullopt}}, NetworkPathStatus::unsatisfied},
        InterfaceCase{"oneGoodAmongOthers",
                      {{"lo", kUp | IFF_LOOPBACK, AF_INET6}, {"eth0", 0, AF_INET}, {"eth1", kUp, AF_INET}},
                      NetworkPathStatus::satisfied}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PathMonitorInterfacesTest, RealInterfacesReadTheSameTwiceInARow) {
  const auto interfaces = readInterfaceAddresses();
  ASSERT_TRUE(interfaces.has_value());
  // The result depends on the machine, so only agreement between readings is checked; a path that
  // changed between these calls would fail the test.
  EXPECT_EQ(readCurrentPath(), readCurrentPath());
  EXPECT_EQ(readCurrentPath(), pathFromInterfaces(*interfaces));
}

TEST(PathMonitorInterfacesTest, IpRowsCarryTheirNumericHostText) {
  const auto interfaces = readInterfaceAddresses();
  ASSERT_TRUE(interfaces.has_value());
  // A row without an address has an empty family, which differs from both constants and so lands
  // in the last branch with the link-layer rows. The text of IPv6 rows is not checked.
  for (const InterfaceAddress& interface : *interfaces) {
    if (interface.family == AF_INET) {
      ASSERT_TRUE(interface.numericHost.has_value()) << interface.name;
      in_addr parsed{};
      // inet_pton returns 1 only for a valid dotted address, so a host name in this field would
      // fail here.
      EXPECT_EQ(inet_pton(AF_INET, interface.numericHost->c_str(), &parsed), 1) << *interface.numericHost;
    } else if (interface.family != AF_INET6) {
      EXPECT_FALSE(interface.numericHost.has_value()) << interface.name;
    }
  }
}

TEST(PathMonitorInterfacesTest, UnstartedPollingMonitorAnswersWithTheInterfacesNow) {
  PollingPathMonitor monitor;
  EXPECT_EQ(monitor.currentPath(), readCurrentPath());
}

// A polling monitor over a scripted path on one manual executor and clock.
class PollingPathMonitorTest : public ::testing::Test {
 protected:
  // Declaration order matters: clock_ and queue_ are built on manual_, and monitor_ comes last so
  // that it is destroyed first, while everything its callbacks use still exists.
  ManualExecutor manual_;
  ManualClock clock_{manual_};
  SerialQueue queue_{"path.monitor.test", manual_};
  NetworkPath scripted_ = kOffline;
  // Counts calls of the readPath callback, which tells a fresh poll from a remembered answer.
  int reads_ = 0;
  std::vector<NetworkPath> delivered_;
  // One report outside queue_ turns this false for good. It also stays true when nothing was
  // reported, so it means something only together with delivered_.
  bool deliveredOnQueue_ = true;
  PollingPathMonitor monitor_{
      PollingPathMonitor::Options{.clock = &clock_, .pollInterval = 2s, .readPath = [this] {
                                    ++reads_;
                                    return scripted_;
                                  }}};

  void start() {
    monitor_.start(queue_.executor(), [this](const NetworkPath& path) {
      deliveredOnQueue_ = deliveredOnQueue_ && queue_.isCurrent();
      delivered_.push_back(path);
    });
  }
};

TEST_F(PollingPathMonitorTest, ReportsThePathOnceAtStartThenOnlyItsChanges) {
  start();
  EXPECT_TRUE(delivered_.empty()) << "the first report comes through the executor";
  manual_.runUntilIdle();
  EXPECT_EQ(delivered_, std::vector<NetworkPath>{kOffline});

  clock_.advance(2s);
  clock_.advance(2s);
  // One read for the start and one for each of the two intervals that passed make three.
  EXPECT_EQ(reads_, 3);
  EXPECT_EQ(delivered_, std::vector<NetworkPath>{kOffline}) << "an unchanged path is not reported again";

  scripted_ = kOnline;
  clock_.advance(1s);
  EXPECT_EQ(delivered_.size(), 1u) << "no poll before the interval has passed";
  clock_.advance(1s);
  EXPECT_EQ(delivered_, (std::vector<NetworkPath>{kOffline, kOnline}));
  EXPECT_EQ(monitor_.currentPath(), kOnline);

  // This poll finds the path still online and adds no report; the one two seconds later finds it
  // offline and adds the third.
  clock_.advance(2s);
  scripted_ = kOffline;
  clock_.advance(2s);
  EXPECT_EQ(delivered_, (std::vector<NetworkPath>{kOffline, kOnline, kOffline}));
  EXPECT_TRUE(deliveredOnQueue_);
}

TEST_F(PollingPathMonitorTest, CurrentPathIsTheLastPolledOneOnceStarted) {
  start();
  manual_.runUntilIdle();
  scripted_ = kOnline;
  // Taken after the first read, so an equal count below shows that currentPath answered without
  // reading again.
  const int readsBefore = reads_;
  EXPECT_EQ(monitor_.currentPath(), kOffline) << "the change is seen at the next poll";
  EXPECT_EQ(reads_, readsBefore);
  clock_.advance(2s);
  EXPECT_EQ(monitor_.currentPath(), kOnline);
}

TEST_F(PollingPathMonitorTest, CancelStopsPollingAndDropsAQueuedReport) {
  start();
  // The executor has not run since start, so the cancel falls between queueing the first report
  // and delivering it.
  monitor_.cancel();
  manual_.runUntilIdle();
  EXPECT_TRUE(delivered_.empty());

  scripted_ = kOnline;
  clock_.advance(10s);
  EXPECT_TRUE(delivered_.empty());
  EXPECT_EQ(clock_.pendingTimers(), 0u);
}

TEST_F(PollingPathMonitorTest, CancelAfterReportsLeavesNoTimerRunning) {
  start();
  manual_.runUntilIdle();
  EXPECT_EQ(clock_.pendingTimers(), 1u);
  monitor_.cancel();
  // Work that the cancel may have left on the executor runs before the timers are counted.
  manual_.runUntilIdle();
  EXPECT_EQ(clock_.pendingTimers(), 0u);
  const int readsAtCancel = reads_;
  scripted_ = kOnline;
  clock_.advance(10s);
  EXPECT_EQ(reads_, readsAtCancel);
  EXPECT_EQ(delivered_, std::vector<NetworkPath>{kOffline});
}

TEST_F(PollingPathMonitorTest, AHandlerMayCancelItsOwnMonitor) {
  monitor_.start(queue_.executor(), [this](const NetworkPath& path) {
    delivered_.push_back(path);
    // Everything here runs on one thread, so a cancel that waited for the running handler to
    // finish would never return.
    monitor_.cancel();
  });
  manual_.runUntilIdle();
  scripted_ = kOnline;
  clock_.advance(10s);
  EXPECT_EQ(delivered_, std::vector<NetworkPath>{kOffline});
}

TEST_F(PollingPathMonitorTest, StartsOnlyOnce) {
  start();
  int secondHandlerCalls = 0;
  monitor_.start(queue_.executor(), [&](const NetworkPath&) { ++secondHandlerCalls; });
  manual_.runUntilIdle();
  scripted_ = kOnline;
  clock_.advance(2s);
  EXPECT_EQ(secondHandlerCalls, 0);
  // The start report and the change both went to the first handler; the second start replaced
  // nothing.
  EXPECT_EQ(delivered_.size(), 2u);
  EXPECT_EQ(clock_.pendingTimers(), 1u) << "one poll chain, not two";
}

TEST(PollingPathMonitorLifetimeTest, DestroyingTheMonitorEndsThePoll) {
  ManualExecutor manual;
  ManualClock clock{manual};
  int reads = 0;
  {
    PollingPathMonitor monitor{PollingPathMonitor::Options{.clock = &clock, .readPath = [&reads] {
                                                             ++reads;
                                                             return kOnline;
                                                           }}};
    monitor.start(manual.executor(), [](const NetworkPath&) {});
    manual.runUntilIdle();
  }
  manual.runUntilIdle();
  // The options above set no interval, so the advance is measured in the default one. Five
  // intervals pass and the count stays at the single read made before the monitor was destroyed.
  clock.advance(PollingPathMonitor::kDefaultPollInterval * 5);
  EXPECT_EQ(reads, 1);
  EXPECT_EQ(clock.pendingTimers(), 0u);
}

// The fake the coordinator's tests drive.
class ManualPathMonitorTest : public ::testing::Test {
 protected:
  ManualExecutor manual_;
  ManualPathMonitor monitor_{kOffline};
  std::vector<NetworkPath> delivered_;

  void start() {
    monitor_.start(manual_.executor(), [this](const NetworkPath& path) { delivered_.push_back(path); });
  }
};

TEST_F(ManualPathMonitorTest, ReportsTheStartPathThenOnlyChangesThroughTheExecutor) {
  // A path set before the start replaces the constructor's kOffline silently, so the first report
  // is kOnline.
  monitor_.setPath(kOnline);
  EXPECT_FALSE(monitor_.isStarted());
  start();
  EXPECT_TRUE(monitor_.isStarted());
  EXPECT_TRUE(delivered_.empty());
  manual_.runUntilIdle();
  EXPECT_EQ(delivered_, std::vector<NetworkPath>{kOnline});

  // The first and third calls repeat the current path and are dropped. The other two are both
  // delivered although the executor runs only afterwards, so queued changes are not merged into
  // the latest one.
  monitor_.setPath(kOnline);
  monitor_.setPath(kOffline);
  monitor_.setPath(kOffline);
  monitor_.setPath(kOnline);
  manual_.runUntilIdle();
  EXPECT_EQ(delivered_, (std::vector<NetworkPath>{kOnline, kOffline, kOnline}));
  EXPECT_EQ(monitor_.currentPath(), kOnline);
}

TEST_F(ManualPathMonitorTest, CancelDropsReportsAlreadyQueued) {
  start();
  monitor_.setPath(kOnline);
  monitor_.cancel();
  manual_.runUntilIdle();
  EXPECT_TRUE(delivered_.empty());
  EXPECT_TRUE(monitor_.isCancelled());
  // A cancelled monitor still accepts a new path but no longer reports it.
  monitor_.setPath(kOffline);
  manual_.runUntilIdle();
  EXPECT_TRUE(delivered_.empty());
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel::platform
