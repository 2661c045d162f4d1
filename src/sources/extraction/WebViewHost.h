// What the readability host needs of an off-screen page view: user scripts run at the end of each
// main-frame document, a way to stop loading, and the outcomes of navigations. The program embeds
// no browser engine, so its host (RecordingWebViewHost) only keeps the scripts; an engine-backed
// host would keep no website data between runs and render nothing incrementally.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvel {

class WebViewHost {
 public:
  // Told of each navigation's outcome, on the main queue.
  class NavigationDelegate {
   public:
    virtual ~NavigationDelegate() = default;
    virtual void didFinishNavigation() = 0;
    virtual void didFailNavigation(std::string_view error) = 0;
    virtual void didFailProvisionalNavigation(std::string_view error) = 0;
  };

  virtual ~WebViewHost() = default;

  // Installs a script run at document end, in the main frame only, after those added before it.
  virtual void addUserScript(std::string source) = 0;
  virtual void stopLoading() = 0;
  // Not owned: the delegate outlives its registration or clears it with nullptr.
  virtual void setNavigationDelegate(NavigationDelegate* delegate) = 0;
};

// The program's host: keeps the installed scripts and the delegate, loads nothing.
class RecordingWebViewHost : public WebViewHost {
 public:
  void addUserScript(std::string source) override { userScripts_.push_back(std::move(source)); }
  void stopLoading() override { ++stopLoadingCount_; }
  void setNavigationDelegate(NavigationDelegate* delegate) override { delegate_ = delegate; }

  const std::vector<std::string>& userScripts() const { return userScripts_; }
  std::size_t stopLoadingCount() const { return stopLoadingCount_; }
  NavigationDelegate* navigationDelegate() const { return delegate_; }

 private:
  std::vector<std::string> userScripts_;
  std::size_t stopLoadingCount_ = 0;
  NavigationDelegate* delegate_ = nullptr;
};

}  // namespace quorvel
