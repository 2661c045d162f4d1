// What the user interface opens outside itself: an item in its own application (its file, web page
// or mail message) and web or mail addresses. The program fills it with its openers; the views
// reach them only through this. Main queue only; opening returns at once.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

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
  // The path, normalised, when it names a file inside the folder of the item's own source (a
  // folder, vault or mail source): the files the user interface may show on the desktop. Nothing
  // otherwise; an opening that shows no files answers nothing.
  virtual asio::awaitable<std::optional<std::string>> fileInsideItemSource(std::int64_t itemId,
                                                                           std::string path);
};

}  // namespace quorvel
