// Usage analytics. For now only the calls that link openers make; they report nothing yet. Tests
// pass their own service to see what was reported.
#pragma once

#include <string_view>

namespace quorvel {

class AnalyticsService {
 public:
  virtual ~AnalyticsService() = default;

  static AnalyticsService& shared();

  virtual void trackExternalLinkOpened(std::string_view /*linkID*/, std::string_view /*trigger*/) {}
  virtual void trackContactSupport(std::string_view /*trigger*/) {}
};

}  // namespace quorvel
