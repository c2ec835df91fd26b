/*
 * Tests the multipart/form-data code: local::multipartBoundary takes the boundary from a
 * Content-Type value, and MultipartReader parses a body fed in arbitrary pieces. The reader
 * reports each part's head through partBegins and its bytes through partData, with finish closing
 * the body and error() giving the reason for a failure. Every body case is read whole, one byte at
 * a time and split in two at each offset, and must give the same outcome each way. Further tests
 * check that a callback returning false stops the reader without an error, that bodies written by
 * the jobs upload helpers read back unchanged, and that a 64 MiB body streams while little is held
 * back.
 */
#include "local/http/multipart.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <optional>
#include <ostream>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "jobs/upload.hpp"

namespace {

using local::MultipartPart;
using local::MultipartReader;

// A boundary as our client makes them.
const std::string kClientBoundary = jobs::multipartBoundary(1'734'000'000'123'456'789);

// --- The boundary of a content type ---

struct BoundaryCase {
  std::string contentType;
  // std::nullopt when the content type must be refused.
  std::optional<std::string> boundary;
};

class MultipartBoundaryTest : public ::testing::TestWithParam<BoundaryCase> {};

TEST_P(MultipartBoundaryTest, ReadsTheBoundaryParameter) {
  EXPECT_EQ(local::multipartBoundary(GetParam().contentType), GetParam().boundary);
}

// Seventy bytes is the longest boundary accepted, as RFC 2046 allows; one byte more is refused
// below.
const std::string k70(70, 'b');

// Type and parameter names match in any case, and spaces around them are skipped. A quoted value
// drops its backslash escapes, and an unquoted one may hold ':' and '='. Refused are empty or
// unterminated values, a value ending in a space or holding a quote, a space outside quotes, a
// second boundary parameter, and any type but multipart/form-data, multipart/form-datax included.
INSTANTIATE_TEST_SUITE_P(
    MultipartContentTypes, MultipartBoundaryTest,
    ::testing::Values(BoundaryCase{"multipart/form-data; boundary=abc", "abc"},
                      BoundaryCase{"multipart/form-data;boundary=abc", "abc"},
                      BoundaryCase{"Multipart/Form-Data; BOUNDARY=abc", "abc"},
                      BoundaryCase{"multipart/form-data; boundary=\"a b:c=d?\"", "a b:c=d?"},
                      BoundaryCase{"multipart/form-data; boundary=\"a\\bc\"", "abc"},
                      BoundaryCase{"multipart/form-data; boundary=a:b=c", "a:b=c"},
                      BoundaryCase{"multipart/form-data; charset=utf-8; boundary=xyz", "xyz"},
                      BoundaryCase{"multipart/form-data; boundary=xyz; charset=utf-8", "xyz"},
                      BoundaryCase{"  multipart/form-data ; boundary=xyz ", "xyz"},
                      BoundaryCase{"multipart/form-data; boundary=" + k70, k70},
                      BoundaryCase{"multipart/form-data; boundary=" + k70 + "b", std::nullopt},
                      BoundaryCase{"multipart/form-data; boundary=\"abc \"", std::nullopt},
                      BoundaryCase{"multipart/form-data; boundary=\"ab\\\"c\"", std::nullopt},
                      BoundaryCase{"multipart/form-data; boundary=", std::nullopt},
                      BoundaryCase{"multipart/form-data; boundary=\"\"", std::nullopt},
                      BoundaryCase{"multipart/form-data; boundary=\"abc", std::nullopt},
                      BoundaryCase{"multipart/form-data; boundary", std::nullopt},
                      BoundaryCase{"multipart/form-data; boundary=a; boundary=b", std::nullopt},
                      BoundaryCase{"multipart/form-data; boundary=a b", std::nullopt},
                      BoundaryCase{"multipart/form-data", std::nullopt},
                      BoundaryCase{"multipart/mixed; boundary=abc", std::nullopt},
                      BoundaryCase{"multipart/form-datax; boundary=abc", std::nullopt},
                      BoundaryCase{"application/json; boundary=abc", std::nullopt},
                      BoundaryCase{"", std::nullopt}));

TEST(MultipartBoundaryTest, ReadsTheContentTypeOurClientSends) {
  EXPECT_EQ(local::multipartBoundary("multipart/form-data; boundary=" + kClientBoundary),
            kClientBoundary);
}

// --- Reading bodies ---

// What the events of one reading saw.
struct SeenPart {
  std::string name;
  std::string filename;
  std::string content;
  bool operator==(const SeenPart&) const = default;
};

struct Outcome {
  std::vector<SeenPart> parts;
  bool read = false;  // every feed and finish returned true
  // reader.error() after finish; the cases expect it empty on success and after a callback stops
  // the reading.
  std::string error;
  bool operator==(const Outcome&) const = default;
};

// Found by GoogleTest through argument-dependent lookup, so a failed comparison prints the parts
// readably.
[[maybe_unused]] void PrintTo(const Outcome& outcome, std::ostream* out) {
  *out << (outcome.read ? "read" : "not read") << ", error \"" << outcome.error << "\", parts:";
  for (const SeenPart& part : outcome.parts) {
    *out << " {" << ::testing::PrintToString(part.name) << ", "
         << ::testing::PrintToString(part.filename) << ", "
         << ::testing::PrintToString(part.content) << "}";
  }
}

// Feeds the pieces in order, stops at the first refused feed, then always calls finish, and
// returns the parts the callbacks saw with the reader's verdict and error.
Outcome readPieces(const std::vector<std::string_view>& pieces, const std::string& boundary,
                   MultipartReader::Limits limits) {
  Outcome outcome;
  MultipartReader reader(boundary,
                         {.partBegins =
                              [&](const MultipartPart& part) {
                                // Content starts empty and is filled by the partData calls that
                                // follow.
                                outcome.parts.push_back({part.name, part.filename, ""});
                                return true;
                              },
                          .partData =
                              [&](std::string_view data) {
                                // The reader must never pass an empty slice, or bytes before any
                                // part has begun; the guard below keeps such a failure from
                                // crashing the test.
                                EXPECT_FALSE(data.empty());
                                EXPECT_FALSE(outcome.parts.empty());
                                if (!outcome.parts.empty()) outcome.parts.back().content += data;
                                return true;
                              }},
                         limits);
  bool fed = true;
  for (const std::string_view piece : pieces) {
    fed = reader.feed(piece);
    if (!fed) break;
  }
  // Called even after a failed feed, so the check below also covers finish on a reader that has
  // already failed.
  const bool finished = reader.finish();
  // A body that failed while being fed cannot end well.
  EXPECT_TRUE(fed || !finished);
  outcome.read = fed && finished;
  outcome.error = reader.error();
  return outcome;
}

// Each piece views one byte of `body`, which must outlive the returned pieces.
std::vector<std::string_view> oneByteEach(std::string_view body) {
  std::vector<std::string_view> pieces;
  for (std::size_t i = 0; i < body.size(); ++i) pieces.push_back(body.substr(i, 1));
  return pieces;
}

struct BodyCase {
  std::string label;
  std::string body;
  Outcome expected;
  MultipartReader::Limits limits;
};

// GoogleTest prints the parameter with this, so failures name the case by its label.
[[maybe_unused]] void PrintTo(const BodyCase& c, std::ostream* out) { *out << c.label; }

// The reader's error texts, compared whole, so any change in wording fails these cases.
const std::string kNoClose = "malformed multipart body: it ends before its closing boundary";
const std::string kGarbage = "malformed multipart body: a boundary line ends in unexpected bytes";
const std::string kNoColon = "malformed multipart body: a part header has no colon";
const std::string kBadName = "malformed multipart body: a part header has an invalid name";
const std::string kLoneCrLf = "malformed multipart body: a part header holds a lone CR or LF";
const std::string kNoDisposition =
    "malformed multipart body: a part has no Content-Disposition header";
const std::string kTwoDispositions =
    "malformed multipart body: a part has two Content-Disposition headers";
const std::string kBadDisposition =
    "malformed multipart body: a part has an invalid Content-Disposition header";

std::string disposition(std::string_view value) {
  return "Content-Disposition: " + std::string(value) + "\r\n";
}
// kFileHead ends in CRLF; the CRLF that filePart adds after it is the empty line that ends the
// header block, so the block is kFileHead.size() + 2 bytes.
const std::string kFileHead = disposition(R"(form-data; name="file"; filename="a.txt")");
const std::string kFieldHead = disposition(R"(form-data; name="note")");
const MultipartReader::Limits kDefaultLimits;

// A case that must read through: read is true, error is empty, and these parts are seen.
BodyCase good(std::string label, std::string body, std::vector<SeenPart> parts,
              MultipartReader::Limits limits = kDefaultLimits) {
  return {std::move(label), std::move(body), {std::move(parts), true, ""}, limits};
}

// A case that must fail with `error`; `parts` lists what the callbacks saw before the failure.
BodyCase bad(std::string label, std::string body, std::vector<SeenPart> parts, std::string error,
             MultipartReader::Limits limits = kDefaultLimits) {
  return {std::move(label), std::move(body), {std::move(parts), false, std::move(error)}, limits};
}

// A file part named by `head` holding `content`, as one part of a body.
std::string filePart(std::string_view head, std::string_view content) {
  // The CRLF after the content opens the next delimiter, so the part holds exactly `content`. For
  // example, filePart(kFieldHead, "1") + "--B--" is "--B", CRLF, the header line, CRLF, "1", CRLF,
  // "--B--".
  return "--B\r\n" + std::string(head) + "\r\n" + std::string(content) + "\r\n";
}

constexpr char kBinaryBytes[] = "\0\r\n\xff\r\r\n-\n\r\0--B\r\n";
// sizeof counts the literal's closing NUL, so one byte is taken off; building from the pointer
// alone would stop at the first embedded NUL. The "--B" inside follows a NUL and not CRLF, so it
// stays content.
const std::string kBinary(kBinaryBytes, sizeof kBinaryBytes - 1);

// Limits: maxPartCount 2 admits two parts and fails on the third after the first two were
// delivered. maxHeaderBytes counts the empty line, so kFileHead.size() + 2 passes and one less
// fails, and 300 bytes with no CRLF hit the 64-byte limit rather than reading as a cut body.
// Backslashes in part headers stand for themselves. In filename, %22, %0D and %0A are decoded in
// either case and other escapes are kept. A filename* in UTF-8 or ISO-8859-1 comes out as UTF-8
// and overrides filename.
const BodyCase kBodies[] = {
    good("one file part", filePart(kFileHead, "hello") + "--B--\r\n", {{"file", "a.txt", "hello"}}),
    good("no CRLF after the closing boundary", filePart(kFileHead, "hello") + "--B--",
         {{"file", "a.txt", "hello"}}),
    good("a field and a file",
         filePart(kFieldHead, "hi there") + filePart(kFileHead, "data") + "--B--\r\n",
         {{"note", "", "hi there"}, {"file", "a.txt", "data"}}),
    good("empty content", filePart(kFieldHead, "") + filePart(kFileHead, "") + "--B--\r\n",
         {{"note", "", ""}, {"file", "a.txt", ""}}),
    good("binary content", filePart(kFileHead, kBinary) + "--B--\r\n",
         {{"file", "a.txt", kBinary}}),
    good("content that looks like delimiters",
         filePart(kFileHead, "a\r\n--Bx\r\n--BB\r\n-\r\n--\r\n--\r\n--") + "--B--\r\n",
         {{"file", "a.txt", "a\r\n--Bx\r\n--BB\r\n-\r\n--\r\n--\r\n--"}}),
    good("content ending in CR", filePart(kFileHead, "x\r") + "--B--\r\n",
         {{"file", "a.txt", "x\r"}}),
    good("a preamble", "ignored\r\n--Bx\r\n--\r\n" + filePart(kFileHead, "c") + "--B--\r\n",
         {{"file", "a.txt", "c"}}),
    good("a CRLF before the first boundary", "\r\n" + filePart(kFileHead, "c") + "--B--\r\n",
         {{"file", "a.txt", "c"}}),
    good("an epilogue", filePart(kFileHead, "c") + "--B--\r\n--B\r\ngarbage\r\n--B",
         {{"file", "a.txt", "c"}}),
    good("white space after boundaries",
         "--B \t\r\n" + kFileHead + "\r\nc\r\n--B\t\r\n" + kFieldHead + "\r\nd\r\n--B--",
         {{"file", "a.txt", "c"}, {"note", "", "d"}}),
    good("no parts", "--B--\r\n", {}),
    good("other headers",
         filePart(kFileHead + "Content-Type: text/plain\r\nX-Empty:\r\n", "c") + "--B--",
         {{"file", "a.txt", "c"}}),
    good("names in any case",
         filePart("content-DISPOSITION:Form-Data; NAME=file; FileName=x.txt\r\n", "c") + "--B--",
         {{"file", "x.txt", "c"}}),
    good("quoted values with separators",
         filePart(disposition(R"(form-data; name="a;b"; filename="c d; e=f.txt")"), "c") + "--B--",
         {{"a;b", "c d; e=f.txt", "c"}}),
    good("backslashes stand for themselves",
         filePart(disposition(R"(form-data; name="file"; filename="a\\b\")"), "c") + "--B--",
         {{"file", R"(a\\b\)", "c"}}),
    good("quote, CR and LF written as %22, %0D and %0A",
         filePart(disposition(R"(form-data; name="file"; filename="we%22ird%0d%0Aname%41%2.txt")"),
                  "c") +
             "--B--",
         {{"file", "we\"ird\r\nname%41%2.txt", "c"}}),
    good("filename* wins over filename",
         filePart(disposition("form-data; name=\"file\"; filename=\"plain.txt\"; "
                              "filename*=UTF-8''na%C3%AFve%20file.txt"),
                  "c") +
             "--B--",
         {{"file", "na\xC3\xAFve file.txt", "c"}}),
    good("filename* in ISO-8859-1",
         filePart(disposition("form-data; filename*=iso-8859-1'en'na%EFve.txt; name=file"), "c") +
             "--B--",
         {{"file", "na\xC3\xAFve.txt", "c"}}),
    good("parts up to the limit", filePart(kFieldHead, "1") + filePart(kFieldHead, "2") + "--B--",
         {{"note", "", "1"}, {"note", "", "2"}}, {.maxHeaderBytes = 1024, .maxPartCount = 2}),
    good("a header block at the limit", filePart(kFileHead, "c") + "--B--",
         {{"file", "a.txt", "c"}}, {.maxHeaderBytes = kFileHead.size() + 2, .maxPartCount = 100}),

    bad("an empty body", "", {}, kNoClose),
    bad("no boundary", "hello world\r\n", {}, kNoClose),
    bad("another boundary", "--A\r\n" + kFileHead + "\r\nc\r\n--A--\r\n", {}, kNoClose),
    bad("no closing boundary", filePart(kFileHead, "hello"), {{"file", "a.txt", "hello"}},
        kNoClose),
    bad("the body ends in content", "--B\r\n" + kFileHead + "\r\nhello\r\n--",
        {{"file", "a.txt", "hello"}}, kNoClose),
    bad("the body ends in headers", "--B\r\n" + kFileHead, {}, kNoClose),
    bad("the body ends after a boundary", "--B", {}, kNoClose),
    bad("garbage after white space", "--B x\r\n" + kFileHead + "\r\nc\r\n--B--", {}, kGarbage),
    bad("garbage after a dash", filePart(kFileHead, "c") + "--B-x", {{"file", "a.txt", "c"}},
        kGarbage),
    bad("a CR without LF after a boundary", "--B\rx", {}, kGarbage),
    bad("a header without colon", filePart("Content-Disposition form-data; name=file\r\n", "c"), {},
        kNoColon),
    bad("a header name with a space", filePart("Content Disposition: form-data\r\n", "c"), {},
        kBadName),
    bad("a folded header line", filePart(kFileHead + " x: y\r\n", "c"), {}, kBadName),
    bad("an empty header name", filePart(kFileHead + ": x\r\n", "c"), {}, kBadName),
    bad("a lone LF in headers", filePart("X: a\n" + kFileHead, "c"), {}, kLoneCrLf),
    bad("a lone CR in headers", filePart(kFileHead + "X: a\r\r\n", "c"), {}, kLoneCrLf),
    bad("no headers", filePart("", "c") + "--B--", {}, kNoDisposition),
    bad("no Content-Disposition", filePart("Content-Type: text/plain\r\n", "c") + "--B--", {},
        kNoDisposition),
    bad("two Content-Disposition headers", filePart(kFileHead + kFieldHead, "c") + "--B--", {},
        kTwoDispositions),
    bad("not form-data", filePart(disposition("attachment; filename=a.txt"), "c") + "--B--", {},
        kBadDisposition),
    bad("a parameter given twice",
        filePart(disposition("form-data; name=file; filename=a; filename=b"), "c") + "--B--", {},
        kBadDisposition),
    bad("an unterminated quoted value",
        filePart(disposition(R"(form-data; name="file; filename=a)"), "c") + "--B--", {},
        kBadDisposition),
    bad("bytes after a quoted value",
        filePart(disposition(R"(form-data; name="a"b)"), "c") + "--B--", {}, kBadDisposition),
    bad("a parameter without value", filePart(disposition("form-data; name"), "c") + "--B--", {},
        kBadDisposition),
    bad("a cut percent escape in filename*",
        filePart(disposition("form-data; name=file; filename*=UTF-8''a%2"), "c") + "--B--", {},
        kBadDisposition),
    bad("filename* in an unknown charset",
        filePart(disposition("form-data; name=file; filename*=KOI8-R''a"), "c") + "--B--", {},
        kBadDisposition),
    bad("too many parts",
        filePart(kFieldHead, "1") + filePart(kFieldHead, "2") + filePart(kFieldHead, "3") + "--B--",
        {{"note", "", "1"}, {"note", "", "2"}}, "multipart body has more than 2 parts",
        {.maxHeaderBytes = 1024, .maxPartCount = 2}),
    bad("a header block over the limit", filePart(kFileHead, "c") + "--B--", {},
        "multipart part headers are larger than " + std::to_string(kFileHead.size() + 1) + " bytes",
        {.maxHeaderBytes = kFileHead.size() + 1, .maxPartCount = 100}),
    bad("endless headers", "--B\r\n" + std::string(300, 'x'), {},
        "multipart part headers are larger than 64 bytes",
        {.maxHeaderBytes = 64, .maxPartCount = 100}),
};

class MultipartReaderTest : public ::testing::TestWithParam<BodyCase> {};

// The whole body as one piece.
TEST_P(MultipartReaderTest, WholeBody) {
  const BodyCase& c = GetParam();
  EXPECT_EQ(readPieces({c.body}, "B", c.limits), c.expected);
}

// Every parser state must hold across a piece that ends after any byte.
TEST_P(MultipartReaderTest, OneByteAtATime) {
  const BodyCase& c = GetParam();
  EXPECT_EQ(readPieces(oneByteEach(c.body), "B", c.limits), c.expected);
}

// `at` runs up to body.size() itself, so at either end one piece is empty and feed must take an
// empty view.
TEST_P(MultipartReaderTest, SplitInTwoAnywhere) {
  const BodyCase& c = GetParam();
  const std::string_view body = c.body;
  for (std::size_t at = 0; at <= body.size(); ++at) {
    EXPECT_EQ(readPieces({body.substr(0, at), body.substr(at)}, "B", c.limits), c.expected)
        << "split at " << at;
  }
}

// Labels become test names, with every character but letters and digits turned into '_'; "a CRLF
// before the first boundary" becomes a_CRLF_before_the_first_boundary. Labels must stay unique
// after this.
INSTANTIATE_TEST_SUITE_P(MultipartBodies, MultipartReaderTest, ::testing::ValuesIn(kBodies),
                         [](const ::testing::TestParamInfo<BodyCase>& param) {
                           std::string name;
                           for (const char c : param.param.label) {
                             name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                           }
                           return name;
                         });

// Empty, holding CRLF, 71 bytes long, or ending in a space: the constructor takes each, the first
// feed refuses it, and error() quotes the boundary.
TEST(MultipartReaderTest, AnInvalidBoundaryFailsTheFirstFeed) {
  const std::string boundaries[] = {"", "a\r\nb", std::string(71, 'b'), "ends "};
  for (const std::string& boundary : boundaries) {
    // The empty callbacks are never reached, since nothing is parsed.
    MultipartReader reader(boundary, {});
    EXPECT_FALSE(reader.feed("--" + boundary + "--\r\n")) << boundary;
    EXPECT_FALSE(reader.finish());
    EXPECT_EQ(reader.error(), "invalid multipart boundary \"" + boundary + "\"");
  }
}

// --- Events that stop the reading ---

struct StopCase {
  std::string label;
  bool stopAtPart;  // partBegins refuses the second part, else partData its first bytes
  // How many times partBegins is expected to run.
  std::size_t begins;
};

class MultipartStopTest : public ::testing::TestWithParam<StopCase> {};

TEST_P(MultipartStopTest, FeedIsFalseWithoutErrorAndNoEventFollows) {
  const std::string body = filePart(kFieldHead, "one") + filePart(kFileHead, "two") + "--B--";
  // The whole body, single bytes and 7-byte pieces, so the stop falls inside a piece as well as at
  // its end.
  const std::vector<std::size_t> pieceSizes = {body.size(), 1, 7};
  for (const std::size_t pieceSize : pieceSizes) {
    SCOPED_TRACE("pieces of " + std::to_string(pieceSize));
    const bool stopAtPart = GetParam().stopAtPart;
    std::size_t begins = 0;
    bool stopped = false;
    std::size_t eventsAfterStop = 0;
    MultipartReader reader("B", {.partBegins =
                                     [&](const MultipartPart&) {
                                       // Any call after a refusal is counted; the test demands
                                       // none.
                                       if (stopped) ++eventsAfterStop;
                                       ++begins;
                                       // Refuses the second part, so begins stops at 2.
                                       stopped = stopAtPart && begins == 2;
                                       return !stopped;
                                     },
                                 .partData =
                                     [&](std::string_view) {
                                       if (stopped) ++eventsAfterStop;
                                       // Refuses its first call, the field's content, so no second
                                       // part begins and begins stays 1.
                                       stopped = !stopAtPart;
                                       return !stopped;
                                     }});
    bool fed = true;
    for (std::size_t at = 0; at < body.size() && fed; at += pieceSize) {
      fed = reader.feed(std::string_view(body).substr(at, pieceSize));
    }
    EXPECT_FALSE(fed);
    // A feed after the stop is still refused, and no event runs.
    EXPECT_FALSE(reader.feed(body));
    EXPECT_FALSE(reader.finish());
    // A stop asked for by a callback leaves error() empty, unlike a malformed body.
    EXPECT_EQ(reader.error(), "");
    EXPECT_EQ(begins, GetParam().begins);
    EXPECT_EQ(eventsAfterStop, 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(MultipartEvents, MultipartStopTest,
                         ::testing::Values(StopCase{"partBegins", true, 2},
                                           StopCase{"partData", false, 1}),
                         [](const ::testing::TestParamInfo<StopCase>& param) {
                           // The labels are already valid test names.
                           return param.param.label;
                         });

// --- What our client writes ---

class MultipartClientNameTest : public ::testing::TestWithParam<std::string> {};

TEST_P(MultipartClientNameTest, FileNameReadsBackAsSent) {
  const std::string& boundary = kClientBoundary;
  // CRLF, two dashes and a prefix of the boundary, which the reader must keep as content.
  const std::string content = "line\r\n--" + boundary.substr(0, 10) + "\r\n";
  // The expected outcome shows that multipartHead writes the opening delimiter and the head of a
  // part named "file" with the given file name, and that multipartTail closes the body.
  const std::string body =
      jobs::multipartHead(boundary, GetParam()) + content + jobs::multipartTail(boundary);
  const Outcome expected{{{"file", GetParam(), content}}, true, ""};
  EXPECT_EQ(readPieces({body}, boundary, kDefaultLimits), expected);
  EXPECT_EQ(readPieces(oneByteEach(body), boundary, kDefaultLimits), expected);
}

// Names holding quotes, CR and LF, backslashes, separators, '%', UTF-8, a tab, and one that starts
// with the delimiter: the client's encoding and the reader's decoding must undo each other.
INSTANTIATE_TEST_SUITE_P(MultipartNames, MultipartClientNameTest,
                         ::testing::Values("a b.txt", "we\"ird\r\nname.txt", "\"quoted\"",
                                           "back\\slash", "ends in\\", "two\\\\in a row", "\\\"",
                                           "semi;colon=x.txt", "100% sure.txt",
                                           "na\xC3\xAFve \xE2\x80\x93 file.txt", "tab\there",
                                           "--" + kClientBoundary));

// --- A large body ---

std::uint64_t fnv1a(std::uint64_t hash, std::string_view bytes) {
  for (const char c : bytes) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 0x100000001b3;
  }
  return hash;
}
constexpr std::uint64_t kFnvStart = 0xcbf29ce484222325;

TEST(MultipartLargeBodyTest, PassesContentOnAsItArrives) {
  const std::string& boundary = kClientBoundary;
  const std::string delimiter = "\r\n--" + boundary;
  // 64 << 20 is 67,108,864 bytes, a multiple of 8, so the word copies below fill it without
  // running past the end.
  constexpr std::size_t kContentSize = 64 << 20;
  std::string content(kContentSize, '\0');
  // A fixed seed gives the same content on every run.
  std::mt19937_64 random(20240611);
  for (std::size_t at = 0; at < content.size(); at += sizeof(std::uint64_t)) {
    const std::uint64_t word = random();
    std::memcpy(content.data() + at, &word, sizeof word);
  }
  // In every 4 KiB, somewhere, the start of a delimiter or all of it, then a
  // byte that makes it content.
  constexpr std::size_t kStride = 4096;
  for (std::size_t block = 0; block < content.size(); block += kStride) {
    const std::uint64_t draw = random();
    // A prefix of zero up to all of the delimiter's bytes, then 'x'; the offset, taken modulo
    // kStride - lookalike.size(), keeps the whole lookalike inside its 4 KiB block.
    const std::string lookalike = delimiter.substr(0, draw % (delimiter.size() + 1)) + "x";
    content.replace(block + (draw >> 32) % (kStride - lookalike.size()), lookalike.size(),
                    lookalike);
  }
  const std::string head = jobs::multipartHead(boundary, "big.bin");
  const std::string body = head + content + jobs::multipartTail(boundary);

  // 64 KiB and one byte more, so piece edges drift against the blocks and fall inside lookalikes.
  for (const std::size_t pieceSize : {std::size_t{64} << 10, std::size_t{65537}}) {
    SCOPED_TRACE("pieces of " + std::to_string(pieceSize));
    std::uint64_t received = 0;
    std::uint64_t hash = kFnvStart;
    MultipartReader reader(boundary,
                           {.partBegins = nullptr, .partData = [&](std::string_view data) {
                              received += data.size();
                              hash = fnv1a(hash, data);
                              return true;
                            }});
    for (std::size_t at = 0; at < body.size(); at += pieceSize) {
      ASSERT_TRUE(reader.feed(std::string_view(body).substr(at, pieceSize))) << reader.error();
      // Content is held back only while it may be the start of a delimiter.
      const std::size_t arrived =
          std::clamp(at + pieceSize, head.size(), head.size() + content.size()) - head.size();
      ASSERT_LE(arrived - received, delimiter.size()) << "after " << at + pieceSize << " bytes";
    }
    ASSERT_TRUE(reader.finish()) << reader.error();
    // All the content arrived, and the hashes show it is the same bytes.
    EXPECT_EQ(received, content.size());
    EXPECT_EQ(hash, fnv1a(kFnvStart, content));
  }
}

}  // namespace
