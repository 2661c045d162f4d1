// What the user interface opens outside itself: an item in its own application (its file, web page
// or mail message) and web or mail addresses. The program fills it with its openers; the views
// reach them only through this. Main queue only; opening returns at once.
#pragma once

#include <cstdint>
#include <string_view>

namespace quorvel {

class Url;

class ItemOpening {
 public:
  virtual ~ItemOpening() = default;
  virtual void openItem(std::int64_t itemId) = 0;
  // An address that does not pass isOpenableWebAddress is not opened.
  virtual void openAddress(const Url& url, std::string_view trigger) = 0;
  // http, https and mailto addresses.
  virtual bool isOpenableWebAddress(const Url& url) const = 0;
};

}  // namespace quorvel
