/*
 * Drives the download of one part: startTask obtains a task from the session, the session's
 * callbacks report progress and the end, and finish or cancel answers the waiting continuation. A
 * pause trades the task for resume data, which the next startTask uses up. The continuation is
 * taken out of its field before it is called, so it cannot be answered twice.
 */
#include "ai/ModelDownloader.h"

#include <system_error>
#include <utility>

namespace quorvel {

namespace {

// A rename replaces a file already at the destination in one step, so a failed move leaves the
// earlier file in place. The session's temporary file may be on another file system; it is then
// copied beside the destination first.
void moveReplacing(const std::filesystem::path& from, const std::filesystem::path& to) {
  std::error_code error;
  std::filesystem::rename(from, to, error);
  if (!error) return;
  if (error != std::errc::cross_device_link) throw std::filesystem::filesystem_error("move", from, to, error);
  std::filesystem::path staged = to;
  // Appends to the file name itself, so "a.gguf" is staged as "a.gguf.partial" in the same folder,
  // where the second rename can replace the destination in one step.
  staged += ".partial";
  // Overwriting lets a leftover staged file from an earlier attempt be reused.
  std::filesystem::copy_file(from, staged, std::filesystem::copy_options::overwrite_existing);
  std::filesystem::rename(staged, to);
  std::filesystem::remove(from);
}

}  // namespace

ModelDownloader::ModelDownloader(ModelDownloadSession* session)
    : session_(session), self_(std::make_shared<ModelDownloader*>(this)) {}

// Empties the shared slot, so a resume-data callback that has already locked it still sees that
// the downloader is gone.
ModelDownloader::~ModelDownloader() { *self_ = nullptr; }

void ModelDownloader::startTask() {
  if (!currentPart_ || session_ == nullptr) return;
  currentTask_ =
      resumeData_ ? session_->downloadTask(*resumeData_) : session_->downloadTask(currentPart_->downloadURL);
  // Resume data serves one task only; it is dropped after the call that reads it.
  resumeData_.reset();
  if (currentTask_) currentTask_->resume();
}

void ModelDownloader::pause() {
  if (!currentTask_ || isPausing_) return;
  isPausing_ = true;
  // The local copy keeps the task alive if the callback runs at once and resets currentTask_. The
  // flag is set beforehand for the same reason, since the callback clears it.
  const std::shared_ptr<ModelDownloadTask> task = currentTask_;
  task->cancelProducingResumeData([weak = std::weak_ptr(self_)](std::optional<std::string> data) {
    const std::shared_ptr<ModelDownloader*> alive = weak.lock();
    if (!alive || *alive == nullptr) return;
    ModelDownloader& self = **alive;
    self.resumeData_ = std::move(data);
    self.currentTask_.reset();
    self.isPausing_ = false;
  });
}

void ModelDownloader::resume() {
  if (currentTask_ || !currentPart_) return;
  startTask();
}

void ModelDownloader::cancel() {
  resumeData_.reset();
  progressHandler_ = nullptr;
  currentPart_.reset();
  destinationURL_.reset();
  if (Continuation waiting = std::exchange(continuation_, nullptr)) {
    waiting(std::make_exception_ptr(std::system_error(std::make_error_code(std::errc::operation_canceled))),
            {});
  }
  // Comes last, when the part and the continuation are already gone, so a completion reported from
  // inside this call finds nobody to answer.
  if (const std::shared_ptr<ModelDownloadTask> task = std::exchange(currentTask_, nullptr)) task->cancel();
}

void ModelDownloader::didWriteData(std::int64_t totalBytesWritten, std::int64_t totalBytesExpected) {
  if (!currentPart_ || !progressHandler_) return;
  // An expected total below 1 counts as unknown: with -1, the catalogue size of the part is
  // reported instead.
  progressHandler_(Progress{*currentPart_, totalBytesWritten,
                            totalBytesExpected < 1 ? currentPart_->size : totalBytesExpected});
}

void ModelDownloader::didFinishDownloading(const std::filesystem::path& temporaryFile) {
  // With nobody waiting, for instance after cancel(), the temporary file is left where it is.
  if (!continuation_) return;
  if (!destinationURL_) {
    finish(std::make_exception_ptr(
               ModelDownloadError(kErrorDomain, kDestinationNotSetCode, kDestinationNotSetText)),
           {});
    return;
  }
  // A copy is needed because finish() resets destinationURL_ before it passes the path on.
  const std::filesystem::path destination = *destinationURL_;
  try {
    std::filesystem::create_directories(destination.parent_path());
    moveReplacing(temporaryFile, destination);
  } catch (const std::filesystem::filesystem_error&) {
    finish(std::current_exception(), {});
    return;
  }
  finish(nullptr, destination);
}

void ModelDownloader::didComplete(const std::optional<ModelDownloadError>& error) {
  // Pausing and cancelling end the request with the cancellation code: not a failure.
  if (!error || error->code() == kCancelledErrorCode) return;
  // If didFinishDownloading has already answered the caller, a later error is ignored here.
  if (!continuation_) return;
  finish(std::make_exception_ptr(*error), {});
}

void ModelDownloader::finish(std::exception_ptr error, const std::filesystem::path& destination) {
  // Everything is cleared before the call, so state set from inside the continuation is not wiped
  // afterwards.
  Continuation waiting = std::exchange(continuation_, nullptr);
  currentTask_.reset();
  currentPart_.reset();
  destinationURL_.reset();
  progressHandler_ = nullptr;
  resumeData_.reset();
  if (waiting) waiting(std::move(error), destination);
}

}  // namespace quorvel
