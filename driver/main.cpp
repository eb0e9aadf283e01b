#include "fixtures.hpp"
#include "runner.hpp"

#include <array>
#include <iostream>

int main(int argc, char** argv) {
  using rym::driver::FixtureEntry;
  // Table order; the names carry their lengths beside the texts.
  const std::array<FixtureEntry, 0> table{};
  return rym::driver::run_program(argc, argv, table, std::cout, std::cerr);
}
