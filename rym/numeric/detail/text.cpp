#include <rym/numeric/detail/text.hpp>

#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdio>

namespace rym::detail {

std::string exact_text(double value) {
  if (std::isnan(value)) {
    return "nan";
  }
  char text[32];
  const auto written = std::to_chars(text, text + sizeof text, value);
  return std::string(text, written.ptr);
}

std::string short_text(double value) {
  if (std::isnan(value)) {
    return "nan";
  }
  char text[32];
  const int length = std::snprintf(text, sizeof text, "%g", value);
  return std::string(text, static_cast<std::size_t>(length));
}

}  // namespace rym::detail
