// The keyring's unlock prompts of a run: who is asked, who waits for a prompt already up, and who
// is not asked again; and the in-memory keychain's locked keyring, which asks through the same gate
// as the Secret Service one does.
#include "platform/KeyringUnlockGate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>
#include <thread>

#include "platform/Keychain.h"
#include "platform/MainQueue.h"
#include "platform/ManualExecutor.h"

namespace quorvel::platform {
namespace {
namespace QUORVEL_UNITY_ID {

using Purpose = KeyringUnlockGate::Purpose;

TEST(KeyringUnlockGate, ACallerThatMustNotWaitIsNeverAsked) {
  KeyringUnlockGate gate;
  int asked = 0;
  EXPECT_FALSE(gate.unlock(Purpose::read, false, [&] { return ++asked, true; }));
  EXPECT_FALSE(gate.unlock(Purpose::write, false, [&] { return ++asked, true; }));
  EXPECT_EQ(asked, 0);
  EXPECT_EQ(gate.promptsShown(), 0u);
}

// A run asks for reads once: declined or unlocked, a later read that finds the keyring locked (a
// background read after a screen lock locked it again) reads as locked without a prompt; the user's
// own write still asks, and asks again.
TEST(KeyringUnlockGate, ReadsAreAskedOnceARunWhateverTheAnswerButWritesAreAskedEachTime) {
  for (const bool firstAnswer : {false, true}) {
    SCOPED_TRACE(firstAnswer);
    KeyringUnlockGate gate;
    int asked = 0;
    EXPECT_EQ(gate.unlock(Purpose::read, true, [&] { return ++asked, firstAnswer; }), firstAnswer);
    EXPECT_FALSE(gate.unlock(Purpose::read, true, [&] { return ++asked, true; }));
    EXPECT_EQ(asked, 1);
    EXPECT_TRUE(gate.unlock(Purpose::write, true, [&] { return ++asked, true; }));
    EXPECT_FALSE(gate.unlock(Purpose::write, true, [&] { return ++asked, false; }));
    EXPECT_FALSE(gate.unlock(Purpose::read, true, [&] { return ++asked, true; }));
    EXPECT_EQ(asked, 3);
    EXPECT_EQ(gate.promptsShown(), 3u);
  }
}

// While a prompt is up, another caller that finds the keyring locked waits for its answer and shows
// none of its own: unlocked there, it reads on; declined, it reads as locked.
TEST(KeyringUnlockGate, ACallerDuringAPromptWaitsForItsAnswer) {
  for (const bool unlocks : {true, false}) {
    KeyringUnlockGate gate;
    std::optional<bool> second;
    std::thread other;
    const bool first = gate.unlock(Purpose::read, true, [&] {
      other = std::thread([&] { second = gate.unlock(Purpose::read, true, [] { return true; }); });
      while (gate.callersWaiting() == 0) std::this_thread::yield();
      return unlocks;
    });
    other.join();
    EXPECT_EQ(first, unlocks);
    EXPECT_EQ(second, unlocks);
    EXPECT_EQ(gate.promptsShown(), 1u);
  }
}

TEST(InMemoryKeychain, ALockedKeyringAsksToUnlockWhereAnItemIsAndAnswersLockedWhenDeclined) {
  InMemoryKeychain keychain;
  ASSERT_EQ(keychain.addPassword("svc", "a", "secret"), kKeychainSuccess);
  keychain.setLocked(true);
  // Nothing to unlock for an item that is not there.
  EXPECT_EQ(keychain.copyPassword("svc", "b").status, kKeychainItemNotFound);
  EXPECT_EQ(keychain.unlockPromptsShown(), 0u);
  EXPECT_EQ(keychain.copyPassword("svc", "a").status, kKeychainInteractionNotAllowed);
  EXPECT_EQ(keychain.copyPassword("svc", "a").status, kKeychainInteractionNotAllowed);
  EXPECT_EQ(keychain.unlockPromptsShown(), 1u);
  // The user's save asks again; unlocked there, everything reads.
  keychain.setUnlockAnswer([] { return true; });
  EXPECT_EQ(keychain.updatePassword("svc", "a", "new"), kKeychainSuccess);
  EXPECT_EQ(keychain.copyPassword("svc", "a").data, "new");
  EXPECT_EQ(keychain.unlockPromptsShown(), 2u);
}

// The main queue's windows would stop painting while a prompt is up: there the keyring answers
// locked at once, and the same read off it asks.
TEST(InMemoryKeychain, OnTheQueueKeptFreeOfPromptsALockedKeyringAnswersLockedWithoutAsking) {
  ManualExecutor manual;
  MainQueue main(manual);
  InMemoryKeychain keychain;
  ASSERT_EQ(keychain.addPassword("svc", "a", "secret"), kKeychainSuccess);
  keychain.setLocked(true);
  std::atomic<int> asked = 0;
  keychain.setUnlockAnswer([&] { return ++asked, true; });
  keychain.keepPromptsOff(main);

  std::optional<Keychain::ReadResult> onMain;
  main.post([&] { onMain = keychain.copyPassword("svc", "a"); });
  manual.runUntilIdle();
  ASSERT_TRUE(onMain);
  EXPECT_EQ(onMain->status, kKeychainInteractionNotAllowed);
  EXPECT_EQ(asked, 0);
  EXPECT_EQ(keychain.copyPassword("svc", "a").data, "secret");
  EXPECT_EQ(asked, 1);
}

// A read nobody asked for (a timed sync) holds prompts off on its thread while it reads: the
// keyring answers locked without asking, on any keychain, and only for as long as it holds them.
TEST(InMemoryKeychain, WhileAThreadHoldsPromptsOffALockedKeyringAnswersLockedWithoutAsking) {
  InMemoryKeychain keychain;
  ASSERT_EQ(keychain.addPassword("svc", "a", "secret"), kKeychainSuccess);
  keychain.setLocked(true);
  std::atomic<int> asked = 0;
  keychain.setUnlockAnswer([&] { return ++asked, true; });
  {
    const Keychain::NoPromptsHere outer;
    {
      const Keychain::NoPromptsHere inner;
      EXPECT_EQ(keychain.copyPassword("svc", "a").status, kKeychainInteractionNotAllowed);
    }
    EXPECT_EQ(keychain.copyPassword("svc", "a").status, kKeychainInteractionNotAllowed);
    // Another thread is not held back by it.
    std::optional<std::string> elsewhere;
    std::thread other([&] { elsewhere = keychain.copyPassword("svc", "a").data; });
    other.join();
    EXPECT_EQ(elsewhere, "secret");
  }
  EXPECT_EQ(asked, 1);
  keychain.setLocked(true);
  EXPECT_EQ(keychain.updatePassword("svc", "a", "new"), kKeychainSuccess);
  EXPECT_EQ(asked, 2);
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel::platform
