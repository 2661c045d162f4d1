// The private image scheme on real files and links in a temporary folder: only regular files below
// the permitted folder are served, with their MIME type; everything else fails without blocking.
#include "ui/markdown/LocalFileSchemeResolver.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "support/TempDir.h"
#include "ui/markdown/MarkdownLinkRules.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

namespace fs = std::filesystem;

// Makes the missing parent folders first, because ofstream does not create them. The stream is a
// temporary, so the file is flushed and closed at the end of that statement and can be read as
// soon as the function returns.
void writeFile(const fs::path& path, const std::string& data) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << data;
}

// The address the page makes for a file path.
std::optional<Url> pageAddress(const std::string& path) {
  const std::optional<std::string> fileURL = fileURLText(path);
  if (!fileURL) return std::nullopt;
  // Goes through the same rule that the page uses for its images, so the tests exercise the real
  // encoding. An empty result from either step is passed on, and load accepts it as an address
  // that is not there.
  const std::optional<std::string> local = MarkdownLinkRules::localImageURL(*Url::parse(*fileURL));
  return local ? Url::parse(*local) : std::nullopt;
}

class LocalFileSchemeResolverTest : public testing::Test {
 protected:
  LocalFileSchemeResolverTest() {
    // The layout holds one case for each rule: a name with a space, a non-ASCII letter and an
    // upper-case extension, a file outside, a sibling folder whose name begins with "root", a link
    // that leaves the root and a link that stays in it.
    writeFile(root / "img.png", "png");
    writeFile(root / "sub" / "naïve photo.PNG", "photo");
    writeFile(outside / "secret.png", "secret");
    writeFile(fs::path(temp.path().string() + "/root2") / "x.png", "sibling");
    fs::create_symlink(outside / "secret.png", root / "link.png");
    fs::create_symlink(root / "img.png", root / "inner-link.png");
    resolver.setFileAccessRoot(Url::parse(*fileURLText(root.string() + "/")));
  }

  // The order matters: root and outside are built from temp, and members are destroyed in reverse,
  // so the folder outlives everything that refers to it.
  testing_support::TempDir temp;
  fs::path root = temp / "root";
  fs::path outside = temp / "outside";
  LocalFileSchemeResolver resolver;
};

TEST_F(LocalFileSchemeResolverTest, ServesFilesInsideWithTheirType) {
  const auto photo = resolver.load(pageAddress((root / "sub" / "naïve photo.PNG").string()));
  ASSERT_TRUE(photo.has_value());
  EXPECT_EQ(photo->mimeType, "image/png");
  EXPECT_EQ(photo->data, "photo");
  // The path comes back fully decoded, equal to the one on disk, after its trip through both
  // layers of percent encoding.
  EXPECT_EQ(photo->path, (root / "sub" / "naïve photo.PNG").string());
  const auto inner = resolver.load(pageAddress((root / "inner-link.png").string()));
  ASSERT_TRUE(inner.has_value()) << "a link that stays inside";
  EXPECT_EQ(inner->data, "png");

  // A file as the root permits its folder.
  writeFile(root / "note.md", "# note");
  // The root may name a file, here a note, and then the folder holding it is what is permitted.
  // That folder as an address of its own is still refused because it is no regular file.
  LocalFileSchemeResolver byFile(Url::parse(*fileURLText((root / "note.md").string())));
  EXPECT_TRUE(byFile.load(pageAddress((root / "img.png").string())).has_value());
  EXPECT_FALSE(byFile.resolveLocalFileURL(pageAddress(root.string())).path.has_value())
      << "the folder itself";
  // The root file does not have to exist. With gone.md missing, its folder is still the limit, so
  // the neighbour loads and the file outside does not.
  LocalFileSchemeResolver byMissingFile(Url::parse(*fileURLText((root / "gone.md").string())));
  EXPECT_TRUE(byMissingFile.load(pageAddress((root / "img.png").string())).has_value());
  EXPECT_FALSE(byMissingFile.load(pageAddress((outside / "secret.png").string())).has_value());
}

TEST_F(LocalFileSchemeResolverTest, RefusesEverythingElse) {
  // The path is encoded twice, once as in a file address and once more as a query value, so "/"
  // becomes "%2F" and then "%252F". The resolver undoes both layers before it looks at the path.
  const std::string encodedRoot =
      percentEncoded(percentEncoded(root.string(), UrlCharacters::unreserved), UrlCharacters::unreserved);
  // The first group climbs out with "..", follows a link out, names the root with and without a
  // slash, and names root2/x.png, which a bare comparison of string beginnings would let through.
  // The rest are a missing file, no path, another host, an upper-case scheme, a file address and a
  // relative path.
  const std::string cases[] = {
      "tessaro-local://file?path=" + encodedRoot + "%252F..%252Foutside%252Fsecret.png",
      "tessaro-local://file?path=" + encodedRoot + "%252Flink.png",
      "tessaro-local://file?path=" + encodedRoot,
      "tessaro-local://file?path=" + encodedRoot + "%252F",
      "tessaro-local://file?path=" + encodedRoot + "2%252Fx.png",
      "tessaro-local://file?path=" + encodedRoot + "%252Fmissing.png",
      "tessaro-local://file?path=",
      "tessaro-local://file",
      "tessaro-local://other?path=" + encodedRoot + "%252Fimg.png",
      "TESSARO-LOCAL://file?path=" + encodedRoot + "%252Fimg.png",
      "file://" + root.string() + "/img.png",
      "tessaro-local://file?path=img.png",
  };
  for (const std::string& text : cases) {
    const std::optional<Url> address = Url::parse(text);
    // Each text has to parse, otherwise the refusal below would come from the missing address and
    // prove nothing about the resolver.
    ASSERT_TRUE(address.has_value()) << text;
    const LocalFileSchemeResolver::Resolution resolution = resolver.resolveLocalFileURL(address);
    EXPECT_FALSE(resolution.path.has_value()) << text;
    // A refusal still names a type, the general one, even for addresses that end in .png.
    EXPECT_EQ(resolution.mimeType, "application/octet-stream") << text;
    EXPECT_FALSE(resolver.load(address).has_value()) << text;
  }
  // This is the counterpart to the refusals: if the hand-made encoding were wrong, all of them
  // would pass for the wrong reason.
  EXPECT_TRUE(
      resolver.load(Url::parse("tessaro-local://file?path=" + encodedRoot + "%252Fimg.png")).has_value())
      << "the same form works for a file inside";
  EXPECT_FALSE(LocalFileSchemeResolver().load(pageAddress((root / "img.png").string())).has_value())
      << "no root";
  EXPECT_FALSE(resolver.resolveLocalFileURL(std::nullopt).path.has_value());
}

TEST_F(LocalFileSchemeResolverTest, AFifoFailsWithoutBlocking) {
  const fs::path fifo = root / "x.png";
  fs::remove(fifo);
  // Opening a FIFO for reading normally waits until someone opens it for writing. Nobody does
  // here, so a resolver that opened it that way would hang the test instead of failing it. The
  // name ends in .png, so the refusal comes from the kind of file and not from its extension.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_FALSE(resolver.load(pageAddress(fifo.string())).has_value());
  fs::create_directories(root / "dir.png");
  EXPECT_FALSE(resolver.load(pageAddress((root / "dir.png").string())).has_value());
}

// Nothing exists at these paths, so the type is read from the name alone. "/a/png" has no dot and
// therefore no extension, and gets the general type like the unknown .txt.
TEST(LocalFileSchemeResolverMimeType, ByLowerCasedExtension) {
  const std::pair<const char*, const char*> cases[] = {
      {"/a/x.png", "image/png"},
      {"/a/x.JPG", "image/jpeg"},
      {"/a/x.jpeg", "image/jpeg"},
      {"/a/x.gif", "image/gif"},
      {"/a/x.webp", "image/webp"},
      {"/a/x.svg", "image/svg+xml"},
      {"/a/x.bmp", "image/bmp"},
      {"/a/x.TIFF", "image/tiff"},
      {"/a/x.tif", "image/tiff"},
      {"/a/x.heic", "image/heic"},
      {"/a/x.heif", "image/heif"},
      {"/a/x.txt", "application/octet-stream"},
      {"/a/png", "application/octet-stream"},
  };
  for (const auto& [path, type] : cases) EXPECT_EQ(LocalFileSchemeResolver::mimeType(path), type) << path;
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
