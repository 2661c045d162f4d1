// The Sources pane's rows drawn from their descriptions: the plain row, the Feedbin row and the
// Mail row. A row is built once; its clicks call the pane's callbacks synchronously, and an unset
// callback does nothing. Apart from what the user does to the checkbox and a popup, and its
// last-sync text, which the pane tells again as time goes on, the row never changes: the pane
// builds it afresh on its next reload. Main thread only.
#pragma once

#include <QWidget>

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "ui/sources/SourceRowDescription.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QPushButton;

namespace quorvel {

struct SourceRowHandlers {
  std::function<void(bool isOn)> toggle;
  std::function<void()> remove;
  // Plain rows only; the button shows only when the description asks for it.
  std::function<void()> reauthorize;
  // Feedbin rows only.
  std::function<void()> refresh;
  std::function<void(FeedbinRefreshInterval)> interval;
  // Mail rows only.
  std::function<void(MailDateRange)> dateRange;
};

class SourceRowWidget : public QWidget {
 public:
  QCheckBox& toggle() const { return *toggle_; }
  QLabel& nameLabel() const { return *name_; }
  QLabel& namespaceLabel() const { return *namespace_; }
  // Null where the row has no such control.
  QPushButton* reauthorizeButton() const { return reauthorize_; }
  QPushButton* removeButton() const { return remove_; }
  QPushButton* refreshButton() const { return refresh_; }
  QComboBox* popup() const { return popup_; }
  QLabel* lastSyncLabel() const { return lastSync_; }
  // The Feedbin and Mail rows' time of their last sync (none for a plain row or one never synced).
  std::optional<std::chrono::system_clock::time_point> lastSyncAt() const { return lastSyncAt_; }
  // Tells the last sync against the time given, as time goes on.
  void retellLastSync(const SourceRowTimeContext& time);
  QLabel* noticeLabel() const { return notice_; }

 protected:
  SourceRowWidget(const SourceRowDescription& description, const SourceRowHandlers& handlers,
                  QWidget* parent);

 private:
  void popupChosen();

  SourceRowDescription::Kind kind_;
  SourceRowHandlers handlers_;
  QCheckBox* toggle_ = nullptr;
  QLabel* name_ = nullptr;
  QLabel* namespace_ = nullptr;
  QPushButton* reauthorize_ = nullptr;
  QPushButton* remove_ = nullptr;
  QPushButton* refresh_ = nullptr;
  QComboBox* popup_ = nullptr;
  QLabel* lastSync_ = nullptr;
  std::optional<std::chrono::system_clock::time_point> lastSyncAt_;
  QLabel* notice_ = nullptr;
};

class SourceRowView final : public SourceRowWidget {
 public:
  // With a reauthorize handler the row shows Reauthorize.
  // A folder notice shows under the path.
  SourceRowView(const SourceStore::SourceInfo& source, bool isActive, bool isRemoving,
                SourceRowHandlers handlers, std::optional<std::string> folderNotice = std::nullopt,
                QWidget* parent = nullptr);
};

class FeedbinSourceRowView final : public SourceRowWidget {
 public:
  FeedbinSourceRowView(const SourceStore::SourceInfo& source, const FeedbinSourceConfig& config,
                       bool isActive, bool isRemoving, const SourceRowTimeContext& time,
                       SourceRowHandlers handlers, QWidget* parent = nullptr);
};

class MailSourceRowView final : public SourceRowWidget {
 public:
  MailSourceRowView(const SourceStore::SourceInfo& source, const MailSourceConfig& config, bool isActive,
                    bool isRemoving, const SourceRowTimeContext& time, SourceRowHandlers handlers,
                    QWidget* parent = nullptr);
};

}  // namespace quorvel
