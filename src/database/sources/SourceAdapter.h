// One adapter per source type, held by the database object. Each knows its type key and whether
// its sources must be reconciled against their origin after downtime.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quorvel {

struct Item;

class SourceAdapter {
 public:
  virtual ~SourceAdapter() = default;
  virtual std::string_view sourceType() const = 0;
  virtual bool requiresReconciliation() const = 0;
  // The address the default application should open for an item of this source type (a file, a
  // web page, a mail message), or nothing.
  virtual std::optional<std::string> openURL(const Item& /*item*/) const { return std::nullopt; }
};

class ObsidianSourceAdapter final : public SourceAdapter {
 public:
  std::string_view sourceType() const override { return "obsidian"; }
  bool requiresReconciliation() const override { return true; }
};

class FolderSourceAdapter final : public SourceAdapter {
 public:
  std::string_view sourceType() const override { return "folder"; }
  bool requiresReconciliation() const override { return true; }
};

class ChromeSourceAdapter final : public SourceAdapter {
 public:
  std::string_view sourceType() const override { return "chrome"; }
  bool requiresReconciliation() const override { return false; }
};

class FeedbinSourceAdapter final : public SourceAdapter {
 public:
  std::string_view sourceType() const override { return "feedbin"; }
  bool requiresReconciliation() const override { return true; }
};

class MailSourceAdapter final : public SourceAdapter {
 public:
  std::string_view sourceType() const override { return "mail"; }
  bool requiresReconciliation() const override { return true; }
};

class HelpDocsSourceAdapter final : public SourceAdapter {
 public:
  std::string_view sourceType() const override { return "helpdocs"; }
  bool requiresReconciliation() const override { return false; }
};

}  // namespace quorvel
