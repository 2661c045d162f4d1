// The program's menu bar as plain data: menus of items with title, action, key equivalent,
// modifiers, tag, check mark, tool tip and represented ids. The application delegate builds it once,
// validates its items and changes their titles, marks and tool tips; the Qt layer draws it and
// follows every change through each item's change handler. Main queue only.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel {

// Every action an item of the menu bar can send; `none` for an item that only opens a submenu.
enum class MenuAction {
  none,
  // Application menu.
  orderFrontStandardAboutPanel,
  showUpdatesNotConfigured,
  showSettings,
  closeOrHideWindow,
  terminate,
  // Edit menu: the focused widget's own editing.
  undo,
  redo,
  cut,
  copy,
  paste,
  selectAll,
  focusSearch,
  // Item menu.
  openSelectedItem,
  toggleQuickLook,
  toggleStarSelection,
  copyLinkToSelectedItem,
  exportSelectionAsMarkdown,
  exportAllAsMarkdown,
  deleteSelectedItems,
  moveBrowserClipsToOtherSet,
  regenerateTitleTagsAndSummary,
  generateFullSummaryForSelection,
  // View menu.
  toggleDetailSidebar,
  selectSummaryPane,
  selectOriginalPane,
  selectChatPane,
  // Sources menu.
  manageSources,
  addFolderSourceFromMenu,
  addObsidianSourceFromMenu,
  addMailSourceFromMenu,
  addFeedbinSourceFromMenu,
  addSafariExtensionFromMenu,
  addChromeConnectorFromMenu,
  // AI menu.
  regenerateSummary,
  // Help menu.
  showWalkthrough,
  chatWithKnowledgebase,
  openQuorvelHomepage,
  openQuorvelDocumentation,
  showKeyboardShortcuts,
  openContactSupport,
  // Answered and validated by the delegate, but without an item in the menu bar.
  consolidateAITags,
  copyPipelineDebugReport,
  reextractHTMLForSelectedItem,
  showOnboarding,
  resetOnboardingState,
};

// The action's selector-style name ("copyLinkToSelectedItem:"), for logs and tests.
std::string_view selectorName(MenuAction action);

// Who receives an item's action.
enum class MenuTarget { delegate, application, firstResponder };

// Modifier flags of a key equivalent. An upper-case key equivalent implies Shift as well.
enum MenuModifier : unsigned {
  kMenuModifierNone = 0,
  kMenuModifierCommand = 1u << 0,
  kMenuModifierOption = 1u << 1,
  kMenuModifierShift = 1u << 2,
  kMenuModifierControl = 1u << 3,
};

class Menu;

class MenuItem {
 public:
  using ChangeHandler = std::function<void(const MenuItem&)>;

  static std::shared_ptr<MenuItem> separator();
  MenuItem(std::string title, MenuAction action, MenuTarget target = MenuTarget::delegate);

  bool isSeparator() const { return isSeparator_; }
  MenuAction action() const { return action_; }
  MenuTarget target() const { return target_; }
  const std::string& keyEquivalent() const { return keyEquivalent_; }
  unsigned modifiers() const { return modifiers_; }
  const std::optional<int>& tag() const { return tag_; }
  const std::shared_ptr<Menu>& submenu() const { return submenu_; }

  const std::string& title() const { return title_; }
  bool isEnabled() const { return enabled_; }
  bool isChecked() const { return checked_; }
  const std::string& toolTip() const { return toolTip_; }
  const std::vector<std::int64_t>& representedIds() const { return representedIds_; }

  // Set while the menu is built.
  void setKeyEquivalent(std::string key, unsigned modifiers);
  void setTag(int tag) { tag_ = tag; }
  void setSubmenu(std::shared_ptr<Menu> submenu) { submenu_ = std::move(submenu); }

  // Changed by validation and the clip checks; each tells the change handler when the value moved.
  void setTitle(std::string title);
  void setEnabled(bool enabled);
  void setChecked(bool checked);
  void setToolTip(std::string toolTip);
  void setRepresentedIds(std::vector<std::int64_t> ids);

  // The drawing layer's follower; one at a time.
  void setChangeHandler(ChangeHandler handler) { onChange_ = std::move(handler); }

 private:
  MenuItem() = default;
  void changed();

  bool isSeparator_ = false;
  std::string title_;
  MenuAction action_ = MenuAction::none;
  MenuTarget target_ = MenuTarget::delegate;
  std::string keyEquivalent_;
  unsigned modifiers_ = kMenuModifierNone;
  std::optional<int> tag_;
  std::shared_ptr<Menu> submenu_;
  bool enabled_ = true;
  bool checked_ = false;
  std::string toolTip_;
  std::vector<std::int64_t> representedIds_;
  ChangeHandler onChange_;
};

class Menu {
 public:
  explicit Menu(std::string title) : title_(std::move(title)) {}

  const std::string& title() const { return title_; }
  const std::vector<std::shared_ptr<MenuItem>>& items() const { return items_; }

  MenuItem& add(std::shared_ptr<MenuItem> item);
  void addSeparator() { items_.push_back(MenuItem::separator()); }

  // The first item with the title, in this menu or its submenus (depth first); null when none.
  std::shared_ptr<MenuItem> itemWithTitle(std::string_view title) const;
  // The first item sending the action, in this menu or its submenus; null when none.
  std::shared_ptr<MenuItem> itemWithAction(MenuAction action) const;
  // Every item in this menu and its submenus, depth first.
  std::vector<std::shared_ptr<MenuItem>> allItems() const;

 private:
  std::string title_;
  std::vector<std::shared_ptr<MenuItem>> items_;
};

// The nine commands whose key equivalents the shortcut table holds; the value is the item's tag.
enum class ShortcutCommand {
  openOriginal = 0,
  quickLook = 1,
  starSelection = 2,
  showDetailSidebar = 3,
  selectSummaryPane = 4,
  selectOriginalPane = 5,
  selectChatPane = 6,
  search = 7,
  regenerateSummary = 8,
};

struct ShortcutDefinition {
  std::string keyEquivalent;
  unsigned modifiers = kMenuModifierNone;
};

struct ShortcutManager {
  static ShortcutDefinition definition(ShortcutCommand command);
  // Sets the item's tag to the command's number and its key equivalent from the table.
  static void configureMenuItem(MenuItem& item, ShortcutCommand command);
};

// Titles the menu bar and its validation use.
namespace MenuTitles {
inline constexpr std::string_view kMainMenu = "MainMenu";
inline constexpr std::string_view kApplication = "tessaro";
inline constexpr std::string_view kHideWindow = "Hide Window";
inline constexpr std::string_view kCloseWindow = "Close Window";
// Ctrl+W in the Keyboard Shortcuts window, which names both what the item does (the menu's title
// follows the window that has the focus).
inline constexpr std::string_view kHideOrCloseWindow = "Hide or Close Window";
inline constexpr std::string_view kCopyLinkToItem = "Copy Link to Item";
inline constexpr std::string_view kCopyLinksToItems = "Copy Links to Items";
inline constexpr std::string_view kStarSelected = "Star selected items";
inline constexpr std::string_view kUnstarSelected = "Unstar selected items";
inline constexpr std::string_view kStarUnstarSelection = "Star / Unstar Selection";
inline constexpr std::string_view kDeleteBrowserClips = "Delete Browser Clips\u2026";
inline constexpr std::string_view kMoveBrowserClips = "Move Browser Clips to Other Set\u2026";
inline constexpr std::string_view kExportAllToolTip =
    "Exports all items as Markdown (this can take a while).";
inline constexpr std::string_view kYouTubeOnlineToolTip =
    "YouTube items are skipped in Online mode (micro summary already acts as a full summary).";
inline constexpr std::string_view kOnlyClipsDeletedToolTip = "Only Browser Clips can be deleted.";
inline constexpr std::string_view kOnlyClipsMovedToolTip = "Only Browser Clips can be moved.";
}  // namespace MenuTitles

// The whole menu bar, titled "MainMenu": one item per top-level menu, each holding its submenu.
std::shared_ptr<Menu> makeMainMenu();

}  // namespace quorvel
