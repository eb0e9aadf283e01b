// Runs the built driver binary with a table of command lines and checks exit status,
// standard output and standard error.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

// POSIX leaves this declaration to the program; run_driver passes it on so that the child inherits
// the environment of the test.
extern char** environ;

namespace {

// What one child run left behind. status is an exit code from 0 to 255, or -1 when the spawn
// failed or the child did not exit normally, so a crash matches neither the 0 nor the 1 the tests
// expect.
struct DriverRun {
  int status = -1;
  std::string out;
  std::string err;
};

std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Redirects the child's streams into temporary files rather than pipes, so a child with much
// output cannot block on a full pipe while the parent sits in waitpid. Arguments go to the program
// directly, without a shell, so blanks reach it unchanged.
DriverRun run_driver(const std::vector<std::string>& args) {
  // mkstemp overwrites the six X characters in place, so the templates must be writable arrays.
  char out_path[] = "/tmp/rym-cli-out-XXXXXX";
  char err_path[] = "/tmp/rym-cli-err-XXXXXX";
  const int out_fd = mkstemp(out_path);
  const int err_fd = mkstemp(err_path);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
  posix_spawn_file_actions_adddup2(&actions, err_fd, 2);
  std::vector<char*> argv;
  std::string program = RYM_DRIVER_PATH;
  argv.push_back(program.data());
  // argv holds bare pointers into program and copies, so both must stay alive and unresized until
  // the spawn returns. Arguments {"--measure", "7"} give argv = program, "--measure", "7", null.
  std::vector<std::string> copies = args;
  for (auto& arg : copies) argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  DriverRun run;
  if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ) == 0) {
    int wstatus = 0;
    waitpid(pid, &wstatus, 0);
    // WEXITSTATUS has a meaning only after a normal exit, which WIFEXITED establishes.
    run.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
  }
  posix_spawn_file_actions_destroy(&actions);
  close(out_fd);
  close(err_fd);
  // Read only after waitpid, when the child has finished writing. slurp opens the path afresh and
  // so starts at offset 0, whereas out_fd shares its offset with the child and stands at the end
  // of the output.
  run.out = slurp(out_path);
  run.err = slurp(err_path);
  std::remove(out_path);
  std::remove(err_path);
  return run;
}

TEST(DriverCommandLine, RefusedArgumentListsPrintOneMessageAndFail) {
  const std::string usage = "usage: driver --smoke | --measure ROUNDS\n";
  const std::string digits = "rounds must be a decimal integer\n";
  const std::string range = "rounds outside 7..1000\n";
  struct Row {
    std::vector<std::string> args;
    std::string err;
  };
  // The number rows sit on the edges: 6 and 1001 are just outside 7..1000, while
  // 18446744073709551615 is 2^64 - 1, still fits 64 bits and is refused for its range; one more no
  // longer fits and expects the other message.
  const std::vector<Row> rows = {
      {{}, usage},
      {{"--smoke", "7"}, usage},
      {{"--measure"}, usage},
      {{"--Smoke"}, usage},
      {{"--smoke=1"}, usage},
      {{"--smok"}, usage},
      {{"--measure", "7", "8"}, usage},
      {{"--measure=7"}, usage},
      {{"smoke"}, usage},
      {{"7", "--measure"}, usage},
      {{"--measure", ""}, digits},
      {{"--measure", "+7"}, digits},
      {{"--measure", "-7"}, digits},
      {{"--measure", "7x"}, digits},
      {{"--measure", " 7"}, digits},
      {{"--measure", "0x10"}, digits},
      {{"--measure", "6"}, range},
      {{"--measure", "1001"}, range},
      {{"--measure", "0"}, range},
      {{"--measure", "18446744073709551615"}, range},
      {{"--measure", "18446744073709551616"}, "stoull argument out of range\n"},
      {{"--measure", "99999999999999999999999"}, "stoull argument out of range\n"},
  };
  for (const Row& row : rows) {
    std::string trace;
    // The brackets keep blanks visible: {"--measure", " 7"} is traced as [--measure][ 7].
    for (const auto& arg : row.args) trace += "[" + arg + "]";
    SCOPED_TRACE(trace);
    const DriverRun run = run_driver(row.args);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, row.err);
  }
}

// Exit status and standard error alone are checked here; the records on standard output belong to
// the DriverRecords tests. The row "007" fixes that leading zeros are accepted.
TEST(DriverCommandLine, AcceptedArgumentListsSucceedSilentlyOnStandardError) {
  const std::vector<std::vector<std::string>> rows = {
      {"--smoke"}, {"--measure", "7"}, {"--measure", "007"}};
  for (const auto& args : rows) {
    SCOPED_TRACE(args.back());
    const DriverRun run = run_driver(args);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
  }
}

}  // namespace

namespace {

// Keys are in sorted order and doubles keep their ".0", because the text is compared byte for byte
// with the driver's output.
const char* const kL19 =
    "{\"evaluated_vertices\":3,\"maximizer\":[0.0],\"observed_objective_values\":[1.0,0.0,1.0],"
    "\"sampled_points\":[0.0,1.0,2.0],\"stationary_midpoint_value\":0.0,\"status\":"
    "\"numerical_value\",\"worst_value\":1.0}";
const char* const kFeasible =
    "{\"stages\":3,\"status\":\"numerical_reachable\",\"terminal_candidates\":4,"
    "\"terminal_worst_value\":4}";
const char* const kViolation =
    "{\"stage\":1,\"status\":\"robust_violation\",\"violating_successor\":[-1.0]}";

// A last line counts the same with or without its newline; a blank line in between becomes an
// empty string and would upset the line counts.
std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream stream(text);
  std::string line;
  while (std::getline(stream, line)) lines.push_back(line);
  return lines;
}

// Checks one record line byte for byte, with the measured nanoseconds and, for B08, the
// computed minimum cut out and checked separately.
void expect_record(const std::string& line, const std::string& fixture, std::uint64_t round,
                   bool warmup, std::uint64_t batch) {
  SCOPED_TRACE(line);
  const std::string head = "{\"batch\":" + std::to_string(batch) +
                           ",\"checked_calls\":" + std::to_string(batch) + ",\"elapsed_ns\":";
  // A failed ASSERT leaves only this helper; the loop in the calling test goes on to the next
  // record.
  ASSERT_EQ(line.compare(0, head.size(), head), 0);
  std::size_t position = head.size();
  std::size_t digits = 0;
  // The cast is needed because isdigit is undefined for negative char values.
  while (position + digits < line.size() && std::isdigit(static_cast<unsigned char>(line[position + digits]))) {
    ++digits;
  }
  ASSERT_GT(digits, 0u);
  // Rejects leading zeros, and with them an elapsed time of plain 0.
  EXPECT_NE(line[position], '0');
  std::string result;
  if (fixture == "l19") {
    result = kL19;
  } else if (fixture == "integrator_feasible") {
    result = kFeasible;
  } else if (fixture == "integrator_violation") {
    result = kViolation;
  } else {
    // Every other fixture name lands here and is checked as the B08 record.
    const std::string prefix = "{\"disturbance_histories\":160000,\"minimum_worst_value\":";
    const std::size_t at = line.find(prefix);
    ASSERT_NE(at, std::string::npos);
    const std::size_t end = line.find(',', at + prefix.size());
    const double minimum = std::stod(line.substr(at + prefix.size(), end - at - prefix.size()));
    EXPECT_LE(std::fabs(minimum - 67.150601101407), 1e-8);
    // The minimum has passed its tolerance check, so its own text is put back and the comparison
    // below can cover the rest of the line exactly.
    result = prefix + line.substr(at + prefix.size(), end - at - prefix.size()) +
             ",\"plan_count\":625,\"status\":\"numerical_reference\",\"ties_at_1e-8\":3}";
  }
  const std::string tail = ",\"fixture\":\"" + fixture + "\",\"result\":" + result +
                           ",\"round\":" + std::to_string(round) +
                           ",\"schema\":\"rym.ext01-raw-trial/1\",\"warmup\":" +
                           (warmup ? "true" : "false") + "}";
  EXPECT_EQ(line.substr(position + digits), tail);
}

// Must agree in names and order with the table in main.cpp.
const std::vector<std::string> kTableOrder = {"l19", "integrator_feasible",
                                              "integrator_violation", "b08_rounded"};

TEST(DriverRecords, SmokeWritesFourCheckedRecordsInTableOrder) {
  const DriverRun run = run_driver({"--smoke"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "");
  const auto lines = split_lines(run.out);
  ASSERT_EQ(lines.size(), 4u);
  for (std::size_t i = 0; i < 4; ++i) {
    expect_record(lines[i], kTableOrder[i], 0, false, 1);
  }
}

TEST(DriverRecords, MeasureSevenWritesThirtyTwoRecordsInRoundOrder) {
  const DriverRun run = run_driver({"--measure", "7"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "");
  const auto lines = split_lines(run.out);
  ASSERT_EQ(lines.size(), 32u);
  // Indexed by table position, not by visit, so a fixture keeps its batch size when the order
  // turns round.
  const std::uint64_t batches[] = {10000, 5000, 5000, 1};
  for (std::uint64_t round = 0; round <= 7; ++round) {
    for (std::size_t visit = 0; visit < 4; ++visit) {
      const std::size_t position = round % 2 == 1 ? 3 - visit : visit;
      expect_record(lines[round * 4 + visit], kTableOrder[position], round, round == 0,
                    batches[position]);
    }
  }
}

}  // namespace
