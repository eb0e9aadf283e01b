/*
 * Checks the exact messages, figures and table layout of the report, mostly by feeding it JSON
 * text and comparing whole results. The record helper builds the lines, from which the shared
 * inputs kGood and kSample are assembled once at start-up. Tests of parsing and summarising work
 * in memory through read_text. Those that need files or the whole program use the RunReport class,
 * which supplies a directory per test and captures both output streams.
 */
#include "report.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace rym::report {
namespace {

// A well-formed record line as the driver writes it.
std::string record(std::string_view fixture, std::uint64_t round, bool warmup,
                   std::uint64_t batch, std::int64_t elapsed) {
  // The name is inserted without JSON escaping, so it must not contain quotes or backslashes.
  // checked_calls repeats the batch to pass the equality check, and `elapsed` is signed so that
  // refused negative values can be written too.
  return "{\"batch\":" + std::to_string(batch) + ",\"checked_calls\":" + std::to_string(batch) +
         ",\"elapsed_ns\":" + std::to_string(elapsed) + ",\"fixture\":\"" + std::string(fixture) +
         "\",\"result\":{\"ok\":true},\"round\":" + std::to_string(round) +
         ",\"schema\":\"rym.ext01-raw-trial/1\",\"warmup\":" + (warmup ? "true" : "false") + "}";
}

const std::string kGood = record("l19", 1, false, 10, 1000);

// The stream ends with this call, but the result owns its strings and stays valid.
std::variant<std::vector<TrialRecord>, LineError> read_text(const std::string& text) {
  std::istringstream in(text);
  return read_records(in);
}

TEST(ReadRecords, MalformedLinesNameTheirLineAndCheck) {
  struct Case {
    const char* name;
    std::string input;
    LineError expected;
  };
  // Most cases break one rule and leave the rest of the line valid, so the message identifies the
  // check. The column in the first case follows from its text: the broken line has 11 characters,
  // and the parser meets the end of input at position 12. The elapsed value 9223372036854775808 is
  // one above the largest accepted.
  const std::vector<Case> cases = {
      {"not json", kGood + "\n{\"batch\":1,\n", {2, "not valid JSON (column 12)"}},
      {"array", "[1,2]\n", {1, "a trial record must be a JSON object"}},
      {"blank line in the middle", kGood + "\n\n" + record("l19", 2, false, 10, 1), {2, "empty line"}},
      {"schema missing",
       "{\"batch\":1,\"checked_calls\":1,\"elapsed_ns\":1,\"fixture\":\"a\",\"result\":1,"
       "\"round\":0,\"warmup\":false}",
       {1, "missing member \"schema\""}},
      {"schema from another version",
       "{\"schema\":\"rym.ext01-raw-trial/2\",\"batch\":1}",
       {1, "\"schema\" must be \"rym.ext01-raw-trial/1\""}},
      {"schema checked before other members",
       "{\"schema\":7,\"zzz\":1}",
       {1, "\"schema\" must be \"rym.ext01-raw-trial/1\""}},
      {"unknown member",
       "{\"schema\":\"rym.ext01-raw-trial/1\",\"batch\":1,\"extra\":0}",
       {1, "unexpected member \"extra\""}},
      {"result missing",
       "{\"batch\":1,\"checked_calls\":1,\"elapsed_ns\":1,\"fixture\":\"a\","
       "\"round\":0,\"schema\":\"rym.ext01-raw-trial/1\",\"warmup\":false}",
       {1, "missing member \"result\""}},
      {"batch zero", kGood + "\n" + record("a", 1, false, 0, 5), {2, "\"batch\" must be a positive integer"}},
      {"batch fractional",
       R"({"batch":1.5,"checked_calls":1,"elapsed_ns":1,"fixture":"a","result":1,"round":0,"schema":"rym.ext01-raw-trial/1","warmup":false})",
       {1, "\"batch\" must be a positive integer"}},
      {"batch as text",
       R"({"batch":"1","checked_calls":1,"elapsed_ns":1,"fixture":"a","result":1,"round":0,"schema":"rym.ext01-raw-trial/1","warmup":false})",
       {1, "\"batch\" must be a positive integer"}},
      {"checked calls differ",
       R"({"batch":2,"checked_calls":1,"elapsed_ns":1,"fixture":"a","result":1,"round":0,"schema":"rym.ext01-raw-trial/1","warmup":false})",
       {1, "\"checked_calls\" must equal \"batch\""}},
      {"elapsed zero", record("a", 3, false, 1, 0),
       {1, "\"elapsed_ns\" must be an integer from 1 to 9223372036854775807"}},
      {"elapsed negative", record("a", 3, false, 1, -4),
       {1, "\"elapsed_ns\" must be an integer from 1 to 9223372036854775807"}},
      {"elapsed beyond int64",
       R"({"batch":1,"checked_calls":1,"elapsed_ns":9223372036854775808,"fixture":"a","result":1,"round":0,"schema":"rym.ext01-raw-trial/1","warmup":false})",
       {1, "\"elapsed_ns\" must be an integer from 1 to 9223372036854775807"}},
      {"fixture empty", record("", 1, false, 1, 1), {1, "\"fixture\" must be a non-empty string"}},
      {"round negative",
       R"({"batch":1,"checked_calls":1,"elapsed_ns":1,"fixture":"a","result":1,"round":-1,"schema":"rym.ext01-raw-trial/1","warmup":false})",
       {1, "\"round\" must be an unsigned integer"}},
      {"warmup as text",
       R"({"batch":1,"checked_calls":1,"elapsed_ns":1,"fixture":"a","result":1,"round":0,"schema":"rym.ext01-raw-trial/1","warmup":"false"})",
       {1, "\"warmup\" must be a boolean"}},
      {"warm-up after round 0", kGood + "\n" + record("a", 2, true, 1, 1),
       {2, "a warm-up record must be in round 0"}},
      {"two files concatenated", kGood + "\n" + record("a", 1, false, 1, 1) + "\n" + kGood + "\n",
       {3, "second record of fixture \"l19\" in round 1"}},
  };
  for (const Case& c : cases) {
    // Names the table entry in any failure message, since all cases share the same assertions.
    SCOPED_TRACE(c.name);
    const auto read = read_text(c.input);
    // Has to stop the test on the wrong alternative, because std::get in the next statement would
    // throw.
    ASSERT_TRUE(std::holds_alternative<LineError>(read));
    EXPECT_EQ(std::get<LineError>(read), c.expected);
  }
  // The loop compares fields only, so the text form is checked here. The extra parentheses keep
  // the comma inside the braces from splitting the macro's arguments.
  EXPECT_EQ((LineError{3, "empty line"}.text()), "line 3: empty line");
}

// Both lines belong to the same fixture, but in rounds 0 and 1, so they do not count as
// duplicates. The second has no newline and must still be read.
TEST(ReadRecords, AcceptsDriverLinesWithoutTrailingNewline) {
  const auto read = read_text(record("l19", 0, true, 10000, 123) + "\n" + kGood);
  ASSERT_TRUE(std::holds_alternative<std::vector<TrialRecord>>(read));
  const auto& records = std::get<std::vector<TrialRecord>>(read);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].fixture, "l19");
  EXPECT_TRUE(records[0].warmup);
  EXPECT_EQ(records[0].batch, 10000u);
  EXPECT_EQ(records[1].round, 1u);
  EXPECT_EQ(records[1].elapsed_ns, 1000);
}

// Fixture "b" appears first (in the warm-up) although "a" has the first measured trial;
// the warm-up's huge figure must not enter any number.
const std::string kSample = record("b", 0, true, 1, 999999) + "\n" +
                            record("a", 0, true, 10, 999999) + "\n" +
                            record("a", 1, false, 10, 1000) + "\n" +
                            record("b", 1, false, 1, 40) + "\n" +
                            record("b", 2, false, 1, 10) + "\n" +
                            record("a", 2, false, 10, 1200) + "\n" +
                            record("a", 3, false, 10, 1100) + "\n" +
                            record("b", 3, false, 1, 30) + "\n" +
                            record("b", 4, false, 1, 20) + "\n";

// Fixture b has 40, 10, 30 and 20 ns per call, so its spread is 30 / 25, or 120%. Fixture a has
// 100, 120 and 110, so its spread is 20 / 110, or 18.18%. If a warm-up slipped in, the sample
// counts and maxima would change.
TEST(Summarize, PerCallFiguresOverMeasuredRoundsInFirstAppearanceOrder) {
  const auto read = read_text(kSample);
  const auto& records = std::get<std::vector<TrialRecord>>(read);
  const auto summaries = summarize(records);
  ASSERT_EQ(summaries.size(), 2u);

  EXPECT_EQ(summaries[0].fixture, "b");
  ASSERT_EQ(summaries[0].samples.size(), 4u);
  EXPECT_DOUBLE_EQ(summaries[0].median_ns, 25.0);  // even count: mean of 20 and 30
  EXPECT_DOUBLE_EQ(summaries[0].min_ns, 10.0);
  EXPECT_DOUBLE_EQ(summaries[0].max_ns, 40.0);
  EXPECT_DOUBLE_EQ(summaries[0].spread_percent, 120.0);

  EXPECT_EQ(summaries[1].fixture, "a");
  ASSERT_EQ(summaries[1].samples.size(), 3u);
  // Samples keep input order and are not sorted by value: the second one is round 2, although it
  // is the slowest.
  EXPECT_EQ(summaries[1].samples[1].round, 2u);
  EXPECT_DOUBLE_EQ(summaries[1].samples[1].ns_per_call, 120.0);  // 1200 ns / batch 10
  EXPECT_DOUBLE_EQ(summaries[1].median_ns, 110.0);
  EXPECT_DOUBLE_EQ(summaries[1].min_ns, 100.0);
  EXPECT_DOUBLE_EQ(summaries[1].max_ns, 120.0);
  EXPECT_DOUBLE_EQ(summaries[1].spread_percent, 20.0 / 110.0 * 100.0);

  // Compares the whole text, so any change to a column width or number of decimals shows up here.
  // The name column has the width of its heading, as both names are shorter.
  EXPECT_EQ(format_table(summaries),
            "fixture  rounds    median ns/call     min ns/call     max ns/call    spread\n"
            "b             4              25.0            10.0            40.0   120.00%\n"
            "a             3             110.0           100.0           120.0    18.18%\n");
}

TEST(Summarize, FixtureSeenOnlyInWarmUpHasNoFigures) {
  // Built directly in member order (fixture, round, warmup, batch, elapsed_ns), which bypasses the
  // parser.
  const std::vector<TrialRecord> records = {{"only_warm", 0, true, 1, 50}};
  const auto summaries = summarize(records);
  ASSERT_EQ(summaries.size(), 1u);
  EXPECT_TRUE(summaries[0].samples.empty());
  // The name is longer than the heading and widens its column to 9. The 0 is then padded to 8
  // characters and the dash to 18.
  EXPECT_NE(format_table(summaries).find("only_warm       0                 -"), std::string::npos);
  EXPECT_NE(render_svg(summaries).find("no measured rounds"), std::string::npos);
}

// Moves on by one character after each hit, so overlapping matches count as well.
std::size_t count(const std::string& text, std::string_view needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
    ++n;
  }
  return n;
}

TEST(RenderSvg, OnePanelPerFixtureWithEveryMeasuredPointAndEscapedNames) {
  const auto read = read_text(kSample);
  auto summaries = summarize(std::get<std::vector<TrialRecord>>(read));
  // Renaming the summary puts markup characters into the title without having to write them in the
  // JSON input.
  summaries[1].fixture = "a<&>";
  const std::string svg = render_svg(summaries);
  // Searching backwards from position 0 can match only at the start, so this is a test for a
  // prefix.
  EXPECT_EQ(svg.rfind("<?xml", 0), 0u);
  EXPECT_EQ(count(svg, "<svg "), 1u);
  EXPECT_EQ(count(svg, "</svg>"), 1u);
  EXPECT_EQ(count(svg, "<polyline"), 2u);
  EXPECT_EQ(count(svg, "<circle"), 7u);  // 4 + 3 measured rounds, no warm-up
  EXPECT_EQ(count(svg, ">round</text>"), 2u);
  EXPECT_EQ(count(svg, ">ns per call</text>"), 2u);
  // The pair shows both that the escaped name is present and that the raw one appears nowhere in
  // the document.
  EXPECT_NE(svg.find("a&lt;&amp;&gt;"), std::string::npos);
  EXPECT_EQ(svg.find("a<&>"), std::string::npos);
}

// Gives each test a directory named after it, so tests do not touch one another's files. The run
// helper wraps run_report and leaves the captured text in the two streams for the assertions.
class RunReport : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::path(::testing::TempDir()) /
           ("rym_report_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    // Clears what an interrupted earlier run may have left, which could otherwise make a target
    // exist too soon.
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  int run(std::vector<std::string_view> args, const std::string& input = kSample) {
    std::istringstream in(input);
    // Emptying both streams first means the assertions see the latest run only, even when a test
    // calls this helper twice.
    out_.str("");
    err_.str("");
    return run_report(args, in, out_, err_);
  }

  // Reads in binary mode to compare the bytes as stored. A file that cannot be opened gives an
  // empty string.
  static std::string slurp(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
  }

  std::filesystem::path dir_;
  std::ostringstream out_;
  std::ostringstream err_;
};

TEST_F(RunReport, RefusesToOverwriteAnExistingChartUnlessForced) {
  const std::string chart = (dir_ / "chart.svg").string();
  // The temporary stream is destroyed at the end of the statement, which closes the file before
  // the program looks at it.
  std::ofstream(chart) << "keep me";

  // Without the option, both the message and the untouched contents matter. The second run passes
  // the same path with --force and must replace the text with a chart.
  EXPECT_EQ(run({"--svg", chart}), 1);
  EXPECT_EQ(err_.str(), "refusing to overwrite existing file '" + chart + "' (use --force)\n");
  EXPECT_EQ(out_.str(), "");  // refused before any reading or printing
  EXPECT_EQ(slurp(chart), "keep me");

  EXPECT_EQ(run({"--force", "--svg", chart}), 0);
  EXPECT_EQ(err_.str(), "");
  EXPECT_EQ(slurp(chart).rfind("<?xml", 0), 0u);
}

// Calls write_file directly, so the early existence test in run_report plays no part and the
// exclusive creation itself is exercised.
TEST_F(RunReport, WriteFileNeverReplacesWithoutForce) {
  const std::string path = (dir_ / "existing").string();
  std::ofstream(path) << "old";
  EXPECT_EQ(write_file(path, "new", false),
            std::optional<std::string>("refusing to overwrite existing file '" + path +
                                       "' (use --force)"));
  EXPECT_EQ(slurp(path), "old");
  EXPECT_EQ(write_file(path, "new", true), std::nullopt);
  EXPECT_EQ(slurp(path), "new");
}

TEST_F(RunReport, ReadsAFileArgumentAndWritesANewChart) {
  const auto input = dir_ / "trials.jsonl";
  std::ofstream(input) << kSample;
  const std::string chart = (dir_ / "new.svg").string();
  // The text given as standard input is not valid JSON, so status 0 is possible only if the named
  // file was read instead.
  EXPECT_EQ(run({input.string(), "--svg", chart}, "not read"), 0);
  EXPECT_EQ(err_.str(), "");
  // The leading newline ties the match to the start of a table row, and the two spaces are padding
  // after the one-letter name.
  EXPECT_NE(out_.str().find("\na  "), std::string::npos);
  EXPECT_TRUE(std::filesystem::exists(chart));
}

TEST_F(RunReport, ErrorsAreOneLineAndStatusOne) {
  const std::string usage = "usage: trial-report [--force] [--svg FILE] [RECORDS]\n";
  // The argument lists below hold views, so this string has to outlive the cases that refer to it.
  const std::string missing = (dir_ / "absent.jsonl").string();
  struct Case {
    const char* name;
    std::vector<std::string_view> args;
    std::string input;
    std::string err;
  };
  // The first three cases fail while arguments are parsed, the fourth when the file is opened and
  // the others on the input itself. In the malformed case an extra x follows a complete object, so
  // the column is one past the length of the good line.
  const std::vector<Case> cases = {
      {"unknown option", {"--csv"}, kSample, usage},
      {"svg without file", {"--svg"}, kSample, usage},
      {"two inputs", {"a", "b"}, kSample, usage},
      {"missing input file", {missing}, kSample, "cannot read '" + missing + "'\n"},
      {"malformed line on stdin", {"-"}, kGood + "\n" + kGood + "x\n", "line 2: not valid JSON (column " + std::to_string(kGood.size() + 1) + ")\n"},
      {"empty input", {}, "", "no trial records\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(run(c.args, c.input), 1);
    EXPECT_EQ(err_.str(), c.err);
    // A failing run must print no table, even when some lines were valid before the error.
    EXPECT_EQ(out_.str(), "");
  }
}

}  // namespace
}  // namespace rym::report
