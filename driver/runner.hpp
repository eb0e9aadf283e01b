#pragma once

// The driver's spine: command-line parsing, batch sizes, timed trials and the round
// loop. Unlike the library, the driver reports failure by throwing standard exceptions,
// caught once by run_program.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <iosfwd>
#include <span>
#include <string_view>

namespace rym::driver {

// A fixture builds all of its inputs anew, checks every answer and returns a summary;
// any mismatch throws std::runtime_error with the fixture's fixed message.
using FixtureFunction = nlohmann::json (*)();

// One row of the fixture table: the name (text and length) and its function.
struct FixtureEntry {
  std::string_view name;
  FixtureFunction function;
};

enum class RunMode { Smoke, Measure };

struct CommandLine {
  RunMode mode = RunMode::Smoke;
  std::uint64_t rounds = 1;  // 1 for smoke; 7..1000 for measure
};

// Accepts exactly `driver --smoke` or `driver --measure ROUNDS` (ROUNDS decimal digits
// only, 7..1000). Throws std::invalid_argument with "usage: driver --smoke | --measure
// ROUNDS", "rounds must be a decimal integer" or "rounds outside 7..1000", and
// std::out_of_range with "stoull argument out of range" for digits beyond 2^64 - 1.
[[nodiscard]] CommandLine parse_command_line(int argc, const char* const* argv);

// 1 for every fixture in smoke mode; in measure mode 1 for "b08_rounded", 10000 for
// "l19" and 5000 for any other name.
[[nodiscard]] std::uint64_t batch_size_for(RunMode mode, std::string_view name) noexcept;

// Times `batch` calls of `function` with the steady clock and writes one compact record
// line on `out`. Fixture exceptions pass through; a reading interval below 1 ns throws
// std::runtime_error("nonpositive clock interval") and writes nothing.
void run_trial(std::string_view name, FixtureFunction function, std::uint64_t round,
               bool warmup, std::uint64_t batch, std::ostream& out);

// Runs every pass over `table`: one pass in smoke mode; a warm-up pass 0 in table order
// and then `rounds` passes in measure mode, odd passes reversed and even passes forward.
void run_rounds(std::span<const FixtureEntry> table, const CommandLine& command,
                std::ostream& out);

// The entry: parses, runs the rounds, and turns any std::exception into its what() line
// on `err` and exit status 1. Returns 0 after the last trial.
[[nodiscard]] int run_program(int argc, const char* const* argv,
                              std::span<const FixtureEntry> table, std::ostream& out,
                              std::ostream& err);

namespace detail {

// Steady-clock reading in nanoseconds.
using ClockFunction = std::int64_t (*)();

[[nodiscard]] std::int64_t steady_now_ns() noexcept;

// run_trial with an injectable clock, so the interval check can be exercised.
void run_trial_with_clock(std::string_view name, FixtureFunction function,
                          std::uint64_t round, bool warmup, std::uint64_t batch,
                          std::ostream& out, ClockFunction clock);

}  // namespace detail

}  // namespace rym::driver
