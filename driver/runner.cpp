/*
 * Turns a command line into timed fixture calls and writes one JSON line per trial. run_program
 * parses first, so a bad command line ends the run before any fixture is called; run_rounds then
 * walks the table and gives each entry to run_trial with its batch size, and run_trial passes the
 * real clock on to the timing code. No state is kept between trials, and each line is written as
 * its trial ends, so a later exception leaves the earlier records in the output.
 */
#include "runner.hpp"

#include <chrono>
#include <cstring>
#include <exception>
#include <ostream>
#include <stdexcept>
#include <string>

namespace rym::driver {
namespace {

constexpr std::string_view kUsage = "usage: driver --smoke | --measure ROUNDS";

std::uint64_t parse_rounds(std::string_view text) {
  if (text.empty()) {
    throw std::invalid_argument("rounds must be a decimal integer");
  }
  // The whole text is checked before any arithmetic, so an overlong number with a stray letter is
  // reported as not decimal, not as out of range.
  for (const char c : text) {
    if (c < '0' || c > '9') {
      throw std::invalid_argument("rounds must be a decimal integer");
    }
  }
  std::uint64_t value = 0;
  for (const char c : text) {
    // Both builtins return true on wraparound; without them a huge number could wrap into 7..1000
    // and be accepted. 18446744073709551616 fails at its last digit, when 6 is added to
    // 18446744073709551610.
    if (__builtin_mul_overflow(value, std::uint64_t{10}, &value) ||
        __builtin_add_overflow(value, static_cast<std::uint64_t>(c - '0'), &value)) {
      throw std::out_of_range("stoull argument out of range");
    }
  }
  if (value < 7 || value > 1000) {
    throw std::invalid_argument("rounds outside 7..1000");
  }
  return value;
}

}  // namespace

CommandLine parse_command_line(int argc, const char* const* argv) {
  if (argc != 2 && argc != 3) {
    throw std::invalid_argument(std::string(kUsage));
  }
  const std::string_view first(argv[1]);
  // Each flag is tied to its own argument count, so "--smoke" with an extra argument falls through
  // to the usage error.
  if (argc == 3 && first == "--measure") {
    return CommandLine{RunMode::Measure, parse_rounds(argv[2])};
  }
  if (argc == 2 && first == "--smoke") {
    return CommandLine{RunMode::Smoke, 1};
  }
  throw std::invalid_argument(std::string(kUsage));
}

std::uint64_t batch_size_for(RunMode mode, std::string_view name) noexcept {
  if (mode == RunMode::Smoke) {
    return 1;
  }
  if (name == "b08_rounded") {
    return 1;
  }
  if (name == "l19") {
    return 10000;
  }
  return 5000;
}

namespace detail {

std::int64_t steady_now_ns() noexcept {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void run_trial_with_clock(std::string_view name, FixtureFunction function,
                          std::uint64_t round, bool warmup, std::uint64_t batch,
                          std::ostream& out, ClockFunction clock) {
  const std::int64_t t0 = clock();
  nlohmann::json held;
  for (std::uint64_t call = 0; call < batch; ++call) {
    // Each result replaces the one before, so the record carries the last call's; releasing the
    // old value is part of the timed interval, building the record is not.
    held = function();
  }
  const std::int64_t t1 = clock();
  const std::int64_t elapsed = t1 - t0;
  if (elapsed < 1) {
    throw std::runtime_error("nonpositive clock interval");
  }
  nlohmann::json record = nlohmann::json::object();
  record["schema"] = "rym.ext01-raw-trial/1";
  record["fixture"] = std::string(name);
  record["round"] = round;
  record["warmup"] = warmup;
  record["batch"] = batch;
  // Equal to batch because a fixture that throws leaves before this point.
  record["checked_calls"] = batch;
  record["elapsed_ns"] = elapsed;
  record["result"] = held;
  out << record.dump() << '\n';
}

}  // namespace detail

void run_trial(std::string_view name, FixtureFunction function, std::uint64_t round,
               bool warmup, std::uint64_t batch, std::ostream& out) {
  detail::run_trial_with_clock(name, function, round, warmup, batch, out,
                               &detail::steady_now_ns);
}

void run_rounds(std::span<const FixtureEntry> table, const CommandLine& command,
                std::ostream& out) {
  const bool measure = command.mode == RunMode::Measure;
  // The extra pass is the warm-up: 7 rounds make passes 0 to 7.
  const std::uint64_t passes = measure ? command.rounds + 1 : 1;
  for (std::uint64_t pass = 0; pass < passes; ++pass) {
    const bool warmup = measure && pass == 0;
    const bool reversed = pass % 2 == 1;
    for (std::size_t visit = 0; visit < table.size(); ++visit) {
      // With three entries an odd pass visits indexes 2, 1, 0. An empty table never enters the
      // loop, so size() - 1 cannot wrap.
      const FixtureEntry& entry = reversed ? table[table.size() - 1 - visit] : table[visit];
      run_trial(entry.name, entry.function, pass, warmup,
                batch_size_for(command.mode, entry.name), out);
    }
  }
}

int run_program(int argc, const char* const* argv, std::span<const FixtureEntry> table,
                std::ostream& out, std::ostream& err) {
  try {
    const CommandLine command = parse_command_line(argc, argv);
    run_rounds(table, command, out);
    return 0;
  } catch (const std::exception& error) {
    err << error.what() << '\n';
    return 1;
  }
}

}  // namespace rym::driver
