// The window-modal sheet of saved chat sessions over the chat pane: header with the Set's name, a
// "More actions" menu and "Close"; the search field; the scope pills; then an empty state or the
// time-grouped rows. It reads only the adapter's saved sessions through its state model, redraws
// on every change and changes history only through the adapter's commands. Shown with open(),
// without a nested event loop.
#pragma once

#include <memory>

#include <QDialog>

#include "ui/chat/ChatHistorySheetModel.h"

class QAction;
class QLabel;
class QLineEdit;
class QToolButton;
class QVBoxLayout;
class QHBoxLayout;

namespace quorvel {

class AlertPresenter;
class ChatHistoryRow;
class RenameChatSessionSheet;

class ChatHistorySheet final : public QDialog {
  Q_OBJECT

 public:
  ChatHistorySheet(ChatViewAdapter& adapter, ChatHistorySheetModel::Services services, AlertPresenter& alerts,
                   QWidget* parent = nullptr);
  ~ChatHistorySheet() override;

  ChatHistorySheetModel& model() const { return *model_; }
  QLabel* setLineLabel() const { return setLine_; }
  QLineEdit* searchField() const { return searchField_; }
  QToolButton* clearSearchButton() const { return clearSearch_; }
  QToolButton* moreActionsButton() const { return moreActions_; }
  QAction* deleteAllAction() const { return deleteAll_; }
  QToolButton* closeButton() const { return close_; }
  // The pill buttons, "All" first.
  QList<QToolButton*> pillButtons() const;
  // The rows shown, in display order.
  QList<ChatHistoryRow*> rows() const;
  // The empty state's title and message, empty while the list is shown; its "Show All" button.
  QString emptyStateTitle() const;
  QString emptyStateMessage() const;
  QToolButton* showAllButton() const;
  RenameChatSessionSheet* renameSheet() const { return renameSheet_; }

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void render();
  void renderPills();
  void renderContent();
  void syncOverlays();

  AlertPresenter& alerts_;
  const platform::Clock* clock_ = nullptr;
  std::unique_ptr<ChatHistorySheetModel> model_;
  bool appeared_ = false;
  bool confirmationShown_ = false;

  QLabel* setLine_ = nullptr;
  QToolButton* moreActions_ = nullptr;
  QAction* deleteAll_ = nullptr;
  QToolButton* close_ = nullptr;
  QLineEdit* searchField_ = nullptr;
  QToolButton* clearSearch_ = nullptr;
  QWidget* pillsStrip_ = nullptr;
  QHBoxLayout* pillsLayout_ = nullptr;
  QVBoxLayout* contentHolder_ = nullptr;
  QWidget* content_ = nullptr;
  RenameChatSessionSheet* renameSheet_ = nullptr;
};

}  // namespace quorvel
