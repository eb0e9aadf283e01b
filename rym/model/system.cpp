#include <rym/model/system.hpp>

#include <cmath>
#include <cstddef>
#include <string>

namespace rym::model {
namespace {

Diagnostic refuse(DiagnosticKind kind, const char* code, const char* message) {
  return Diagnostic{kind, code, message};
}

bool all_finite(std::span<const double> values) {
  for (const double value : values) {
    if (!std::isfinite(value)) {
      return false;
    }
  }
  return true;
}

// One affine term M v of a row sum. Dense row-major storage (column stride 1) is read
// directly; any other storage goes through Matrix::at. Both read the same coefficient, so
// the arithmetic does not depend on the path.
struct Term {
  const numeric::Matrix* matrix;
  const double* dense;  // non-null: M(i, j) is dense[i * row_stride + j]
  std::size_t row_stride;
  const double* v;
  std::size_t columns;
  const char* name;
};

Term make_term(const numeric::Matrix& matrix, std::span<const double> v, const char* name) {
  Term term{&matrix, nullptr, 0, v.data(), matrix.columns(), name};
  if (const auto* dense =
          std::get_if<numeric::detail::DenseCoefficients>(&matrix.storage().coefficients)) {
    if (dense->column_stride == 1 && !dense->values.empty()) {
      term.dense = dense->values.data();
      term.row_stride = static_cast<std::size_t>(dense->row_stride);
    }
  }
  return term;
}

enum class Break { None, Product, Sum };

// Adds the products of row i to `sum` by increasing column. On a break, `column` is the
// column of the offending product.
template <class Read>
Break add_products(Read read, const double* v, std::size_t columns, double& sum,
                   std::size_t& column) {
  for (std::size_t j = 0; j < columns; ++j) {
    const double product = read(j) * v[j];
    if (!std::isfinite(product)) {
      column = j;
      return Break::Product;
    }
    sum = sum + product;
    if (!std::isfinite(sum)) {
      column = j;
      return Break::Sum;
    }
  }
  return Break::None;
}

Break add_row(const Term& term, std::size_t i, double& sum, std::size_t& column) {
  if (term.dense != nullptr) {
    const double* row = term.dense + i * term.row_stride;
    return add_products([row](std::size_t j) { return row[j]; }, term.v, term.columns, sum, column);
  }
  const numeric::Matrix& matrix = *term.matrix;
  return add_products([&matrix, i](std::size_t j) { return matrix.at(i, j); }, term.v, term.columns,
                      sum, column);
}

Failure numerical_failure(std::string message) {
  return Failure{FailureReason::NumericalFailure, std::move(message)};
}

}  // namespace

std::variant<std::monostate, Diagnostic, Failure> System::step_into(std::uint64_t stage,
                                                                    std::span<const double> x,
                                                                    std::span<const double> u,
                                                                    std::span<const double> w,
                                                                    std::span<double> out) const {
  const detail::SystemStorage& record = *storage_;
  if (stage >= stage_count()) {
    return refuse(DiagnosticKind::Invalid, "model.stage", "Expected a transition stage in [0,T)");
  }
  if (x.size() != record.dimensions.state || !all_finite(x)) {
    return refuse(DiagnosticKind::Invalid, "model.step.state",
                  "Expected a finite state vector of dimension n");
  }
  if (u.size() != record.dimensions.control || !all_finite(u)) {
    return refuse(DiagnosticKind::Invalid, "model.step.control",
                  "Expected a finite control vector of dimension m");
  }
  if (w.size() != record.dimensions.external || !all_finite(w)) {
    return refuse(DiagnosticKind::Invalid, "model.step.external",
                  "Expected a finite external vector of dimension p");
  }

  const DynamicsCoefficients& coefficients = lookup(record.dynamics, stage);
  const Term terms[] = {make_term(coefficients.A, x, "A*x"), make_term(coefficients.B, u, "B*u"),
                        make_term(coefficients.E, w, "E*w")};
  const std::span<const double> offset = coefficients.offset.values();
  for (std::size_t i = 0; i < offset.size(); ++i) {
    double sum = +0.0;
    for (const Term& term : terms) {
      std::size_t column = 0;
      const Break broken = add_row(term, i, sum, column);
      if (broken == Break::Product) {
        return numerical_failure(std::string("step nonfinite product in ") + term.name + " row " +
                                 std::to_string(i) + " column " + std::to_string(column));
      }
      if (broken == Break::Sum) {
        return numerical_failure(std::string("step nonfinite sum in ") + term.name + " row " +
                                 std::to_string(i));
      }
    }
    const double value = sum + offset[i];
    if (!std::isfinite(value)) {
      return numerical_failure("step nonfinite offset sum at row " + std::to_string(i));
    }
    out[i] = value;
  }
  return std::monostate{};
}

Outcome<std::vector<double>> System::step(std::uint64_t stage, std::span<const double> x,
                                          std::span<const double> u,
                                          std::span<const double> w) const {
  // The checks live in step_into alone, so the result is sized before they run.
  std::vector<double> next(static_cast<std::size_t>(storage_->dimensions.state));
  auto stepped = step_into(stage, x, u, w, next);
  if (Diagnostic* refused = std::get_if<Diagnostic>(&stepped)) {
    return std::move(*refused);
  }
  if (Failure* failure = std::get_if<Failure>(&stepped)) {
    return std::move(*failure);
  }
  return next;
}

Result<System> make_system(const SystemDefinition& definition, std::span<const double> times) {
  if (definition.time_domain != 0) {
    return refuse(DiagnosticKind::Unsupported, "model.time_domain",
                  "Only supplied discrete-time transitions are supported; no discretization is "
                  "performed");
  }
  if (times.empty()) {
    return refuse(DiagnosticKind::Invalid, "model.times",
                  "Expected at least one finite state time");
  }
  for (std::size_t i = 0; i < times.size(); ++i) {
    if (!std::isfinite(times[i]) || (i > 0 && !(times[i] > times[i - 1]))) {
      return refuse(DiagnosticKind::Invalid, "model.times",
                    "State times must be finite and strictly increasing");
    }
  }
  const std::uint64_t stages = times.size() - 1;

  auto dynamics = validate_dynamics(definition.dynamics, stages, definition.dimensions,
                                    "model.dynamics.coefficients");
  if (Diagnostic* refused = std::get_if<1>(&dynamics)) {
    return std::move(*refused);
  }

  std::vector<ObservationChannel> channels;
  channels.reserve(definition.channels.size());
  for (const ObservationChannelInput& input : definition.channels) {
    auto channel = validate_channel(input, definition.dimensions, times);
    if (Diagnostic* refused = std::get_if<1>(&channel)) {
      return std::move(*refused);
    }
    channels.push_back(std::get<0>(std::move(channel)));
  }

  return System(std::make_shared<const detail::SystemStorage>(
      detail::SystemStorage{definition.dimensions, std::vector<double>(times.begin(), times.end()),
                            std::get<0>(std::move(dynamics)), std::move(channels)}));
}

}  // namespace rym::model
