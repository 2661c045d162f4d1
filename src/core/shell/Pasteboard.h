// The general clipboard as the menu commands and the previews use it: cleared and given plain
// text, bytes of a type, an image or file addresses. The Qt layer puts QClipboard behind it; tests
// pass one in memory. Main queue only.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace quorvel {

class Pasteboard {
 public:
  // The address list type of files on the clipboard.
  static constexpr const char* kFileURLListType = "text/uri-list";

  virtual ~Pasteboard() = default;
  // Clears the clipboard and puts the text on it as plain text.
  virtual void clearAndSetString(const std::string& text) = 0;
  // The plain text on the clipboard, nothing when it holds none.
  virtual std::optional<std::string> string() const = 0;

  // Each clears the clipboard and puts one form on it; false when the clipboard refused it (the
  // clipboard is then left empty). A clipboard that holds only text refuses them all.
  // The bytes under a MIME type ("application/pdf", "image/png").
  virtual bool clearAndSetData(const std::string& mimeType, const std::string& bytes);
  // An image decoded from the bytes; false when they are no image the clipboard can read.
  virtual bool clearAndSetImage(const std::string& bytes);
  // The files' "file:" addresses as a "text/uri-list".
  virtual bool clearAndSetFileURLs(const std::vector<std::filesystem::path>& files);
};

// Keeps what was put on it in memory: the program's clipboard when there is no window system.
class InMemoryPasteboard final : public Pasteboard {
 public:
  void clearAndSetString(const std::string& text) override {
    clear();
    text_ = text;
  }
  std::optional<std::string> string() const override { return text_; }

  bool clearAndSetData(const std::string& mimeType, const std::string& bytes) override;
  bool clearAndSetImage(const std::string& bytes) override;
  bool clearAndSetFileURLs(const std::vector<std::filesystem::path>& files) override;

  // The type and bytes last put on it with clearAndSetData, clearAndSetImage ("image") or
  // clearAndSetFileURLs (the "text/uri-list" text); nothing after text or a refusal.
  const std::optional<std::string>& dataType() const { return dataType_; }
  const std::optional<std::string>& data() const { return data_; }

  // What a test makes it refuse; each refusal leaves it empty.
  bool refusesData = false;
  bool refusesImages = false;
  bool refusesFileURLs = false;

 private:
  void clear();

  std::optional<std::string> text_;
  std::optional<std::string> dataType_;
  std::optional<std::string> data_;
};

// The "text/uri-list" of the files: one "file://" address per line, each ended by CR LF, with every
// byte an address may not hold percent-encoded. Relative paths are made absolute first.
std::string fileURLList(const std::vector<std::filesystem::path>& files);

}  // namespace quorvel
