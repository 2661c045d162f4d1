// One adapter per source type, held by the database object: how items of that type are opened,
// labelled, drawn and identified. Adapters hold no state, touch neither the database nor the
// network, and may be called from any thread.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace quorvel {

struct Item;

// The named colours of item rows. The system colours follow the appearance; magenta and brown are
// plain colours.
namespace SourceIconColor {
inline constexpr std::string_view kMagenta = "magenta";
inline constexpr std::string_view kBrown = "brown";
inline constexpr std::string_view kSystemBlue = "systemBlue";
inline constexpr std::string_view kSystemRed = "systemRed";
inline constexpr std::string_view kSystemGreen = "systemGreen";
inline constexpr std::string_view kSystemOrange = "systemOrange";
}  // namespace SourceIconColor

// Every metadata value is read only when it has the expected kind (text unless said otherwise); an
// absent metadata object reads as an empty one.
class SourceAdapter {
 public:
  virtual ~SourceAdapter() = default;

  virtual std::string_view sourceType() const = 0;
  // Whether the source mirrors an outside store that must be reconciled after downtime.
  virtual bool requiresReconciliation() const = 0;

  // The item's source-specific identifier from its metadata.
  virtual std::optional<std::string> extractIdentifier(const std::optional<nlohmann::json>& metadata) const;
  // The address the item's own application opens (a file, a web page, a mail message), as text that
  // Url::parse accepts, or nothing. Callers still decide whether the address may be opened.
  virtual std::optional<std::string> openURL(const Item& item) const;
  virtual std::string openActionLabel() const;
  // The title shown when the item has none of its own.
  virtual std::string fallbackTitle(const Item& item) const;
  // A symbol name of the platform's symbol set.
  virtual std::string iconName(const Item& item) const;
  // One of the SourceIconColor names.
  virtual std::string iconColor(const Item& item) const;
  // False when iconName and iconColor give every item of the type the same answer, so a caller
  // drawing many items may ask once. True unless a type says otherwise: an adapter that reads its
  // items for the icon must not be asked once for all.
  virtual bool iconFollowsItem() const { return true; }
  // Lower-case file-name extensions without the dot.
  virtual const std::set<std::string>& supportedExtensions() const;

  // The defaults above serve adapters that describe only part of a type (tests register such ones):
  // no identifier, no address, "Open", the non-empty title else the display name, "doc" in system
  // blue, no extensions.
};

class ObsidianSourceAdapter final : public SourceAdapter {
 public:
  std::string_view sourceType() const override { return "obsidian"; }
  bool requiresReconciliation() const override { return true; }
  std::optional<std::string> extractIdentifier(const std::optional<nlohmann::json>& metadata) const override;
  // "obsidian://open?path=" and the path; "&", "=" and "+" are escaped as well, or a note named
  // "Q&A.md" would open as "Q".
  std::optional<std::string> openURL(const Item& item) const override;
  std::string openActionLabel() const override { return "Open in Obsidian"; }
  // The file name without its extension; the item's own title is ignored.
  std::string fallbackTitle(const Item& item) const override;
  std::string iconName(const Item& item) const override;
  std::string iconColor(const Item& item) const override;
  bool iconFollowsItem() const override { return false; }
  const std::set<std::string>& supportedExtensions() const override;
};

class FolderSourceAdapter final : public SourceAdapter {
 public:
  std::string_view sourceType() const override { return "folder"; }
  bool requiresReconciliation() const override { return true; }
  std::optional<std::string> extractIdentifier(const std::optional<nlohmann::json>& metadata) const override;
  // A file address of an absolute "filepath".
  std::optional<std::string> openURL(const Item& item) const override;
  std::string openActionLabel() const override { return "Open File"; }
  // The file name with its extension; the item's own title is ignored.
  std::string fallbackTitle(const Item& item) const override;
  // Chosen by the file's extension, compared lower-cased.
  std::string iconName(const Item& item) const override;
  std::string iconColor(const Item& item) const override;
  const std::set<std::string>& supportedExtensions() const override { return sharedSupportedExtensions(); }

  // The 16 extensions folder sources index; one process-wide set built on first use.
  static const std::set<std::string>& sharedSupportedExtensions();
};

// Browser clips.
class ChromeSourceAdapter final : public SourceAdapter {
 public:
  std::string_view sourceType() const override { return "chrome"; }
  bool requiresReconciliation() const override { return false; }
  std::optional<std::string> extractIdentifier(const std::optional<nlohmann::json>& metadata) const override;
  // The YouTube watch page when the metadata names a video id, else the clip's "url".
  std::optional<std::string> openURL(const Item& item) const override;
  std::string openActionLabel() const override { return "Open in Browser"; }
  std::string fallbackTitle(const Item& item) const override;
  std::string iconName(const Item& item) const override;
  std::string iconColor(const Item& item) const override;
  const std::set<std::string>& supportedExtensions() const override;
};

class FeedbinSourceAdapter final : public SourceAdapter {
 public:
  std::string_view sourceType() const override { return "feedbin"; }
  bool requiresReconciliation() const override { return true; }
  std::optional<std::string> extractIdentifier(const std::optional<nlohmann::json>& metadata) const override;
  std::optional<std::string> openURL(const Item& item) const override;
  std::string openActionLabel() const override { return "Open in Browser"; }
  std::string fallbackTitle(const Item& item) const override;
  std::string iconName(const Item& item) const override;
  std::string iconColor(const Item& item) const override;
  bool iconFollowsItem() const override { return false; }
  const std::set<std::string>& supportedExtensions() const override;
};

class MailSourceAdapter final : public SourceAdapter {
 public:
  std::string_view sourceType() const override { return "mail"; }
  bool requiresReconciliation() const override { return true; }
  std::optional<std::string> extractIdentifier(const std::optional<nlohmann::json>& metadata) const override;
  // "message://" and the message id in escaped angle brackets, else the file of "filepath".
  std::optional<std::string> openURL(const Item& item) const override;
  // "message://%3C", the id escaped for a query, "%3E": the link that opens the message; nothing
  // when that text is no address (an id whose ":" would read as a port).
  static std::optional<std::string> messageURL(std::string_view messageId);
  std::string openActionLabel() const override { return "Open in Mail"; }
  std::string fallbackTitle(const Item& item) const override;
  std::string iconName(const Item& item) const override;
  std::string iconColor(const Item& item) const override;
  bool iconFollowsItem() const override { return false; }
  const std::set<std::string>& supportedExtensions() const override;
};

// The built-in documentation.
class HelpDocsSourceAdapter final : public SourceAdapter {
 public:
  std::string_view sourceType() const override { return "helpdocs"; }
  bool requiresReconciliation() const override { return false; }
  std::optional<std::string> extractIdentifier(const std::optional<nlohmann::json>& metadata) const override;
  // The page's "url", else its page below the product web site's "/doc/".
  std::optional<std::string> openURL(const Item& item) const override;
  std::string openActionLabel() const override { return "Open Documentation"; }
  std::string fallbackTitle(const Item& item) const override;
  std::string iconName(const Item& item) const override;
  std::string iconColor(const Item& item) const override;
  bool iconFollowsItem() const override { return false; }
  const std::set<std::string>& supportedExtensions() const override;
};

}  // namespace quorvel
