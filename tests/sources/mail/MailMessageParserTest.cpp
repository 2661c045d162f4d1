// The Mail message parser over .emlx files written into a MailFixture store (its HOME stands in for
// the user's): layouts good and broken, header rules, the body chosen from real MIME trees, and the
// three date sources in their orders.
#include "sources/mail/MailMessageParser.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "core/text/Regex.h"
#include "sources/mail/PropertyList.h"
#include "support/MailFixture.h"
#include "support/RandomPieces.h"
#include "support/ScopedLogLevel.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

namespace fs = std::filesystem;
using std::chrono::seconds;
using std::chrono::system_clock;
using testing_support::MailFixture;
using P = MailMessageParser;

// The argument counts whole seconds from 1970-01-01 UTC, so expected times carry no fraction and
// compare equal only to a parsed time that has none.
system_clock::time_point at(std::int64_t s) { return system_clock::time_point(seconds(s)); }

constexpr std::int64_t kSent = 1700000000;  // 2023-11-14T22:13:20Z
// A hundred million seconds before kSent, so a date taken from the wrong source cannot pass for
// the right one.
constexpr std::int64_t kReceived = 1600000000;

// Counts by starting each search one character after the last match began, so overlapping matches
// count too: "aa" occurs twice in "aaa". The log tests need a number, since finding the text once
// would not show that it was printed only once.
std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (auto found = text.find(part); found != std::string::npos; found = text.find(part, found + 1)) ++count;
  return count;
}

class MailMessageParserTest : public ::testing::Test {
 protected:
  // A file in the store that is not listed in the Envelope Index, holding exactly these bytes.
  fs::path writeFile(const std::string& bytes, std::int64_t rowId = 900) {
    // The row id becomes the file name, so two calls with the same id in one test name the same
    // path. Parse a file before writing the next one under the default id 900.
    const fs::path file =
        mail.mailboxFolder("INBOX") / "S" / "Data" / "Messages" / (std::to_string(rowId) + ".emlx");
    MailFixture::writeBytes(file, bytes);
    return file;
  }
  // An unlisted message given whole, without property-list dates.
  ParsedMailMessage parseMessage(const std::string& rfc822) {
    // With neither an index row nor a property list, the Date header is the only source left for
    // either date. Tests of header dates and of missing dates rest on this.
    return parser.parseEmlx(writeFile(MailFixture::emlxFile(rfc822, "")), std::string("INBOX"));
  }
  // Goes through the whole file parser rather than a body routine, so each expectation also covers
  // the splitting of headers from body and the final tidying of the text.
  std::string bodyOf(const std::string& rfc822) { return parseMessage(rfc822).body; }

  MailFixture mail;
  // The instance is shared by the whole program, and the tests call its static clearCaches() where
  // they need it to start without remembered data.
  const MailMessageParser& parser = MailMessageParser::shared();
};

// A multipart message under boundary "B" with the given parts (each its header lines, a blank
// line and its body).
std::string multipart(const std::string& type, const std::vector<std::string>& parts,
                      const std::string& boundary = "B") {
  // The boundary is written in quotes, so one holding spaces or semicolons would still be read as
  // a single value.
  std::string message = "Subject: Parts\r\nContent-Type: " + type + "; boundary=\"" + boundary + "\"\r\n\r\n";
  // Text before the first delimiter belongs to no part. It must not show in a body taken from a
  // part, but it does appear when no part can be used and the whole body is returned.
  message += "This is a multi-part message.\r\n";
  // The line break added after a part belongs to the delimiter that follows, so a part ending in
  // "Hi" yields "Hi" with no line break after it.
  for (const std::string& part : parts) message += "--" + boundary + "\r\n" + part + "\r\n";
  message += "--" + boundary + "--\r\n";
  return message;
}

TEST_F(MailMessageParserTest, TheByteCountLineSplitsMessageFromPropertyList) {
  const std::string message = "Subject: Hi\n";
  // The count is written by hand as 12 below. Changing the message without the count would turn
  // this into a test of a wrong count, so the test stops here first.
  ASSERT_EQ(message.size(), 12u);
  MailFixture::Message dates;
  dates.dateSent = kSent;
  // White space on both sides of the number is allowed. After the 12 bytes the property list
  // starts at once, and its sent date serves as both dates because row 900 is not in the index.
  const ParsedMailMessage parsed =
      parser.parseEmlx(writeFile(" 12 \n" + message + MailFixture::plistText(dates)), std::string("Box"));
  EXPECT_EQ(parsed.subject, "Hi");
  EXPECT_EQ(parsed.body, "");
  EXPECT_EQ(parsed.date, at(kSent));
  EXPECT_EQ(parsed.sentDate, at(kSent));
  EXPECT_EQ(parsed.mailbox, "Box");
  // A leading plus sign is accepted, and the file may end right after the message. The mailbox is
  // handed through as given, so none in means none out.
  EXPECT_EQ(parser.parseEmlx(writeFile("+12\n" + message), std::nullopt).mailbox, std::nullopt);
}

TEST_F(MailMessageParserTest, BrokenLayoutsThrowMalformed) {
  // The first line must hold one positive whole number and nothing else but white space. Words,
  // zero, a negative number, an empty line, a lone sign and text after the number all fail, as do
  // a count with nothing after it, a file without a line feed and an empty file.
  const std::string cases[] = {
      "abc\nSubject: x\n\nbody",
      "0\nSubject: x\n\nbody",
      "-5\nSubject: x\n\nbody",
      "\nSubject: x\n\nbody",
      "12 x\nSubject: x\n\nbody",
      "+\nSubject: x\n",
      "12\n",
      "no line feed at all",
      "\xFF\xFE\nSubject: x\n",
      "",
  };
  for (const std::string& bytes : cases) {
    try {
      parser.parseEmlx(writeFile(bytes), std::nullopt);
      // Records the failure without leaving the loop, so one layout that parses by mistake does
      // not hide the results of the rest.
      ADD_FAILURE() << "parsed: " << bytes;
    } catch (const MailParserError& error) {
      // Only the parser's own error is caught. Another exception type would leave the loop and
      // fail the test, so this also fixes which type callers have to handle.
      EXPECT_EQ(error.kind(), MailParserError::Kind::malformed) << bytes;
    }
  }
}

// A wrong count must not cut the message short or pull property-list bytes into the body. The
// parser is expected to find where the property list starts and take that as the message's end, in
// both list formats.
TEST_F(MailMessageParserTest, AByteCountThatDoesNotFitItsMessageGivesWayToThePropertyList) {
  MailFixture::Message m;
  m.rowId = 900;
  m.subject = "Whole";
  m.dateSent = kSent;
  const std::string rfc822 = MailFixture::rfc822Text(m);
  const std::size_t size = rfc822.size();
  // The sizes are unsigned, so size - 20 would wrap round to a huge number for a very short
  // message. Above 40 bytes it stays a real position inside the text.
  ASSERT_GT(size, 40u);
  for (const MailFixture::PlistFormat format :
       {MailFixture::PlistFormat::xml, MailFixture::PlistFormat::binary}) {
    m.plistFormat = format;
    // Built inside the loop because its length differs between the formats, and one of the counts
    // below is placed exactly one byte past the end of message and list together.
    const std::string plist = MailFixture::plistText(m);
    // Short of the message, down into its headers; past it, into the property list or the file's end.
    for (const std::uint64_t count : {std::uint64_t{1}, std::uint64_t{size - 20}, std::uint64_t{size + 20},
                                      std::uint64_t{size + plist.size() + 1}, std::uint64_t{99999999999}}) {
      // The notice is looked for in the output, so logging is opened fully for this pass. The
      // scope ends with each pass, so the level does not carry over into later tests.
      testing_support::ScopedLogLevel level(LogLevel::full);
      ::testing::internal::CaptureStdout();
      // Only the number on the first line changes between passes; the message and list after it
      // stay the same. Every count must therefore give the same parsed result.
      const fs::path file = writeFile(std::to_string(count) + "\n" + rfc822 + plist);
      const ParsedMailMessage parsed = parser.parseEmlx(file, std::nullopt);
      // Ends the capture before the first expectation, so failure messages reach the real output
      // instead of the captured text.
      const std::string printed = ::testing::internal::GetCapturedStdout();
      EXPECT_EQ(parsed.subject, "Whole") << count;
      EXPECT_EQ(parsed.messageId, "900@example.com") << count;
      EXPECT_EQ(parsed.body, "Body text") << count;
      EXPECT_EQ(parsed.sentDate, at(kSent)) << count;
      // The notice names both the count that was read and the length really used. For a message of
      // 200 bytes with the count 180, it would give 180 as the wrong count and 200 as the bytes
      // read.
      EXPECT_NE(printed.find("MailMessageParser: the byte count " + std::to_string(count) + " of " +
                             file.string() + " does not fit its message; read up to the property list (" +
                             std::to_string(size) + " bytes)"),
                std::string::npos)
          << printed;
    }
  }
  // The count that fits says nothing, before a property list or white space and one, or alone.
  m.plistFormat = MailFixture::PlistFormat::xml;
  // The loop above left m in the binary format, so the list is made again once the format is back
  // to XML.
  const std::string plist = MailFixture::plistText(m);
  // A line feed between message and list is not part of the count. The count still equals the
  // message size and must be accepted without a notice.
  for (const std::string& between : {std::string(), std::string("\n")}) {
    testing_support::ScopedLogLevel level(LogLevel::full);
    ::testing::internal::CaptureStdout();
    const ParsedMailMessage parsed =
        parser.parseEmlx(writeFile(std::to_string(size) + "\n" + rfc822 + between + plist), std::nullopt);
    EXPECT_EQ(::testing::internal::GetCapturedStdout().find("does not fit"), std::string::npos);
    EXPECT_EQ(parsed.body, "Body text");
    EXPECT_EQ(parsed.sentDate, at(kSent));
  }
  // Without any property list, a count past the end runs to the end.
  for (const std::string& count : {std::to_string(size), std::string("99999999999999999999")}) {
    const ParsedMailMessage parsed = parser.parseEmlx(writeFile(count + "\n" + rfc822), std::nullopt);
    EXPECT_EQ(parsed.subject, "Whole") << count;
    EXPECT_EQ(parsed.body, "Body text") << count;
  }
  // A property list with no message before it is no message file.
  EXPECT_THROW(parser.parseEmlx(writeFile("30\n" + plist), std::nullopt), MailParserError);
}

// Callers can tell a file that could not be read from one that was read and found broken, because
// the two arrive as different exception types.
TEST_F(MailMessageParserTest, AnUnreadableFileThrowsTheFileSystemsError) {
  try {
    parser.parseEmlx(mail.accountFolder() / "missing" / "1.emlx", std::nullopt);
    // The missing file must throw. Without this line a parser that returned an empty message would
    // pass the test.
    FAIL() << "parsed a missing file";
  } catch (const MailParserError&) {
    // Handlers are tried in order, so the parser's own error is caught here before the wider
    // system_error handler can see it.
    FAIL() << "a read error became a parser error";
  } catch (const std::system_error& error) {
    // Comparing with std::errc matches the portable condition, whatever number the platform gives
    // to a missing file.
    EXPECT_EQ(error.code(), std::errc::no_such_file_or_directory);
  }
}

TEST_F(MailMessageParserTest, HeadersUnfoldAndTheLastOccurrenceWins) {
  // The input mixes line ends on purpose: CRLF, a vertical tab after the Cc value and the Unicode
  // line separator after the To value each have to end a line.
  const P::Headers headers = P::parseHeaders(
      " x: y\r\nSubject: first\r\nSUBJECT: Hello\r\n\tworld\r\nno colon here\r\n  again\r\n"
      "Cc:\t a@example.com \x0B"
      "To: b@example.com\xE2\x80\xA8X-Empty:\r\n");
  // The first line starts with a space, yet no header comes before it to continue. It is read as a
  // header, and its name keeps the space.
  EXPECT_EQ(headers.at(" x"), "y");
  // Names compare without regard to case, so SUBJECT replaces the first Subject. The line without
  // a colon is dropped and does not end the header, so "again" still joins it, and each fold
  // becomes one space.
  EXPECT_EQ(headers.at("subject"), "Hello world again");
  EXPECT_EQ(headers.at("cc"), "a@example.com");
  EXPECT_EQ(headers.at("to"), "b@example.com");
  // A header with nothing after its colon is stored as an empty string. Turning blank values into
  // absent fields happens later, when the message is put together.
  EXPECT_EQ(headers.at("x-empty"), "");
  // Five names remain: " x", subject, cc, to and x-empty. A sixth would mean that the line without
  // a colon was stored or that Subject was kept twice.
  EXPECT_EQ(headers.size(), 5u);

  // A continuation before any header is a line of its own.
  EXPECT_EQ(P::parseHeaders("\tfolded: value").at("\tfolded"), "value");
}

TEST_F(MailMessageParserTest, HeaderFieldsAreDecodedAndNormalised) {
  // The two encoded words in From decode to "Hello" and "World". White space between neighbouring
  // encoded words is dropped, which gives "HelloWorld", while the space before the plain address
  // stays. In the Q form an underscore stands for a space, so "a_b" becomes "a b".
  const ParsedMailMessage parsed = parseMessage(
      "Subject: Hello\r\n\tworld\r\nFrom: =?UTF-8?B?SGVsbG8=?= =?UTF-8?B?V29ybGQ=?= <a@example.com>\r\n"
      "To:   \r\nCc: =?UTF-8?Q?a_b?= plain\r\nMessage-ID:  <abc@x> \r\n\r\nBody");
  EXPECT_EQ(parsed.subject, "Hello world");
  EXPECT_EQ(parsed.from, "HelloWorld <a@example.com>");
  // A header that is present but holds only white space counts as absent, so callers need to check
  // for a missing value and not for an empty string as well.
  EXPECT_EQ(parsed.to, std::nullopt);
  EXPECT_EQ(parsed.cc, "a b plain");
  EXPECT_EQ(parsed.messageId, "abc@x");
  EXPECT_EQ(parsed.body, "Body");

  // Subject differs from the other fields: when blank or missing it gets a fixed placeholder and
  // is never absent. An id made only of brackets leaves nothing after trimming and is absent.
  const ParsedMailMessage blank = parseMessage("Subject:    \r\nMessage-ID: <>\r\n\r\nBody");
  EXPECT_EQ(blank.subject, "(No Subject)");
  EXPECT_EQ(blank.messageId, std::nullopt);
  EXPECT_EQ(parseMessage("From: a@example.com\r\n\r\nBody").subject, "(No Subject)");

  // All brackets at the ends go, doubled ones too, but the letter case is kept, so ids that differ
  // only in case stay different.
  EXPECT_EQ(P::normalizedMessageId(std::string("<<Mixed.Case@X>>")), "Mixed.Case@X");
  EXPECT_EQ(P::normalizedMessageId(std::string(" \t ")), std::nullopt);
  EXPECT_EQ(P::normalizedMessageId(std::nullopt), std::nullopt);
}

TEST_F(MailMessageParserTest, ContentTypeParametersAreReadLeniently) {
  struct Case {
    std::string type;
    std::optional<std::string> boundary;
    std::optional<std::string> charset;
  };
  // Names match in any case and may have spaces round the equals sign. A semicolon inside quotes
  // does not end the value, a missing closing quote is forgiven, and single quotes are removed
  // together with the spaces just inside them.
  const Case cases[] = {
      {"multipart/mixed; BOUNDARY=\"a b;c\"; charset=UTF-8", "a b;c", "UTF-8"},
      {"multipart/mixed; boundary=plain;x=y", "plain", std::nullopt},
      {"multipart/mixed; boundary=\"unclosed", "unclosed", std::nullopt},
      {"multipart/mixed; boundary=' quoted '", "quoted", std::nullopt},
      {"multipart/mixed; boundary=", "", std::nullopt},
      {"text/plain; Charset = \"iso-8859-1\" ; format=flowed", std::nullopt, "iso-8859-1"},
      {"text/plain; charset=''", std::nullopt, std::nullopt},
      {"text/plain; charset", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    // The two readers treat an empty value differently. "boundary=" gives an empty string, while a
    // charset of two quotes gives no value at all.
    EXPECT_EQ(P::boundaryValue(c.type), c.boundary) << c.type;
    EXPECT_EQ(P::charsetValue(c.type), c.charset) << c.type;
  }
}

TEST_F(MailMessageParserTest, AlternativeBodiesPreferPlainTextWithWords) {
  // Plain text wins over HTML when both hold words, so no HTML conversion shows in the result.
  EXPECT_EQ(bodyOf(multipart("multipart/alternative", {"Content-Type: text/plain; charset=utf-8\r\n\r\nHi",
                                                       "Content-Type: text/html\r\n\r\n<p>Hello</p>"})),
            "Hi");
  // A plain part of only spaces, tabs and line breaks counts as empty and gives way to the HTML
  // part. Its two paragraphs become two lines.
  EXPECT_EQ(bodyOf(multipart("multipart/alternative", {"Content-Type: text/plain\r\n\r\n   \r\n\t",
                                                       "Content-Type: text/html\r\n\r\n<p>A</p><p>B</p>"})),
            "A\nB");
  // A text/plain part after HTML still wins when it has text; the first HTML part is the one kept.
  EXPECT_EQ(bodyOf(multipart("multipart/mixed",
                             {"Content-Type: text/html\r\n\r\n<p>Page</p>",
                              "Content-Type: text/plain; name=notes.txt\r\nContent-Disposition: attachment; "
                              "filename=notes.txt\r\n\r\nAttached notes"})),
            "Attached notes");
  // Neither the second HTML part nor the empty plain part at the end may replace the first HTML
  // part, so candidates are not simply overwritten as the parts are walked.
  EXPECT_EQ(bodyOf(multipart("multipart/alternative", {"Content-Type: text/html\r\n\r\n<p>One</p>",
                                                       "Content-Type: text/html\r\n\r\n<p>Two</p>",
                                                       "Content-Type: text/plain\r\n\r\n"})),
            "One");
  // Only an empty plain part: the body is empty rather than the raw message.
  EXPECT_EQ(bodyOf(multipart("multipart/alternative", {"Content-Type: text/plain\r\n\r\n  "})), "");
}

TEST_F(MailMessageParserTest, NestedPartsAreSearchedDepthFirstAndAttachmentsIgnored) {
  // In quoted-printable, =C3=A9 gives the two bytes of é, and an equals sign at a line's end joins
  // it to the next line. "lait=" and " today" therefore become "lait today", with the space coming
  // from the second line.
  const std::string alternative =
      "Content-Type: multipart/alternative; boundary=\"inner\"\r\n\r\n"
      "--inner\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: "
      "quoted-printable\r\n\r\n"
      "caf=C3=A9 au lait=\r\n today\r\n"
      "--inner\r\nContent-Type: text/html\r\nContent-Transfer-Encoding: base64\r\n\r\nPHA+SGk8L3A+\r\n"
      "--inner--";
  // The PDF comes first and carries base64 data that would decode, so it is left out because of
  // its type and not because it cannot be read.
  EXPECT_EQ(
      bodyOf(multipart("multipart/mixed",
                       {"Content-Type: application/pdf\r\nContent-Transfer-Encoding: base64\r\n\r\nJVBERi0x",
                        alternative})),
      "café au lait today");

  // The nested plain part is empty: the nested HTML is kept, and a later plain part with text wins.
  const std::string htmlOnly =
      "Content-Type: multipart/alternative; boundary=inner\r\n\r\n"
      "--inner\r\nContent-Type: text/plain\r\n\r\n \r\n"
      "--inner\r\nContent-Type: text/html\r\nContent-Transfer-Encoding: base64\r\n\r\nPHA+SGk8L3A+\r\n"
      "--inner--";
  // The base64 text decodes to "<p>Hi</p>". The transfer encoding is undone before the HTML is
  // turned into text, which is why the result is just "Hi".
  EXPECT_EQ(bodyOf(multipart("multipart/mixed", {htmlOnly})), "Hi");
  // HTML found deeper in the tree is only a fallback. The search goes on past the nested
  // multipart, and the plain part beside it takes over because it has text.
  EXPECT_EQ(bodyOf(multipart("multipart/mixed", {htmlOnly, "Content-Type: text/plain\r\n\r\nLater text"})),
            "Later text");
}

TEST_F(MailMessageParserTest, SignaturePartsAreSkipped) {
  // The signature's name parameter contains "text/plain". Looking for that text anywhere in the
  // Content-Type line would pick the signature block as the body, so such parts have to be ruled
  // out first.
  EXPECT_EQ(bodyOf(multipart("multipart/signed; protocol=\"application/pgp-signature\"",
                             {"Content-Type: application/pgp-signature; name=\"text/plain.asc\"\r\n\r\n"
                              "-----BEGIN PGP SIGNATURE-----",
                              "Content-Type: text/plain\r\n\r\nSigned words"})),
            "Signed words");
  // The same trap for HTML: the signature part carries "text/html" in a parameter and stands
  // before the real page, so it would be kept as the first HTML part.
  EXPECT_EQ(bodyOf(multipart("multipart/signed",
                             {"Content-Type: application/pkcs7-signature; x=text/html\r\n\r\n<p>sig</p>",
                              "Content-Type: text/html\r\n\r\n<p>Shown</p>"})),
            "Shown");
}

// A message has to stay raw bytes until the charset of each part is known. The byte E9 is é in
// ISO-8859-1 but is not valid UTF-8 by itself, so decoding the whole file as UTF-8 first would
// lose the letter.
TEST_F(MailMessageParserTest, PartBytesAreDecodedByTheirOwnCharset) {
  // 8-bit text in a charset other than UTF-8 inside a multipart body keeps its letters.
  EXPECT_EQ(bodyOf(multipart("multipart/mixed",
                             {"Content-Type: text/plain; charset=iso-8859-1\r\nContent-Transfer-Encoding: "
                              "8bit\r\n\r\ncaf\xE9"})),
            "café");
  // The charset of the message's own Content-Type counts as well when there are no parts: these
  // six KOI8-R bytes are the six letters of the expected word.
  EXPECT_EQ(bodyOf("Content-Type: text/plain; charset=koi8-r\r\n\r\n\xF0\xD2\xC9\xD7\xC5\xD4"), "Привет");
}

// Splitting has to be strict about where a delimiter stands but forgiving about broken parts,
// which are passed over. When every part is passed over, the body comes back with its delimiter
// lines still in it and CRLF turned into line feeds.
TEST_F(MailMessageParserTest, DelimitersCountOnlyAtLineStartsAndPartsWithoutHeadersAreSkipped) {
  // The text "--B" has other words before it on its line, so it does not end the part. Splitting
  // at every occurrence would cut the body down to "see".
  EXPECT_EQ(bodyOf(multipart("multipart/mixed", {"Content-Type: text/plain\r\n\r\nsee --B in the middle"})),
            "see --B in the middle");
  // A part without a blank line after its headers has no body; one without headers has no type.
  EXPECT_EQ(
      bodyOf(multipart("multipart/mixed", {"Content-Type: text/plain\r\nno blank line", "\r\nno headers",
                                           "Content-Type: text/html\r\n\r\n<b>Fallback</b>"})),
      "Fallback");
  // Alone, such parts leave no candidate: the whole body is the text.
  EXPECT_EQ(bodyOf(multipart("multipart/mixed", {"Content-Type: text/plain\r\nno blank line"})),
            "This is a multi-part message.\n--B\nContent-Type: text/plain\nno blank line\n--B--");
  // A line without a colon among a part's headers is dropped; its body follows the blank line.
  EXPECT_EQ(bodyOf(multipart("multipart/mixed", {"Content-Type: text/plain\r\nno colon\r\n\r\nafter blank"})),
            "after blank");
}

TEST_F(MailMessageParserTest, BodiesWithoutPartsAreReadWhole) {
  struct Case {
    std::string name;
    std::string message;
    std::string body;
  };
  // Tidying depends on the type: without a Content-Type the bracketed link and the Unsubscribe
  // line go, while under image/png the same word stays. Longer runs of blank lines shrink to one,
  // and a body that claims base64 but cannot be decoded is kept as written.
  const Case cases[] = {
      {"multipart without boundary", "Content-Type: multipart/mixed\r\n\r\nline one\r\n\r\n\r\nline two",
       "line one\n\nline two"},
      {"multipart with an empty boundary", "Content-Type: multipart/mixed; boundary=\"\"\r\n\r\n--\r\nText",
       "--\nText"},
      {"no content type",
       "Subject: x\r\n\r\nword [https://x.example/y] word\r\nUnsubscribe https://x.example", "word word"},
      {"html list", "Content-Type: text/html; charset=utf-8\r\n\r\n<ul><li>One</li><li>Two</li></ul>",
       "- One\n\n- Two"},
      {"html entity", "Content-Type: TEXT/HTML\r\n\r\n<p>Tom &amp; Jerry &eacute;t&#233;</p>",
       "Tom & Jerry \u00e9t\u00e9"},
      {"base64 plain",
       "Content-Type: text/plain\r\nContent-Transfer-Encoding: base64\r\n\r\nSGVsbG8sIHdvcmxkIQ==",
       "Hello, world!"},
      {"not base64 at all",
       "Content-Type: text/plain\r\nContent-Transfer-Encoding: base64\r\n\r\nHello, world!", "Hello, world!"},
      {"image", "Content-Type: image/png\r\n\r\nUnsubscribe", "Unsubscribe"},
      {"only headers", "Subject: no body\r\nContent-Type: text/plain", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(bodyOf(c.message), c.body) << c.name;
}

TEST_F(MailMessageParserTest, PropertyListSentDateWinsInEveryNumberFormAndFormat) {
  // Each of the six combinations gets its own row and file, numbered 1 to 6, so no pass can read
  // what an earlier one stored.
  std::int64_t rowId = 1;
  for (const auto format : {MailFixture::PlistFormat::xml, MailFixture::PlistFormat::binary}) {
    for (const auto number : {MailFixture::PlistNumber::integer, MailFixture::PlistNumber::real,
                              MailFixture::PlistNumber::string}) {
      MailFixture::Message message;
      message.rowId = rowId++;
      message.dateSent = kSent;
      // The received date goes into the message as well and would be a valid answer for the date.
      // Both expectations ask for kSent, so the property list's sent date has to be looked at
      // before any received date.
      message.dateReceived = kReceived;
      message.plistFormat = format;
      message.plistNumber = number;
      const ParsedMailMessage parsed = parser.parseEmlx(mail.add(message), std::string("INBOX"));
      // The row id in the failure text tells which combination failed: 1 to 3 are XML and 4 to 6
      // binary, each in the order integer, real, string.
      EXPECT_EQ(parsed.date, at(kSent)) << message.rowId;
      EXPECT_EQ(parsed.sentDate, at(kSent)) << message.rowId;
    }
  }
}

TEST_F(MailMessageParserTest, DatesFallBackFromIndexToPropertyListToHeader) {
  // The row's received date comes before its sent date and the property list's received date.
  MailFixture::Message indexed;
  indexed.rowId = 1;
  indexed.dateSent = kSent;
  indexed.dateReceived = kReceived;
  // Leaves the dates out of the property list. With its sent date there, that date would win and
  // the index would never decide the result.
  indexed.plistDates = false;
  const ParsedMailMessage fromIndex = parser.parseEmlx(mail.add(indexed), std::nullopt);
  // The row holds both dates. The message date takes the received one first, while the sent date
  // takes only the sent one, so the two fields follow different orders.
  EXPECT_EQ(fromIndex.date, at(kReceived));
  EXPECT_EQ(fromIndex.sentDate, at(kSent));

  // No row: the property list's received date is the date, the Date header the sent date.
  MailFixture::Message unlisted = indexed;
  // A new id together with listed = false keeps the index out of it, since row 1 does not belong
  // to this file.
  unlisted.rowId = 2;
  unlisted.listed = false;
  // Without this the property list would hold a sent date too, and both fields would come from
  // there before the Date header was read.
  unlisted.dateSent = std::nullopt;
  unlisted.plistDates = true;
  unlisted.rfc822 = "Date: Tue, 14 Nov 2023 22:13:20 +0000 (UTC)\r\nSubject: x\r\n\r\nBody";
  const ParsedMailMessage fromPlist = parser.parseEmlx(mail.add(unlisted), std::nullopt);
  EXPECT_EQ(fromPlist.date, at(kReceived));
  EXPECT_EQ(fromPlist.sentDate, at(kSent));

  // Neither: both from the Date header.
  const ParsedMailMessage fromHeader = parseMessage(*unlisted.rfc822);
  // No received date is left anywhere, so the time in the header, which equals kSent, fills both
  // fields.
  EXPECT_EQ(fromHeader.date, at(kSent));
  EXPECT_EQ(fromHeader.sentDate, at(kSent));
}

TEST_F(MailMessageParserTest, AnUnreadableDateHeaderLeavesBothDatesAbsentAndIsLoggedOnce) {
  testing_support::ScopedLogLevel level(LogLevel::full);
  ::testing::internal::CaptureStdout();
  // The comment in brackets is cut off before the header is read, so the logged text is 'not a
  // date' without it.
  const ParsedMailMessage parsed = parseMessage("Date: not a date (comment)\r\nSubject: x\r\n\r\nBody");
  const std::string printed = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(parsed.date, std::nullopt);
  EXPECT_EQ(parsed.sentDate, std::nullopt);
  // Both dates fall back to this header, so reading it once for each field would print the notice
  // twice. It has to be read once and the outcome shared.
  EXPECT_EQ(occurrences(printed, "failed to parse Date header"), 1u) << printed;
  // The Mail category, at information level.
  EXPECT_EQ(occurrences(printed,
                        ".mail - \u2139\uFE0F MailMessageParser: failed to parse Date header 'not a date'\n"),
            1u)
      << printed;
}

TEST_F(MailMessageParserTest, DateHeadersReadInTheirCommonForms) {
  struct Case {
    std::string text;
    std::optional<std::int64_t> seconds;
  };
  // A text without seconds means second 0, so 22:13 is kSent - 20. Offsets are taken away:
  // 03:43:20 +0530 on the 15th is 22:13:20 on the 14th. A time without a zone is read as UTC,
  // while text after the date or a 32nd day makes the whole value unreadable.
  const Case cases[] = {
      {"Tue, 14 Nov 2023 22:13:20 +0000", kSent},
      {"Tue, 14 Nov 2023 22:13:20 +0000 (UTC)", kSent},
      {"Tue, 14 Nov 2023 23:13:20 +0100", kSent},
      {"Tue, 14 Nov 2023 22:13 +0000", kSent - 20},
      {"Sat, 4 Nov 2023 22:13:20 +0000", kSent - 10 * 86400},
      {"Wed, 15 Nov 2023 03:43:20 +0530", kSent},
      {"Tue, 14 Nov 2023 22:13:20 GMT", kSent},
      {"Tue, 14 Nov 2023 22:13:20", kSent},
      {"14 Nov 2023 17:13:20 -0500", kSent},
      {"14 Nov 2023 22:13:20", kSent},
      {"Tue Nov 14 22:13:20 2023", kSent},
      {"2023-11-14 22:13:20 +0000", kSent},
      {"2023/11/14 22:13 +0000", kSent - 20},
      {"11/14/2023 22:13:20 +0000", kSent},
      {"2023-11-14 22:13:20.000Z", kSent},
      {"2023-11-14 23:13:20.250+01:00", kSent},
      {"Tue, 14 Nov 2023 22:13:20 +0000 trailing", std::nullopt},
      {"Tue, 32 Nov 2023 22:13:20 +0000", std::nullopt},
      // Beyond what the clock holds: absent rather than an overflowed time.
      {"Sat, 01 Jan 2400 00:00:00 +0000", std::nullopt},
      {"   ", std::nullopt},
  };
  for (const Case& c : cases) {
    const auto parsed = P::parseDate(c.text, false);
    if (c.seconds) {
      // Stops before the value is read from an empty optional, which would be undefined behaviour.
      ASSERT_TRUE(parsed) << c.text;
      // One case carries 250 milliseconds, so the parsed time is a quarter of a second after
      // kSent. Rounding down to seconds lets it share the table with the whole-second cases.
      EXPECT_EQ(std::chrono::floor<seconds>(*parsed), at(*c.seconds)) << c.text;
    } else {
      EXPECT_EQ(parsed, std::nullopt) << c.text;
    }
  }
}

// The parser removes the trailing comment with its own code, and the regular expression serves as
// the definition of the right answer. A change to either rule has to be made in both.
TEST(MailMessageParserDateTest, TheTrailingCommentGoesAsTheRegularExpressionRemovesIt) {
  // Matches one bracketed group at the end with the white space round it, so "a (b) " becomes "a".
  // It is built once and used for all 20000 rounds.
  static const Regex trailingComment(R"(\s*\([^)]*\)\s*$)");
  // The pieces are chosen to fall on the edges of the rule: brackets, several kinds of line end,
  // characters that may or may not count as white space, and bytes that are not valid UTF-8.
  const std::string_view pieces[] = {"(",     ")",        " ",        "\t",           "\r\n",
                                     "\n",    "\xC2\xA0", "\xC2\x85", "\xE2\x80\x8B", "UTC",
                                     "+0000", "x",        "\xFF",     "\xE2\x82"};
  // The fixed seed starts the generator from the same state in every run, so a failure can be
  // repeated.
  std::mt19937 random(11);
  for (int i = 0; i < 20000; ++i) {
    const std::string value = testing_support::randomPieces(random, pieces, 10);
    // Stops at the first difference and prints that input, since thousands of further failures
    // would add nothing.
    ASSERT_EQ(P::withoutTrailingComment(value), trailingComment.replaceAll(value, "")) << value;
  }
  // Quadratic in the brackets and in the white space for the expression, one pass here.
  const std::string date = "Tue, 14 Nov 2023 22:13:20 +0000";
  // An x follows the closing bracket, so there is no comment at the end and the text must come
  // back unchanged. The expression would try again from each of the 200000 opening brackets before
  // giving up.
  EXPECT_EQ(P::withoutTrailingComment(date + std::string(200000, '(') + ")x"),
            date + std::string(200000, '(') + ")x");
  // White space before the comment goes with it, however long it is, and leaves the bare date.
  EXPECT_EQ(P::withoutTrailingComment(date + std::string(200000, ' ') + "(UTC)"), date);
  // Opening brackets may stand inside the comment, since only a closing one ends it. The match
  // therefore begins at the first bracket, and all of them go along with the space before it.
  EXPECT_EQ(P::withoutTrailingComment(date + " (" + std::string(200000, '(') + ") "), date);
}

TEST_F(MailMessageParserTest, PropertyListDateValuesMustBeWhollyNumbers) {
  // Wraps one element as the value of the key "v", so each case passes through the real
  // property-list reader and arrives with the type it would have in a file.
  const auto value = [](const std::string& element) {
    return PropertyList::parse(testing_support::xmlPropertyList("<dict><key>v</key>" + element + "</dict>"));
  };
  struct Case {
    std::string element;
    std::optional<double> seconds;
  };
  // Numbers are accepted as integer, real or string, but a string has to be a number from its
  // first character to its last. Infinity is refused, and 1e300 is finite but far beyond what the
  // clock can hold. Date and boolean elements are not read as numbers.
  const Case cases[] = {
      {"<integer>1700000000</integer>", 1700000000.0},
      {"<real>1700000000.5</real>", 1700000000.5},
      {"<string>1700000000</string>", 1700000000.0},
      {"<string>1.7e9</string>", 1.7e9},
      {"<string> 1700000000</string>", std::nullopt},
      {"<string>1700000000x</string>", std::nullopt},
      {"<string></string>", std::nullopt},
      {"<string>inf</string>", std::nullopt},
      {"<real>1e300</real>", std::nullopt},
      {"<date>2023-11-14T22:13:20Z</date>", std::nullopt},
      {"<true/>", std::nullopt},
  };
  for (const Case& c : cases) {
    const std::optional<PropertyList> list = value(c.element);
    // Makes sure the list itself could be read. Otherwise a missing value in the refused cases
    // might only mean that the XML was broken.
    ASSERT_TRUE(list) << c.element;
    const auto parsed = P::parsePlistDateValue(list->find("v"));
    if (c.seconds) {
      ASSERT_TRUE(parsed) << c.element;
      // The expected value is rounded to the clock's own step, because a double does not always
      // convert exactly. The half second in 1700000000.5 has to survive.
      EXPECT_EQ(parsed->time_since_epoch(),
                std::chrono::round<system_clock::duration>(std::chrono::duration<double>(*c.seconds)))
          << c.element;
    } else {
      EXPECT_EQ(parsed, std::nullopt) << c.element;
    }
  }
}

TEST_F(MailMessageParserTest, MetadataIsFoundAfterLeadingNoiseOrNotAtAll) {
  MailFixture::Message dates;
  dates.dateSent = kSent;
  // There is no Date header, and row 900 is not in the index, so a date in the result can only
  // have come from the metadata.
  const std::string message = "Subject: x\n\nBody\n";
  const std::string xml = MailFixture::plistText(dates);
  dates.plistFormat = MailFixture::PlistFormat::binary;
  const std::string binary = MailFixture::plistText(dates);
  struct Case {
    std::string name;
    std::string metadata;
    bool dated;
  };
  // The start of the list is searched for, so bytes before it do no harm in either format. An
  // array is a valid list but has no keys to look up, so it gives no date, the same as text that
  // is no list at all.
  const Case cases[] = {
      {"white space first", " \r\n\t" + xml, true},
      {"noise before xml", "garbage" + xml, true},
      {"noise before binary", "junk" + binary, true},
      {"not a property list", "<html>nothing</html>", false},
      {"an array", testing_support::xmlPropertyList("<array><integer>1</integer></array>"), false},
      {"white space only", " \n ", false},
  };
  for (const Case& c : cases) {
    const ParsedMailMessage parsed =
        parser.parseEmlx(writeFile(MailFixture::emlxFile(message, c.metadata)), std::nullopt);
    EXPECT_EQ(parsed.date.has_value(), c.dated) << c.name;
    // Unusable metadata costs only the dates. The message is still parsed and its body is the same
    // in every case.
    EXPECT_EQ(parsed.body, "Body") << c.name;
  }
}

TEST_F(MailMessageParserTest, StatusesComeFromTheIndexAndTheProgramDefaultIsThisParser) {
  MailFixture::Message plain;
  plain.rowId = 1;
  // The copies are taken before any flag is set, so each message differs from the plain one in its
  // id and a single flag.
  MailFixture::Message serverDeleted = plain;
  serverDeleted.rowId = 2;
  serverDeleted.serverDeleted = true;
  MailFixture::Message draft = plain;
  draft.rowId = 3;
  draft.draft = true;
  const auto files = mail.addAll({plain, serverDeleted, draft});
  const MailMessageParsing& program = MailMessageParsing::programDefault();
  // Compares addresses, not contents: the default used by the program has to be the very same
  // object as the shared parser.
  EXPECT_EQ(&program, &parser);
  // A listed message without flags gives a status with both flags false. That is different from no
  // status, which is what the partial file below gets.
  EXPECT_EQ(program.envelopeIndexMessageStatus(files[0]), EnvelopeIndexMessageStatus{});
  EXPECT_EQ(program.envelopeIndexMessageStatus(files[1]),
            (EnvelopeIndexMessageStatus{.isDraft = false, .isDeleted = true}));
  EXPECT_EQ(program.envelopeIndexMessageStatus(files[2]),
            (EnvelopeIndexMessageStatus{.isDraft = true, .isDeleted = false}));
  const fs::path partial = files[0].parent_path() / "1.partial.emlx";
  // The copy lies beside a listed message and its name starts with the same number, but
  // "1.partial.emlx" must not be taken for row 1.
  fs::copy_file(files[0], partial);
  EXPECT_EQ(program.envelopeIndexMessageStatus(partial), std::nullopt);
  EXPECT_EQ(program.parseEmlx(partial, std::nullopt).date, std::nullopt);

  const ParsedMailMessage parsed = program.parseEmlx(files[0], std::string("INBOX"));
  // Compares the whole struct at once, so a field filled by mistake fails here too, such as a date
  // for a message that has none.
  EXPECT_EQ(parsed, (ParsedMailMessage{.subject = "Hello",
                                       .from = "Alice <alice@example.com>",
                                       .to = "Bob <bob@example.com>",
                                       .cc = std::nullopt,
                                       .date = std::nullopt,
                                       .sentDate = std::nullopt,
                                       .messageId = "1@example.com",
                                       .mailbox = "INBOX",
                                       .body = "Body text"}));
}

TEST_F(MailMessageParserTest, ThreadsParseAtOnceAsTheyWouldOneByOne) {
  std::vector<fs::path> files;
  for (int i = 0; i < 40; ++i) {
    MailFixture::Message message;
    message.rowId = i + 1;
    message.dateReceived = kReceived + i;
    // Even numbers get an empty plain part and fall back to HTML, odd ones keep their plain text,
    // so the threads go through both ways of choosing a body. The Date line goes in front because
    // the multipart text begins with its own headers.
    message.rfc822 =
        "Date: Tue, 14 Nov 2023 22:13:20 +0000\r\n" +
        multipart("multipart/alternative",
                  {"Content-Type: text/plain\r\n\r\n" + (i % 2 == 0 ? "" : "Plain " + std::to_string(i)),
                   "Content-Type: text/html\r\n\r\n<p>Html " + std::to_string(i) + "</p>"});
    files.push_back(mail.add(message));
  }
  // The expected results come from the same parser on one thread, so the comparison shows only
  // whether threads change the outcome. The checks at the end tie a few results to fixed values.
  std::vector<ParsedMailMessage> expected;
  for (const fs::path& file : files) expected.push_back(parser.parseEmlx(file, std::nullopt));
  // The run above may have filled the caches. Clearing them makes the threads start without them
  // and fill them at the same time, which is where a race would show.
  MailMessageParser::clearCaches();

  // All four slots exist before a thread starts, and each thread adds only to its own, so the
  // outer vector never moves and no lock is needed.
  std::vector<std::vector<ParsedMailMessage>> results(4);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < results.size(); ++t) {
    // The index is captured by value because the loop goes on changing t while the threads run.
    // The rest is captured by reference and outlives them, as they are joined below.
    threads.emplace_back([&, t] {
      for (const fs::path& file : files) results[t].push_back(parser.parseEmlx(file, std::nullopt));
    });
  }
  // Every thread has to finish before the results are read, and destroying a thread that was not
  // joined would end the program.
  for (std::thread& thread : threads) thread.join();
  for (const auto& result : results) EXPECT_EQ(result, expected);
  EXPECT_EQ(expected[0].body, "Html 0");
  EXPECT_EQ(expected[1].body, "Plain 1");
  // The date is the received one of the second message, one second after kReceived, while its sent
  // date comes from the Date header.
  EXPECT_EQ(expected[1].date, at(kReceived + 1));
  EXPECT_EQ(expected[1].sentDate, at(kSent));
}

TEST_F(MailMessageParserTest, ParsingWritesNothingToMailsFolder) {
  MailFixture::Message message;
  message.rowId = 1;
  message.dateReceived = kReceived;
  const fs::path file = mail.add(message);
  const fs::path index = mail.envelopeIndexFile();
  // Times and size are noted after the fixture has finished writing and before the first parse, so
  // any later difference comes from parsing.
  const auto fileTime = fs::last_write_time(file);
  const auto indexTime = fs::last_write_time(index);
  const auto indexSize = fs::file_size(index);
  // Counts everything below the mail folder at each call. A file left behind next to the index
  // would raise the number even if the index itself kept its time and size.
  const auto entries = [&] {
    return std::distance(fs::recursive_directory_iterator(mail.mailFolder()),
                         fs::recursive_directory_iterator());
  };
  const auto entriesBefore = entries();

  EXPECT_EQ(parser.parseEmlx(file, std::nullopt).date, at(kReceived));
  parser.envelopeIndexMessageStatus(file);
  // Without this the second parse could answer from memory. Clearing makes it open the index
  // again, so both a first and a repeated reading are covered.
  MailMessageParser::clearCaches();
  EXPECT_EQ(parser.parseEmlx(file, std::nullopt).date, at(kReceived));

  EXPECT_EQ(fs::last_write_time(file), fileTime);
  EXPECT_EQ(fs::last_write_time(index), indexTime);
  EXPECT_EQ(fs::file_size(index), indexSize);
  EXPECT_EQ(entries(), entriesBefore);
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
