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
  // conversions' own Diagnostics are dropped. The four parts of one stage share one
  // allocation.
  const numeric::MatrixInput* const matrices[] = {&input.A, &input.B, &input.E};
  const std::span<const double> vectors[] = {input.offset};
  std::optional<numeric::Matrix> built[3];
  std::optional<numeric::Vector> offset[1];
  if (numeric::detail::make_coefficient_block(matrices, vectors, built, offset)) {
    return coefficient_refusal();
  }
  return DynamicsCoefficients{std::move(*built[0]), std::move(*built[1]), std::move(*built[2]),
                              std::move(*offset[0])};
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
