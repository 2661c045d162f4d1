#include "app/qt/QtFolderPicker.h"

#include <QDir>
#include <QFileDialog>
#include <QGridLayout>
#include <QLabel>
#include <QString>
#include <QStringList>

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace quorvel {

namespace {

QString qt(const std::string& text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

void addMessageLabel(QFileDialog* dialog, const std::string& text);

// The program's pickers remember one folder between them.
QtFolderPicker::Memory& programFolderPickerMemory() {
  static QtFolderPicker::Memory memory;
  return memory;
}

}  // namespace

QtFolderPicker::QtFolderPicker(std::function<QWidget*()> parentWindow, Memory* memory)
    : parentWindow_(std::move(parentWindow)),
      memory_(memory != nullptr ? *memory : programFolderPickerMemory()) {}

std::filesystem::path QtFolderPicker::defaultFolder() const {
  std::error_code error;
  // A remembered folder that is gone since is not opened.
  if (memory_.lastFolder && std::filesystem::is_directory(*memory_.lastFolder, error))
    return *memory_.lastFolder;
  return std::filesystem::path(QDir::homePath().toStdString());
}

QFileDialog* QtFolderPicker::makeDialog(const FolderPickerRequest& request, QWidget* parent) const {
  auto* dialog = new QFileDialog(parent);
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  // Qt's own dialog: the platform's may have no place for the message.
  dialog->setOption(QFileDialog::DontUseNativeDialog);
  dialog->setFileMode(QFileDialog::Directory);
  dialog->setOption(QFileDialog::ShowDirsOnly);
  // A read-only dialog offers no "Create New Folder".
  dialog->setOption(QFileDialog::ReadOnly, !request.canCreateDirectories);
  dialog->setWindowTitle(qt(request.title));
  dialog->setLabelText(QFileDialog::Accept, qt(request.prompt));
  dialog->setDirectory(qt((request.startFolder ? *request.startFolder : defaultFolder()).string()));
  if (!request.nameFieldValue.empty()) dialog->selectFile(qt(request.nameFieldValue));
  addMessageLabel(dialog, request.message);
  return dialog;
}

namespace {

void addMessageLabel(QFileDialog* dialog, const std::string& text) {
  if (auto* grid = qobject_cast<QGridLayout*>(dialog->layout()); grid != nullptr && !text.empty()) {
    auto* message = new QLabel(qt(text), dialog);
    message->setObjectName(QtFolderPicker::kMessageLabelName);
    message->setWordWrap(true);
    grid->addWidget(message, grid->rowCount(), 0, 1, grid->columnCount());
  }
}

}  // namespace

QFileDialog* QtFolderPicker::makeSaveDialog(const SaveFilePickerRequest& request, QWidget* parent) const {
  auto* dialog = new QFileDialog(parent);
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  dialog->setOption(QFileDialog::DontUseNativeDialog);
  dialog->setAcceptMode(QFileDialog::AcceptSave);
  dialog->setFileMode(QFileDialog::AnyFile);
  dialog->setOption(QFileDialog::ReadOnly, !request.canCreateDirectories);
  dialog->setWindowTitle(qt(request.title));
  dialog->setLabelText(QFileDialog::Accept, qt(request.prompt));
  if (!request.allowedExtension.empty()) {
    dialog->setDefaultSuffix(qt(request.allowedExtension));
    dialog->setNameFilter(qt("Markdown (*." + request.allowedExtension + ")"));
  }
  dialog->setDirectory(qt(defaultFolder().string()));
  if (!request.nameFieldValue.empty()) dialog->selectFile(qt(request.nameFieldValue));
  addMessageLabel(dialog, request.message);
  return dialog;
}

asio::awaitable<std::optional<std::filesystem::path>> QtFolderPicker::chooseFolder(
    FolderPickerRequest request) {
  QWidget* const parent = parentWindow_ ? parentWindow_() : nullptr;
  auto run = QtFolderPicker::run(makeDialog(request, parent));
  // The memory outlives the picker: it is the program's or the owner's.
  Memory* const memory = &memory_;
  std::optional<std::filesystem::path> folder = co_await std::move(run);
  if (folder) memory->lastFolder = *folder;
  co_return folder;
}

asio::awaitable<std::optional<std::filesystem::path>> QtFolderPicker::chooseSaveFile(
    SaveFilePickerRequest request) {
  QWidget* const parent = parentWindow_ ? parentWindow_() : nullptr;
  auto run = QtFolderPicker::run(makeSaveDialog(request, parent));
  Memory* const memory = &memory_;
  std::optional<std::filesystem::path> file = co_await std::move(run);
  if (file) memory->lastFolder = file->parent_path();
  co_return file;
}

asio::awaitable<std::optional<std::filesystem::path>> QtFolderPicker::run(QFileDialog* dialog) {
  auto initiation = [dialog](auto handler) {
    using Handler = decltype(handler);
    // The dialog's signal may come more than once per connection's life; the handler runs once.
    auto slot = std::make_shared<std::optional<Handler>>(std::move(handler));
    QObject::connect(dialog, &QDialog::finished, dialog, [dialog, slot](int result) {
      if (!slot->has_value()) return;
      std::optional<std::filesystem::path> folder;
      const QStringList chosen = dialog->selectedFiles();
      if (result == QDialog::Accepted && !chosen.isEmpty())
        folder = std::filesystem::path(chosen.first().toStdString());
      Handler resume = std::move(**slot);
      slot->reset();
      auto executor = asio::get_associated_executor(resume);
      asio::post(executor, [resume = std::move(resume), folder = std::move(folder)]() mutable {
        std::move(resume)(std::move(folder));
      });
    });
    dialog->open();
  };
  auto choosing =
      asio::async_initiate<const asio::use_awaitable_t<>&, void(std::optional<std::filesystem::path>)>(
          initiation, asio::use_awaitable);
  co_return co_await std::move(choosing);
}

}  // namespace quorvel
