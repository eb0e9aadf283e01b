// make_matrix from a MatrixInput: authored shapes near the size_t limits, value counts
// that do and do not match, non-finite values. A built matrix is the row-major copy.

#include "fuzz_support.hpp"

#include <rym/numeric/dense.hpp>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>

namespace {

using rym::Diagnostic;
using rym::numeric::DenseLayout;
using rym::numeric::MatrixInput;
using namespace rym::fuzz;

// Only the first broken rule is reported, so the order of the tests here decides which diagnostic
// is expected when an input breaks several at once.
std::optional<Diagnostic> predict(const MatrixInput& input) {
  // The product is taken in 128 bits because in size_t it would wrap: 2^63 rows by 2 columns would
  // come out as 0 and match an empty value list.
  const u128 cells = static_cast<u128>(input.rows) * input.columns;
  if (cells > std::numeric_limits<std::size_t>::max()) {
    return Diagnostic{kInvalid, "numeric.dense.shape", "Dense shape product overflows size_t."};
  }
  if (cells != input.values.size()) {
    return Diagnostic{kInvalid, "numeric.dense.storage",
                      "Authored dense storage must equal rows times columns."};
  }
  // This has to come before the stride test, since a shape with 0 rows and a huge column count has
  // no cells and is accepted.
  if (cells == 0) {
    return std::nullopt;
  }
  if (input.columns > static_cast<std::size_t>(std::numeric_limits<std::int64_t>::max())) {
    return Diagnostic{kInvalid, "numeric.dense.extent",
                      "Row-major stride cannot be represented by ptrdiff_t."};
  }
  for (const double value : input.values) {
    if (!std::isfinite(value)) {
      return Diagnostic{kInvalid, "numeric.values", "Numeric coefficients must be finite doubles."};
    }
  }
  return std::nullopt;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return run_input([&] {
    FuzzedDataProvider in(data, size);
    MatrixInput input;
    input.rows = take_count(in, 7);
    input.columns = take_count(in, 7);
    const u128 cells = static_cast<u128>(input.rows) * input.columns;
    // Shapes of at most 64 cells get the matching count in 192 of 256 draws. The rest draw a count
    // from 0 to 64, which keeps the list small even when the shape is near the size_t limit.
    const std::size_t count = cells <= 64 && in.ConsumeIntegral<std::uint8_t>() < 192
                                  ? static_cast<std::size_t>(cells)
                                  : in.ConsumeIntegralInRange<std::size_t>(0, 64);
    const bool allow_nonfinite = in.ConsumeIntegral<std::uint8_t>() < 64;
    input.values = take_values(in, count, allow_nonfinite);

    const std::optional<Diagnostic> expected = predict(input);
    const auto built = rym::numeric::make_matrix(input);
    note(built.index() == 0 ? (input.values.empty() ? "empty" : "built")
                            : std::get<1>(built).message);
    if (expected) {
      RYM_FUZZ_CHECK(built.index() == 1);
      RYM_FUZZ_CHECK(same_refusal(std::get<1>(built), *expected));
      RYM_FUZZ_CHECK(documented(std::get<1>(built), {"numeric."}));
    } else {
      RYM_FUZZ_CHECK(built.index() == 0);
      const rym::numeric::Matrix& matrix = std::get<0>(built);
      RYM_FUZZ_CHECK(matrix.rows() == input.rows && matrix.columns() == input.columns);
      const auto& dense =
          std::get<rym::numeric::detail::DenseCoefficients>(matrix.storage().coefficients);
      RYM_FUZZ_CHECK(dense.layout == DenseLayout::RowMajor);
      // An empty matrix has both strides at zero even when its column count is not, as with 0 by
      // 5.
      if (input.values.empty()) {
        RYM_FUZZ_CHECK(dense.row_stride == 0 && dense.column_stride == 0 && dense.values.empty());
      } else {
        RYM_FUZZ_CHECK(dense.row_stride == static_cast<std::int64_t>(input.columns));
        RYM_FUZZ_CHECK(dense.column_stride == 1);
        RYM_FUZZ_CHECK(same_bits(dense.values, input.values));
        // With 3 columns, at(1, 2) must give value 1 * 3 + 2 = 5 of the authored list.
        for (std::size_t r = 0; r < input.rows; ++r) {
          for (std::size_t c = 0; c < input.columns; ++c) {
            RYM_FUZZ_CHECK(same_bits(matrix.at(r, c), input.values[r * input.columns + c]));
          }
        }
      }
    }
    // A second build from the same input must end the same way, whether that is a matrix or a
    // refusal.
    RYM_FUZZ_CHECK(same_result(built, rym::numeric::make_matrix(input), same_matrix));
  });
}
