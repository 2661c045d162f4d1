/*
 * Checks how the add-sources page model decides whether the current Set has a content source of
 * the user's own, and how that answer and the Safari state form its status line. The fixture
 * builds the model over the services of the shared test world, with a Safari answer and a shown
 * flag that tests can change. A test changes the database, the defaults or a flag, then asks for a
 * refresh or posts a notice. Reads are queued work, so the manual executor has to be settled
 * before their result can be checked.
 */
#include "ui/onboarding/OnboardingSourcesPages.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "database/ItemNotifications.h"
#include "database/sources/SetNotifications.h"
#include "platform/UserActivity.h"
#include "ui/onboarding/OnboardingTestWorld.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using testing_support::OnboardingWorld;
using Model = OnboardingAddSourcesPageModel;

// The status line is this sentence or kHasSource joined directly to a Safari sentence, so the
// space at the end is the separator between the two.
const std::string kNoSource =
    "No content source is connected yet. Browser Clips are always available, but Folder, Obsidian, Mail, or "
    "Feedbin will start filling this Set. ";
const std::string kHasSource = "At least one content source is connected for this Set. ";
const std::string kSafariHint = "Safari Extension: Select Safari to set up or check status.";

class OnboardingAddSourcesPageTest : public ::testing::Test, protected OnboardingWorld {
 protected:
  OnboardingAddSourcesPageTest() {
    // Counts its calls, so a test can prove that a refresh left Safari's state unread and did not
    // merely get the same answer again.
    services.safariExtensionStatus = [this] {
      ++safariReads;
      return safariAnswer;
    };
    // The model asks for visibility through this callback, so changing shown starts nothing by
    // itself and takes effect at the next refresh or notice.
    model = Model::create(services, [this] { return shown; });
    model->onUserSourceAvailabilityChanged = [this](bool has) { availabilityChanges.push_back(has); };
  }
  // A refresh that reads the database has its answer applied only once the executor has run, hence
  // the settle before returning.
  void refresh() {
    model->refreshUserSourceState();
    settle();
  }

  bool shown = true;
  SafariExtensionStatus safariAnswer = SafariExtensionStatus::enabled;
  int safariReads = 0;
  std::vector<bool> availabilityChanges;
  std::shared_ptr<Model> model;
};

TEST_F(OnboardingAddSourcesPageTest, OnlyContentSourcesOfTheCurrentSetCount) {
  // Before any refresh the model already has an answer: no source, in the secondary tone, with the
  // hint in place of a Safari state.
  EXPECT_EQ(model->status(), (OnboardingStatusText{kNoSource + kSafariHint, OnboardingTone::secondary}));
  // The Set's Browser Clips source (made by the Set manager), an internal folder and another Set's
  // folder do not count.
  addSource("s1", "folder", true, true);
  addSource("demo", "folder");
  refresh();
  EXPECT_EQ(model->status(), (OnboardingStatusText{kNoSource + kSafariHint, OnboardingTone::secondary}));
  EXPECT_FALSE(model->hasUserContentSource());

  // An inactive vault does.
  addSource("s1", "obsidian", false);
  refresh();
  EXPECT_EQ(model->status(), (OnboardingStatusText{kHasSource + kSafariHint, OnboardingTone::green}));
  EXPECT_TRUE(model->hasUserContentSource());
  refresh();
  // Changes are reported, not refreshes: the one that found nothing matched the initial false, and
  // the second one that found the vault repeated true, so three refreshes leave one entry.
  EXPECT_EQ(availabilityChanges, (std::vector<bool>{true}));

  // Switching the current Set recomputes the answer, through its notice.
  exec("INSERT INTO sets (id, name, created_at) VALUES ('s2', 'Work', 40)");
  // The id is stored before the notice goes out, because the model looks up the current Set when
  // the notice makes it recompute. The new Set s2 has no sources, so the answer turns false.
  db.defaults().setString(SetManager::kCurrentSetIdKey, "s2");
  center.post(quorvelCurrentSetChanged);
  settle();
  EXPECT_FALSE(model->hasUserContentSource());
  EXPECT_EQ(availabilityChanges, (std::vector<bool>{true, false}));
  db.defaults().setString(SetManager::kCurrentSetIdKey, "s1");
  // This notice recomputes the answer as well. Back on s1, the inactive vault from above is found
  // again.
  center.post(quorvelActiveSourcesChanged);
  settle();
  EXPECT_TRUE(model->hasUserContentSource());
}

TEST_F(OnboardingAddSourcesPageTest, ABlankCurrentSetReadsNothing) {
  addSource("s1", "folder");
  refresh();
  ASSERT_TRUE(model->hasUserContentSource());
  // Taken after a real read, so the equal count below shows that a blank id is answered without
  // touching the database.
  const auto reads = model->readCount();
  // An id of whitespace only counts as blank, just like the empty one used further down.
  db.defaults().setString(SetManager::kCurrentSetIdKey, " \n");
  refresh();
  EXPECT_FALSE(model->hasUserContentSource());
  EXPECT_EQ(model->status().text, kNoSource + kSafariHint);
  EXPECT_EQ(model->readCount(), reads);

  // A refresh still reading for the old Set does not overwrite the blank Set's answer.
  db.defaults().setString(SetManager::kCurrentSetIdKey, "s1");
  // Left unsettled on purpose of the check: this read is for s1, which has a folder, and would
  // answer true. The blank refresh after it has to win although it starts no read.
  model->refreshUserSourceState();
  db.defaults().setString(SetManager::kCurrentSetIdKey, "");
  model->refreshUserSourceState();
  settle();
  EXPECT_FALSE(model->hasUserContentSource());
}

TEST_F(OnboardingAddSourcesPageTest, OfTwoQuickRefreshesOnlyTheSecondApplies) {
  int applied = 0;
  model->onChanged = [&] { ++applied; };
  model->refreshUserSourceState();
  addSource("s1", "mail");
  model->refreshUserSourceState();
  settle();
  // The overtaken refresh is dropped without calling onChanged, so two requests give one update,
  // and that one includes the mail source added in between.
  EXPECT_EQ(applied, 1);
  EXPECT_TRUE(model->hasUserContentSource());
  EXPECT_EQ(availabilityChanges, (std::vector<bool>{true}));
}

TEST_F(OnboardingAddSourcesPageTest, SafarisStateIsReadOnlyAfterItWasChosenAndWhileShown) {
  refresh();
  EXPECT_EQ(safariReads, 0);
  model->enableSafariStatusRefresh();
  // No Safari state has been read yet and none is passed in, which gives the unavailable text.
  // Enabling the refresh replaced the hint but asked Safari nothing, as the count of 0 below
  // confirms.
  model->applyUserSourceState(false, std::nullopt);
  EXPECT_EQ(model->status().text, kNoSource + "Safari Extension: Status unavailable.");

  shown = false;
  refresh();
  EXPECT_EQ(safariReads, 0);
  EXPECT_EQ(model->status().text, kNoSource + "Safari Extension: Status unavailable.");

  shown = true;
  // Now both conditions hold for the first time, the enabled status refresh and the shown page, so
  // this refresh asks Safari once.
  refresh();
  EXPECT_EQ(safariReads, 1);
  EXPECT_EQ(model->status().text, kNoSource + "Safari Extension: Enabled.");
  // A refresh that does not read keeps the last state read.
  shown = false;
  refresh();
  EXPECT_EQ(model->status().text, kNoSource + "Safari Extension: Enabled.");
}

TEST_F(OnboardingAddSourcesPageTest, ReactivationRefreshesOnlyWhileShownAndObserversHoldThePageWeakly) {
  addSource("s1", "feedbin");
  shown = false;
  center.post(platform::UserActivity::kDidBecomeActiveNotification);
  settle();
  // A hidden page does not even start a read. The zero also shows that creating the model reads
  // nothing.
  EXPECT_EQ(model->readCount(), 0u);
  EXPECT_FALSE(model->hasUserContentSource());
  shown = true;
  center.post(platform::UserActivity::kDidBecomeActiveNotification);
  settle();
  EXPECT_EQ(model->readCount(), 1u);
  EXPECT_TRUE(model->hasUserContentSource());
  center.post(quorvelDataSetsChanged);
  settle();
  EXPECT_EQ(model->readCount(), 2u);

  // A refresh still reading when the page goes away shows nothing; later notices reach no page.
  model->refreshUserSourceState();
  // Drops the test's reference while a read is pending. Nothing is asserted afterwards: the test
  // passes when the pending read and the later notice run through without needing the page.
  model.reset();
  settle();
  center.post(quorvelDataSetsChanged);
  settle();
}

TEST_F(OnboardingAddSourcesPageTest, TheLaunchersChoiceIsPassedThroughOnlyWhenSet) {
  // With no handler installed the choice is dropped, not kept for later: once the handler is
  // there, chosen receives safari alone.
  model->selectAction(SourceLaunchAction::folder);
  std::vector<SourceLaunchAction> chosen;
  model->onSelectAction = [&](SourceLaunchAction action) { chosen.push_back(action); };
  model->selectAction(SourceLaunchAction::safari);
  EXPECT_EQ(chosen, (std::vector<SourceLaunchAction>{SourceLaunchAction::safari}));
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
