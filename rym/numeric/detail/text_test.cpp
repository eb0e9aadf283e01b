#include <rym/numeric/detail/text.hpp>

#include <gtest/gtest.h>

#include <limits>

namespace rym {
namespace {

// exact_text must read back bit for bit (a rounded bound would name the wrong row);
// short_text keeps summaries to %g's six digits.
TEST(Diagnostics, NumberTextsForCoefficientsAndSummaries) {
  struct Case {
    double value;
    const char* exact;
    const char* short_form;
  };
  const Case cases[] = {
      {0.1, "0.1", "0.1"},
      {-0.9, "-0.9", "-0.9"},
      {0.1 + 0.2, "0.30000000000000004", "0.3"},
      {-0.0, "-0", "-0"},
      {2.0, "2", "2"},
      {1.0 / 3.0, "0.3333333333333333", "0.333333"},
      {1e300, "1e+300", "1e+300"},
      {std::numeric_limits<double>::infinity(), "inf", "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf", "-inf"},
      {std::numeric_limits<double>::quiet_NaN(), "nan", "nan"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.exact);
    EXPECT_EQ(detail::exact_text(c.value), c.exact);
    EXPECT_EQ(detail::short_text(c.value), c.short_form);
  }
}

}  // namespace
}  // namespace rym
