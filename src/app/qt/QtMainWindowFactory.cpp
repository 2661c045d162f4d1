#include "app/qt/QtMainWindowFactory.h"


namespace quorvel {

QtMainWindowHandle::QtMainWindowHandle(MainWindowServices services, AlertPresenter& alerts,
                                       ProcessingPipelineControl& pipeline,
                                       MainWindowController::Options options)
    : window_(std::make_unique<QtMainWindow>()) {
  controller_ = std::make_unique<MainWindowController>(services, window_->parts(), alerts, pipeline, options);
  window_->attachController(controller_.get());
}

QtMainWindowHandle::~QtMainWindowHandle() {
  window_->attachController(nullptr);
  controller_.reset();
  window_.reset();
}

std::unique_ptr<MainWindowHandle> makeQtMainWindow(AppEnvironment& environment, AlertPresenter& alerts) {
  return std::make_unique<QtMainWindowHandle>(MainWindowServices::of(environment), alerts,
                                              ProcessingPipelineControl::shared(),
                                              MainWindowController::Options{});
}

}  // namespace quorvel
