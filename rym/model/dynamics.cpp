#include <rym/model/dynamics.hpp>

namespace rym::model {
namespace {

Diagnostic coefficient_refusal() {
  return refuse(DiagnosticKind::Invalid, "model.dynamics.coefficients",
                "Expected finite A(n,n), B(n,m), E(n,p), offset(n) with valid storage");
}

bool has_shape(const numeric::MatrixInput& input, std::uint64_t rows, std::uint64_t columns) {
  return input.rows == rows && input.columns == columns;
}

}  // namespace

Result<DynamicsCoefficients> validate_dynamics(const DynamicsInput& input,
                                               const SystemDimensions& dimensions) {
  const std::uint64_t n = dimensions.state;
  if (!has_shape(input.A, n, n) || !has_shape(input.B, n, dimensions.control) ||
      !has_shape(input.E, n, dimensions.external) || input.offset.size() != n) {
    return coefficient_refusal();
  }
  // The caller sees one message for every kind of bad coefficient set, so the
  // conversions' own Diagnostics are dropped.
  auto A = numeric::make_matrix(input.A);
  if (std::holds_alternative<Diagnostic>(A)) {
    return coefficient_refusal();
  }
  auto B = numeric::make_matrix(input.B);
  if (std::holds_alternative<Diagnostic>(B)) {
    return coefficient_refusal();
  }
  auto E = numeric::make_matrix(input.E);
  if (std::holds_alternative<Diagnostic>(E)) {
    return coefficient_refusal();
  }
  auto offset = numeric::make_vector(input.offset);
  if (std::holds_alternative<Diagnostic>(offset)) {
    return coefficient_refusal();
  }
  return DynamicsCoefficients{std::get<numeric::Matrix>(std::move(A)),
                              std::get<numeric::Matrix>(std::move(B)),
                              std::get<numeric::Matrix>(std::move(E)),
                              std::get<numeric::Vector>(std::move(offset))};
}

Result<Indexed<DynamicsCoefficients>> validate_dynamics(const Indexed<DynamicsInput>& input,
                                                        std::uint64_t stages,
                                                        const SystemDimensions& dimensions,
                                                        std::string_view count_code) {
  return detail::validate_indexed<DynamicsCoefficients>(
      input, stages, count_code,
      [&dimensions](const DynamicsInput& one) { return validate_dynamics(one, dimensions); });
}

}  // namespace rym::model
