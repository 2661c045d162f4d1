/*
 * Creates files in a fresh temporary folder and checks what lies on disk afterwards: the bytes
 * through a separate read, the permissions through stat. Paths that cannot become a plain file
 * must raise std::system_error.
 */
#include "core/json/JsonLinesFile.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <system_error>

#include "RecorderTestSupport.h"
#include "support/TempDir.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

namespace fs = std::filesystem;
using testing_support::readFile;

TEST(JsonLinesFile, ANewFileIsReadableByItsOwnerAlone) {
  testing_support::TempDir dir;
  auto file = JsonLinesFile::create(dir / "a.jsonl");
  file->appendLine("{\"a\":1}");
  file->appendLine("{}");
  struct stat info {};
  ASSERT_EQ(::stat((dir / "a.jsonl").c_str(), &info), 0);
  // The mask drops the file type bits of st_mode, leaving only the permission bits to compare.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(readFile(dir / "a.jsonl"), "{\"a\":1}\n{}\n");
  EXPECT_EQ(file->path(), dir / "a.jsonl");
}

TEST(JsonLinesFile, AnExistingFileIsEmptiedAndMadePrivate) {
  testing_support::TempDir dir;
  std::ofstream(dir / "a.jsonl") << "old\n";
  // Starting from 0644 shows that create tightens the mode of a file already there, not just of
  // one it makes.
  fs::permissions(dir / "a.jsonl", fs::perms(0644));
  auto file = JsonLinesFile::create(dir / "a.jsonl");
  EXPECT_EQ(readFile(dir / "a.jsonl"), "");
  struct stat info {};
  ASSERT_EQ(::stat((dir / "a.jsonl").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST(JsonLinesFile, ALinkAFifoAndAFolderAreRefused) {
  testing_support::TempDir dir;
  std::ofstream(dir / "target") << "keep\n";
  fs::create_symlink(dir / "target", dir / "link");
  EXPECT_THROW(JsonLinesFile::create(dir / "link"), std::system_error);
  // The kept text shows that the link was refused before its target could be emptied.
  EXPECT_EQ(readFile(dir / "target"), "keep\n");

  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  // Nothing reads from this FIFO, so a create that waited for a reader would hang here.
  EXPECT_THROW(JsonLinesFile::create(dir / "fifo"), std::system_error);

  fs::create_directory(dir / "folder");
  EXPECT_THROW(JsonLinesFile::create(dir / "folder"), std::system_error);
  EXPECT_THROW(JsonLinesFile::create(dir / "missing" / "a.jsonl"), std::system_error);
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
