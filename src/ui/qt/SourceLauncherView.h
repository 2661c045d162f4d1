// The source-launcher tiles: a title, a subtitle and one tile per kind of source a user can start
// adding, in their fixed order. Choosing a tile hands its action to onSelectAction, the view's
// only output; the host turns it into the add flow. Main thread only.
#pragma once

#include <QWidget>

#include <functional>
#include <string>
#include <vector>

#include "core/SourceLaunchAction.h"

class QLabel;
class QToolButton;

namespace quorvel {

class SourceLauncherView final : public QWidget {
 public:
  enum class ContentAlignment { leading, centered };

  SourceLauncherView(const std::string& title, const std::string& subtitle, ContentAlignment alignment,
                     QWidget* parent = nullptr);

  // Called with the chosen tile's action; nothing happens while unset.
  std::function<void(SourceLaunchAction)> onSelectAction;

  // Sets every tile's enabled state.
  void setLaunchersEnabled(bool enabled);
  bool launchersEnabled() const { return launchersEnabled_; }

  QLabel& titleLabel() const { return *title_; }
  QLabel& subtitleLabel() const { return *subtitle_; }
  // The six tiles in action order; each is named "ui.source_launcher." and its action's raw value.
  const std::vector<QToolButton*>& tileButtons() const { return tiles_; }

 private:
  void tileSelected(SourceLaunchAction action);

  QLabel* title_;
  QLabel* subtitle_;
  std::vector<QToolButton*> tiles_;
  bool launchersEnabled_ = true;
};

}  // namespace quorvel
