#pragma once

// Numbers as text for the answers that print themselves and the rows described in words.
// Internal; never installed.

#include <string>

namespace rym::detail {

// The shortest decimal text that reads back as `value` ("0.1", "-0", "1e+300", "inf",
// "nan"): for numbers a caller wrote down, such as the coefficients of a set.
[[nodiscard]] std::string exact_text(double value);

// `value` to six significant digits, as printf's %g writes it ("0.333333", "1e-09",
// "inf"): for computed numbers in summaries.
[[nodiscard]] std::string short_text(double value);

}  // namespace rym::detail
