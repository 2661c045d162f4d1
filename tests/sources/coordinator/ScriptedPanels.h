// The folder panel and the alerts of the coordinator tests, answered by script: each keeps what it
// was asked, so a test can check the texts and the order.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "core/shell/AlertPresenter.h"
#include "core/shell/FolderPicker.h"

namespace quorvel::testing_support {

// Answers every request with the folder set by the test (nothing: cancelled).
class ScriptedFolderPicker : public FolderPicker {
 public:
  asio::awaitable<std::optional<std::filesystem::path>> chooseFolder(FolderPickerRequest request) override {
    requests.push_back(std::move(request));
    co_return answer;
  }
  std::optional<std::filesystem::path> answer;
  std::vector<FolderPickerRequest> requests;

  // Where to save one file: answered with saveAnswer (nothing: cancelled).
  asio::awaitable<std::optional<std::filesystem::path>> chooseSaveFile(
      SaveFilePickerRequest request) override {
    saveRequests.push_back(std::move(request));
    co_return saveAnswer;
  }
  std::optional<std::filesystem::path> saveAnswer;
  std::vector<SaveFilePickerRequest> saveRequests;
};

// Closes each alert at once with the next scripted button, or with fallbackAnswer when none is left.
class ScriptedAlerts : public AlertPresenter {
 public:
  void present(const Alert& alert, ChoiceHandler onChoice) override {
    shown.push_back(alert);
    if (onPresent) onPresent(alert);
    std::size_t answer = fallbackAnswer;
    if (!answers.empty()) {
      answer = answers.front();
      answers.pop_front();
    }
    if (onChoice) onChoice(answer);
  }
  // A notice is shown as an alert is, and stays up until it is dismissed.
  std::uint64_t presentNotice(const Alert& alert) override {
    shown.push_back(alert);
    if (onPresent) onPresent(alert);
    notices.push_back(++lastNotice);
    return lastNotice;
  }
  void dismissNotice(std::uint64_t noticeId) override { dismissed.push_back(noticeId); }
  // The notices shown and not dismissed, by their ids.
  std::vector<std::uint64_t> noticesUp() const {
    std::vector<std::uint64_t> up;
    for (const std::uint64_t notice : notices) {
      if (std::find(dismissed.begin(), dismissed.end(), notice) == dismissed.end()) up.push_back(notice);
    }
    return up;
  }
  std::vector<std::string> titles() const {
    std::vector<std::string> found;
    for (const Alert& alert : shown) found.push_back(alert.title);
    return found;
  }
  std::vector<std::uint64_t> notices;
  std::vector<std::uint64_t> dismissed;
  std::uint64_t lastNotice = 0;
  std::deque<std::size_t> answers;
  std::size_t fallbackAnswer = 0;
  std::vector<Alert> shown;
  std::function<void(const Alert&)> onPresent;
};

}  // namespace quorvel::testing_support
