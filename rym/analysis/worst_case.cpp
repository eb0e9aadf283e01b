#include <rym/analysis/worst_case.hpp>

#include <rym/optimization/evaluate.hpp>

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
                                        std::span<const double> point) {
    auto evaluated = optimization::evaluate(objective, point);
    if (auto* diagnostic = std::get_if<Diagnostic>(&evaluated)) {
      return WorstCaseOutcome{
          make_diagnostic_list(std::move(diagnostic->code), std::move(diagnostic->message),
                               diagnostic->kind)};
    }
    if (auto* failure = std::get_if<Failure>(&evaluated)) {
      return WorstCaseOutcome{std::move(*failure)};
    }
    const double value = std::get<double>(evaluated);
    if (!std::isfinite(value)) {
      return WorstCaseOutcome{
          Failure{FailureReason::NumericalFailure, "Nonfinite objective evaluation."}};
    }
    // Strictly greater: on a tie the earlier vertex stays the maximizer.
    if (value > value_) {
      value_ = value;
      maximizer_.assign(point.begin(), point.end());
    }
    return std::nullopt;
  }

  WorstCaseValue finish(std::uint64_t vertex_count) && {
    return WorstCaseValue{value_, std::move(maximizer_), vertex_count,
                          optimization::Assurance::Numerical};
  }

 private:
  double value_ = -std::numeric_limits<double>::infinity();
  std::vector<double> maximizer_;
};

WorstCaseOutcome maximise_over_rows(const numeric::Matrix& vertices, std::size_t dimension,
                                    const optimization::Objective& objective,
                                    const RunOptions& options) {
  Maximum maximum;
  const std::size_t rows = vertices.rows();
  const auto* dense =
      std::get_if<numeric::detail::DenseCoefficients>(&vertices.storage().coefficients);
  if (dense != nullptr && dense->column_stride == 1) {
    // A unit column stride keeps each row contiguous in the stored values, so the
    // objective reads it where it lies.
    const auto row_stride = static_cast<std::size_t>(dense->row_stride);
    for (std::size_t row = 0; row < rows; ++row) {
      if (auto failure = check_interrupt(options, Analysis::WorstCase)) {
        return std::move(*failure);
      }
      const std::span<const double> point(dense->values.data() + row * row_stride, dimension);
      if (auto stop = maximum.visit(objective, point)) {
        return std::move(*stop);
      }
    }
  } else {
    std::vector<double> scratch(dimension);
    for (std::size_t row = 0; row < rows; ++row) {
      if (auto failure = check_interrupt(options, Analysis::WorstCase)) {
        return std::move(*failure);
      }
      for (std::size_t column = 0; column < dimension; ++column) {
        scratch[column] = vertices.at(row, column);
      }
      if (auto stop = maximum.visit(objective, scratch)) {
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
                                DiagnosticKind::Invalid);
  }

  const sets::Representation representation = set.representation();
  if (std::holds_alternative<sets::Empty>(representation)) {
    return EmptyDomain{};
  }
  const auto* polyhedron = std::get_if<sets::VPolyhedron>(&representation);
  const auto* singleton = std::get_if<sets::Singleton>(&representation);
  if (polyhedron != nullptr) {
    if (polyhedron->R.rows() > 0) {
      return make_diagnostic_list("worst_case.bounded", "V rays make the set unbounded.",
                                  DiagnosticKind::Unsupported);
    }
    if (polyhedron->V.rows() == 0) {
      return EmptyDomain{};
    }
  } else if (singleton == nullptr) {
    return make_diagnostic_list(
        "worst_case.representation",
        "A complete bounded native V description or singleton is required.",
        DiagnosticKind::Unsupported);
  }

  const std::uint64_t vertex_count = polyhedron != nullptr ? polyhedron->V.rows() : 1;
  if (vertex_count > vertex_limit) {
    return make_diagnostic_list("worst_case.capacity", "Vertex count exceeds the caller limit.",
                                DiagnosticKind::Unsupported);
  }
  if (auto failure = check_interrupt(options, Analysis::WorstCase)) {
    return std::move(*failure);
  }

  if (polyhedron != nullptr) {
    return maximise_over_rows(polyhedron->V, dimension, objective, options);
  }
  if (auto failure = check_interrupt(options, Analysis::WorstCase)) {
    return std::move(*failure);
  }
  Maximum maximum;
  if (auto stop = maximum.visit(objective, singleton->point.values())) {
    return std::move(*stop);
  }
  return std::move(maximum).finish(1);
}

}  // namespace rym
