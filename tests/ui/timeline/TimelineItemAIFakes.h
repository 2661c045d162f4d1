// The edges of the timeline's regeneration and clip-move tests: alerts the test answers (button and
// list entry) with the modality each was shown with, a pipeline that records what it is asked (and
// can refuse the hold's helper stop), and an orchestrator that records its commands.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "core/shell/AlertPresenter.h"
#include "knowledge/ManualSummaryRegenerationOrchestrating.h"
#include "sources/ProcessingPipelineControl.h"

namespace quorvel::testing_support {

class AnsweredAlerts final : public AlertPresenter {
 public:
  struct Shown {
    Alert alert;
    AlertModality modality = AlertModality::application;
    AnswerHandler handler;
  };
  std::vector<Shown> shown;

  void present(const Alert& alert, ChoiceHandler onChoice) override {
    presentForAnswer(alert, AlertModality::application, [onChoice](AlertAnswer answer) {
      if (onChoice) onChoice(answer.buttonIndex);
    });
  }
  void presentForAnswer(const Alert& alert, AlertModality modality, AnswerHandler onAnswer) override {
    shown.push_back({alert, modality, std::move(onAnswer)});
  }
  // Answers the latest alert; the list's first entry unless told otherwise.
  void answer(std::size_t button, std::optional<std::size_t> choice = std::nullopt) {
    Shown& last = shown.back();
    if (!choice && last.alert.choiceList) choice = 0;
    if (AnswerHandler handler = std::exchange(last.handler, nullptr)) handler(AlertAnswer{button, choice});
  }
  std::vector<std::string> titles() const {
    std::vector<std::string> all;
    for (const Shown& s : shown) all.push_back(s.alert.title);
    return all;
  }
};

class RecordingPipeline final : public ProcessingPipelineControl {
 public:
  struct Enqueued {
    std::vector<std::int64_t> ids;
    bool force = false;
    bool front = false;
    bool operator==(const Enqueued&) const = default;
  };
  std::vector<Enqueued> enqueued;
  int holds = 0;
  int holdsBegun = 0;

  void kick() override {}
  asio::awaitable<void> enqueueLLM(std::vector<std::int64_t> noteIds, bool force, bool front) override {
    enqueued.push_back({std::move(noteIds), force, front});
    co_return;
  }
  asio::awaitable<void> beginManualSummaryHold() override {
    ++holds;
    ++holdsBegun;
    co_return;
  }
  asio::awaitable<void> endManualSummaryHold() override {
    if (holds > 0) --holds;
    co_return;
  }
};

class RecordingOrchestrator final : public ManualSummaryRegenerationOrchestrating {
 public:
  std::vector<ManualSummaryRegenerationCommand> submitted;
  ManualRegenerationResult answer = ManualRegenerationResult::completed("done");

  asio::awaitable<ManualRegenerationResult> submit(ManualSummaryRegenerationCommand command) override {
    submitted.push_back(std::move(command));
    co_return answer;
  }
};

}  // namespace quorvel::testing_support
