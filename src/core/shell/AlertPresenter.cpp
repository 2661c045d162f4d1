/*
 * Adapts callback-style alerts to coroutines and supplies the fallbacks a presenter inherits when
 * it does not override them. Both awaitable overloads park the coroutine's handler in a shared
 * slot and give the presenter a copyable callback; the first answer empties the slot and posts the
 * resumption. The overload with a modality goes through presentForAnswer, which by default builds
 * the whole answer from a plain button index.
 */
#include "core/shell/AlertPresenter.h"

#include <memory>
#include <optional>
#include <utility>

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

namespace quorvel {

asio::awaitable<std::size_t> presentAwaitingChoice(AlertPresenter& presenter, Alert alert) {
  // alert is a by-value parameter kept in this coroutine's frame, so the reference is still valid
  // when the initiation runs.
  auto initiation = [&presenter, &alert](auto handler) {
    using Handler = decltype(handler);
    // The presenter's callback is copyable; the coroutine's handler is not, and runs once.
    auto slot = std::make_shared<std::optional<Handler>>(std::move(handler));
    presenter.present(alert, [slot](std::size_t buttonIndex) {
      if (!slot->has_value()) return;
      Handler resume = std::move(**slot);
      slot->reset();
      auto executor = asio::get_associated_executor(resume);
      // Posted rather than called, so the coroutine does not resume inside the presenter's own
      // callback.
      asio::post(executor,
                 [resume = std::move(resume), buttonIndex]() mutable { std::move(resume)(buttonIndex); });
    });
  };
  auto presentation = asio::async_initiate<const asio::use_awaitable_t<>&, void(std::size_t)>(
      initiation, asio::use_awaitable);
  co_return co_await std::move(presentation);
}

std::uint64_t AlertPresenter::presentNotice(const Alert& alert) {
  present(alert);
  return 0;
}

void AlertPresenter::presentForAnswer(const Alert& alert, AlertModality modality, AnswerHandler onAnswer) {
  // Both flags are read now because the callback may run after alert is gone. An empty list counts
  // as none, so choiceIndex never names a missing entry.
  const bool hasChoices = alert.choiceList && !alert.choiceList->entries.empty();
  const bool hasSecureInput = alert.secureInput.has_value();
  ChoiceHandler onChoice = [onAnswer = std::move(onAnswer), hasChoices,
                            hasSecureInput](std::size_t buttonIndex) {
    if (!onAnswer) return;
    // Button 1 on an alert with entries and no secure input gives {1, 0, nullopt}.
    onAnswer(AlertAnswer{buttonIndex, hasChoices ? std::optional<std::size_t>(0) : std::nullopt,
                         hasSecureInput ? std::optional<std::string>("") : std::nullopt});
  };
  // onChoice is copied here, not moved: when the sheet is refused, present below still needs it.
  if (modality == AlertModality::window && presentSheet(alert, onChoice)) return;
  present(alert, std::move(onChoice));
}

asio::awaitable<AlertAnswer> presentAwaitingChoice(AlertPresenter& presenter, Alert alert,
                                                   AlertModality modality) {
  auto initiation = [&presenter, &alert, modality](auto handler) {
    using Handler = decltype(handler);
    auto slot = std::make_shared<std::optional<Handler>>(std::move(handler));
    presenter.presentForAnswer(alert, modality, [slot](AlertAnswer answer) {
      if (!slot->has_value()) return;
      Handler resume = std::move(**slot);
      slot->reset();
      auto executor = asio::get_associated_executor(resume);
      asio::post(executor, [resume = std::move(resume), answer]() mutable { std::move(resume)(answer); });
    });
  };
  auto presentation = asio::async_initiate<const asio::use_awaitable_t<>&, void(AlertAnswer)>(
      initiation, asio::use_awaitable);
  co_return co_await std::move(presentation);
}

}  // namespace quorvel
