/*
 * Builds the evenly spaced state times of a model in one allocation, refusing counts too large for
 * a vector.
 */
#include <rym/model/time_grid.hpp>

#include <cstddef>
#include <new>

namespace rym::model {

std::vector<double> uniform_times(std::uint64_t stage_count, double step) {
  std::vector<double> times;
  // Refusing equality too leaves room for the extra entry: the + 1 below can neither wrap nor pass
  // max_size().
  if (stage_count >= times.max_size()) {
    throw std::bad_alloc();
  }
  times.reserve(static_cast<std::size_t>(stage_count) + 1);
  for (std::uint64_t k = 0; k <= stage_count; ++k) {
    times.push_back(static_cast<double>(k) * step);
  }
  return times;
}

}  // namespace rym::model
