/*
 * Tests the driver from batch sizes up to whole runs, using small fixtures and fake clocks so that
 * records can be predicted. Output goes to string streams and is either compared as text or parsed
 * back into one JSON value per line. alpha and fragile count their calls in globals that outlive a
 * test, so a test that depends on a count sets it to zero first.
 */
#include "runner.hpp"

#include <gtest/gtest.h>

#include <array>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace rym::driver {
namespace {

std::vector<nlohmann::json> parse_lines(const std::string& text) {
  std::vector<nlohmann::json> records;
  std::istringstream lines(text);
  std::string line;
  // The newline that ends the last record yields no extra empty line, so the vector's size equals
  // the number of records. A malformed line makes parse throw, which fails the test.
  while (std::getline(lines, line)) {
    records.push_back(nlohmann::json::parse(line));
  }
  return records;
}

int calls_of_alpha = 0;
nlohmann::json alpha() { return nlohmann::json{{"calls", ++calls_of_alpha}}; }
nlohmann::json beta() { return nlohmann::json::array({1.0, -0.5}); }

// Throws on its fourth call: with one call per trial that is round 3 of a measured run.
int calls_of_fragile = 0;
nlohmann::json fragile() {
  if (++calls_of_fragile == 4) {
    throw std::runtime_error("fragile fixture mismatch");
  }
  return nullptr;
}

std::int64_t fixed_clock() { return 42; }
// Successive readings differ by 7 wherever the count stands, so a trial measures 7 ns whichever
// tests ran before.
std::int64_t ticking_clock() {
  static std::int64_t now = 100;
  return now += 7;
}

TEST(BatchSize, DependsOnModeAndName) {
  struct Row {
    RunMode mode;
    const char* name;
    std::uint64_t batch;
  };
  // The smoke rows reuse names that have their own measured size, showing that the mode is decided
  // before the name.
  const Row rows[] = {
      {RunMode::Smoke, "l19", 1},
      {RunMode::Smoke, "b08_rounded", 1},
      {RunMode::Smoke, "integrator_feasible", 1},
      {RunMode::Measure, "l19", 10000},
      {RunMode::Measure, "integrator_feasible", 5000},
      {RunMode::Measure, "integrator_violation", 5000},
      {RunMode::Measure, "b08_rounded", 1},
      {RunMode::Measure, "anything else", 5000},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(batch_size_for(row.mode, row.name), row.batch);
  }
}

TEST(RunTrial, WritesSortedCompactRecordOfTheLastCall) {
  calls_of_alpha = 0;
  std::ostringstream out;
  // A batch of 4 from a zeroed counter makes the last call return 4, which the expected text shows
  // as the result. The keys come out sorted because nlohmann::json orders object keys by name.
  detail::run_trial_with_clock("alpha", &alpha, 3, true, 4, out, &ticking_clock);
  EXPECT_EQ(out.str(),
            "{\"batch\":4,\"checked_calls\":4,\"elapsed_ns\":7,\"fixture\":\"alpha\","
            "\"result\":{\"calls\":4},\"round\":3,\"schema\":\"rym.ext01-raw-trial/1\","
            "\"warmup\":true}\n");
}

TEST(RunTrial, NonpositiveIntervalThrowsAndWritesNothing) {
  std::ostringstream out;
  try {
    // Both readings are 42, so the interval is 0, just under the smallest accepted value of 1.
    detail::run_trial_with_clock("beta", &beta, 0, false, 1, out, &fixed_clock);
    FAIL() << "expected runtime_error";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "nonpositive clock interval");
  }
  EXPECT_EQ(out.str(), "");
}

TEST(RunTrial, RealClockGivesPositiveElapsed) {
  std::ostringstream out;
  // The real clock's reading can't be predicted, so only the lower bound and the integer type are
  // checked.
  run_trial("beta", &beta, 0, false, 1, out);
  const auto records = parse_lines(out.str());
  ASSERT_EQ(records.size(), 1u);
  EXPECT_GE(records[0]["elapsed_ns"].get<std::int64_t>(), 1);
  EXPECT_TRUE(records[0]["elapsed_ns"].is_number_integer());
  EXPECT_EQ(records[0]["result"], nlohmann::json::array({1.0, -0.5}));
}

TEST(RunRounds, SmokeVisitsTableOrderOnceWithBatchOne) {
  calls_of_alpha = 0;
  const std::array<FixtureEntry, 2> table{{{"alpha", &alpha}, {"beta", &beta}}};
  std::ostringstream out;
  run_rounds(table, CommandLine{RunMode::Smoke, 1}, out);
  const auto records = parse_lines(out.str());
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0]["fixture"], "alpha");
  EXPECT_EQ(records[1]["fixture"], "beta");
  for (const auto& record : records) {
    EXPECT_EQ(record["round"], 0u);
    EXPECT_EQ(record["warmup"], false);
    EXPECT_EQ(record["batch"], 1u);
    EXPECT_EQ(record["checked_calls"], 1u);
    EXPECT_EQ(record["schema"], "rym.ext01-raw-trial/1");
    // Pins the number of fields, so adding one to the record fails here even if the others are
    // unchanged.
    EXPECT_EQ(record.size(), 8u);
  }
}

TEST(RunRounds, MeasureWarmsUpThenAlternatesDirection) {
  calls_of_alpha = 0;
  // beta stands under two names because the batch size follows the name, not the function: 10000
  // calls as "l19", 1 as "b08_rounded".
  const std::array<FixtureEntry, 3> table{
      {{"l19", &beta}, {"alpha", &alpha}, {"b08_rounded", &beta}}};
  std::ostringstream out;
  run_rounds(table, CommandLine{RunMode::Measure, 7}, out);
  const auto records = parse_lines(out.str());
  // Three entries times eight passes: the warm-up and seven rounds.
  ASSERT_EQ(records.size(), 3u * 8u);
  const std::vector<std::string> forward{"l19", "alpha", "b08_rounded"};
  const std::vector<std::string> backward{"b08_rounded", "alpha", "l19"};
  for (std::size_t pass = 0; pass <= 7; ++pass) {
    SCOPED_TRACE(pass);
    const auto& order = pass % 2 == 1 ? backward : forward;
    for (std::size_t visit = 0; visit < 3; ++visit) {
      // Records lie in the order they were written, so pass 2, visit 1 is record 7.
      const auto& record = records[pass * 3 + visit];
      EXPECT_EQ(record["fixture"], order[visit]);
      EXPECT_EQ(record["round"], pass);
      EXPECT_EQ(record["warmup"], pass == 0);
      EXPECT_EQ(record["batch"], batch_size_for(RunMode::Measure, order[visit]));
    }
  }
  // Every call of alpha ran: 8 passes of 5000 calls.
  EXPECT_EQ(calls_of_alpha, 8 * 5000);
}

TEST(RunProgram, FailureInRoundThreeKeepsEarlierRecords) {
  calls_of_fragile = 0;
  // The name matters: "b08_rounded" gets a batch of 1 when measured, so fragile is called once per
  // pass and its fourth call falls in round 3. Under an ordinary name the batch of 5000 would
  // reach that call in the warm-up.
  const std::array<FixtureEntry, 2> table{{{"beta", &beta}, {"b08_rounded", &fragile}}};
  const char* argv[] = {"driver", "--measure", "7"};
  std::ostringstream out;
  std::ostringstream err;
  EXPECT_EQ(run_program(3, argv, table, out, err), 1);
  EXPECT_EQ(err.str(), "fragile fixture mismatch\n");
  const auto records = parse_lines(out.str());
  // Rounds 0..2 complete (6 records); round 3 is reversed, so "b08_rounded" comes first
  // and fails before "beta" runs.
  ASSERT_EQ(records.size(), 6u);
  // Round 2 ran forward and finished, so the last line belongs to it and the failed trial left
  // none.
  EXPECT_EQ(records.back()["round"], 2u);
}

TEST(RunProgram, UsageErrorWritesOnlyTheMessage) {
  const std::array<FixtureEntry, 1> table{{{"beta", &beta}}};
  const char* argv[] = {"driver"};
  std::ostringstream out;
  std::ostringstream err;
  // Parsing throws before the rounds start, so beta is never called and the output stays empty.
  EXPECT_EQ(run_program(1, argv, table, out, err), 1);
  EXPECT_EQ(out.str(), "");
  EXPECT_EQ(err.str(), "usage: driver --smoke | --measure ROUNDS\n");
}

TEST(ParseCommandLine, ExceptionTypes) {
  const char* usage[] = {"driver", "--smoke", "x"};
  EXPECT_THROW((void)parse_command_line(3, usage), std::invalid_argument);
  // This is 2^64, one more than fits. Overflow is detected before the 7..1000 check, hence
  // out_of_range; neither exception type derives from the other, so the two expectations can't
  // stand in for each other.
  const char* huge[] = {"driver", "--measure", "18446744073709551616"};
  EXPECT_THROW((void)parse_command_line(3, huge), std::out_of_range);
  // Leading zeros are accepted, and 7 is the lowest allowed value.
  const char* ok[] = {"driver", "--measure", "007"};
  const CommandLine parsed = parse_command_line(3, ok);
  EXPECT_EQ(parsed.mode, RunMode::Measure);
  EXPECT_EQ(parsed.rounds, 7u);
}

}  // namespace
}  // namespace rym::driver
