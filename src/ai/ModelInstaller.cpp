/*
 * Keeps the install status and passes pause, resume and cancel on to the downloader. The phase
 * decides what takes effect: pause needs downloading, resume needs paused, and cancelling works
 * from any phase. Each change replaces the whole Status through setStatus, which also notifies
 * observers.
 */
#include "ai/ModelInstaller.h"

#include <algorithm>
#include <utility>

#include "ai/LocalModelValidator.h"
#include "platform/NotificationCenter.h"

namespace quorvel {

double ModelInstaller::Status::overallProgress() const {
  if (totalBytes < 1) return 0.0;
  // The cap keeps an overrun of the current part out of the sum: 100 bytes done plus 60 of 50,
  // with a total of 200, gives 150 / 200 = 0.75.
  const std::int64_t done = downloadedBytes + std::min(currentPartBytes, currentPartTotalBytes);
  return static_cast<double>(done) / static_cast<double>(totalBytes);
}

ModelInstaller::ModelInstaller(platform::NotificationCenter* center, ModelDownloadSession* downloadSession)
    : center_(center != nullptr ? center : &platform::NotificationCenter::shared()),
      downloader_(downloadSession) {}

std::vector<ModelMetadata::Part> ModelInstaller::missingParts() const {
  std::vector<ModelMetadata::Part> missing;
  for (const ModelMetadata::Part& part : ModelMetadata::requiredParts()) {
    if (LocalModelValidator::fastIssue(part)) missing.push_back(part);
  }
  return missing;
}

// Validates the parts again on each call and counts a part with an issue at its full size,
// whatever is already on disk.
std::int64_t ModelInstaller::pendingDownloadBytes() const {
  std::int64_t total = 0;
  for (const ModelMetadata::Part& part : missingParts()) total += part.size;
  return total;
}

void ModelInstaller::startInstall() {}

void ModelInstaller::startInstall(const std::vector<ModelMetadata::Part>&) {}

void ModelInstaller::retry() {
  cancelCurrentInstall();
  startInstall();
}

void ModelInstaller::pause() {
  if (status_.phase.kind != Status::Phase::Case::downloading) return;
  downloader_.pause();
  // Phase and message are set separately, so observers get two notices, the first still carrying
  // the old message.
  setPhase(Status::Phase::Case::paused);
  setMessage(kPausedMessage);
}

void ModelInstaller::resume() {
  if (status_.phase.kind != Status::Phase::Case::paused) return;
  setPhase(Status::Phase::Case::downloading);
  setMessage(kResumingMessage);
  downloader_.resume();
}

void ModelInstaller::cancelCurrentInstall() {
  std::exchange(installTask_, platform::TaskHandle()).cancel();
  downloader_.cancel();
  plan_.clear();
  completedBytes_ = 0;
  Status cancelled;
  cancelled.phase.kind = Status::Phase::Case::idle;
  cancelled.message = kCancelledMessage;
  // Measured now, after the work has been stopped, so parts already in place are not counted.
  cancelled.totalBytes = pendingDownloadBytes();
  setStatus(std::move(cancelled));
}

void ModelInstaller::setStatus(Status status) {
  // Stored before posting, so an observer that reads status() from the notice sees the new value.
  status_ = std::move(status);
  center_->post(quorvelModelInstallerStatus, this);
}

void ModelInstaller::setPhase(Status::Phase::Case phase) {
  Status next = status_;
  // Replacing the whole Phase also drops any earlier failure text.
  next.phase = Status::Phase{phase, {}};
  setStatus(std::move(next));
}

void ModelInstaller::setMessage(std::string message) {
  Status next = status_;
  next.message = std::move(message);
  setStatus(std::move(next));
}

}  // namespace quorvel
