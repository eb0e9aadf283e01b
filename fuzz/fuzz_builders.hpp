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
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

namespace rym::fuzz {

// A small number for coordinates and coefficients: mostly a multiple of 1/2 in [-4, 4],
// sometimes a special finite value (huge, tiny, -0.0).
inline double take_small(FuzzedDataProvider& in) {
  const auto selector = in.ConsumeIntegral<std::uint8_t>();
  if (selector < 232) {
    return static_cast<double>(in.ConsumeIntegralInRange(-8, 8)) * 0.5;
  }
  return take_finite(in);
}

inline numeric::Matrix small_matrix(FuzzedDataProvider& in, std::size_t rows, std::size_t columns) {
  numeric::MatrixInput input{rows, columns, std::vector<double>(rows * columns)};
  for (double& value : input.values) {
    value = take_small(in);
  }
  auto built = numeric::make_matrix(input);
  RYM_FUZZ_CHECK(built.index() == 0);
  return std::get<0>(std::move(built));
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
                          std::vector<std::string> labels, std::size_t max_vertices,
                          SetKind kind) {
  if (labels.size() != n) {
    labels.clear();
  }
  sets::SetHeader header{std::move(id), n, std::move(labels)};
  Result<sets::Set> built = Diagnostic{};
  switch (kind) {
    case SetKind::H: {
      const std::size_t k = in.ConsumeIntegralInRange<std::size_t>(0, 3);
      const std::size_t e = in.ConsumeIntegralInRange<std::size_t>(0, 1);
      built = sets::make_h_polyhedron(
          header,
          sets::HPolyhedron{small_matrix(in, k, n), small_vector(in, k), small_matrix(in, e, n),
                            small_vector(in, e)},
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
