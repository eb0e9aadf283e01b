#pragma once

// Builders shared by the analysis fuzz targets: sets of every representation, objectives
// that construction admits, and run options with and without a stop or a deadline. Every
// builder succeeds; what it builds is decided by the input.

#include "fuzz_support.hpp"

#include <rym/analysis/run_control.hpp>
#include <rym/optimization/objective.hpp>
#include <rym/sets/set.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

namespace rym::fuzz {

// A number for coordinates and coefficients: mostly a multiple of 1/2 in [-4, 4] or a
// full-precision value in [-4, 4] (so that any change in the order of a sum shows in the
// low bits), sometimes a special finite value (huge, tiny, -0.0).
inline double take_small(FuzzedDataProvider& in) {
  const auto selector = in.ConsumeIntegral<std::uint8_t>();
  if (selector < 160) {
    return static_cast<double>(in.ConsumeIntegralInRange(-8, 8)) * 0.5;
  }
  if (selector < 232) {
    const auto bits = in.ConsumeIntegral<std::uint64_t>() >> 11;
    return static_cast<double>(bits) * 0x1p-50 - 4.0;
  }
  return take_finite(in);
}

// The row-major `values` of a rows x columns matrix, stored row-major, column-major or
// strided with NaN-filled gaps between the addressed elements (which must never be read).
inline numeric::Matrix laid_out(FuzzedDataProvider& in, std::size_t rows, std::size_t columns,
                                const std::vector<double>& values) {
  const auto layout = in.ConsumeIntegral<std::uint8_t>() % 4;
  if (layout == 0 || rows == 0 || columns == 0) {
    auto built = numeric::make_matrix(numeric::MatrixInput{rows, columns, values});
    RYM_FUZZ_CHECK(built.index() == 0);
    return std::get<0>(std::move(built));
  }
  numeric::DenseView view;
  view.rows = rows;
  view.columns = columns;
  if (layout == 1) {
    view.layout = numeric::DenseLayout::ColumnMajor;
    view.row_stride = 1;
    view.column_stride =
        static_cast<std::int64_t>(rows + in.ConsumeIntegralInRange<std::size_t>(0, 2));
  } else if (layout == 2) {
    view.layout = numeric::DenseLayout::RowMajor;
    view.row_stride =
        static_cast<std::int64_t>(columns + in.ConsumeIntegralInRange<std::size_t>(1, 2));
    view.column_stride = 1;
  } else {
    view.layout = numeric::DenseLayout::Strided;
    view.row_stride = static_cast<std::int64_t>(2 * columns + 1);
    view.column_stride = 2;
  }
  const auto rs = static_cast<std::size_t>(view.row_stride);
  const auto cs = static_cast<std::size_t>(view.column_stride);
  std::vector<double> buffer((rows - 1) * rs + (columns - 1) * cs + 1,
                             std::numeric_limits<double>::quiet_NaN());
  for (std::size_t r = 0; r < rows; ++r) {
    for (std::size_t c = 0; c < columns; ++c) {
      buffer[r * rs + c * cs] = values[r * columns + c];
    }
  }
  view.data = buffer.data();
  view.count = buffer.size();
  auto built = numeric::make_matrix(view);
  RYM_FUZZ_CHECK(built.index() == 0);
  return std::get<0>(std::move(built));
}

inline numeric::Matrix small_matrix(FuzzedDataProvider& in, std::size_t rows, std::size_t columns) {
  std::vector<double> values(rows * columns);
  for (double& value : values) {
    value = take_small(in);
  }
  return laid_out(in, rows, columns, values);
}

inline numeric::Vector small_vector(FuzzedDataProvider& in, std::size_t size) {
  std::vector<double> values(size);
  for (double& value : values) {
    value = take_small(in);
  }
  auto built = numeric::make_vector(values);
  RYM_FUZZ_CHECK(built.index() == 0);
  return std::get<0>(std::move(built));
}

enum class SetKind { H, V, Empty, Universal, Singleton };

// A set of ambient dimension `n` with the given labels (none unless there are n). `kinds` weights
// the representations: V-polyhedra and singletons are the ones the analyses enumerate.
inline sets::Set take_set(FuzzedDataProvider& in, std::string id, std::size_t n,
                          std::vector<std::string> labels, std::size_t max_vertices, SetKind kind) {
  if (labels.size() != n) {
    labels.clear();
  }
  sets::SetHeader header{std::move(id), n, std::move(labels)};
  Result<sets::Set> built = Diagnostic{};
  switch (kind) {
    case SetKind::H: {
      const std::size_t k = in.ConsumeIntegralInRange<std::size_t>(0, 3);
      const std::size_t e = in.ConsumeIntegralInRange<std::size_t>(0, 1);
      built =
          sets::make_h_polyhedron(header,
                                  sets::HPolyhedron{small_matrix(in, k, n), small_vector(in, k),
                                                    small_matrix(in, e, n), small_vector(in, e)},
                                  std::nullopt);
      break;
    }
    case SetKind::V: {
      const std::size_t vertices = in.ConsumeIntegralInRange<std::size_t>(0, max_vertices);
      const std::size_t rays = in.ConsumeIntegral<std::uint8_t>() < 16 ? 1 : 0;
      built = sets::make_v_polyhedron(
          header, sets::VPolyhedron{small_matrix(in, vertices, n), small_matrix(in, rays, n)},
          std::nullopt);
      break;
    }
    case SetKind::Empty:
      built = sets::make_empty(header);
      break;
    case SetKind::Universal:
      built = sets::make_universal(header);
      break;
    case SetKind::Singleton:
      built = sets::make_singleton(header, small_vector(in, n));
      break;
  }
  RYM_FUZZ_CHECK(built.index() == 0);
  return std::get<0>(std::move(built));
}

// Options with, by the input's choice, a stop already requested, a deadline already
// passed or far ahead, and tolerances from a table of valid and invalid values.
struct TakenOptions {
  std::stop_source source;
  RunOptions options;
};

inline std::unique_ptr<TakenOptions> take_options(FuzzedDataProvider& in) {
  auto taken = std::make_unique<TakenOptions>();
  const auto control = in.ConsumeIntegral<std::uint8_t>();
  if (control >= 240) {
    taken->options.stop = taken->source.get_token();
    if (control % 2 == 0) {
      taken->source.request_stop();
    }
  }
  const auto deadline = in.ConsumeIntegral<std::uint8_t>();
  if (deadline >= 244) {
    taken->options.deadline = deadline % 2 == 0 ? std::chrono::steady_clock::time_point::min()
                                                : std::chrono::steady_clock::time_point::max();
  }
  static constexpr double kTolerances[] = {1e-8, 0.0, -0.0, 1e-12, 0.5, 1e300};
  auto tolerance = [&] {
    const auto selector = in.ConsumeIntegral<std::uint8_t>();
    return selector < 240 ? kTolerances[selector % std::size(kTolerances)] : take_double(in);
  };
  taken->options.absolute_tolerance = tolerance();
  taken->options.relative_tolerance = tolerance();
  return taken;
}

}  // namespace rym::fuzz
