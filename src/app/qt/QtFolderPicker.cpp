/*
 * Asks the user for a folder or a file name with a Qt dialog and hands the answer to the awaiting
 * coroutine. A request first notes the window it came from, then, for an export without a start
 * folder, reads the watched folders to find one; next it builds the dialog and awaits run(), which
 * turns the dialog's finished signal into an asio completion. A chosen path updates the Memory
 * that later requests start from, while a cancelled dialog leaves it as it was. The picker must
 * stay alive until the dialog has been built, since the steps after the first wait still use its
 * members.
 */
#include "app/qt/QtFolderPicker.h"

#include "database/SourcesDatabase.h"
#include "database/sources/SourceStore.h"
#include "ui/qt/PlainText.h"

#include <QApplication>
#include <QDir>
#include <QFileDialog>
#include <QGridLayout>
#include <QLabel>
#include <QPointer>
#include <QStandardPaths>
#include <QString>
#include <QStringList>

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

namespace quorvel {

namespace {

QString qt(const std::string& text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

void addMessageLabel(QFileDialog* dialog, const std::string& text);

// The program's pickers remember one folder between them.
QtFolderPicker::Memory& programFolderPickerMemory() {
  // Made on first use and kept until the program ends, so the reference a picker holds to it stays
  // valid.
  static QtFolderPicker::Memory memory;
  return memory;
}

}  // namespace

// The memory is held by reference, so one passed in must outlive the picker and also a dialog
// still open, whose answer is written to it.
QtFolderPicker::QtFolderPicker(std::function<QWidget*()> parentWindow, Memory* memory,
                               WatchedFolders watchedFolders)
    : parentWindow_(std::move(parentWindow)),
      memory_(memory != nullptr ? *memory : programFolderPickerMemory()),
      watchedFolders_(std::move(watchedFolders)) {}

// The database is captured by reference and must outlive the returned function. The list is built
// inside one performRead(), from sources of the two types that stand for a directory; a source
// without a stored location is left out.
QtFolderPicker::WatchedFolders QtFolderPicker::sourceFoldersOf(SourcesDatabase& database) {
  return [&database]() -> asio::awaitable<std::vector<std::filesystem::path>> {
    auto reading = database.performRead([](SourcesDatabase& db) {
      std::vector<std::filesystem::path> folders;
      for (const SourceStore::SourceInfo& source : db.sources().listSources(false, std::nullopt)) {
        if (source.type != "folder" && source.type != "obsidian") continue;
        if (const auto location = db.sources().sourceLocation(source.id))
          folders.emplace_back(location->path);
      }
      return folders;
    });
    co_return co_await std::move(reading);
  };
}

QtFolderPicker::WatchedFolders QtFolderPicker::programSourceFolders() {
  return [] { return sourceFoldersOf(SourcesDatabase::shared())(); };
}

// Passing an error_code makes is_directory() answer false on a failure, such as an unreadable
// parent, instead of throwing, so the user's home is used then too.
std::filesystem::path QtFolderPicker::defaultFolder() const {
  std::error_code error;
  // A remembered folder that is gone since is not opened.
  if (memory_.lastFolder && std::filesystem::is_directory(*memory_.lastFolder, error))
    return *memory_.lastFolder;
  return std::filesystem::path(QDir::homePath().toStdString());
}

// Home is also the last resort, when exportStartFolder() has no folder to offer.
std::filesystem::path QtFolderPicker::exportFolder(const std::vector<std::filesystem::path>& watched) const {
  const std::filesystem::path home(QDir::homePath().toStdString());
  const std::filesystem::path documents(
      QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation).toStdString());
  return exportStartFolder(memory_.lastExportFolder, documents, home, watched).value_or(home);
}

QWidget* QtFolderPicker::requestingWindow() const {
  // The window the user asked from: Settings for its panes' requests, the main window for its own.
  QWidget* active = QApplication::activeWindow();
  // Climbs from a dialog to the window beneath it, as that dialog may close before the new one
  // does. With a message box over Settings active, the first step reaches Settings, which is no
  // QDialog, and the loop stops. A dialog without a parent also stops it, but fails the next test,
  // so parentWindow_ decides.
  while (active != nullptr && qobject_cast<QDialog*>(active) != nullptr && active->parentWidget() != nullptr)
    active = active->parentWidget()->window();
  if (active != nullptr && active->isVisible() && qobject_cast<QDialog*>(active) == nullptr) return active;
  return parentWindow_ ? parentWindow_() : nullptr;
}

QWidget* QtFolderPicker::ownerAfterWait(const QPointer<QWidget>& asker) const {
  if (asker != nullptr) return asker.data();
  // The window asked from went meanwhile (or there was none).
  return parentWindow_ ? parentWindow_() : nullptr;
}

// Read anew for each request that needs it. Only errors derived from std::exception become an
// empty list; others reach the caller.
asio::awaitable<std::vector<std::filesystem::path>> QtFolderPicker::readWatchedFolders() const {
  if (!watchedFolders_) co_return std::vector<std::filesystem::path>{};
  try {
    auto reading = watchedFolders_();
    co_return co_await std::move(reading);
  } catch (const std::exception&) {
    // Unread, the dialog still opens in the export's folder, unchecked.
    co_return std::vector<std::filesystem::path>{};
  }
}

QFileDialog* QtFolderPicker::makeDialog(const FolderPickerRequest& request, QWidget* parent) const {
  auto* dialog = new QFileDialog(parent);
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  // Qt's own dialog: the platform's may have no place for the message.
  dialog->setOption(QFileDialog::DontUseNativeDialog);
  // Directory mode is needed for ShowDirsOnly, which has no effect in the other modes.
  dialog->setFileMode(QFileDialog::Directory);
  dialog->setOption(QFileDialog::ShowDirsOnly);
  // A read-only dialog offers no "Create New Folder".
  dialog->setOption(QFileDialog::ReadOnly, !request.canCreateDirectories);
  dialog->setWindowTitle(qt(request.title));
  dialog->setLabelText(QFileDialog::Accept, qt(request.prompt));
  // The folder comes before the name, because a bare name is taken within the folder the dialog
  // shows.
  dialog->setDirectory(qt((request.startFolder ? *request.startFolder : defaultFolder()).string()));
  if (!request.nameFieldValue.empty()) dialog->selectFile(qt(request.nameFieldValue));
  addMessageLabel(dialog, request.message);
  return dialog;
}

namespace {

void addMessageLabel(QFileDialog* dialog, const std::string& text) {
  // Relies on the grid layout of Qt's own dialog; with another layout the message is left out. The
  // row equal to rowCount() is the first free one: in a grid of 4 rows and 3 columns the label
  // goes to row 4 and spans all 3.
  if (auto* grid = qobject_cast<QGridLayout*>(dialog->layout()); grid != nullptr && !text.empty()) {
    auto* message = plainTextLabel(new QLabel(qt(text), dialog));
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
  // AnyFile accepts a name that does not exist yet.
  dialog->setFileMode(QFileDialog::AnyFile);
  dialog->setOption(QFileDialog::ReadOnly, !request.canCreateDirectories);
  dialog->setWindowTitle(qt(request.title));
  dialog->setLabelText(QFileDialog::Accept, qt(request.prompt));
  // With "md" the filter reads "Markdown (*.md)", and a typed "notes" comes back as "notes.md".
  if (!request.allowedExtension.empty()) {
    dialog->setDefaultSuffix(qt(request.allowedExtension));
    dialog->setNameFilter(qt("Markdown (*." + request.allowedExtension + ")"));
  }
  // chooseSaveFile() has filled in startFolder by now; the fallback serves a direct caller and
  // checks no watched folders.
  dialog->setDirectory(qt((request.startFolder ? *request.startFolder : exportFolder({})).string()));
  if (!request.nameFieldValue.empty()) dialog->selectFile(qt(request.nameFieldValue));
  addMessageLabel(dialog, request.message);
  return dialog;
}

asio::awaitable<std::optional<std::filesystem::path>> QtFolderPicker::chooseFolder(
    FolderPickerRequest request) {
  // Taken before any wait: the window the user asked from.
  const QPointer<QWidget> asker = requestingWindow();
  // A start folder given by the caller is used as it is, without reading the watched folders.
  if (request.forExport && !request.startFolder) {
    auto reading = readWatchedFolders();
    const std::vector<std::filesystem::path> watched = co_await std::move(reading);
    request.startFolder = exportFolder(watched);
  }
  auto run = QtFolderPicker::run(makeDialog(request, ownerAfterWait(asker)));
  // The memory outlives the picker: it is the program's or the owner's.
  Memory* const memory = &memory_;
  std::optional<std::filesystem::path> folder = co_await std::move(run);
  if (folder) {
    // An ordinary choice moves only lastFolder, so it does not change where the next export opens.
    memory->lastFolder = *folder;
    if (request.forExport) memory->lastExportFolder = *folder;
  }
  co_return folder;
}

asio::awaitable<std::optional<std::filesystem::path>> QtFolderPicker::chooseSaveFile(
    SaveFilePickerRequest request) {
  const QPointer<QWidget> asker = requestingWindow();
  if (!request.startFolder) {
    auto reading = readWatchedFolders();
    const std::vector<std::filesystem::path> watched = co_await std::move(reading);
    request.startFolder = exportFolder(watched);
  }
  auto run = QtFolderPicker::run(makeSaveDialog(request, ownerAfterWait(asker)));
  Memory* const memory = &memory_;
  std::optional<std::filesystem::path> file = co_await std::move(run);
  if (file) {
    // The folder is remembered, not the file: "/a/b/notes.md" leaves "/a/b" in both fields.
    memory->lastFolder = file->parent_path();
    memory->lastExportFolder = file->parent_path();
  }
  co_return file;
}

// The handler is move-only while Qt copies its slots, hence the shared slot. The dialog is the
// connection's context, so the handler is released with it if the dialog is destroyed unanswered.
asio::awaitable<std::optional<std::filesystem::path>> QtFolderPicker::run(QFileDialog* dialog) {
  auto initiation = [dialog](auto handler) {
    using Handler = decltype(handler);
    // The dialog's signal may come more than once per connection's life; the handler runs once.
    auto slot = std::make_shared<std::optional<Handler>>(std::move(handler));
    QObject::connect(dialog, &QDialog::finished, dialog, [dialog, slot](int result) {
      if (!slot->has_value()) return;
      std::optional<std::filesystem::path> folder;
      // Still readable here although the dialog deletes itself on close, as that deletion is
      // deferred to the event loop.
      const QStringList chosen = dialog->selectedFiles();
      if (result == QDialog::Accepted && !chosen.isEmpty())
        folder = std::filesystem::path(chosen.first().toStdString());
      // The slot is emptied before anything is posted, so a repeated signal finds it empty and
      // returns.
      Handler resume = std::move(**slot);
      slot->reset();
      auto executor = asio::get_associated_executor(resume);
      // Posted rather than called, so the coroutine does not resume inside the dialog's signal. A
      // cancelled dialog posts an empty optional.
      asio::post(executor, [resume = std::move(resume), folder = std::move(folder)]() mutable {
        std::move(resume)(std::move(folder));
      });
    });
    // Opened only after the connection is made, so no answer can be missed.
    dialog->open();
  };
  auto choosing =
      asio::async_initiate<const asio::use_awaitable_t<>&, void(std::optional<std::filesystem::path>)>(
          initiation, asio::use_awaitable);
  co_return co_await std::move(choosing);
}

}  // namespace quorvel
