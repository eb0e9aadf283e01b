#include "fixtures.hpp"
#include "runner.hpp"

#include <array>
#include <iostream>
#include <string_view>

int main(int argc, char** argv) {
  using rym::driver::FixtureEntry;
  // Table order; the names carry their lengths beside the texts.
  const std::array<FixtureEntry, 1> table{{
      {std::string_view{"l19", 3}, &rym::driver::fixture_l19},
  }};
  return rym::driver::run_program(argc, argv, table, std::cout, std::cerr);
}
