#include "core/shell/FolderPicker.h"

namespace quorvel {

asio::awaitable<std::optional<std::filesystem::path>> FolderPicker::chooseSaveFile(SaveFilePickerRequest) {
  co_return std::nullopt;
}

}  // namespace quorvel
