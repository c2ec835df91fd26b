/*
 * Checks two jobs helpers against parameterized tables: trimWhiteSpace, which strips Unicode
 * White_Space from both ends of a UTF-8 string, and pickJobOutput, which takes the longest trimmed
 * log message for each output stream. Each row carries its own name, and the lambda given to
 * INSTANTIATE_TEST_SUITE_P turns that name into the generated test's suffix, so names must be
 * unique valid identifiers. The pick rows are built with entry() and compare both streams in every
 * case, so a message that lands in the wrong stream also fails.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/records.hpp"
#include "jobs/wait.hpp"

namespace {

// One trimming row: text is the input and trimmed is the exact expected result, compared byte for
// byte.
struct TrimCase {
  const char* name;
  std::string text;
  std::string trimmed;
};

// Empty fixture; TestWithParam only supplies GetParam for the rows below.
class TrimWhiteSpaceTest : public ::testing::TestWithParam<TrimCase> {};

TEST_P(TrimWhiteSpaceTest, RemovesUnicodeWhiteSpaceAtBothEnds) {
  EXPECT_EQ(jobs::trimWhiteSpace(GetParam().text), GetParam().trimmed);
}

// Adjacent literals are split right after each hex escape because a \x escape consumes every
// following hex digit, so "\xA0x" written as one literal would not end the escape where intended.
// The rows cover ASCII controls, multibyte space characters at one or both ends, mixed runs,
// blank-looking characters that must stay, and bytes that are not valid UTF-8.
// SpaceAfterInvalidByteTrimmed shows that each end is scanned on its own: the leading space goes,
// the invalid byte stops the scan on that side, and the trailing space after "x" is still removed.
INSTANTIATE_TEST_SUITE_P(
    Characters, TrimWhiteSpaceTest,
    ::testing::Values(TrimCase{"Empty", "", ""}, TrimCase{"OnlySpaces", "   ", ""},
                      TrimCase{"SpacesAndLineFeed", "  done\n", "done"},
                      TrimCase{"AsciiControls", "\t\n\v\f\r done \r\f\v\n\t", "done"},
                      TrimCase{"InnerSpaceKept", " a  b ", "a  b"},
                      TrimCase{"NextLine",
                               "\xC2\x85"
                               "x"
                               "\xC2\x85",
                               "x"},
                      TrimCase{"NoBreakSpace",
                               "\xC2\xA0"
                               "x"
                               "\xC2\xA0",
                               "x"},
                      TrimCase{"OghamSpaceMark",
                               "\xE1\x9A\x80"
                               "x",
                               "x"},
                      TrimCase{"EnQuad",
                               "\xE2\x80\x80"
                               "x",
                               "x"},
                      TrimCase{"HairSpace",
                               "x"
                               "\xE2\x80\x8A",
                               "x"},
                      TrimCase{"LineSeparator",
                               "\xE2\x80\xA8"
                               "x"
                               "\xE2\x80\xA8",
                               "x"},
                      TrimCase{"ParagraphSeparator",
                               "x"
                               "\xE2\x80\xA9",
                               "x"},
                      TrimCase{"NarrowNoBreakSpace",
                               "\xE2\x80\xAF"
                               "x",
                               "x"},
                      TrimCase{"MediumMathematicalSpace",
                               "x"
                               "\xE2\x81\x9F",
                               "x"},
                      TrimCase{"IdeographicSpace",
                               "\xE3\x80\x80"
                               "x"
                               "\xE3\x80\x80",
                               "x"},
                      TrimCase{"MixedRun", " \xE3\x80\x80\t\xC2\xA0x\xE2\x80\x89\n", "x"},
                      // Not White_Space: zero width space, byte order mark, Mongolian vowel
                      // separator, and the C1 control U+0080.
                      TrimCase{"ZeroWidthSpaceKept",
                               "\xE2\x80\x8B"
                               "x",
                               "\xE2\x80\x8B"
                               "x"},
                      TrimCase{"ByteOrderMarkKept",
                               "x"
                               "\xEF\xBB\xBF",
                               "x"
                               "\xEF\xBB\xBF"},
                      TrimCase{"MongolianVowelSeparatorKept",
                               "\xE1\xA0\x8E"
                               "x",
                               "\xE1\xA0\x8E"
                               "x"},
                      TrimCase{"C1ControlKept",
                               "\xC2\x80"
                               "x",
                               "\xC2\x80"
                               "x"},
                      // Invalid UTF-8 is not space and stops the trim; a continuation
                      // byte alone is not a NEL.
                      TrimCase{"InvalidByteStops", "\xFF  x  \xFF", "\xFF  x  \xFF"},
                      TrimCase{"LoneContinuationByteKept", "x\x85", "x\x85"},
                      TrimCase{"SpaceAfterInvalidByteTrimmed", " \xFF x ", "\xFF x"}),
    [](const auto& row) { return std::string(row.param.name); });

// Sets only Source and Message; every other LogEntry field keeps its default.
api::LogEntry entry(std::string source, std::string message) {
  api::LogEntry e;
  e.Source = std::move(source);
  e.Message = std::move(message);
  return e;
}

// One picking row: the entries in log order and the expected text for each stream, empty when no
// message of that stream survives trimming.
struct PickCase {
  const char* name;
  std::vector<api::LogEntry> logs;
  std::string stdoutText;
  std::string stderrText;
};

class PickJobOutputTest : public ::testing::TestWithParam<PickCase> {};

// pickJobOutput takes a whole LogsResponse, so the row's entries are copied into one before each
// check.
TEST_P(PickJobOutputTest, TakesTheLongestTrimmedMessagePerStream) {
  api::LogsResponse logs;
  logs.Logs = GetParam().logs;
  const jobs::JobOutput output = jobs::pickJobOutput(logs);
  EXPECT_EQ(output.stdoutText, GetParam().stdoutText);
  EXPECT_EQ(output.stderrText, GetParam().stderrText);
}

// The rows trace the rule: lengths are compared after trimming and in bytes, the first of equal
// length wins, a later strictly longer message replaces it, and Source must equal "stdout" or
// "stderr" exactly. In LengthCountsAfterTrim "  ab  \n" trims to 2 bytes, so "abc" at 3 bytes
// stays; in BytesNotCharacters the 6-byte message beats the 5-byte "abcde". A message that trims
// to nothing is never picked, leaving its stream empty.
INSTANTIATE_TEST_SUITE_P(
    Logs, PickJobOutputTest,
    ::testing::Values(
        PickCase{"NoEntries", {}, "", ""},
        PickCase{"LongestOfFour",
                 {entry("stdout", "hello"), entry("stdout", "   "), entry("stdout", "hello world"),
                  entry("stdout", "bye")},
                 "hello world",
                 ""},
        PickCase{"FirstOfEqualLength",
                 {entry("stdout", "first"), entry("stdout", "later")},
                 "first",
                 ""},
        PickCase{"LengthCountsAfterTrim",
                 {entry("stdout", "abc"), entry("stdout", "  ab  \n")},
                 "abc",
                 ""},
        PickCase{"LongerLaterWins", {entry("stdout", "ab"), entry("stdout", "abc")}, "abc", ""},
        PickCase{"BytesNotCharacters",
                 // three characters in six bytes beat five ASCII characters
                 {entry("stdout", "abcde"), entry("stdout", "\xC3\xA9\xC3\xA9\xC3\xA9")},
                 "\xC3\xA9\xC3\xA9\xC3\xA9",
                 ""},
        PickCase{"SourcesComparedExactly",
                 {entry("STDOUT", "upper case source"), entry("Stderr", "mixed case source"),
                  entry("stdout ", "trailing blank"), entry("system", "other source"),
                  entry("stdout", "ok")},
                 "ok",
                 ""},
        PickCase{"TrimmedPick", {entry("stdout", "   done\n")}, "done", ""},
        PickCase{
            "OnlyStderr", {entry("stderr", "warning: x"), entry("stderr", "e")}, "", "warning: x"},
        PickCase{"StreamsPickedApart",
                 {entry("stderr", "err long message"), entry("stdout", "out"),
                  entry("stdout", "output longer"), entry("stderr", "err")},
                 "output longer",
                 "err long message"},
        PickCase{"WhiteSpaceOnlyMessagesSkipped",
                 {entry("stdout", " \t\n"), entry("stderr", "\xE3\x80\x80")},
                 "",
                 ""}),
    [](const auto& row) { return std::string(row.param.name); });

}  // namespace
