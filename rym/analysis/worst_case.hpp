#pragma once

// Worst case of an objective over the vertices of a bounded set given by its vertices:
// the largest value, the first vertex (in stored order) that reaches it, and how many
// vertices were evaluated.

#include <rym/analysis/run_control.hpp>
#include <rym/numeric/diagnostics.hpp>
#include <rym/optimization/objective.hpp>
#include <rym/sets/set.hpp>

#include <cstdint>
#include <variant>
#include <vector>

namespace rym {

// The answer of a complete run. `worst_value` is finite; `maximizer` is the first vertex
// in stored order that reaches it (one entry per coordinate); `evaluated_vertices` is the
// vertex count, duplicates included; `assurance` is always Numerical; `maximizer_index`
// is the stored-order index of the maximizer among the V rows (0 for a singleton).
struct WorstCaseValue {
  double worst_value = 0.0;
  std::vector<double> maximizer;
  std::uint64_t evaluated_vertices = 0;
  optimization::Assurance assurance = optimization::Assurance::Numerical;
  std::uint64_t maximizer_index = 0;

  friend bool operator==(const WorstCaseValue&, const WorstCaseValue&) = default;
};

// The set has no vertex, so there is no worst value.
struct EmptyDomain {
  friend bool operator==(const EmptyDomain&, const EmptyDomain&) = default;
};

// Alternative 0: the value; 1: no vertex; 2: the refusal (exactly one Diagnostic);
// 3: an interruption or a non-finite evaluation. The indices are part of the interface.
using WorstCaseOutcome = std::variant<WorstCaseValue, EmptyDomain, DiagnosticList, Failure>;

// Evaluates `objective` at every vertex of `set` (the rows of a ray-free V-polyhedron in
// order, or a singleton's point) and keeps the largest value; a later vertex replaces the
// maximizer only when strictly greater. Checks, first that applies wins: assurance not
// Numerical ("worst_case.assurance"); objective and ambient dimensions differ
// ("worst_case.dimension"); Empty gives EmptyDomain; V rays ("worst_case.bounded"); no V
// rows gives EmptyDomain; H-polyhedron or Universal ("worst_case.representation");
// vertex count above `vertex_limit` ("worst_case.capacity"); then the interruption check
// of `options`, once before the loop and once before each vertex. EmptyDomain is thus
// decided before the limit and any stop or deadline. A Diagnostic from the evaluation is
// returned as a one-element list, a Failure unchanged, a non-finite value as
// NumericalFailure; nothing found so far is returned then. Reads only `stop` and
// `deadline` of `options`.
[[nodiscard]] WorstCaseOutcome evaluate_worst_case(const sets::Set& set,
                                                   const optimization::Objective& objective,
                                                   std::uint64_t vertex_limit,
                                                   const RunOptions& options);

}  // namespace rym
