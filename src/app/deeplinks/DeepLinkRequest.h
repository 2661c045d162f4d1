// Folder app/deeplinks/: the program's links (items, vault files, saved chats, new chats) and how an item or
// a web address is opened. It may include the libraries and window/.
//
// Links that open the application at one place: one item, one file of a vault, a saved chat, a new
// chat over the library, a search, or a clean review state. This is the pure reading of such a
// link into a request, and the texts of the alerts a link that cannot be honoured shows. The
// application delegate parses and runs them (AppDelegateDeepLinks.cpp).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "app/window/MainWindowPanes.h"
#include "core/net/Url.h"
#include "search/SearchQuery.h"

namespace quorvel {

// The schemes a link may have, compared without regard to case.
inline constexpr std::array<std::string_view, 3> kDeepLinkSchemes = {"tessaro", "quorvel", "zel-qiv"};

// Select one item by its stable UUID.
struct DeepLinkItemRequest {
  std::string uuid;  // lower case
  std::optional<SidebarTab> tab;
  bool startNewChat = false;
  bool operator==(const DeepLinkItemRequest&) const = default;
};

// Bring one file of a vault (or folder source) into the library and select it.
struct DeepLinkObsidianOpenRequest {
  std::string vaultPath;  // as decoded, not trimmed
  std::string filePath;   // as decoded, not trimmed
  std::optional<SidebarTab> tab;
  bool startNewChat = false;
  bool operator==(const DeepLinkObsidianOpenRequest&) const = default;
};

// Open a saved chat.
struct DeepLinkChatSessionRequest {
  std::int64_t sessionId = 0;            // always greater than 0
  std::optional<std::string> setIdHint;  // trimmed, never empty
  bool operator==(const DeepLinkChatSessionRequest&) const = default;
};

// Run a search.
struct DeepLinkSearchRequest {
  std::string query;  // trimmed, never empty
  std::optional<SearchScope> scope;
  bool operator==(const DeepLinkSearchRequest&) const = default;
};

// Start a new chat over the whole library.
struct DeepLinkChatAllItemsRequest {
  bool operator==(const DeepLinkChatAllItemsRequest&) const = default;
};

// Show the main window in a clean state with onboarding marked finished.
struct DeepLinkReviewRequest {
  bool operator==(const DeepLinkReviewRequest&) const = default;
};

using DeepLinkRequest =
    std::variant<DeepLinkItemRequest, DeepLinkObsidianOpenRequest, DeepLinkChatSessionRequest,
                 DeepLinkSearchRequest, DeepLinkChatAllItemsRequest, DeepLinkReviewRequest>;

// Whether the link's scheme is one of the three, ignoring case.
bool isDeepLinkScheme(const Url& url);

// The request of a link, or nothing: for a link of another scheme (which is ignored) and for a
// malformed link of one of the three schemes (which the caller reports).
std::optional<DeepLinkRequest> deepLinkRequest(const Url& url);

// The alert of a link that cannot be honoured: its text and informative text.
struct DeepLinkError {
  std::string_view message;
  std::string_view detail;

  static constexpr std::string_view kCantOpenLink = "Can't open link";
  static constexpr std::string_view kItemNotFound = "Item not found";
  static constexpr std::string_view kChatNotFound = "Chat not found";

  static constexpr DeepLinkError malformed() { return {kCantOpenLink, "The tessaro link is malformed."}; }
  static constexpr DeepLinkError fileOutsideVault() {
    return {kCantOpenLink, "The linked file is not inside the vault."};
  }
  static constexpr DeepLinkError itemNotFound() {
    return {kItemNotFound, "The linked item was deleted or is no longer available."};
  }
  // The UUID named an item that was deleted; no other item is ever given it.
  static constexpr DeepLinkError itemRetired() { return {kItemNotFound, "This item no longer exists."}; }
  static constexpr DeepLinkError vaultNotFound() {
    return {"Vault not found in tessaro",
            "Add the vault as a source in tessaro and activate it, then try again."};
  }
  static constexpr DeepLinkError vaultInactive() {
    return {"Vault is inactive", "Activate this vault as an active source in tessaro, then try again."};
  }
  static constexpr DeepLinkError vaultFileNotIndexed() {
    return {kItemNotFound,
            "The file could not be indexed yet. Open tessaro and let it finish indexing, then try again."};
  }
  static constexpr DeepLinkError chatNotFound() {
    return {kChatNotFound, "The linked chat was deleted or is no longer available."};
  }
  static constexpr DeepLinkError chatUnavailable() {
    return {"Chat unavailable", "The main window is not ready yet. Try opening the link again."};
  }
};

}  // namespace quorvel
