/*
 * Hands the fixture table, the command line and both output streams to run_program, whose return
 * value becomes the exit status. Reordering the table changes the record order that cli_test.cpp
 * expects.
 */
#include "fixtures.hpp"
#include "runner.hpp"

#include <array>
#include <iostream>
#include <string_view>

int main(int argc, char** argv) {
  using rym::driver::FixtureEntry;
  // Table order; the names carry their lengths beside the texts.
  const std::array<FixtureEntry, 4> table{{
      {std::string_view{"l19", 3}, &rym::driver::fixture_l19},
      {std::string_view{"integrator_feasible", 19}, &rym::driver::fixture_integrator_feasible},
      {std::string_view{"integrator_violation", 20}, &rym::driver::fixture_integrator_violation},
      {std::string_view{"b08_rounded", 11}, &rym::driver::fixture_b08_rounded},
  }};
  return rym::driver::run_program(argc, argv, table, std::cout, std::cerr);
}
