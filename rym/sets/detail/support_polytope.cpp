#include <rym/sets/detail/support_polytope.hpp>

#include <limits>

namespace rym::sets::detail {

Result<SupportData> polytope_data(const HPolyhedron&, std::size_t) {
  return refuse(DiagnosticKind::Unsupported, "sets.support.undecided",
                "Linear programs could not decide whether the H-polyhedron is empty or bounded.",
                "no linear program solver");
}

SupportEvaluation evaluate_polytope(const SupportData&, std::span<const double>,
                                    std::span<double>) {
  return SupportEvaluation{0.0, std::numeric_limits<double>::infinity(), 0};
}

bool accepts(const SupportData& data, std::span<const double> x) {
  const std::size_t n = data.n;
  for (std::size_t i = 0; i < data.rows; ++i) {
    double sum = 0.0;
    for (std::size_t j = 0; j < n; ++j) sum = sum + data.A[i * n + j] * x[j];
    if (!(sum <= data.b[i])) return false;
  }
  for (std::size_t i = 0; i < data.equalities; ++i) {
    double sum = 0.0;
    for (std::size_t j = 0; j < n; ++j) sum = sum + data.Aeq[i * n + j] * x[j];
    if (!(sum == data.beq[i])) return false;
  }
  return true;
}

}  // namespace rym::sets::detail
