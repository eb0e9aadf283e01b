/*
 * Finds the largest value of an objective over the vertices of a bounded set. The entry point
 * settles refusals and empty sets first, then hands V rows to a loop over the matrix or evaluates
 * a singleton's point directly. Both feed a running maximum that takes finite values from the fast
 * unchecked evaluation and falls back on the checked one only when the fast value is not finite.
 * An optional outcome travels back through these layers: engaged, it ends the run and the maximum
 * so far is dropped; empty, the next vertex follows.
 */
#include <rym/analysis/worst_case.hpp>

#include <rym/optimization/evaluate.hpp>
#include <rym/sets/detail/other_form.hpp>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <optional>
#include <span>
#include <utility>
#include <variant>
#include <vector>

namespace rym {
namespace {

// Running maximum over the vertices. The maximizer keeps its buffer across
// replacements, so a new maximum costs a copy but no allocation once it has grown.
class Maximum {
 public:
  // Evaluates one vertex; an empty optional means the run goes on.
  std::optional<WorstCaseOutcome> visit(const optimization::Objective& objective,
                                        std::span<const double> point, std::uint64_t index) {
    // The raw pointer carries no length, so the point must hold as many entries as the objective
    // has dimensions; this rests on the dimension check in evaluate_worst_case.
    return visit(optimization::detail::evaluate_unchecked(objective, point.data()), objective,
                 point, index);
  }

  // `fast` is the unchecked value at `point`. Vertices are finite rows of the objective's
  // dimension, so the checks of evaluate cannot refuse them; only a nonfinite value needs
  // evaluate's own outcome.
  std::optional<WorstCaseOutcome> visit(double fast, const optimization::Objective& objective,
                                        std::span<const double> point, std::uint64_t index) {
    if (std::isfinite(fast)) {
      keep(fast, point, index);
      return std::nullopt;
    }
    // Evaluated a second time, now for the outcome: the run either ends here with evaluate's own
    // diagnostic or failure, or goes on with its value if that is finite after all.
    auto evaluated = optimization::evaluate(objective, point);
    if (auto* diagnostic = std::get_if<Diagnostic>(&evaluated)) {
      return WorstCaseOutcome{
          make_diagnostic_list(std::move(diagnostic->code), std::move(diagnostic->message),
                               diagnostic->kind, std::move(diagnostic->detail))};
    }
    if (auto* failure = std::get_if<Failure>(&evaluated)) {
      return WorstCaseOutcome{std::move(*failure)};
    }
    const double value = std::get<double>(evaluated);
    if (!std::isfinite(value)) {
      return WorstCaseOutcome{
          Failure{FailureReason::NumericalFailure, "Nonfinite objective evaluation.",
                  "vertex " + std::to_string(index)}};
    }
    keep(value, point, index);
    return std::nullopt;
  }

  // Strictly greater: on a tie the earlier vertex stays the maximizer.
  void keep(double value, std::span<const double> point, std::uint64_t index) {
    // The start value is minus infinity, so the first finite value is taken even if it is
    // negative. With values 2, 3, 3 the third vertex fails the test and index 1 stays.
    if (value > value_) {
      value_ = value;
      maximizer_.assign(point.begin(), point.end());
      index_ = index;
    }
  }

  // Moves the maximizer out, so it is callable only on an expiring object and ends its use. At
  // least one value must have been kept before, otherwise minus infinity and an empty maximizer
  // would be returned.
  WorstCaseValue finish(std::uint64_t vertex_count) && {
    return WorstCaseValue{value_, std::move(maximizer_), vertex_count,
                          optimization::Assurance::Numerical, index_};
  }

 private:
  double value_ = -std::numeric_limits<double>::infinity();
  std::vector<double> maximizer_;
  std::uint64_t index_ = 0;
};

// A token without a stop source can never report a stop, and none can be attached to it
// later; without one and without a deadline the per-vertex check would report nothing.
bool interruptible(const RunOptions& options) {
  return options.stop.stop_possible() || options.deadline.has_value();
}

// Needs at least one row, which the caller ensures by answering EmptyDomain for none. Three loops
// visit the rows in stored order: blocks when rows are contiguous and nothing can interrupt,
// single rows in place when something can, and a gathered copy for other layouts.
WorstCaseOutcome maximise_over_rows(const numeric::Matrix& vertices, std::size_t dimension,
                                    const optimization::Objective& objective,
                                    const RunOptions& options) {
  Maximum maximum;
  const bool checked = interruptible(options);
  const std::size_t rows = vertices.rows();
  if (const auto dense = numeric::detail::contiguous_rows(vertices)) {
    // Contiguous rows let the objective read each vertex where it lies.
    const std::size_t row_stride = dense->row_stride;
    if (!checked) {
      // Without a possible interruption the rows are evaluated in blocks, values first and
      // the running maximum after, in the same vertex order.
      constexpr std::size_t kBlock = 64;
      double values[kBlock];
      for (std::size_t first = 0; first < rows; first += kBlock) {
        // The last block may be short: 130 rows give counts of 64, 64 and 2.
        const std::size_t count = std::min(kBlock, rows - first);
        const double* block = dense->values + first * row_stride;
        optimization::detail::evaluate_rows_unchecked(objective, block, row_stride, count,
                                                      values);
        for (std::size_t i = 0; i < count; ++i) {
          const std::span<const double> point(block + i * row_stride, dimension);
          // A nonfinite value is acted on only when its turn comes, so the first such vertex in
          // stored order decides the outcome even though later rows of the block are already
          // evaluated.
          if (std::isfinite(values[i])) {
            maximum.keep(values[i], point, first + i);
          } else if (auto stop = maximum.visit(values[i], objective, point, first + i)) {
            return std::move(*stop);
          }
        }
      }
      return std::move(maximum).finish(rows);
    }
    for (std::size_t row = 0; row < rows; ++row) {
      if (auto failure = check_interrupt(options, Analysis::WorstCase)) {
        return std::move(*failure);
      }
      const std::span<const double> point(dense->values + row * row_stride, dimension);
      if (auto stop = maximum.visit(objective, point, row)) {
        return std::move(*stop);
      }
    }
  } else {
    // One buffer serves all rows. Overwriting it is harmless because keep copies the point into
    // the maximizer.
    std::vector<double> scratch(dimension);
    for (std::size_t row = 0; row < rows; ++row) {
      if (auto failure = check_interrupt(options, Analysis::WorstCase)) {
        return std::move(*failure);
      }
      for (std::size_t column = 0; column < dimension; ++column) {
        scratch[column] = vertices.at(row, column);
      }
      if (auto stop = maximum.visit(objective, scratch, row)) {
        return std::move(*stop);
      }
    }
  }
  return std::move(maximum).finish(rows);
}

}  // namespace

WorstCaseOutcome evaluate_worst_case(const sets::Set& set,
                                     const optimization::Objective& objective,
                                     std::uint64_t vertex_limit, const RunOptions& options) {
  if (objective.policy().assurance != optimization::Assurance::Numerical) {
    return make_diagnostic_list("worst_case.assurance", "Validated arithmetic is unavailable.",
                                DiagnosticKind::Unsupported);
  }
  const std::size_t dimension = objective.dimension();
  if (dimension != set.description()->ambient_dimension) {
    return make_diagnostic_list("worst_case.dimension", "Set and objective dimensions differ.",
                                DiagnosticKind::Invalid,
                                "set has dimension " +
                                    std::to_string(set.description()->ambient_dimension) +
                                    ", the objective " + std::to_string(dimension));
  }

  // The pointers taken below point into this local, so it has to live until the evaluation
  // returns.
  const sets::Representation representation = set.representation();
  if (std::holds_alternative<sets::Empty>(representation)) {
    return EmptyDomain{};
  }
  const auto* polyhedron = std::get_if<sets::VPolyhedron>(&representation);
  const auto* singleton = std::get_if<sets::Singleton>(&representation);
  if (polyhedron != nullptr) {
    // Tested before the row count, so a description with rays but no vertex rows is refused rather
    // than reported as empty.
    if (polyhedron->R.rows() > 0) {
      return make_diagnostic_list("worst_case.bounded", "V rays make the set unbounded.",
                                  DiagnosticKind::Unsupported,
                                  rym::detail::counted(polyhedron->R.rows(), "ray", "rays"));
    }
    if (polyhedron->V.rows() == 0) {
      return EmptyDomain{};
    }
  } else if (singleton == nullptr) {
    return make_diagnostic_list(
        "worst_case.representation",
        "A complete bounded native V description or singleton is required.",
        DiagnosticKind::Unsupported,
        std::holds_alternative<sets::HPolyhedron>(representation)
            ? "an H-polyhedron" + std::string(sets::detail::kVertexFormAccepted)
            : std::string("the universal set"));
  }

  // A singleton counts as one vertex, so a limit of 0 refuses it too. A count equal to the limit
  // passes.
  const std::uint64_t vertex_count = polyhedron != nullptr ? polyhedron->V.rows() : 1;
  if (vertex_count > vertex_limit) {
    return make_diagnostic_list("worst_case.capacity", "Vertex count exceeds the caller limit.",
                                DiagnosticKind::Unsupported,
                                rym::detail::counted(vertex_count, "vertex", "vertices") + ", the limit is " +
                                    std::to_string(vertex_limit));
  }
  // Placed after the refusals and empty answers, so those are returned even when a stop is already
  // requested.
  if (auto failure = check_interrupt(options, Analysis::WorstCase)) {
    return std::move(*failure);
  }

  if (polyhedron != nullptr) {
    return maximise_over_rows(polyhedron->V, dimension, objective, options);
  }
  // The singleton's counterpart of the check the row loops make before a vertex.
  if (auto failure = check_interrupt(options, Analysis::WorstCase)) {
    return std::move(*failure);
  }
  Maximum maximum;
  if (auto stop = maximum.visit(objective, singleton->point.values(), 0)) {
    return std::move(*stop);
  }
  return std::move(maximum).finish(1);
}

}  // namespace rym
