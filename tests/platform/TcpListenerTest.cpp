// The TCP layer over real sockets on the loopback addresses: a listener's states, the peers it
// reports, bounded reads, whole writes, and how a connection ends (its own close, the peer's close
// or reset, or a reset of its own), and how far the peer has taken what was sent. The queue sits on
// the test's manual executor, driven while the client's bytes arrive; one test runs the web server's
// own-thread listener queue end to end.
#include "platform/TcpListener.h"

#include "platform/ManualExecutor.h"
#include "platform/SerialQueue.h"
#include "platform/TcpConnection.h"
#include "support/DriveManualExecutor.h"
#include "support/RawTcpClient.h"
#include "support/Threading.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <asio/error.hpp>
#include <asio/ip/address.hpp>

namespace quorvel::platform {
namespace {
namespace QUORVEL_UNITY_ID {

using testing_support::driveUntil;
using testing_support::RawTcpClient;

using ListenerEvent = std::pair<TcpListener::State, std::error_code>;
using ConnectionEvent = std::pair<TcpConnection::State, std::error_code>;

// The outcome of one read. A read can end with no data, so only arrived tells a finished read from
// one still pending.
struct Received {
  bool arrived = false;
  std::string data;
  bool isComplete = false;
  std::error_code error;
};

// Bundles the executor, the queue and everything the handlers write to, so a test can drive the
// I/O from its own thread. Nothing is delivered unless the executor is driven, which is why a test
// waits through driveUntil and can rely on a handler not running between two of its lines.
class TcpWorld {
 public:
  ~TcpWorld() {
    // Closing on the queue lets the cancellations run before the executor goes.
    for (auto& connection : accepted) queue.sync([&] { connection->cancel(); });
    // Destroying the listeners before the last drain means that handlers still waiting run while
    // the containers they write to exist.
    listeners.clear();
    executor.runUntilIdle();
  }

  // Starts a listener and drives it until it reports its first state.
  TcpListener& listen(std::optional<asio::ip::address> address, std::uint16_t port = 0) {
    // Port 0 lets the system pick a free port, which the test then reads from the listener; fixed
    // ports could collide with other programs.
    auto listener = std::make_unique<TcpListener>(queue, std::move(address), port);
    // The handler keeps this pointer for the listener's whole life. That works because the
    // container is a deque, where adding at the end leaves existing elements in place; a vector
    // could move them.
    auto* events = &listenerEvents.emplace_back();
    listener->setStateHandler([this, events](TcpListener::State state, std::error_code error) {
      EXPECT_TRUE(queue.isCurrent());
      events->emplace_back(state, error);
    });
    listener->setNewConnectionHandler([this](std::shared_ptr<TcpConnection> connection) {
      EXPECT_TRUE(queue.isCurrent());
      accepted.push_back(std::move(connection));
    });
    listener->start();
    // A failure counts as a first state too, so a caller that needs a working listener has to
    // check for ready itself.
    EXPECT_TRUE(driveUntil(executor, [events] { return !events->empty(); }));
    // The vector holds the listener through a unique_ptr, so the returned reference survives later
    // calls to listen and ends when that entry is removed.
    listeners.push_back(std::move(listener));
    return *listeners.back();
  }

  std::shared_ptr<TcpConnection> acceptOne() {
    // Only a connection accepted after this line counts. Connect the client first and call this
    // before driving the executor for anything else; otherwise the connection is already in the
    // count and the wait runs out.
    const std::size_t before = accepted.size();
    EXPECT_TRUE(driveUntil(executor, [&] { return accepted.size() > before; }));
    return accepted.size() > before ? accepted.back() : nullptr;
  }

  // Starts the connection with a handler that records its states.
  std::vector<ConnectionEvent>& start(TcpConnection& connection) {
    // The returned record keeps growing as the connection changes state, so a test can hold the
    // reference and look again later.
    auto* events = &connectionEvents.emplace_back();
    queue.sync([&] {
      // The handler is set before start and in the same turn on the queue, so the first state
      // can't be missed.
      connection.setStateHandler([this, events](TcpConnection::State state, std::error_code error) {
        EXPECT_TRUE(queue.isCurrent());
        events->emplace_back(state, error);
      });
      connection.start();
    });
    return *events;
  }

  Received& receive(TcpConnection& connection, std::size_t minimum = 1,
                    std::size_t maximum = TcpConnection::maximumReceiveLength) {
    // Returns at once with the read still pending; drive the executor until arrived is set before
    // looking at the other fields. The deque keeps the reference valid while further reads are
    // added.
    auto* into = &reads.emplace_back();
    queue.sync([&] {
      connection.receive(minimum, maximum,
                         [this, into](std::string data, bool isComplete, std::error_code error) {
                           EXPECT_TRUE(queue.isCurrent());
                           *into = {true, std::move(data), isComplete, error};
                         });
    });
    return *into;
  }

  // The error the write ended with, once it has.
  std::optional<std::error_code> sendAndWait(TcpConnection& connection, std::string bytes) {
    // Three results are kept apart: nullopt for a write that has not ended, an empty error code
    // for success, and any other code for a failure.
    std::optional<std::error_code> outcome;
    queue.sync([&] { connection.send(std::move(bytes), [&](std::error_code error) { outcome = error; }); });
    EXPECT_TRUE(driveUntil(executor, [&] { return outcome.has_value(); }));
    return outcome;
  }

  // Declared first and so destroyed last: the queue runs on it, and the listeners and connections
  // below use the queue.
  ManualExecutor executor;
  SerialQueue queue{"qiv.quorvel.webserver.listener", executor};
  std::deque<std::vector<ListenerEvent>> listenerEvents;
  std::deque<std::vector<ConnectionEvent>> connectionEvents;
  std::deque<Received> reads;
  std::vector<std::shared_ptr<TcpConnection>> accepted;
  std::vector<std::unique_ptr<TcpListener>> listeners;
};

const asio::ip::address kLoopbackV4 = asio::ip::make_address("127.0.0.1");
const asio::ip::address kLoopbackV6 = asio::ip::make_address("::1");

TEST(TcpListenerTest, AListenerOnAGivenAddressCarriesBytesBothWaysAndEndsOnCancel) {
  for (const auto& address : {kLoopbackV4, kLoopbackV6}) {
    SCOPED_TRACE(address.to_string());
    TcpWorld world;
    TcpListener& listener = world.listen(address);
    ASSERT_EQ(world.listenerEvents.back(), (std::vector<ListenerEvent>{{TcpListener::State::ready, {}}}));
    ASSERT_NE(listener.port(), 0);

    RawTcpClient client(address.to_string(), listener.port());
    std::shared_ptr<TcpConnection> connection = world.acceptOne();
    ASSERT_NE(connection, nullptr);
    ASSERT_TRUE(connection->remoteEndpoint().has_value());
    EXPECT_EQ(connection->remoteEndpoint()->address(), address);
    // The port ties the accepted connection to this very client, which the address alone could not
    // do on loopback.
    EXPECT_EQ(connection->remoteEndpoint()->port(), client.localPort());

    std::vector<ConnectionEvent>& states = world.start(*connection);
    Received& read = world.receive(*connection);
    client.send("hello");
    ASSERT_TRUE(driveUntil(world.executor, [&] { return read.arrived; }));
    EXPECT_EQ(read.data, "hello");
    EXPECT_FALSE(read.isComplete);
    EXPECT_FALSE(read.error);

    EXPECT_EQ(world.sendAndWait(*connection, "world"), std::error_code());
    ASSERT_TRUE(driveUntil(world.executor, [&] { return client.received() == "world"; }));

    world.queue.sync([&] { connection->cancel(); });
    // The close shows up in two places, at the client's socket and in the state handler, in no
    // fixed order, so the wait covers both.
    ASSERT_TRUE(driveUntil(world.executor, [&] { return client.closed() && states.size() == 2; }));
    EXPECT_EQ(states, (std::vector<ConnectionEvent>{{TcpConnection::State::ready, {}},
                                                    {TcpConnection::State::cancelled, {}}}));
    // A second cancel changes nothing.
    world.queue.sync([&] { connection->cancel(); });
    world.executor.runUntilIdle();
    EXPECT_EQ(states.size(), 2u);
  }
}

// A client that reads only when told: the progress stands still while its window is closed, moves
// once it takes bytes, and a reset leaves it less than was written, the rest dropped by the kernel.
TEST(TcpListenerTest, SendProgressMovesOnlyAsThePeerTakesBytesAndAResetDropsWhatIsUnsent) {
  TcpWorld world;
  TcpListener& listener = world.listen(kLoopbackV4);
  RawTcpClient client("127.0.0.1", listener.port(), /*readsAnswers=*/false);
  std::shared_ptr<TcpConnection> connection = world.acceptOne();
  ASSERT_NE(connection, nullptr);
  std::vector<ConnectionEvent>& states = world.start(*connection);
  const auto progress = [&] { return world.queue.sync([&] { return connection->sendProgress(); }); };
  // Only differences from this starting value are checked, so the test does not depend on where
  // the count begins.
  const std::uint64_t idle = progress();

  // 16 << 20 is 16777216 bytes, meant to be far more than the socket buffers take in, so the write
  // is still unfinished when the client's window closes.
  constexpr std::size_t kBytes = 16 << 20;
  std::optional<std::error_code> written;
  world.queue.sync(
      [&] { connection->send(std::string(kBytes, 'p'), [&](std::error_code error) { written = error; }); });
  ASSERT_TRUE(driveUntil(world.executor, [&] { return client.serverIsHeldByWindow(); }));
  const std::uint64_t held = progress();
  EXPECT_GT(held, idle);
  // Driving until idle gives the progress a chance to move; it must not, as the client has read
  // nothing.
  world.executor.runUntilIdle();
  EXPECT_EQ(progress(), held);
  // Reading opens the window again. The wait for new arrivals is needed because the kernel sends
  // more only after it has learned of the freed space.
  ASSERT_GT(client.takeSome(8192), 0u);
  ASSERT_TRUE(driveUntil(world.executor, [&] { return client.hasArrivals(); }));
  EXPECT_GT(progress(), held);

  world.queue.sync([&] { connection->reset(); });
  ASSERT_TRUE(driveUntil(world.executor, [&] { return written.has_value() && client.serverEnded(); }));
  // The write was still pending, so the reset ends it with an error instead of leaving its handler
  // uncalled.
  EXPECT_EQ(*written, asio::error::operation_aborted);
  while (!client.closed()) client.takeSome(1 << 20);
  // The loop above has emptied the client's socket to its end, so the shortfall is data that was
  // dropped and not data still on its way.
  EXPECT_LT(client.received().size(), kBytes);
  ASSERT_TRUE(driveUntil(world.executor, [&] { return states.size() == 2; }));
  // A reset of its own ends in cancelled without an error, just as cancel does; failed is for ends
  // the other side caused.
  EXPECT_EQ(states.back(), (ConnectionEvent{TcpConnection::State::cancelled, {}}));
  EXPECT_GE(progress(), held) << "kept once the socket is closed";
}

TEST(TcpListenerTest, TheAnyAddressTakesIPv4ClientsAsMappedIPv6Peers) {
  TcpWorld world;
  TcpListener& listener = world.listen(std::nullopt);
  ASSERT_EQ(world.listenerEvents.back().front().first, TcpListener::State::ready);

  RawTcpClient v4("127.0.0.1", listener.port());
  std::shared_ptr<TcpConnection> first = world.acceptOne();
  ASSERT_TRUE(first && first->remoteEndpoint());
  EXPECT_EQ(first->remoteEndpoint()->address().to_string(), "::ffff:127.0.0.1");

  RawTcpClient v6("::1", listener.port());
  std::shared_ptr<TcpConnection> second = world.acceptOne();
  ASSERT_TRUE(second && second->remoteEndpoint());
  EXPECT_EQ(second->remoteEndpoint()->address().to_string(), "::1");
}

TEST(TcpListenerTest, APortInUseFailsTheSecondListenerWithItsError) {
  TcpWorld world;
  TcpListener& first = world.listen(kLoopbackV4);
  ASSERT_EQ(world.listenerEvents.back().front().first, TcpListener::State::ready);

  // The port is held by the first listener, which stays alive in the world, so this bind is bound
  // to clash.
  world.listen(kLoopbackV4, first.port());
  world.executor.runUntilIdle();
  // The whole record is compared: the listener goes straight to failed and never reports ready.
  EXPECT_EQ(world.listenerEvents.back(),
            (std::vector<ListenerEvent>{{TcpListener::State::failed, asio::error::address_in_use}}));
  // Nothing more is reported once failed, even a cancel.
  world.listeners.back()->cancel();
  world.executor.runUntilIdle();
  EXPECT_EQ(world.listenerEvents.back().size(), 1u);
}

TEST(TcpListenerTest, ACancelledListenerReportsItOnceAndAcceptsNoMore) {
  TcpWorld world;
  TcpListener& listener = world.listen(kLoopbackV4);
  // The port is copied while the listener is open, to be tried again once it has been cancelled.
  const std::uint16_t port = listener.port();
  listener.cancel();
  listener.cancel();
  world.executor.runUntilIdle();
  EXPECT_EQ(world.listenerEvents.back(), (std::vector<ListenerEvent>{{TcpListener::State::ready, {}},
                                                                     {TcpListener::State::cancelled, {}}}));
  EXPECT_THROW(RawTcpClient("127.0.0.1", port), std::runtime_error);

  // A listener destroyed while listening reports nothing and frees its port.
  TcpListener& other = world.listen(kLoopbackV4);
  const std::uint16_t otherPort = other.port();
  // This destroys the listener behind other, so the reference must not be used from here on. Its
  // events stay readable because the world keeps them in a separate container.
  world.listeners.pop_back();
  world.executor.runUntilIdle();
  EXPECT_EQ(world.listenerEvents.back().size(), 1u);
  EXPECT_THROW(RawTcpClient("127.0.0.1", otherPort), std::runtime_error);
}

TEST(TcpListenerTest, AReadWaitsForItsMinimumAndHandsBackAtMost65536Bytes) {
  TcpWorld world;
  TcpListener& listener = world.listen(kLoopbackV4);
  RawTcpClient client("127.0.0.1", listener.port());
  std::shared_ptr<TcpConnection> connection = world.acceptOne();
  ASSERT_NE(connection, nullptr);
  world.start(*connection);

  Received& ten = world.receive(*connection, 10, 10);
  client.send("12345");
  // Waiting until the server has taken all five bytes makes the next check meaningful: the read is
  // held back by its minimum of 10, not by bytes that are still travelling.
  ASSERT_TRUE(driveUntil(world.executor, [&] { return client.serverHasReadEverything(); }));
  EXPECT_FALSE(ten.arrived);
  client.send("67890abc");
  ASSERT_TRUE(driveUntil(world.executor, [&] { return ten.arrived; }));
  // 5 and 8 bytes make 13. The read takes its maximum of 10, and "abc" must be kept for the next
  // one.
  EXPECT_EQ(ten.data, "1234567890");

  // A maximum above the bound is the bound.
  client.sendInBackground(std::string(100000, 'x'));
  std::size_t total = 0;  // "abc" comes first
  std::size_t largest = 0;
  // 100000 bytes plus the 3 left over give 100003. Each read asks for up to 1048576 but gets at
  // most 65536, so at least two are needed; how the stream is cut beyond that is left open.
  while (total < 100003) {
    Received& piece = world.receive(*connection, 1, 1 << 20);
    ASSERT_TRUE(driveUntil(world.executor, [&] { return piece.arrived; }));
    ASSERT_FALSE(piece.error);
    total += piece.data.size();
    largest = std::max(largest, piece.data.size());
  }
  EXPECT_EQ(total, 100003u);
  EXPECT_LE(largest, 65536u);
}

TEST(TcpListenerTest, ThePeersCloseCompletesTheStreamAndItsResetFailsTheConnection) {
  TcpWorld world;
  TcpListener& listener = world.listen(kLoopbackV4);

  {
    RawTcpClient client("127.0.0.1", listener.port());
    std::shared_ptr<TcpConnection> connection = world.acceptOne();
    ASSERT_NE(connection, nullptr);
    std::vector<ConnectionEvent>& states = world.start(*connection);
    client.send("abc");
    client.closeSending();
    std::string data;
    // The end of the stream may come together with the last bytes or in a read of its own, so the
    // loop collects data until a read is marked complete.
    for (;;) {
      Received& piece = world.receive(*connection);
      ASSERT_TRUE(driveUntil(world.executor, [&] { return piece.arrived; }));
      ASSERT_FALSE(piece.error);
      data += piece.data;
      if (piece.isComplete) break;
    }
    EXPECT_EQ(data, "abc");
    // A half-close is not a failure: the connection may still answer.
    EXPECT_EQ(world.sendAndWait(*connection, "bye"), std::error_code());
    ASSERT_TRUE(driveUntil(world.executor, [&] { return client.received() == "bye"; }));
    EXPECT_EQ(states, (std::vector<ConnectionEvent>{{TcpConnection::State::ready, {}}}));
  }

  RawTcpClient client("127.0.0.1", listener.port());
  std::shared_ptr<TcpConnection> connection = world.acceptOne();
  ASSERT_NE(connection, nullptr);
  std::vector<ConnectionEvent>& states = world.start(*connection);
  Received& read = world.receive(*connection);
  // Lets the read reach the socket first, so that the reset meets a pending read.
  world.executor.runUntilIdle();
  client.reset();
  ASSERT_TRUE(driveUntil(world.executor, [&] { return read.arrived; }));
  // One reset is reported twice, to the pending read and to the state handler, with the same
  // error.
  EXPECT_EQ(read.error, asio::error::connection_reset);
  ASSERT_TRUE(driveUntil(world.executor, [&] { return states.size() == 2; }));
  EXPECT_EQ(states[1], ConnectionEvent(TcpConnection::State::failed, asio::error::connection_reset));

  // Writes to the reset peer fail, and the failure is not reported as a second end.
  std::optional<std::error_code> outcome;
  // A write right after the reset is not required to fail at once, so it is repeated, at most 100
  // times, until one ends with an error. Which error it is does not matter.
  for (int attempt = 0; attempt < 100 && (!outcome || !*outcome); ++attempt) {
    outcome = world.sendAndWait(*connection, "late");
  }
  ASSERT_TRUE(outcome.has_value());
  EXPECT_TRUE(*outcome);
  world.queue.sync([&] { connection->cancel(); });
  world.executor.runUntilIdle();
  // Still ready and failed only: the first end is final, and neither the failed writes nor the
  // cancel add another.
  EXPECT_EQ(states.size(), 2u);
}

TEST(TcpListenerTest, ACancelEndsAPendingReadWithOperationAborted) {
  TcpWorld world;
  TcpListener& listener = world.listen(kLoopbackV4);
  RawTcpClient client("127.0.0.1", listener.port());
  std::shared_ptr<TcpConnection> connection = world.acceptOne();
  ASSERT_NE(connection, nullptr);
  std::vector<ConnectionEvent>& states = world.start(*connection);
  Received& read = world.receive(*connection);
  // The read has to be under way before the cancel, since the test is about ending one that waits
  // for data.
  world.executor.runUntilIdle();
  world.queue.sync([&] { connection->cancel(); });
  ASSERT_TRUE(driveUntil(world.executor, [&] { return read.arrived && states.size() == 2; }));
  EXPECT_EQ(read.error, asio::error::operation_aborted);
  EXPECT_EQ(states[1].first, TcpConnection::State::cancelled);
}

// The web server's own queue with a thread of its own, made and destroyed around real traffic.
TEST(TcpListenerTest, TheListenerQueueWithItsOwnThreadServesAndGoesCleanly) {
  // Repeated because a wrong order between the queue's thread and this one would show up only now
  // and then.
  for (int round = 0; round < 20; ++round) {
    auto queue = SerialQueue::withOwnThread("qiv.quorvel.webserver.listener");
    std::promise<std::uint16_t> ready;
    auto listener = std::make_unique<TcpListener>(*queue, kLoopbackV4, 0);
    // The handler runs on the queue's thread and needs the listener's port. The promise hands it
    // over to this thread; set_value may be called only once, so ready must be reported a single
    // time.
    TcpListener* raw = listener.get();
    listener->setStateHandler([&, raw](TcpListener::State state, std::error_code) {
      if (state == TcpListener::State::ready) ready.set_value(raw->port());
    });
    // Echoes one read, then closes.
    listener->setNewConnectionHandler([](std::shared_ptr<TcpConnection> connection) {
      // Nothing else in the test holds the connection, so the nested handlers capture the
      // shared_ptr to keep it alive until the echo is out. Cancelling from the send's completion,
      // not right after send, lets "echo:ping" leave before the close.
      connection->start();
      connection->receive(1, 65536, [connection](std::string data, bool, std::error_code) {
        connection->send("echo:" + data, [connection](std::error_code) { connection->cancel(); });
      });
    });
    listener->start();
    std::future<std::uint16_t> port = ready.get_future();
    RawTcpClient client("127.0.0.1", testing_support::waitOrDie(port));
    client.send("ping");
    ASSERT_TRUE(client.waitUntilClosed());
    EXPECT_EQ(client.received(), "echo:ping");
    // The listener refers to the queue, so it goes first; the queue and its thread follow.
    listener.reset();
    queue.reset();
  }
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel::platform
