/*
 * Passes the arguments after the program name, with the three standard streams, to run_report and
 * exits with its return value.
 */
#include "report.hpp"

#include <iostream>
#include <string_view>
#include <vector>

int main(int argc, char** argv) {
  const std::vector<std::string_view> args(argv + 1, argv + argc);
  return rym::report::run_report(args, std::cin, std::cout, std::cerr);
}
