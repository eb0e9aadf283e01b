// Runs the built driver binary with a table of command lines and checks exit status,
// standard output and standard error.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace {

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

DriverRun run_driver(const std::vector<std::string>& args) {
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
  std::vector<std::string> copies = args;
  for (auto& arg : copies) argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  DriverRun run;
  if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ) == 0) {
    int wstatus = 0;
    waitpid(pid, &wstatus, 0);
    run.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
  }
  posix_spawn_file_actions_destroy(&actions);
  close(out_fd);
  close(err_fd);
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
    for (const auto& arg : row.args) trace += "[" + arg + "]";
    SCOPED_TRACE(trace);
    const DriverRun run = run_driver(row.args);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, row.err);
  }
}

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
