// The coordinator's Mail steps: the namespace and row of a new Mail source and a changed date range,
// and the poll for access to the account folder with the alert once access is back. Only the
// coordinator's .cpp files include this header.
#pragma once

#include <memory>
#include <string>

#include <asio/awaitable.hpp>

#include "core/settings/MailSourceConfig.h"
#include "sources/coordinator/SourcesCoordinator.h"

namespace quorvel {

class SourcesCoordinator::MailSteps {
 public:
  MailSteps() = delete;

  // The namespace of a Mail account: an absolute path unchanged, else inside $HOME/Library/Mail.
  static std::string mailAccountNamespace(const std::string& accountPath);
  static std::unique_ptr<icu::Calendar> makeMailCalendar(const SourcesCoordinator& self);
  static asio::awaitable<void> addMailSource(SourcesCoordinator& self, std::string sourceNamespace,
                                             std::string accountPath, std::string accountName,
                                             MailDateRange dateRange);
  static asio::awaitable<void> applyMailDateRange(SourcesCoordinator& self, std::string sourceNamespace,
                                                  MailDateRange dateRange);
  static asio::awaitable<void> runMailAccessPoll(MailAccessPoll poll);
  // Returns when the user dismissed it; does nothing without a presenter.
  static asio::awaitable<void> presentMailAccessRestoredAlert(SourcesCoordinator& self);
};

}  // namespace quorvel
