// The original file behind a folder or vault item, over a real library and real files in a temp
// folder: confinement to the source's folder (links, "..", sibling folders and folders), files no
// longer there, files sent from the file itself, the source kinds that have originals, the Markdown page, and
// the headers of every file answer that keep a served file from running on the interface's origin.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <fcntl.h>
#include <stdio.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "web/WebContentWorld.h"
#include "web/api/WebOriginalFileAnswer.h"
#include "web/http/HTTPFileBody.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

namespace fs = std::filesystem;

class OriginalFileTest : public testing::Test, protected testing_support::WebContentWorld {
 protected:
  OriginalFileTest() {
    addStandardSources();
    fs::create_directories(notes / "sub");
    fs::create_directories(dir / "notes2");
    fs::create_directories(dir / "vault");
    fs::create_directories(dir / "capital");
    exec(
        "INSERT INTO sources (id, type, namespace, set_id, display_name, is_active, is_internal) VALUES "
        "(6, 'folder', '" +
        notes.string() +
        "', 'A', 'Disk notes', 1, 0), "
        "(7, 'Folder', '" +
        (dir / "capital").string() +
        "', 'A', 'Capital', 1, 0), "
        "(8, 'obsidian', '" +
        (dir / "vault").string() +
        "', 'A', 'Vault', 1, 0), "
        "(9, 'folder', '" +
        (dir / "idle").string() + "', 'B', 'Idle', 0, 0);");
  }

  static void write(const fs::path& file, const std::string& bytes) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << bytes;
  }
  std::int64_t itemAt(std::int64_t sourceId, const std::string& filepath) {
    static int counter = 0;
    return addItem(sourceId, "file" + std::to_string(++counter), newYork("2024-05-01 10:00"), "File", "text",
                   nlohmann::json{{"filepath", filepath}});
  }
  HTTPResponse original(std::int64_t itemId) { return call(server->handleOriginalFile(itemId)); }
  // The answer's body, read from its file when it has one.
  static std::string bytesOf(const HTTPResponse& answer) {
    return answer.file ? answer.file->readAll() : answer.body;
  }
  static bool has(const HTTPResponse& answer, std::string_view text) {
    return answer.body.find(text) != std::string::npos;
  }
  static void expectErrorPage(const HTTPResponse& answer, int statusCode, std::string_view title,
                              std::string_view message) {
    EXPECT_EQ(answer.statusCode, statusCode);
    EXPECT_EQ(answer.headers.at("Content-Type"), "text/html; charset=utf-8");
    EXPECT_TRUE(has(answer, ">" + std::string(title) + "</div>")) << answer.body;
    EXPECT_TRUE(has(answer, ">" + std::string(message) + "</div>")) << answer.body;
  }

  fs::path notes = dir / "notes";
};

TEST_F(OriginalFileTest, PathsThatLeaveTheSourceFolderOrNameNoFileAreForbidden) {
  write(dir / "secret.md", "secret");
  write(dir / "notes2" / "x.md", "sibling");
  fs::create_symlink(dir / "secret.md", notes / "link.md");
  fs::create_symlink(dir.path(), notes / "up");
  const std::vector<std::string> paths = {
      (notes / "link.md").string(),
      notes.string() + "/../secret.md",
      (notes / "up" / "secret.md").string(),
      (dir / "notes2" / "x.md").string(),
      (notes / "sub").string(),
      notes.string(),
      "secret.md",
  };
  for (const std::string& path : paths) {
    SCOPED_TRACE(path);
    expectErrorPage(original(itemAt(6, path)), 403, "Forbidden", "File path is outside the source root.");
  }
}

// Swaps the two names, atomically where the file system can, else in three renames.
void swapNames(const fs::path& first, const fs::path& second) {
  if (::renameat2(AT_FDCWD, first.c_str(), AT_FDCWD, second.c_str(), RENAME_EXCHANGE) == 0) return;
  const fs::path aside = first.string() + ".aside";
  std::error_code ignored;
  fs::rename(first, aside, ignored);
  fs::rename(second, first, ignored);
  fs::rename(aside, second, ignored);
}

// Someone else who may write into a shared folder swaps a note, and a folder of another note's
// path, for links to a file and a folder outside it, and back, as fast as they can while the
// originals are asked for: whatever each answer is, it is never the outside file, since the file
// opened is the one whose path was checked and no link on that path is followed.
TEST_F(OriginalFileTest, ANoteOrItsFolderSwappedForALinkOutsideAndBackNeverServesTheOutsideFile) {
  write(dir / "secret.txt", "outside secret");
  write(dir / "outside" / "deep.txt", "outside secret");
  write(notes / "swap.txt", "inside note");
  write(notes / "folder" / "deep.txt", "inside note");
  fs::create_symlink(dir / "secret.txt", notes / ".swap-link");
  fs::create_symlink(dir / "outside", notes / ".folder-link");
  const std::int64_t file = itemAt(6, (notes / "swap.txt").string());
  const std::int64_t deep = itemAt(6, (notes / "folder" / "deep.txt").string());

  std::atomic<bool> swapping{true};
  std::thread swapper([&] {
    while (swapping.load()) {
      swapNames(notes / "swap.txt", notes / ".swap-link");
      swapNames(notes / "folder", notes / ".folder-link");
    }
  });
  std::size_t served = 0;
  std::size_t outside = 0;
  for (int round = 0; round < 1500 && outside == 0; ++round) {
    for (const std::int64_t id : {file, deep}) {
      const HTTPResponse answer = original(id);
      if (answer.statusCode != 200) continue;
      ++served;
      if (bytesOf(answer).find("outside") != std::string::npos) ++outside;
    }
  }
  swapping = false;
  swapper.join();
  EXPECT_EQ(outside, 0u) << "of " << served << " served";
  // Both swapped back to where they began or not, each name holds one of the two: settle them.
  if (fs::is_symlink(notes / "swap.txt")) swapNames(notes / "swap.txt", notes / ".swap-link");
  if (fs::is_symlink(notes / "folder")) swapNames(notes / "folder", notes / ".folder-link");
  EXPECT_EQ(bytesOf(original(file)), "inside note");
  EXPECT_EQ(bytesOf(original(deep)), "inside note");
  RecordProperty("served", static_cast<int>(served));
}

// What lies inside the folder but is no file to read is told for what it is.
TEST_F(OriginalFileTest, APipeASocketOrALinkToNothingInsideTheFolderIsNoRegularFile) {
  // Opening a pipe for reading waits for a writer: it must never reach the read.
  ASSERT_EQ(::mkfifo((notes / "pipe.md").c_str(), 0600), 0);
  fs::create_symlink(dir / "deleted-target.md", notes / "dangling.md");
  fs::create_symlink(notes / "gone.md", notes / "dangling-inside.md");
  fs::create_symlink("loop.md", notes / "loop.md");
  ASSERT_EQ(::mkfifo((dir / "outside-pipe").c_str(), 0600), 0);
  fs::create_symlink(dir / "outside-pipe", notes / "to-outside-pipe.md");
  fs::create_symlink(notes / "pipe.md", notes / "to-pipe.md");
  const int socket = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(socket, 0);
  sockaddr_un name{};
  name.sun_family = AF_UNIX;
  const std::string socketPath = (notes / "s.sock").string();
  ASSERT_LT(socketPath.size(), sizeof name.sun_path);
  std::copy(socketPath.begin(), socketPath.end(), name.sun_path);
  ASSERT_EQ(::bind(socket, reinterpret_cast<sockaddr*>(&name), sizeof name), 0);
  struct Case {
    std::string path;
    bool regularFileMissing;
  };
  const std::vector<Case> cases = {
      {(notes / "pipe.md").string(), true},
      {(notes / "to-pipe.md").string(), true},
      {socketPath, true},
      {(notes / "dangling.md").string(), true},
      {(notes / "dangling-inside.md").string(), true},
      {(notes / "to-outside-pipe.md").string(), false},
      {(notes / "loop.md").string(), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    expectErrorPage(original(itemAt(6, c.path)), 403, "Forbidden",
                    c.regularFileMissing ? "The original is not a regular file."
                                         : "File path is outside the source root.");
  }
  ::close(socket);
}

// A file deleted after it was indexed, with or without its folders (the source's folder too), is
// not there; a path through a link whose target is gone, or a path outside the folder that names
// nothing, stays forbidden.
TEST_F(OriginalFileTest, AFileThatIsNoLongerThereIsNotFound) {
  fs::create_symlink(dir / "gone-folder", notes / "dangling-folder");
  exec(
      "INSERT INTO sources (id, type, namespace, set_id, display_name, is_active, is_internal) VALUES "
      "(11, 'folder', '" +
      (dir / "removed").string() + "', 'A', 'Removed', 1, 0);");
  struct Case {
    std::int64_t source;
    std::string path;
    bool missing;
  };
  const std::vector<Case> cases = {
      {6, (notes / "gone.md").string(), true},
      {6, (notes / "gone-folder" / "deeper" / "gone.pdf").string(), true},
      {6, notes.string() + "/sub/../gone.txt", true},
      {11, (dir / "removed" / "a.txt").string(), true},
      {6, (notes / "dangling-folder" / "a.md").string(), false},
      {6, (dir / "elsewhere.md").string(), false},
      {6, notes.string() + "/../elsewhere.md", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    if (c.missing) {
      expectErrorPage(original(itemAt(c.source, c.path)), 404, "Not Found",
                      "The original file no longer exists.");
    } else {
      expectErrorPage(original(itemAt(c.source, c.path)), 403, "Forbidden",
                      "File path is outside the source root.");
    }
  }
}

TEST_F(OriginalFileTest, AFileGoesFromTheFileItselfAsLongAsItWasWhenOpened) {
  // Larger than a piece, so the answer holds only its first piece in memory.
  std::string bytes;
  for (int i = 0; bytes.size() < 3 * HTTPFileBody::kPieceBytes + 17; ++i) bytes += std::to_string(i) + ",";
  write(notes / "large.bin", bytes);
  const HTTPResponse answer = original(itemAt(6, (notes / "large.bin").string()));
  ASSERT_EQ(answer.statusCode, 200);
  ASSERT_NE(answer.file, nullptr);
  EXPECT_EQ(answer.body, "");
  EXPECT_EQ(answer.file->size(), bytes.size());
  EXPECT_EQ(answer.file->read(HTTPFileBody::kPieceBytes - 2, 5),
            bytes.substr(HTTPFileBody::kPieceBytes - 2, 5));
  // Grown since: the answer's length stays. Shrunk: the rest is not there to read.
  std::ofstream(notes / "large.bin", std::ios::app) << "more";
  EXPECT_EQ(answer.file->readAll(), bytes);
  fs::resize_file(notes / "large.bin", 2 * HTTPFileBody::kPieceBytes);
  EXPECT_EQ(answer.file->read(2 * HTTPFileBody::kPieceBytes - 1, 10),
            bytes.substr(2 * HTTPFileBody::kPieceBytes - 1, 1));
  EXPECT_EQ(answer.file->read(2 * HTTPFileBody::kPieceBytes), "");
}

TEST_F(OriginalFileTest, OnlyFolderAndVaultSourcesAsStoredHaveOriginals) {
  write(dir / "capital" / "a.md", "a");
  write(notes / "mail.eml", "mail");
  for (const std::int64_t id :
       {itemAt(7, (dir / "capital" / "a.md").string()), itemAt(2, (notes / "mail.eml").string())}) {
    SCOPED_TRACE(id);
    expectErrorPage(original(id), 404, "Not Available", "This item does not have a local original file.");
  }
  expectErrorPage(original(987654), 404, "Not Found", "Original file not found.");
  const auto noPath = addItem(6, "nopath", newYork("2024-05-01 10:00"));
  expectErrorPage(original(noPath), 404, "Not Found", "Original file not found.");
  expectErrorPage(original(itemAt(6, "")), 404, "Not Found", "Original file not found.");

  // A vault note is served, and so is the file of an inactive source of another Set.
  write(dir / "vault" / "page.txt", "vault text");
  EXPECT_EQ(bytesOf(original(itemAt(8, (dir / "vault" / "page.txt").string()))), "vault text");
  write(dir / "idle" / "old.txt", "idle text");
  EXPECT_EQ(bytesOf(original(itemAt(9, (dir / "idle" / "old.txt").string()))), "idle text");
}

TEST_F(OriginalFileTest, AFileThatCannotBeReadIsAnError) {
  // The process's own memory as a file: a regular file inside its folder whose first read fails.
  exec(
      "INSERT INTO sources (id, type, namespace, set_id, display_name, is_active, is_internal) VALUES "
      "(10, 'folder', '/proc/self', 'A', 'Process', 1, 0);");
  const HTTPResponse answer = original(itemAt(10, "/proc/self/mem"));
  expectErrorPage(answer, 500, "Error", "Failed to read file: Input/output error");
}

TEST_F(OriginalFileTest, MarkdownBecomesARenderedPageWithoutItsFrontMatter) {
  write(notes / "note.MD",
        "---\ntitle: Hidden <x>\n---\n# Heading & <b>\nbad \xFF byte\n\n![beacon](http://127.0.0.2/t.png)\n");
  const HTTPResponse answer = original(itemAt(6, (notes / "note.MD").string()));
  ASSERT_EQ(answer.statusCode, 200);
  EXPECT_EQ(answer.headers.at("Content-Type"), "text/html; charset=utf-8");
  EXPECT_TRUE(has(answer, "<title>note.MD \xE2\x80\x94 tessaro</title>"));
  EXPECT_TRUE(has(answer, "<div style=\"font-weight: 700;\">note.MD</div>"));
  EXPECT_FALSE(has(answer, "Hidden"));
  // Rendered by the server: the page runs no script, and loads no image of another host.
  EXPECT_TRUE(has(answer,
                  "<div id=\"markdown\" class=\"markdown\">\n<div class=\"markdown-piece\">\n"
                  "<h1>Heading &amp; &lt;b&gt;</h1>\n<p>bad \xEF\xBF\xBD byte</p>\n"))
      << answer.body;
  EXPECT_TRUE(has(answer, "<a href=\"http://127.0.0.2/t.png\">beacon</a>"));
  EXPECT_FALSE(has(answer, "<script"));
  EXPECT_FALSE(has(answer, "<img"));
  EXPECT_NE(answer.headers.at("Content-Security-Policy").find("img-src 'self' data:;"), std::string::npos);
  EXPECT_FALSE(has(answer, "{{CSP_NONCE}}"));

  write(notes / "other.markdown", "plain");
  EXPECT_TRUE(has(original(itemAt(6, (notes / "other.markdown").string())), "<title>other.markdown"));
}

// The page is built from the file's first 16 MiB, as every reader of text files reads it, says so,
// and shows the note's text as written: no text of it is taken for the page's own placeholders.
TEST_F(OriginalFileTest, AMarkdownPageHoldsAtMostTheFirstSixteenMebibytesAndSaysWhereItCut) {
  constexpr std::string_view kCutNote = "This file is larger than 16 MiB: only its first 16 MiB are shown.";
  const std::string line = "A line of the note {{CSP_NONCE}} & <b>\n\n";
  std::string text = "---\ntitle: T\n---\n";
  while (text.size() < 16 * 1024 * 1024 - 1) text += line;
  text.resize(16 * 1024 * 1024 - 1);
  // A two-byte letter across the bound: left out whole, not shown as a replacement character.
  text += "\xC3\xA9 and the rest past the bound";
  write(notes / "large.md", text);
  const HTTPResponse answer = original(itemAt(6, (notes / "large.md").string()));
  ASSERT_EQ(answer.statusCode, 200);
  EXPECT_TRUE(
      has(answer, "<div class=\"muted\" style=\"margin-top: 4px;\">" + std::string(kCutNote) + "</div>"));
  EXPECT_FALSE(has(answer, "the rest past the bound"));
  EXPECT_FALSE(has(answer, "\xEF\xBF\xBD"));
  // It ends where the letter the bound cut began, every paragraph before it shown.
  const std::size_t lastParagraph = text.rfind("\n\n", 16 * 1024 * 1024 - 2) + 2;
  const std::string tail = text.substr(lastParagraph, 16 * 1024 * 1024 - 1 - lastParagraph);
  EXPECT_TRUE(has(answer, "<p>" + WebServer::escapeHTML(tail) + "</p>\n</div>\n</div>")) << tail;
  EXPECT_TRUE(has(answer, "<p>A line of the note {{CSP_NONCE}} &amp; &lt;b&gt;</p>"));

  write(notes / "bound.md", std::string(16 * 1024 * 1024, 'x'));
  const HTTPResponse whole = original(itemAt(6, (notes / "bound.md").string()));
  EXPECT_FALSE(has(whole, std::string(kCutNote)));
  const std::size_t shown = whole.body.find("<div id=\"markdown\"");
  ASSERT_NE(shown, std::string::npos);
  EXPECT_EQ(std::count(whole.body.begin() + static_cast<std::ptrdiff_t>(shown), whole.body.end(), 'x'),
            16 * 1024 * 1024);
}

TEST_F(OriginalFileTest, FilesGoAsTheirBytesSandboxedUncachedAndAllButTheInertKindsAsDownloads) {
  struct Case {
    std::string name;
    std::string contentType;
    bool attachment;
  };
  const std::vector<Case> cases = {
      {"scan.PDF", "application/pdf", false},
      {"photo.png", "image/png", false},
      {"data.bin", "application/octet-stream", true},
      {"noextension", "application/octet-stream", true},
      {"page.html", "text/html; charset=utf-8", true},
      {"old.HTM", "text/html; charset=utf-8", true},
      {"drawing.svg", "image/svg+xml", true},
      // Kinds a page could name in a script or stylesheet element have no type a browser runs.
      {"widget.js", "application/octet-stream", true},
      {"theme.CSS", "application/octet-stream", true},
      {"module.mjs", "application/octet-stream", true},
      {"code.wasm", "application/octet-stream", true},
      {"feed.xml", "application/octet-stream", true},
      {"page.xhtml", "application/octet-stream", true},
      {"notes.txt", "text/plain; charset=utf-8", false},
      {"face.woff2", "font/woff2", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string bytes = "bytes of " + c.name + std::string(1, '\0') + "<script>alert(1)</script>";
    write(notes / "sub" / c.name, bytes);
    const HTTPResponse answer = original(itemAt(6, (notes / "sub" / c.name).string()));
    EXPECT_EQ(answer.statusCode, 200);
    EXPECT_EQ(bytesOf(answer), bytes);
    HTTPHeaders expected = {{"Content-Type", c.contentType},
                            {"Cache-Control", "no-store"},
                            {"Pragma", "no-cache"},
                            {"Expires", "0"},
                            {"X-Content-Type-Options", "nosniff"},
                            {"Content-Security-Policy", "sandbox; frame-ancestors 'none'"}};
    if (c.attachment) {
      expected["Content-Disposition"] = "attachment; filename=\"" + c.name + "\"; filename*=UTF-8''" + c.name;
    }
    EXPECT_EQ(answer.headers, expected);
  }
}

// Over the wire, as a browser that a page of the interface made ask for it would get it.
TEST_F(OriginalFileTest, OverTheWireAScriptAndAStylesheetComeAsSandboxedDownloadsOfNoRunnableType) {
  const std::uint16_t port = startBrowserListener();
  const std::string session = loggedInToken(address("192.168.1.20"));
  for (const std::string& name : {std::string("widget.js"), std::string("theme.css")}) {
    SCOPED_TRACE(name);
    const std::string bytes = "document.title = 'ran'; body { color: red }";
    write(notes / name, bytes);
    const std::int64_t id = itemAt(6, (notes / name).string());
    const std::string answer =
        exchange(port, "GET /original/" + std::to_string(id) +
                           " HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: tessaro_session=" + session + "\r\n\r\n");
    ASSERT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer;
    const std::string head = answer.substr(0, answer.find("\r\n\r\n") + 2);
    for (const std::string& line :
         {"Content-Disposition: attachment; filename=\"" + name + "\"; filename*=UTF-8''" + name,
          std::string("Content-Security-Policy: sandbox; frame-ancestors 'none'"),
          std::string("Content-Type: application/octet-stream"),
          std::string("X-Content-Type-Options: nosniff")}) {
      EXPECT_NE(head.find("\r\n" + line + "\r\n"), std::string::npos) << line << "\n" << head;
    }
    EXPECT_TRUE(answer.ends_with("\r\n\r\n" + bytes)) << answer;
  }
}

TEST_F(OriginalFileTest, TheDownloadNameCannotBreakOutOfItsHeader) {
  struct Case {
    std::string name;
    std::string disposition;
  };
  const std::vector<Case> cases = {
      {"a\"b;c\\d,e.html", "attachment; filename=\"abcde.html\"; filename*=UTF-8''abcde.html"},
      {"r\xC3\xA9sum\xC3\xA9 1.svg",
       "attachment; filename=\"r__sum__ 1.svg\"; filename*=UTF-8''r%C3%A9sum%C3%A9%201.svg"},
      {"x\r\nSet-Cookie: a=b.bin",
       "attachment; filename=\"xSet-Cookie: a=b.bin\"; filename*=UTF-8''xSet-Cookie%3A%20a%3Db.bin"},
      {"\"\"", "attachment; filename=\"download\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(web_pages::attachmentContentDisposition(c.name), c.disposition);
  }
}

TEST_F(OriginalFileTest, ConfinementResolvesBothSidesAndNeedsAFolderAndARegularFile) {
  write(notes / "a.txt", "a");
  write(dir / "plain-file", "x");
  fs::create_symlink(notes, dir / "notes-link");
  const std::string real = fs::canonical(notes / "a.txt").string();
  struct Case {
    std::string file;
    std::string root;
    std::optional<std::string> resolved;
  };
  const std::vector<Case> cases = {
      {(notes / "a.txt").string(), notes.string(), real},
      {(notes / "a.txt").string(), notes.string() + "/", real},
      {(dir / "notes-link" / "a.txt").string(), notes.string(), real},
      {(notes / "a.txt").string(), (dir / "notes-link").string(), real},
      {notes.string() + "/sub/../a.txt", notes.string() + "/./", real},
      {(notes / "a.txt").string(), (dir / "plain-file").string(), std::nullopt},
      {(notes / "a.txt").string(), (dir / "missing").string(), std::nullopt},
      {(notes / "a.txt").string(), "", std::nullopt},
      {"", notes.string(), std::nullopt},
      {(notes / "a.txt").string() + std::string(1, '\0') + "x", notes.string(), std::nullopt},
      {"/dev/null", "/dev", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file + " in " + c.root);
    const auto resolved = WebServer::safeResolvedFileURL(c.file, c.root);
    EXPECT_EQ(resolved ? std::optional<std::string>(resolved->string()) : std::nullopt, c.resolved);
  }
  // Relative paths count from the working folder.
  const fs::path before = fs::current_path();
  fs::current_path(dir.path());
  const auto relative = WebServer::safeResolvedFileURL("notes/a.txt", "notes");
  const auto outside = WebServer::safeResolvedFileURL("plain-file", "notes");
  fs::current_path(before);
  EXPECT_EQ(relative ? relative->string() : std::string(), real);
  EXPECT_FALSE(outside);
}

TEST_F(OriginalFileTest, TheBrowserRouteReachesItemsByNumberOnly) {
  storePassword();
  const std::string session = loggedInToken(address("192.168.1.20"));
  write(notes / "five.txt", "five");
  std::int64_t five = 0;
  while (five < 5) five = itemAt(6, (notes / "five.txt").string());
  ASSERT_EQ(five, 5);
  const auto ask = [&](const std::string& path) {
    return plain(browser(apiRequest("GET", path, {}, {{"cookie", "tessaro_session=" + session}})));
  };
  EXPECT_EQ(bytesOf(ask("/original/+5")), "five");
  EXPECT_EQ(bytesOf(ask("/original/5")), "five");
  for (const std::string& path :
       {std::string("/original/0"), std::string("/original/-3"), std::string("/original/abc")}) {
    SCOPED_TRACE(path);
    const HTTPResponse answer = ask(path);
    EXPECT_EQ(answer.statusCode, 404);
    EXPECT_EQ(answer.body, "Not Found");
  }
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
