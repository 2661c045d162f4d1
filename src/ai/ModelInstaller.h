// The installation of the local model parts as far as this program takes it: which parts are
// missing and how much is left to download, and pause, resume and cancel of an install under way.
// Nothing starts an install (startInstall does nothing), so the install window that would own an
// installer is never opened. Every status change posts quorvelModelInstallerStatus at once on the
// caller's thread, with the installer as payload.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ai/ModelDownloader.h"
#include "ai/ModelMetadata.h"
#include "platform/Coroutines.h"

namespace quorvel {

namespace platform {
class NotificationCenter;
}

inline constexpr std::string_view quorvelModelInstallerStatus = "quorvelModelInstallerStatus";

class ModelInstaller {
 public:
  static constexpr const char* kPausedMessage = "Download paused.";
  static constexpr const char* kResumingMessage = "Resuming download\xE2\x80\xA6";
  static constexpr const char* kCancelledMessage = "Install cancelled.";

  struct Status {
    struct Phase {
      enum class Case { failed, idle, preparing, downloading, verifying, paused, completed };
      Case kind = Case::idle;
      // failed only.
      std::string failureText;

      bool operator==(const Phase&) const = default;
    };

    Phase phase;
    std::string message;
    std::optional<ModelMetadata::Part> currentPart;
    std::int64_t downloadedBytes = 0;
    std::int64_t totalBytes = 0;
    std::int64_t currentPartBytes = 0;
    std::int64_t currentPartTotalBytes = 0;

    // 0 without a total; else the finished bytes and the current part's (at most its total) over
    // the total.
    double overallProgress() const;

    bool operator==(const Status&) const = default;
  };

  // center: the shared notification centre when null.
  explicit ModelInstaller(platform::NotificationCenter* center = nullptr,
                          ModelDownloadSession* downloadSession = nullptr);
  ModelInstaller(const ModelInstaller&) = delete;
  ModelInstaller& operator=(const ModelInstaller&) = delete;

  const Status& status() const { return status_; }
  ModelDownloader& downloader() { return downloader_; }

  // The required parts that have a fast issue in the models folder, in catalogue order.
  std::vector<ModelMetadata::Part> missingParts() const;
  // The sum of their sizes.
  std::int64_t pendingDownloadBytes() const;

  // Nothing in this program.
  void startInstall();
  void startInstall(const std::vector<ModelMetadata::Part>& parts);
  // cancelCurrentInstall, then startInstall.
  void retry();
  // Only while downloading: pauses the download, then the phase paused and "Download paused."
  void pause();
  // Only while paused: the phase downloading and "Resuming download…", then resumes the download.
  void resume();
  // Stops everything and sets the status idle, "Install cancelled.", nothing downloaded, the
  // pending bytes as total: one notice.
  void cancelCurrentInstall();

 private:
  friend class ModelInstallerTestPeer;

  void setStatus(Status status);
  void setPhase(Status::Phase::Case phase);
  void setMessage(std::string message);

  platform::NotificationCenter* center_;
  Status status_;
  ModelDownloader downloader_;
  platform::TaskHandle installTask_;
  std::vector<ModelMetadata::Part> plan_;
  std::int64_t completedBytes_ = 0;
  std::int64_t totalPlannedBytes_ = 0;
};

}  // namespace quorvel
