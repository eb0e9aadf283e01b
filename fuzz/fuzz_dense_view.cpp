// make_matrix from a DenseView over a heap buffer of exactly `count` doubles. The decision
// is predicted independently (overlap by brute force over the addresses whenever the
// shape is small enough), and a built matrix must copy exactly the addressed extent.

#include "fuzz_support.hpp"

#include <rym/numeric/dense.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <numeric>
#include <optional>
#include <vector>

namespace {

using rym::Diagnostic;
using rym::DiagnosticKind;
using rym::numeric::DenseLayout;
using rym::numeric::DenseView;
using namespace rym::fuzz;

constexpr u128 kMaxSize = std::numeric_limits<std::uint64_t>::max();

struct Prediction {
  std::optional<Diagnostic> refusal;
  std::uint64_t extent = 0;  // of a nonempty success
};

Prediction refuse(DiagnosticKind kind, const char* code, const char* message) {
  return {Diagnostic{kind, code, message}, 0};
}

// Tells whether two different cells share an address. Strides must be positive, which predict
// ensures before calling. Small shapes are listed and sorted so that equal addresses become
// neighbours: 2 x 3 with strides 2 and 1 gives 0, 1, 2, 2, 3, 4, and the repeated 2 is an overlap.
bool overlaps(const DenseView& view) {
  const u128 rs = static_cast<std::uint64_t>(view.row_stride);
  const u128 cs = static_cast<std::uint64_t>(view.column_stride);
  const u128 cells = static_cast<u128>(view.rows) * view.columns;
  if (cells <= 4096) {
    std::vector<u128> addresses;
    for (std::uint64_t r = 0; r < view.rows; ++r) {
      for (std::uint64_t c = 0; c < view.columns; ++c) {
        addresses.push_back(r * rs + c * cs);
      }
    }
    std::sort(addresses.begin(), addresses.end());
    return std::adjacent_find(addresses.begin(), addresses.end()) != addresses.end();
  }
  // Too many cells to list: (dr, dc) != 0 with dr * rs == dc * cs exists exactly when
  // cs / g fits the rows and rs / g the columns.
  const std::uint64_t g = std::gcd(static_cast<std::uint64_t>(rs), static_cast<std::uint64_t>(cs));
  // With rs = 6 and cs = 4, g is 2 and the smallest collision is dr = 2, dc = 3, since 2 * 6 == 3
  // * 4. Two cells that far apart need at least 3 rows and 4 columns, hence the strict
  // comparisons.
  return static_cast<std::uint64_t>(cs) / g < view.rows &&
         static_cast<std::uint64_t>(rs) / g < view.columns;
}

// Restates the decision as a chain of early returns. A view with several faults is refused for the
// first one in this order, and check compares that refusal with the one returned, so moving a test
// changes the prediction.
Prediction predict(const DenseView& view) {
  const auto layout = static_cast<std::int32_t>(view.layout);
  if (layout < 0 || layout > 2) {
    return refuse(kUnsupported, "numeric.dense.layout", "Unknown dense layout.");
  }
  if (view.row_stride < 0 || view.column_stride < 0) {
    return refuse(kUnsupported, "numeric.dense.stride", "Negative strides are unsupported.");
  }
  // An empty shape succeeds whatever its count, data pointer or zero strides, but an unknown
  // layout or a negative stride has been refused by now.
  if (view.rows == 0 || view.columns == 0) {
    return {};
  }
  if (view.row_stride == 0 || view.column_stride == 0) {
    return refuse(kUnsupported, "numeric.dense.stride",
                  "Nonempty shapes require positive strides.");
  }
  const auto rs = static_cast<std::uint64_t>(view.row_stride);
  const auto cs = static_cast<std::uint64_t>(view.column_stride);
  // Row-major needs adjacent columns and rows that do not run into each other: 3 columns need a
  // row stride of 3 or more. Column-major is the mirror image, and strided views are left to the
  // overlap test.
  const bool consistent = view.layout == DenseLayout::RowMajor      ? cs == 1 && rs >= view.columns
                          : view.layout == DenseLayout::ColumnMajor ? rs == 1 && cs >= view.rows
                                                                    : true;
  if (!consistent) {
    return refuse(kUnsupported, "numeric.dense.stride",
                  "Strides are inconsistent with the declared layout.");
  }
  if (overlaps(view)) {
    return refuse(kUnsupported, "numeric.dense.stride",
                  "Overlapping coefficient addresses are unsupported.");
  }
  // Every partial result is nonnegative, so one of the four steps overflows exactly when
  // the exact extent does not fit.
  const u128 extent =
      static_cast<u128>(view.rows - 1) * rs + static_cast<u128>(view.columns - 1) * cs + 1;
  if (extent > kMaxSize) {
    return refuse(kInvalid, "numeric.dense.extent", "Dense addressed extent overflows size_t.");
  }
  // Tested before any element is read: past this point the largest index, extent - 1, lies inside
  // the buffer.
  if (view.count < extent) {
    return refuse(kInvalid, "numeric.dense.storage",
                  "Dense storage does not cover the addressed extent.");
  }
  // Only addressed elements must be finite; a gap between them may hold any value. Addresses are
  // distinct and below count, so the loops visit at most count cells.
  for (std::uint64_t r = 0; r < view.rows; ++r) {
    for (std::uint64_t c = 0; c < view.columns; ++c) {
      if (!std::isfinite(view.data[r * rs + c * cs])) {
        return refuse(kInvalid, "numeric.values", "Numeric coefficients must be finite doubles.");
      }
    }
  }
  return {std::nullopt, static_cast<std::uint64_t>(extent)};
}

void check(const DenseView& view, const std::vector<double>& buffer) {
  const Prediction expected = predict(view);
  const auto built = rym::numeric::make_matrix(view);
  note(built.index() == 0 ? (view.rows == 0 || view.columns == 0 ? "empty" : "built")
                          : std::get<1>(built).message);
  if (expected.refusal) {
    RYM_FUZZ_CHECK(built.index() == 1);
    RYM_FUZZ_CHECK(same_refusal(std::get<1>(built), *expected.refusal));
    RYM_FUZZ_CHECK(documented(std::get<1>(built), {"numeric."}));
  } else {
    RYM_FUZZ_CHECK(built.index() == 0);
    const rym::numeric::Matrix& matrix = std::get<0>(built);
    RYM_FUZZ_CHECK(matrix.rows() == view.rows && matrix.columns() == view.columns);
    const auto* dense =
        std::get_if<rym::numeric::detail::DenseCoefficients>(&matrix.storage().coefficients);
    RYM_FUZZ_CHECK(dense != nullptr);
    RYM_FUZZ_CHECK(dense->layout == view.layout);
    // An empty matrix drops the strides of the view and stores zeros, though it keeps the layout
    // checked above.
    if (view.rows == 0 || view.columns == 0) {
      RYM_FUZZ_CHECK(dense->row_stride == 0 && dense->column_stride == 0);
      RYM_FUZZ_CHECK(dense->values.empty());
    } else {
      RYM_FUZZ_CHECK(dense->row_stride == view.row_stride);
      RYM_FUZZ_CHECK(dense->column_stride == view.column_stride);
      RYM_FUZZ_CHECK(dense->values.size() == expected.extent);
      // The stored values cover the gaps as well, so elements that no (r, c) addresses must match
      // too.
      for (std::size_t i = 0; i < expected.extent; ++i) {
        RYM_FUZZ_CHECK(same_bits(dense->values[i], buffer[i]));
      }
      const auto rs = static_cast<std::uint64_t>(view.row_stride);
      const auto cs = static_cast<std::uint64_t>(view.column_stride);
      for (std::size_t r = 0; r < view.rows; ++r) {
        for (std::size_t c = 0; c < view.columns; ++c) {
          const double value = matrix.at(r, c);
          RYM_FUZZ_CHECK(std::isfinite(value));
          RYM_FUZZ_CHECK(same_bits(value, buffer[r * rs + c * cs]));
        }
      }
    }
  }
  const auto again = rym::numeric::make_matrix(view);
  RYM_FUZZ_CHECK(same_result(built, again, same_matrix));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return run_input([&] {
    FuzzedDataProvider in(data, size);
    const auto count = in.ConsumeIntegralInRange<std::size_t>(0, 80);
    // Exactly `count` doubles on the heap: the view never claims memory that is not there.
    std::vector<double> buffer(count);
    // With the flag set, 250 of 256 selector values take a finite number; otherwise each element
    // comes from take_double. One nonfinite addressed element is enough for a refusal, which would
    // end the run before the copy is compared.
    const bool sparse_nonfinite = in.ConsumeBool();
    for (double& value : buffer) {
      value = sparse_nonfinite && in.ConsumeIntegral<std::uint8_t>() < 250 ? take_finite(in)
                                                                           : take_double(in);
    }
    DenseView view;
    // An empty buffer may come with a null pointer. predict does not read through it, because a
    // nonempty shape has an extent of at least 1 and fails the storage test.
    view.data = count == 0 && in.ConsumeBool() ? nullptr : buffer.data();
    view.count = count;
    view.rows = take_count(in, 9);
    view.columns = take_count(in, 9);
    view.row_stride = take_stride(in);
    view.column_stride = take_stride(in);
    const auto layout = in.ConsumeIntegral<std::uint8_t>();
    view.layout =
        static_cast<DenseLayout>(layout < 240 ? layout % 3 : in.ConsumeIntegral<std::int32_t>());
    // Steer towards shapes the buffer can cover: a layout-consistent stride pair.
    if (in.ConsumeBool() && view.rows <= 64 && view.columns <= 64) {
      // For 3 columns the row stride becomes 3, 4 or 5, which passes the consistency test. A
      // strided view keeps the strides drawn above. The limit of 64 keeps the cast and the
      // addition in range.
      if (view.layout == DenseLayout::RowMajor) {
        view.column_stride = 1;
        view.row_stride = static_cast<std::int64_t>(view.columns) + in.ConsumeIntegralInRange(0, 2);
      } else if (view.layout == DenseLayout::ColumnMajor) {
        view.row_stride = 1;
        view.column_stride = static_cast<std::int64_t>(view.rows) + in.ConsumeIntegralInRange(0, 2);
      }
    }
    check(view, buffer);
  });
}
