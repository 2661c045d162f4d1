// Usage analytics. For now only the calls that link openers and the search controller make; they
// report nothing yet. Tests pass their own service to see what was reported.
#pragma once

#include <cstdint>
#include <string_view>

namespace quorvel {

class AnalyticsService {
 public:
  virtual ~AnalyticsService() = default;

  static AnalyticsService& shared();

  virtual void trackExternalLinkOpened(std::string_view /*linkID*/, std::string_view /*trigger*/) {}
  virtual void trackContactSupport(std::string_view /*trigger*/) {}
  // One committed search: the raw value of its scope ("semantic", "titles", "tags", "full",
  // "deep"), whether fuzzy titles were on, the number of results and the run's duration in seconds.
  virtual void trackSearchCommitted(std::string_view /*scopeRawValue*/, bool /*fuzzyTitlesEnabled*/,
                                    std::int64_t /*resultCount*/, double /*duration*/) {}
};

}  // namespace quorvel
