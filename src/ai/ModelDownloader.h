// Resumable downloads of local model parts, one at a time, over a download session given by the
// program. The program gives none and nothing begins a download, so this is dormant machinery:
// pause, resume and cancel of a download under way, and the session's three callbacks.
// No lock: the session calls back on its own queue, the installer calls from its caller's thread.
#pragma once

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "ai/ModelMetadata.h"
#include "core/net/Url.h"

namespace quorvel {

// One download of the session: started, cancelled, or cancelled leaving the bytes to resume from.
class ModelDownloadTask {
 public:
  virtual ~ModelDownloadTask() = default;
  virtual void resume() = 0;
  virtual void cancel() = 0;
  // Calls back with the resume data, or nothing when the download cannot be resumed.
  virtual void cancelProducingResumeData(std::function<void(std::optional<std::string>)> done) = 0;
};

// Makes download tasks; the downloader is its delegate and gets the callbacks below.
class ModelDownloadSession {
 public:
  virtual ~ModelDownloadSession() = default;
  virtual std::shared_ptr<ModelDownloadTask> downloadTask(const Url& url) = 0;
  virtual std::shared_ptr<ModelDownloadTask> downloadTask(const std::string& resumeData) = 0;
};

// An error of a download: a domain, a code and a description. The session reports network errors
// in this form; a cancelled request has the code -999.
class ModelDownloadError : public std::runtime_error {
 public:
  ModelDownloadError(std::string domain, std::int64_t code, const std::string& description)
      : std::runtime_error(description), domain_(std::move(domain)), code_(code) {}
  const std::string& domain() const { return domain_; }
  std::int64_t code() const { return code_; }

 private:
  std::string domain_;
  std::int64_t code_;
};

class ModelDownloader {
 public:
  static constexpr std::int64_t kCancelledErrorCode = -999;
  static constexpr const char* kErrorDomain = "ModelDownloader";
  static constexpr std::int64_t kDestinationNotSetCode = -2;
  static constexpr const char* kDestinationNotSetText = "Destination not set.";

  struct Progress {
    ModelMetadata::Part part;
    std::int64_t receivedBytes = 0;
    std::int64_t totalBytes = 0;

    bool operator==(const Progress&) const = default;
  };

  // The waiting caller: resumed once with the destination path or an error.
  using Continuation = std::function<void(std::exception_ptr error, std::filesystem::path destination)>;

  // session may be null (the program's case): then no task is ever made.
  explicit ModelDownloader(ModelDownloadSession* session = nullptr);
  ModelDownloader(const ModelDownloader&) = delete;
  ModelDownloader& operator=(const ModelDownloader&) = delete;
  ~ModelDownloader();

  // Only while a task runs and no pause is under way: cancels it asking for resume data, kept for
  // resume().
  void pause();
  // Only without a running task and with a current part: starts it again (from the resume data
  // when there is some).
  void resume();
  // Forgets the current part, fails a waiting caller with a cancellation and cancels the task.
  void cancel();

  // The session's callbacks.
  void didWriteData(std::int64_t totalBytesWritten, std::int64_t totalBytesExpected);
  void didFinishDownloading(const std::filesystem::path& temporaryFile);
  void didComplete(const std::optional<ModelDownloadError>& error);

  bool isPausing() const { return isPausing_; }
  bool hasCurrentTask() const { return currentTask_ != nullptr; }
  const std::optional<std::string>& resumeData() const { return resumeData_; }

 private:
  friend class ModelDownloaderTestPeer;

  void startTask();
  // Clears every field of the part under way, then resumes the waiting caller.
  void finish(std::exception_ptr error, const std::filesystem::path& destination);

  ModelDownloadSession* session_;
  Continuation continuation_;
  std::shared_ptr<ModelDownloadTask> currentTask_;
  std::optional<ModelMetadata::Part> currentPart_;
  std::optional<std::filesystem::path> destinationURL_;
  std::function<void(const Progress&)> progressHandler_;
  std::optional<std::string> resumeData_;
  bool isPausing_ = false;
  // Held weakly by the resume-data callback, which may come after the downloader is gone.
  std::shared_ptr<ModelDownloader*> self_;
};

}  // namespace quorvel
