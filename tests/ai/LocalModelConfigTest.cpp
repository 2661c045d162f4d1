// The local model catalogue, the models folder, the fast file check and the chat model they make
// available, on model files in a data home of the test's own (the large ones sparse); the mixed-mode
// rebuild guard with a real health monitor; the dormant installer and downloader.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "ai/AIRebuildTestSupport.h"
#include "ai/LocalModelConfig.h"
#include "ai/LocalModelValidator.h"
#include "ai/MixedModeLocalRebuildGuard.h"
#include "ai/ModelAvailability.h"
#include "ai/ModelDownloader.h"
#include "ai/ModelInstaller.h"
#include "ai/ModelMetadata.h"
#include "database/ItemNotifications.h"
#include "platform/NotificationCenter.h"

namespace quorvel {

// Covers the path from the model catalogue to a usable chat model, and the parts around it. Sparse
// files of chosen sizes are laid out in a temporary data home; the folder lookup, the fast check
// and the installer's list of missing parts then read their answers from those files. The rebuild
// guard is run against a chosen memory size with recorded alerts and health notices. The installer
// and downloader are put into states through the two test peers, since their public calls alone do
// not get there in these tests, and then driven by hand through their callbacks.
class ModelInstallerTestPeer {
 public:
  // Writes the status directly and so posts no notice, which lets the tests count only the notices
  // of the call that follows.
  static void setPhase(ModelInstaller& installer, ModelInstaller::Status::Phase::Case phase) {
    installer.status_.phase = ModelInstaller::Status::Phase{phase, {}};
  }
};

class ModelDownloaderTestPeer {
 public:
  // Puts the downloader in the state of a caller waiting for one part. The fields must be set
  // before startTask, which takes the download address from the current part. An empty destination
  // is allowed and leads to the error tested below.
  static void startPart(ModelDownloader& downloader, const ModelMetadata::Part& part,
                        std::optional<std::filesystem::path> destination,
                        ModelDownloader::Continuation waiting) {
    downloader.currentPart_ = part;
    downloader.destinationURL_ = std::move(destination);
    downloader.continuation_ = std::move(waiting);
    downloader.startTask();
  }
  static void setProgressHandler(ModelDownloader& downloader,
                                 std::function<void(const ModelDownloader::Progress&)> handler) {
    downloader.progressHandler_ = std::move(handler);
  }
  // Tells whether a part is still held; after a cancel it must be gone.
  static bool hasCurrentPart(const ModelDownloader& downloader) {
    return downloader.currentPart_.has_value();
  }
};

namespace {
namespace QUORVEL_UNITY_ID {

namespace fs = std::filesystem;
using testing_support::AIRebuildWorld;
using testing_support::writeSparseFile;
using Kind = LocalModelValidationIssueKind;
using Phase = ModelInstaller::Status::Phase::Case;

constexpr const char* kChatPart1 = "qwen2.5-7b-instruct-q4_k_m-00001-of-00002.gguf";
constexpr const char* kChatPart2 = "qwen2.5-7b-instruct-q4_k_m-00002-of-00002.gguf";
constexpr const char* kEmbedding = "mxbai-embed-large-v1-f16.gguf";

// Reads the file byte for byte. A file that cannot be opened gives an empty string, not an error.
std::string readText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class LocalModelFiles : public ::testing::Test {
 protected:
  // The models folders are looked up under XDG_DATA_HOME, so pointing it at the temporary folder
  // keeps the user's own models out of the results.
  LocalModelFiles() { environment.set("XDG_DATA_HOME", dataHome.path().string()); }

  fs::path support() const { return dataHome.path(); }
  fs::path defaultModels() const { return support() / "tessaro" / "Models"; }
  // The default sizes are those of the catalogue, 3'993'201'344 + 689'872'288 = 4'683'073'632
  // bytes, so the fast check accepts both parts. Passing another first size spoils just that part.
  void installChat(const fs::path& folder, std::int64_t firstPartSize = 3'993'201'344) {
    writeSparseFile(folder / kChatPart1, firstPartSize);
    writeSparseFile(folder / kChatPart2, 689'872'288);
  }

  // Declared before the environment, so the folder is destroyed after it.
  testing_support::TempDir dataHome;
  testing_support::ScopedEnvironment environment;
};

TEST_F(LocalModelFiles, ModelsFolderIsTheFirstLegacyFolderHoldingAModelFileElseTheDefault) {
  EXPECT_EQ(LocalModelConfig::modelsDirectoryURL(), defaultModels());
  fs::create_directories(defaultModels());
  EXPECT_EQ(LocalModelConfig::modelsDirectoryURL(), defaultModels());
  // A legacy folder that exists but holds no model file does not count.
  fs::create_directories(support() / "ch.tarvin.Quorvel" / "Models");
  // The stream is a temporary that closes at the end of this statement, so the file is complete
  // before the folder is looked up again.
  std::ofstream(support() / "ch.tarvin.Quorvel" / "Models" / "notes.txt") << "x";
  EXPECT_EQ(LocalModelConfig::modelsDirectoryURL(), defaultModels());

  const fs::path legacy = support() / "Quorvel" / "Models";
  // An unfinished download counts as a model file too, and its 10 bytes show that size plays no
  // part in choosing the folder.
  writeSparseFile(legacy / (std::string(kEmbedding) + ".download"), 10);
  EXPECT_EQ(LocalModelConfig::modelsDirectoryURL(), legacy);

  const fs::path older = support() / "ch.tarvin.Quorvel" / "Models";
  // Now both legacy folders hold a model file, and this one wins by its place in the search order.
  writeSparseFile(older / kChatPart2, 1);
  EXPECT_EQ(LocalModelConfig::modelsDirectoryURL(), older);
  // Resolved at every call: the folder that loses its files stops counting at once.
  fs::remove(older / kChatPart2);
  EXPECT_EQ(LocalModelConfig::modelsDirectoryURL(), legacy);
}

TEST_F(LocalModelFiles, ChatPartOneByteShortIsASizeMismatchAndNoChatModelIsInstalled) {
  installChat(defaultModels(), 3'993'201'343);
  const ModelMetadata::Part part = *ModelMetadata::part(kChatPart1);
  const std::optional<LocalModelValidationIssue> issue = LocalModelValidator::fastIssue(part);
  ASSERT_TRUE(issue);
  EXPECT_EQ(issue->part, part);
  // The expected size comes first, the size found second.
  EXPECT_EQ(issue->kind, Kind::sizeMismatch(3'993'201'344, 3'993'201'343));
  EXPECT_TRUE(LocalModelConfig::availableChatDescriptors().empty());
  EXPECT_EQ(LocalModelConfig::selectedChatIdentifier(), std::nullopt);
  EXPECT_EQ(LocalModelConfig::selectedChatURL(), std::nullopt);

  // Only the file changes here. The check and the configuration look again on each call, so the
  // chat model appears without any refresh.
  writeSparseFile(defaultModels() / kChatPart1, 3'993'201'344);
  EXPECT_EQ(LocalModelValidator::fastIssue(part), std::nullopt);
  EXPECT_EQ(LocalModelConfig::selectedChatIdentifier(), "qwen-2.5-7b-instruct-q4_k_m");
  // A model in two parts is addressed by its first part.
  EXPECT_EQ(LocalModelConfig::selectedChatURL(), defaultModels() / kChatPart1);
  ASSERT_EQ(LocalModelConfig::availableChatDescriptors().size(), 1u);
  EXPECT_EQ(LocalModelConfig::availableChatDescriptors()[0], LocalModelConfig::chatDescriptor());
}

TEST_F(LocalModelFiles, AMissingSecondPartOrAnUnreadableFileLeavesTheChatModelUninstalled) {
  // The first part is complete, so the missing second one is the only reason the descriptor does
  // not resolve.
  writeSparseFile(defaultModels() / kChatPart1, 3'993'201'344);
  EXPECT_EQ(LocalModelValidator::fastIssue(*ModelMetadata::part(kChatPart2))->kind, Kind::missing());
  EXPECT_EQ(LocalModelConfig::resolveURL(LocalModelConfig::chatDescriptor()), std::nullopt);

  // A descriptor naming a file outside the catalogue never resolves.
  installChat(defaultModels());
  // Both chat files are in place with the right sizes by now, so the extra name alone must make
  // the resolving fail.
  LocalModelConfig::Descriptor unknown = LocalModelConfig::chatDescriptor();
  unknown.requiredFilenames.push_back("other.gguf");
  EXPECT_EQ(LocalModelConfig::resolveURL(unknown), std::nullopt);

  // An explicit folder is checked instead of the models folder.
  testing_support::TempDir elsewhere;
  const ModelMetadata::Part embedding = ModelMetadata::embedding().parts[0];
  // The address is only the folder joined with the file name: it is given although the file does
  // not exist yet.
  EXPECT_EQ(LocalModelValidator::url(embedding, elsewhere.path()), elsewhere.path() / kEmbedding);
  EXPECT_EQ(LocalModelValidator::fastIssue(embedding, elsewhere.path())->kind, Kind::missing());
  // The sparse file has the right length but no model in it. The fast check passes it, because it
  // judges by size and not by content.
  writeSparseFile(elsewhere.path() / kEmbedding, 669'603'712);
  EXPECT_TRUE(LocalModelValidator::isPartValidFast(embedding, elsewhere.path()));

  // Permission bits do not stop root, so this case can only be provoked as an ordinary user.
  if (::geteuid() != 0) {
    // A folder we may not enter: the file's state is unknown, not missing.
    fs::permissions(elsewhere.path(), fs::perms::none);
    EXPECT_EQ(LocalModelValidator::fastIssue(embedding, elsewhere.path())->kind,
              Kind::unreadable("Could not read file attributes."));
    // Gives the rights back so that the temporary folder can be removed.
    fs::permissions(elsewhere.path(), fs::perms::owner_all);
  }
}

TEST(ModelMetadata, CatalogueTotalsOrderAndExactLookup) {
  EXPECT_EQ(ModelMetadata::embedding().totalSizeBytes(), 669'603'712);
  EXPECT_EQ(ModelMetadata::qwen7B().totalSizeBytes(), 4'683'073'632);
  std::int64_t all = 0;
  std::vector<std::string> names;
  for (const ModelMetadata::Part& part : ModelMetadata::requiredParts()) {
    all += part.size;
    names.push_back(part.filename);
  }
  // The embedding model and the two chat parts: 669'603'712 + 4'683'073'632.
  EXPECT_EQ(all, 5'352'677'344);
  // The order matters as well: the embedding file comes before the chat parts, and the installer's
  // missing parts are compared against this same list.
  EXPECT_EQ(names, (std::vector<std::string>{kEmbedding, kChatPart1, kChatPart2}));
  ASSERT_EQ(ModelMetadata::requiredDefinitions().size(), 2u);
  EXPECT_EQ(ModelMetadata::requiredDefinitions()[1].id, "qwen-2-5-7b-q4km");
  EXPECT_EQ(ModelMetadata::qwen7B().parts[0].displayName, "Qwen 2.5 7B \xE2\x80\x93 Part 1");
  EXPECT_EQ(ModelMetadata::qwen7B().licenseName, "Apache 2.0");
  EXPECT_EQ(ModelMetadata::qwen7B().licenseURL.components().path, "/licenses/LICENSE-2.0");
  const Url& download = ModelMetadata::qwen7B().parts[1].downloadURL;
  EXPECT_EQ(download.components().path,
            "/Qwen/Qwen2.5-7B-Instruct-GGUF/resolve/main/qwen2.5-7b-instruct-q4_k_m-00002-of-00002.gguf");
  EXPECT_EQ(download.components().query, "download=true");
  EXPECT_EQ(ModelMetadata::embedding().parts[0].downloadURL.components().query, std::nullopt);

  EXPECT_EQ(ModelMetadata::part(kChatPart2)->id, "qwen2.5-7b-q4km-part2");
  // Names must match exactly; one that differs only in case is not found.
  EXPECT_EQ(ModelMetadata::part("QWEN2.5-7B-INSTRUCT-Q4_K_M-00001-OF-00002.GGUF"), std::nullopt);
  EXPECT_EQ(ModelMetadata::part(""), std::nullopt);
}

TEST(ModelMetadata, FormattedSizeInDecimalMegabytesAndGigabytes) {
  // Units are powers of ten, and gigabytes begin at 1'000'000'000 exactly. 4'683'073'632 becomes
  // 4.68 GB, 500'000 becomes 0.5 MB, and needless zeros are dropped, as in "1 GB".
  EXPECT_EQ(ModelMetadata::formattedSize(669'603'712), "669.6 MB");
  EXPECT_EQ(ModelMetadata::formattedSize(4'683'073'632), "4.68 GB");
  EXPECT_EQ(ModelMetadata::formattedSize(1'000'000'000), "1 GB");
  EXPECT_EQ(ModelMetadata::formattedSize(500'000), "0.5 MB");
  EXPECT_EQ(ModelMetadata::formattedSize(0), "0 MB");
}

TEST_F(LocalModelFiles, DestinationFollowsTheModelsFolder) {
  const ModelMetadata::Part part = ModelMetadata::embedding().parts[0];
  EXPECT_EQ(part.destinationURL(), defaultModels() / kEmbedding);
  writeSparseFile(support() / "Quorvel" / "Models" / kChatPart1, 1);
  // The destination is worked out at each call for the folder as a whole: a chat file turning up
  // in a legacy folder moves the embedding model's destination there too.
  EXPECT_EQ(part.destinationURL(), support() / "Quorvel" / "Models" / kEmbedding);
}

TEST(ModelAvailability, StartsAvailableWithNothingCached) {
  const ModelAvailability availability;
  EXPECT_TRUE(availability.isOllamaAvailable());
  EXPECT_EQ(availability.lastError(), std::nullopt);
  EXPECT_FALSE(availability.cache().has_value());
  EXPECT_FALSE(availability.inflight().has_value());
  EXPECT_EQ(availability.ttl(), 3.0);
  // Repeated calls must give the same object, or what one caller caches would be lost to the next.
  EXPECT_EQ(&ModelAvailability::shared(), &ModelAvailability::shared());
}

// ---- The rebuild guard --------------------------------------------------------------------------

class RebuildGuardTest : public ::testing::Test, protected AIRebuildWorld {
 protected:
  // Builds a fresh guard for each call and runs its coroutine to the end before the guard goes
  // away. The memory size is read through a callback, so a test sets memoryBytes beforehand to
  // choose the machine.
  bool blockIfNeeded() {
    MixedModeLocalRebuildGuard::Options options;
    options.defaults = &defaults;
    options.healthMonitor = monitor.get();
    options.notificationCenter = &center;
    options.alertPresenter = &alerts;
    options.physicalMemoryBytes = [this] { return memoryBytes; };
    MixedModeLocalRebuildGuard guard(std::move(options));
    return run(guard.blockIfNeeded());
  }
};

TEST_F(RebuildGuardTest, OnlineModeAndEnoughMemoryLetTheRebuildGo) {
  setAIMode(AIOperationalMode::online);
  // Far below sixteen GiB, yet the rebuild goes ahead, because memory counts only in mixed mode.
  memoryBytes = 8'000'000'000ULL;
  EXPECT_FALSE(blockIfNeeded());
  setAIMode(AIOperationalMode::mixed);
  // The limit itself is enough; the next test takes one byte less and is blocked.
  memoryBytes = kSixteenGiB;
  EXPECT_FALSE(blockIfNeeded());
  // Health notices are delayed by the monitor, so time must pass before a count of zero means
  // anything.
  clock.advance(std::chrono::seconds(1));
  EXPECT_TRUE(alerts.shown.empty());
  EXPECT_EQ(lastHealthEvent(), std::nullopt);
  EXPECT_EQ(noticeCount(quorvelLocalAIHealthChanged), 0);
}

TEST_F(RebuildGuardTest, MixedModeBelowSixteenGiBReportsAlertsAndBlocks) {
  setAIMode(AIOperationalMode::mixed);
  memoryBytes = kSixteenGiB - 1;
  const std::string details =
      "Mixed mode requires at least 16 GB of physical RAM. Switch this Set to Online mode in Settings -> AI, "
      "then "
      "retry.";
  EXPECT_TRUE(blockIfNeeded());
  const std::optional<LocalAIHealthEvent> event = lastHealthEvent();
  ASSERT_TRUE(event);
  EXPECT_EQ(event->kind, LocalAIHealthKind::hardwareUnavailable);
  EXPECT_EQ(event->message, "Mixed mode is unavailable on this computer");
  EXPECT_EQ(event->details, details);
  ASSERT_EQ(alerts.shown.size(), 1u);
  EXPECT_EQ(alerts.shown[0].style, Alert::Style::warning);
  EXPECT_EQ(alerts.shown[0].title, "Mixed mode is unavailable on this computer");
  EXPECT_EQ(alerts.shown[0].message, details);
  EXPECT_EQ(alerts.shown[0].buttons, (std::vector<std::string>{"Open AI Settings", "OK"}));
  EXPECT_EQ(noticeCount(quorvelShowAITab), 0);

  // Zero is the place of "Open AI Settings" in the button list. Choosing it asks for the AI tab,
  // but the rebuild stays blocked all the same.
  alerts.choice = 0;
  EXPECT_TRUE(blockIfNeeded());
  EXPECT_EQ(noticeCount(quorvelShowAITab), 1);
}

// ---- Installer and downloader -------------------------------------------------------------------

class ModelInstallerTest : public LocalModelFiles {
 protected:
  int statusNotices() const { return notices; }

  // The order of the members matters: the installer takes the address of the center, and the
  // observer uses the counter and the installer. The observation comes last and is therefore
  // destroyed first.
  platform::NotificationCenter center;
  int notices = 0;
  ModelInstaller installer{&center};
  platform::NotificationCenter::Observation observation = center.addObserver(
      std::string(quorvelModelInstallerStatus), [this](const platform::Notification& notice) {
        // The payload is itself a pointer to the installer, so the test receives a pointer to a
        // pointer and checks it for null before reading it.
        ASSERT_NE(notice.payloadAs<ModelInstaller*>(), nullptr);
        EXPECT_EQ(*notice.payloadAs<ModelInstaller*>(), &installer);
        ++notices;
      });
};

TEST_F(ModelInstallerTest, MissingPartsAndPendingBytesFollowTheFiles) {
  EXPECT_EQ(installer.missingParts(), ModelMetadata::requiredParts());
  EXPECT_EQ(installer.pendingDownloadBytes(), 5'352'677'344);
  installChat(defaultModels());
  // With both chat parts valid only the embedding file is left, and the pending bytes fall to its
  // size.
  EXPECT_EQ(installer.missingParts(), ModelMetadata::embedding().parts);
  EXPECT_EQ(installer.pendingDownloadBytes(), 669'603'712);
  // Starting does nothing, with or without a list of parts: the phase stays idle and no notice
  // goes out, although a file is missing.
  installer.startInstall();
  installer.startInstall(ModelMetadata::requiredParts());
  EXPECT_EQ(installer.status().phase.kind, Phase::idle);
  EXPECT_EQ(statusNotices(), 0);
}

TEST_F(ModelInstallerTest, PauseAndResumeMoveOnlyFromTheirPhase) {
  ModelInstallerTestPeer::setPhase(installer, Phase::downloading);
  // Resuming acts only on a paused install, so here it is ignored without a notice.
  installer.resume();
  EXPECT_EQ(statusNotices(), 0);
  installer.pause();
  EXPECT_EQ(installer.status().phase.kind, Phase::paused);
  EXPECT_EQ(installer.status().message, "Download paused.");
  // Phase and message are set one after the other, and each change posts a notice. That makes two
  // for a pause and four after the resume.
  EXPECT_EQ(statusNotices(), 2);
  installer.pause();
  EXPECT_EQ(statusNotices(), 2);
  installer.resume();
  EXPECT_EQ(installer.status().phase.kind, Phase::downloading);
  EXPECT_EQ(installer.status().message, "Resuming download\xE2\x80\xA6");
  EXPECT_EQ(statusNotices(), 4);
}

TEST_F(ModelInstallerTest, CancelSetsTheWholeStatusWithOneNotice) {
  installChat(defaultModels());
  ModelInstallerTestPeer::setPhase(installer, Phase::paused);
  installer.cancelCurrentInstall();
  EXPECT_EQ(statusNotices(), 1);
  // Everything not set here must be back at its default. The total is what is still to be
  // downloaded, just the embedding file, since the chat parts are installed.
  ModelInstaller::Status expected;
  expected.phase.kind = Phase::idle;
  expected.message = "Install cancelled.";
  expected.totalBytes = 669'603'712;
  EXPECT_EQ(installer.status(), expected);
  installer.retry();
  EXPECT_EQ(statusNotices(), 2);
}

TEST(ModelInstallerStatus, OverallProgressCapsTheCurrentPart) {
  ModelInstaller::Status status;
  // A total of zero gives no progress instead of a division by zero.
  EXPECT_EQ(status.overallProgress(), 0.0);
  status.totalBytes = 100;
  status.downloadedBytes = 40;
  status.currentPartBytes = 30;
  status.currentPartTotalBytes = 20;
  // The current part counts for no more than its own total: (40 + min(30, 20)) / 100 = 0.6. With a
  // part total of 50 the full 30 count, giving 0.7.
  EXPECT_DOUBLE_EQ(status.overallProgress(), 0.6);
  status.currentPartTotalBytes = 50;
  EXPECT_DOUBLE_EQ(status.overallProgress(), 0.7);
}

// A session whose tasks record what was asked of them.
class RecordingSession : public ModelDownloadSession {
 public:
  struct Task : ModelDownloadTask {
    void resume() override { ++started; }
    void cancel() override { ++cancelled; }
    void cancelProducingResumeData(std::function<void(std::optional<std::string>)> done) override {
      // The callback is kept rather than called, so the test decides when the resume data arrives
      // and can look at the downloader while it is still pausing.
      pendingResume = std::move(done);
    }
    std::string from;
    int started = 0;
    int cancelled = 0;
    std::function<void(std::optional<std::string>)> pendingResume;
  };
  std::shared_ptr<ModelDownloadTask> downloadTask(const Url& url) override {
    return record("url:" + url.absoluteString());
  }
  std::shared_ptr<ModelDownloadTask> downloadTask(const std::string& resumeData) override {
    return record("resume:" + resumeData);
  }
  // Notes whether the task began from an address or from resume data. The session keeps a share of
  // the task, so it can be inspected after the downloader has let go of it.
  std::shared_ptr<Task> record(std::string from) {
    tasks.push_back(std::make_shared<Task>());
    tasks.back()->from = std::move(from);
    return tasks.back();
  }
  std::vector<std::shared_ptr<Task>> tasks;
};

// Plays the caller of a download and counts how often it is answered. The continuation holds a
// pointer to this object, which must therefore stay in place until it has been called.
struct Waiting {
  ModelDownloader::Continuation continuation() {
    return [this](std::exception_ptr e, fs::path destination) {
      ++calls;
      error = e;
      path = std::move(destination);
    };
  }
  int calls = 0;
  std::exception_ptr error;
  fs::path path;
};

TEST(ModelDownloader, PauseKeepsResumeDataAndResumeStartsFromIt) {
  RecordingSession session;
  ModelDownloader downloader(&session);
  const ModelMetadata::Part part = ModelMetadata::embedding().parts[0];
  // With no part begun, pausing and resuming must not create a task.
  downloader.pause();
  downloader.resume();
  EXPECT_TRUE(session.tasks.empty());

  Waiting waiting;
  ModelDownloaderTestPeer::startPart(downloader, part, fs::path("/nowhere"), waiting.continuation());
  ASSERT_EQ(session.tasks.size(), 1u);
  EXPECT_EQ(session.tasks[0]->from, "url:" + part.downloadURL.absoluteString());
  EXPECT_EQ(session.tasks[0]->started, 1);
  downloader.resume();  // a task runs
  downloader.pause();
  EXPECT_TRUE(downloader.isPausing());
  downloader.pause();  // one pause at a time
  // Delivering the data completes the pause: only now is the task dropped and the data stored.
  session.tasks[0]->pendingResume("bytes");
  EXPECT_FALSE(downloader.isPausing());
  EXPECT_FALSE(downloader.hasCurrentTask());
  EXPECT_EQ(downloader.resumeData(), "bytes");
  // The cancellation that pausing causes is no failure.
  downloader.didComplete(ModelDownloadError("net", ModelDownloader::kCancelledErrorCode, "cancelled"));
  // The caller is still waiting after the pause. The same continuation is answered once, by the
  // cancel at the end.
  EXPECT_EQ(waiting.calls, 0);

  downloader.resume();
  ASSERT_EQ(session.tasks.size(), 2u);
  EXPECT_EQ(session.tasks[1]->from, "resume:bytes");
  // The data is used up by the task started from it, so it cannot be used for a second one.
  EXPECT_EQ(downloader.resumeData(), std::nullopt);

  downloader.cancel();
  EXPECT_EQ(session.tasks[1]->cancelled, 1);
  EXPECT_EQ(waiting.calls, 1);
  EXPECT_TRUE(waiting.error);
  EXPECT_FALSE(ModelDownloaderTestPeer::hasCurrentPart(downloader));
}

TEST(ModelDownloader, ProgressUsesThePartSizeWhenTheTotalIsUnknown) {
  RecordingSession session;
  ModelDownloader downloader(&session);
  std::vector<ModelDownloader::Progress> seen;
  // No part or handler is set yet, so this progress must go nowhere; the list below holds only the
  // two later entries.
  downloader.didWriteData(1, 2);
  const ModelMetadata::Part part = ModelMetadata::embedding().parts[0];
  Waiting waiting;
  ModelDownloaderTestPeer::startPart(downloader, part, std::nullopt, waiting.continuation());
  ModelDownloaderTestPeer::setProgressHandler(downloader,
                                              [&](const auto& progress) { seen.push_back(progress); });
  // A total of 0 means unknown, so the part's catalogue size of 669'603'712 stands in. The next
  // call brings its own total of 40, which is passed on unchanged.
  downloader.didWriteData(10, 0);
  downloader.didWriteData(20, 40);
  EXPECT_EQ(seen, (std::vector<ModelDownloader::Progress>{{part, 10, 669'603'712}, {part, 20, 40}}));

  // Finished without a destination: the caller fails with code -2.
  downloader.didFinishDownloading("/tmp/none");
  ASSERT_EQ(waiting.calls, 1);
  try {
    // Rethrowing is the way to look inside an exception_ptr; an error of another type would escape
    // the handler and fail the test.
    std::rethrow_exception(waiting.error);
  } catch (const ModelDownloadError& error) {
    EXPECT_EQ(error.domain(), "ModelDownloader");
    EXPECT_EQ(error.code(), -2);
    EXPECT_STREQ(error.what(), "Destination not set.");
  }
  EXPECT_FALSE(downloader.hasCurrentTask());
}

TEST(ModelDownloader, FinishedFileReplacesTheDestinationAndOtherErrorsFailTheCaller) {
  testing_support::TempDir dir;
  RecordingSession session;
  ModelDownloader downloader(&session);
  const ModelMetadata::Part part = ModelMetadata::embedding().parts[0];
  const fs::path destination = dir / "models/sub/part.gguf";
  // An older file of 3 bytes already lies at the destination, so the finished download has to
  // replace it.
  writeSparseFile(destination, 3);
  std::ofstream(dir / "download.tmp") << "new";

  Waiting waiting;
  ModelDownloaderTestPeer::startPart(downloader, part, destination, waiting.continuation());
  downloader.didFinishDownloading(dir / "download.tmp");
  ASSERT_EQ(waiting.calls, 1);
  EXPECT_FALSE(waiting.error);
  EXPECT_EQ(waiting.path, destination);
  EXPECT_EQ(readText(destination), "new");
  EXPECT_FALSE(fs::exists(dir / "download.tmp"));
  // Nobody waits any more: later callbacks change nothing.
  downloader.didFinishDownloading(dir / "other.tmp");
  // Neither the nonexistent file nor this error may answer the caller a second time.
  downloader.didComplete(ModelDownloadError("net", -1001, "timed out"));
  EXPECT_EQ(waiting.calls, 1);

  Waiting second;
  ModelDownloaderTestPeer::startPart(downloader, part, destination, second.continuation());
  // No pause is under way and the code is not the cancellation code, so the error goes to the
  // caller.
  downloader.didComplete(ModelDownloadError("net", -1001, "timed out"));
  ASSERT_EQ(second.calls, 1);
  EXPECT_TRUE(second.error);
  // A temporary file that is gone: the file-system error reaches the caller.
  Waiting third;
  ModelDownloaderTestPeer::startPart(downloader, part, destination, third.continuation());
  downloader.didFinishDownloading(dir / "vanished.tmp");
  ASSERT_EQ(third.calls, 1);
  EXPECT_THROW(std::rethrow_exception(third.error), fs::filesystem_error);
  // Neither failed download touched the destination: the file from the first one is still there.
  EXPECT_EQ(readText(destination), "new");
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
