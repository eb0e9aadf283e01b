#include <rym/model/system.hpp>

#include <array>
#include <cmath>
#include <cstddef>
#include <iterator>
#include <string>
#include <type_traits>
#include <utility>

namespace rym::model {

struct System::Record {
  SystemDimensions dimensions;
  std::vector<double> times;  // T + 1 finite, strictly increasing state times
  Indexed<DynamicsCoefficients> dynamics;
  std::vector<ObservationChannel> channels;  // in definition order
};

SystemDimensions System::dimensions() const noexcept { return record_->dimensions; }
std::uint64_t System::stage_count() const noexcept { return record_->times.size() - 1; }
std::span<const double> System::times() const noexcept { return record_->times; }
const Indexed<DynamicsCoefficients>& System::dynamics() const noexcept {
  return record_->dynamics;
}
std::span<const ObservationChannel> System::channels() const noexcept {
  return record_->channels;
}

namespace {

// One affine term M v of a row sum. Contiguous rows are read directly; any other storage
// goes through Matrix::at. Both read the same coefficient, so the arithmetic does not
// depend on the path.
struct Term {
  const numeric::Matrix* matrix;
  const double* dense;  // non-null: M(i, j) is dense[i * row_stride + j]
  std::size_t row_stride;
  const double* v;
  std::size_t columns;
  const char* name;
  // Non-null for compressed rows, whose stored entries alone are visited.
  const numeric::detail::CompressedRowCoefficients* sparse = nullptr;
};

Term make_term(const numeric::Matrix& matrix, std::span<const double> v, const char* name) {
  Term term{&matrix, nullptr, 0, v.data(), matrix.columns(), name};
  if (const auto rows = numeric::detail::contiguous_rows(matrix)) {
    term.dense = rows->values;
    term.row_stride = rows->row_stride;
  }
  term.sparse =
      std::get_if<numeric::detail::CompressedRowCoefficients>(&matrix.storage().coefficients);
  return term;
}

enum class Break { None, Product, Sum };

// Adds the products of row i to `sum` by increasing column. On a break, `column` is the
// column of the offending product.
// One term of a row: adds `product` (of column j) to sum, or names the break at j.
Break add_product(double product, std::size_t j, double& sum, std::size_t& column) {
  if (!std::isfinite(product)) {
    column = j;
    return Break::Product;
  }
  sum = sum + product;
  if (!std::isfinite(sum)) {
    column = j;
    return Break::Sum;
  }
  return Break::None;
}

template <class Read>
Break add_products(Read read, const double* v, std::size_t columns, double& sum,
                   std::size_t& column) {
  for (std::size_t j = 0; j < columns; ++j) {
    if (const Break found = add_product(read(j) * v[j], j, sum, column); found != Break::None) return found;
  }
  return Break::None;
}

// Compressed rows: the stored entries of row i by increasing column. The products skipped
// are +-0.0 (v is finite), and a running sum from +0.0 is never -0.0 under rounding to
// nearest, so adding them would change no bit; a break therefore falls on the same column
// as in the dense form of the same matrix.
Break add_sparse_row(const numeric::detail::CompressedRowCoefficients& rows, std::size_t i,
                     const double* v, std::size_t columns, double& sum, std::size_t& column) {
  if (columns == 0) {
    return Break::None;
  }
  for (std::size_t k = rows.row_offsets[i]; k < rows.row_offsets[i + 1]; ++k) {
    const std::size_t j = rows.column_indices[k];
    if (const Break found = add_product(rows.values[k] * v[j], j, sum, column); found != Break::None) return found;
  }
  return Break::None;
}

Break add_row(const Term& term, std::size_t i, double& sum, std::size_t& column) {
  if (term.sparse != nullptr) {
    return add_sparse_row(*term.sparse, i, term.v, term.columns, sum, column);
  }
  if (term.dense != nullptr) {
    const double* row = term.dense + i * term.row_stride;
    return add_products([row](std::size_t j) { return row[j]; }, term.v, term.columns, sum, column);
  }
  const numeric::Matrix& matrix = *term.matrix;
  return add_products([&matrix, i](std::size_t j) { return matrix.at(i, j); }, term.v, term.columns,
                      sum, column);
}

// Row sums of all rows at once: for each term and each column j, the product of row i is
// added to row i's running sum. Every row still sees its products in exactly the stated
// order (A*x, then B*u, then E*w, each by increasing column, offset last), so each value
// is bit for bit the one of the row-by-row evaluation; only independent rows are
// interleaved. No finiteness test runs here: a nonfinite product or sum can never become
// finite again under addition, so a row ends finite exactly when none of its
// intermediates was nonfinite, and the caller re-runs the checked evaluation to locate a
// failure.
template <std::size_t Rows>
bool add_rows_unchecked(const Term (&terms)[3], const double* offset, double* out) {
  double sums[Rows];
  for (std::size_t i = 0; i < Rows; ++i) {
    sums[i] = +0.0;
  }
  for (const Term& term : terms) {
    for (std::size_t j = 0; j < term.columns; ++j) {
      const double value = term.v[j];
      const double* column = term.dense + j;
      for (std::size_t i = 0; i < Rows; ++i) {
        sums[i] = sums[i] + column[i * term.row_stride] * value;
      }
    }
  }
  bool finite = true;
  for (std::size_t i = 0; i < Rows; ++i) {
    const double total = sums[i] + offset[i];
    finite = finite && std::isfinite(total);
    out[i] = total;
  }
  return finite;
}

// Row sums row by row in the checked path's order, for any storage, without its tests: as
// for add_rows_unchecked, a row ends finite exactly when every intermediate was, and the
// caller re-runs the checked evaluation to locate a failure. Compressed rows skip the
// products of unstored entries, as the checked path does.
bool add_rows_unchecked_any(const Term (&terms)[3], std::span<const double> offset,
                            std::span<double> out) {
  bool finite = true;
  for (std::size_t i = 0; i < offset.size(); ++i) {
    double sum = +0.0;
    for (const Term& term : terms) {
      if (term.columns == 0) continue;
      if (term.sparse != nullptr) {
        const auto& rows = *term.sparse;
        for (std::size_t k = rows.row_offsets[i]; k < rows.row_offsets[i + 1]; ++k) {
          sum = sum + rows.values[k] * term.v[rows.column_indices[k]];
        }
      } else if (term.dense != nullptr) {
        const double* row = term.dense + i * term.row_stride;
        for (std::size_t j = 0; j < term.columns; ++j) sum = sum + row[j] * term.v[j];
      } else {
        for (std::size_t j = 0; j < term.columns; ++j) {
          sum = sum + term.matrix->at(i, j) * term.v[j];
        }
      }
    }
    const double total = sum + offset[i];
    finite = finite && std::isfinite(total);
    out[i] = total;
  }
  return finite;
}

// The state dimensions worth unrolling are 1 to kUnrolledRows; larger ones take the
// checked path.
constexpr std::size_t kUnrolledRows = 8;

// {nullptr, make(1), ..., make(kUnrolledRows)}: a kernel table indexed by the state
// dimension, entry 0 unused.
template <class Kernel, class Make, std::size_t... Rows>
constexpr std::array<Kernel, sizeof...(Rows) + 1> kernel_table(Make make,
                                                               std::index_sequence<Rows...>) {
  return {Kernel{nullptr}, make(std::integral_constant<std::size_t, Rows + 1>{})...};
}

using UncheckedRows = bool (*)(const Term (&)[3], const double*, double*);

constexpr auto kUncheckedRows = kernel_table<UncheckedRows>(
    [](auto rows) -> UncheckedRows { return &add_rows_unchecked<decltype(rows)::value>; },
    std::make_index_sequence<kUnrolledRows>{});

bool has_dense_rows(const Term& term) { return term.dense != nullptr || term.columns == 0; }

Failure numerical_failure(std::uint64_t stage, std::string message) {
  return Failure{FailureReason::NumericalFailure, std::move(message),
                 "stage " + std::to_string(stage)};
}

// "stage 3: control has 2 entries, the model takes 1", or the first nonfinite entry
// ("stage 0: state entry 1 is NaN") when the length is right. `length` is the length of
// an output, which has no values to check.
std::string vector_detail(std::uint64_t stage, const char* name, std::span<const double> values,
                          std::uint64_t expected, std::size_t length = 0) {
  const std::size_t size = values.empty() ? length : values.size();
  std::string out = "stage " + std::to_string(stage) + ": " + name;
  if (size != expected) {
    return out + " has " + rym::detail::counted(size, "entry", "entries") + ", the model takes " +
           std::to_string(expected);
  }
  const std::size_t at = rym::detail::first_nonfinite(values);
  return out + " entry " + std::to_string(at) + " is " +
         std::string(rym::detail::nonfinite_name(values[at]));
}

}  // namespace

std::variant<std::monostate, Diagnostic, Failure> System::step_into(std::uint64_t stage,
                                                                    std::span<const double> x,
                                                                    std::span<const double> u,
                                                                    std::span<const double> w,
                                                                    std::span<double> out) const {
  const Record& record = *record_;
  if (stage >= stage_count()) {
    return refuse(DiagnosticKind::Invalid, "model.stage", "Expected a transition stage in [0,T)",
                  "stage " + std::to_string(stage) + ", the system has " +
                      rym::detail::counted(stage_count(), "stage", "stages") + "");
  }
  if (x.size() != record.dimensions.state || !rym::detail::all_finite(x)) {
    return refuse(DiagnosticKind::Invalid, "model.step.state",
                  "Expected a finite state vector of dimension n",
                  vector_detail(stage, "state", x, record.dimensions.state));
  }
  if (u.size() != record.dimensions.control || !rym::detail::all_finite(u)) {
    return refuse(DiagnosticKind::Invalid, "model.step.control",
                  "Expected a finite control vector of dimension m",
                  vector_detail(stage, "control", u, record.dimensions.control));
  }
  if (w.size() != record.dimensions.external || !rym::detail::all_finite(w)) {
    return refuse(DiagnosticKind::Invalid, "model.step.external",
                  "Expected a finite external vector of dimension p",
                  vector_detail(stage, "external", w, record.dimensions.external));
  }
  if (out.size() != record.dimensions.state) {
    return refuse(DiagnosticKind::Invalid, "model.step.output",
                  "Expected an output vector of dimension n",
                  vector_detail(stage, "output", {}, record.dimensions.state, out.size()));
  }

  const DynamicsCoefficients& coefficients = lookup(record.dynamics, stage);
  const Term terms[] = {make_term(coefficients.A, x, "A*x"), make_term(coefficients.B, u, "B*u"),
                        make_term(coefficients.E, w, "E*w")};
  const std::span<const double> offset = coefficients.offset.values();
  if (offset.size() < std::size(kUncheckedRows) && offset.size() > 0 &&
      has_dense_rows(terms[0]) && has_dense_rows(terms[1]) && has_dense_rows(terms[2])) {
    if (kUncheckedRows[offset.size()](terms, offset.data(), out.data())) {
      return std::monostate{};
    }
  }
  if ((terms[0].sparse != nullptr || terms[1].sparse != nullptr || terms[2].sparse != nullptr) &&
      add_rows_unchecked_any(terms, offset, out)) {
    return std::monostate{};
  }
  for (std::size_t i = 0; i < offset.size(); ++i) {
    double sum = +0.0;
    for (const Term& term : terms) {
      std::size_t column = 0;
      const Break broken = add_row(term, i, sum, column);
      if (broken == Break::Product) {
        return numerical_failure(stage, std::string("step nonfinite product in ") + term.name + " row " +
                                 std::to_string(i) + " column " + std::to_string(column));
      }
      if (broken == Break::Sum) {
        return numerical_failure(stage, std::string("step nonfinite sum in ") + term.name + " row " +
                                 std::to_string(i));
      }
    }
    const double value = sum + offset[i];
    if (!std::isfinite(value)) {
      return numerical_failure(stage, "step nonfinite offset sum at row " + std::to_string(i));
    }
    out[i] = value;
  }
  return std::monostate{};
}

namespace {

// Successors of every state for state dimensions worth unrolling, with all three
// coefficient matrices stored densely with unit column stride.
template <std::size_t Rows>
std::size_t step_candidates_unrolled(const Term& a, const Term& b, const Term& e,
                                     const double* offset, const double* states,
                                     std::size_t state_count, const double* disturbances,
                                     std::size_t disturbance_count, double* out) {
  std::size_t index = 0;
  for (std::size_t i = 0; i < state_count; ++i) {
    const double* x = states + i * Rows;
    double partial[Rows];
    for (std::size_t r = 0; r < Rows; ++r) {
      partial[r] = +0.0;
    }
    for (std::size_t j = 0; j < a.columns; ++j) {
      const double value = x[j];
      for (std::size_t r = 0; r < Rows; ++r) {
        partial[r] = partial[r] + a.dense[r * a.row_stride + j] * value;
      }
    }
    for (std::size_t j = 0; j < b.columns; ++j) {
      const double value = b.v[j];
      for (std::size_t r = 0; r < Rows; ++r) {
        partial[r] = partial[r] + b.dense[r * b.row_stride + j] * value;
      }
    }
    for (std::size_t l = 0; l < disturbance_count; ++l, ++index) {
      const double* w = disturbances + l * e.columns;
      double sums[Rows];
      for (std::size_t r = 0; r < Rows; ++r) {
        sums[r] = partial[r];
      }
      for (std::size_t j = 0; j < e.columns; ++j) {
        const double value = w[j];
        for (std::size_t r = 0; r < Rows; ++r) {
          sums[r] = sums[r] + e.dense[r * e.row_stride + j] * value;
        }
      }
      double* successor = out + index * Rows;
      bool finite = true;
      for (std::size_t r = 0; r < Rows; ++r) {
        const double total = sums[r] + offset[r];
        successor[r] = total;
        finite &= std::isfinite(total);
      }
      if (!finite) {
        return index;
      }
    }
  }
  return index;
}

using CandidateKernel = std::size_t (*)(const Term&, const Term&, const Term&, const double*,
                                        const double*, std::size_t, const double*, std::size_t,
                                        double*);

constexpr auto kCandidateKernels = kernel_table<CandidateKernel>(
    [](auto rows) -> CandidateKernel { return &step_candidates_unrolled<decltype(rows)::value>; },
    std::make_index_sequence<kUnrolledRows>{});

}  // namespace

namespace detail {

std::size_t step_candidates(const System& system, std::uint64_t stage,
                            std::span<const double> states, std::size_t state_count,
                            std::span<const double> u,
                            std::span<const double> disturbances, std::size_t disturbance_count,
                            std::span<double> out) {
  const std::size_t n = system.dimensions().state;
  const std::size_t p = system.dimensions().external;
  const DynamicsCoefficients& coefficients = lookup(system.dynamics(), stage);
  const std::span<const double> no_values;
  const Term a = make_term(coefficients.A, no_values, "A*x");
  const Term b = make_term(coefficients.B, u, "B*u");
  const Term e = make_term(coefficients.E, no_values, "E*w");
  if (n > 0 && n < std::size(kCandidateKernels) && has_dense_rows(a) && has_dense_rows(b) &&
      has_dense_rows(e)) {
    return kCandidateKernels[n](a, b, e, coefficients.offset.values().data(), states.data(),
                                state_count, disturbances.data(), disturbance_count, out.data());
  }
  // Any other shape or storage: one checked step per successor, same arithmetic.
  std::size_t index = 0;
  for (std::size_t i = 0; i < state_count; ++i) {
    const std::span<const double> x = states.subspan(i * n, n);
    for (std::size_t l = 0; l < disturbance_count; ++l, ++index) {
      const std::span<const double> w = disturbances.subspan(l * p, p);
      auto stepped = system.step_into(stage, x, u, w, out.subspan(index * n, n));
      if (!std::holds_alternative<std::monostate>(stepped)) {
        return index;
      }
    }
  }
  return index;
}

}  // namespace detail

Outcome<std::vector<double>> System::step(std::uint64_t stage, std::span<const double> x,
                                          std::span<const double> u,
                                          std::span<const double> w) const {
  // The checks live in step_into alone. A bad stage or state length is refused there
  // before the output is touched, so those requests go in without an output: sizing the
  // result from n first would allocate (or fail to allocate) n doubles for a system whose
  // state dimension is huge but that has no transition stage at all.
  if (stage >= stage_count() || x.size() != record_->dimensions.state) {
    auto refused = step_into(stage, x, u, w, {});
    return std::get<Diagnostic>(std::move(refused));
  }
  std::vector<double> next(x.size());
  auto stepped = step_into(stage, x, u, w, next);
  if (Diagnostic* refused = std::get_if<Diagnostic>(&stepped)) {
    return std::move(*refused);
  }
  if (Failure* failure = std::get_if<Failure>(&stepped)) {
    return std::move(*failure);
  }
  return next;
}

namespace {

// The record of moved-from systems. Built when the library is loaded (its one state time
// is the only allocation), so that a move never allocates.
const numeric::detail::MatrixStorage kNoMatrix(0, 0, numeric::detail::DenseCoefficients{});
const numeric::detail::VectorStorage kNoVector;
const numeric::Matrix kEmptyMatrix(rym::detail::record_key(), rym::detail::unowned(kNoMatrix));

}  // namespace

const System::Record System::kEmptyRecord{
    SystemDimensions{},
    {0.0},
    Indexed<DynamicsCoefficients>{DynamicsCoefficients{
        kEmptyMatrix, kEmptyMatrix, kEmptyMatrix,
        numeric::Vector(rym::detail::record_key(), rym::detail::unowned(kNoVector))}},
    {}};

std::shared_ptr<const System::Record> System::empty_record() noexcept {
  return rym::detail::unowned(kEmptyRecord);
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
                    "State times must be finite and strictly increasing",
                    std::isfinite(times[i])
                        ? "entry " + std::to_string(i) + " is not above entry " +
                              std::to_string(i - 1)
                        : "entry " + std::to_string(i) + " is " +
                              std::string(rym::detail::nonfinite_name(times[i])));
    }
  }
  const std::uint64_t stages = times.size() - 1;

  auto dynamics = validate_dynamics(definition.dynamics, stages, definition.dimensions,
                                    "model.dynamics.coefficients");
  if (Diagnostic* refused = std::get_if<Diagnostic>(&dynamics)) {
    return std::move(*refused);
  }

  std::vector<ObservationChannel> channels;
  channels.reserve(definition.channels.size());
  for (std::size_t c = 0; c < definition.channels.size(); ++c) {
    auto channel = validate_channel(definition.channels[c], definition.dimensions, times);
    if (Diagnostic* refused = std::get_if<Diagnostic>(&channel)) {
      refused->detail = rym::detail::prefixed("channel " + std::to_string(c), refused->detail);
      return std::move(*refused);
    }
    channels.push_back(std::get<ObservationChannel>(std::move(channel)));
  }

  return System(std::make_shared<const System::Record>(
      System::Record{definition.dimensions, std::vector<double>(times.begin(), times.end()),
                            std::get<Indexed<DynamicsCoefficients>>(std::move(dynamics)),
                            std::move(channels)}));
}

}  // namespace rym::model

namespace rym::model {

Outcome<std::vector<double>> System::observe(std::uint64_t channel, std::uint64_t sample,
                                             std::span<const double> x,
                                             std::span<const double> u,
                                             std::span<const double> w,
                                             std::span<const double> e) const {
  const Record& record = *record_;
  if (channel >= record.channels.size()) {
    return refuse(DiagnosticKind::Invalid, "model.observe.channel",
                  "Expected a channel index below the channel count",
                  "channel " + std::to_string(channel) + ", the system has " +
                      rym::detail::counted(record.channels.size(), "channel", "channels"));
  }
  const ObservationChannel& observed = record.channels[channel];
  if (sample >= observed.events.size()) {
    return refuse(DiagnosticKind::Invalid, "model.observe.sample",
                  "Expected a sample index below the channel's sample count",
                  "channel " + std::to_string(channel) + ": sample " + std::to_string(sample) +
                      ", the channel has " +
                      rym::detail::counted(observed.events.size(), "sample", "samples"));
  }
  const ObservationCoefficients& c = lookup(observed.coefficients, sample);
  const bool feeds_through = observed.events[sample].input_stage.has_value();
  const std::string where =
      "channel " + std::to_string(channel) + " sample " + std::to_string(sample);
  const auto vector_refusal = [&](const char* code, const char* message, const char* name,
                                  std::span<const double> values, std::size_t expected) {
    std::string detail = where + ": " + name;
    if (values.size() != expected) {
      detail += " has " + rym::detail::counted(values.size(), "entry", "entries") +
                ", the model takes " + std::to_string(expected);
    } else {
      const std::size_t at = rym::detail::first_nonfinite(values);
      detail += " entry " + std::to_string(at) + " is " +
                std::string(rym::detail::nonfinite_name(values[at]));
    }
    return refuse(DiagnosticKind::Invalid, code, message, std::move(detail));
  };
  const auto usable = [](std::span<const double> values, std::size_t expected, bool may_be_empty) {
    return (values.size() == expected || (may_be_empty && values.empty())) &&
           rym::detail::all_finite(values);
  };
  if (!usable(x, record.dimensions.state, false)) {
    return vector_refusal("model.observe.state", "Expected a finite state vector of dimension n",
                          "state", x, record.dimensions.state);
  }
  if (!usable(u, record.dimensions.control, !feeds_through)) {
    return vector_refusal("model.observe.control",
                          "Expected a finite control vector of dimension m", "control", u,
                          record.dimensions.control);
  }
  if (!usable(w, record.dimensions.external, !feeds_through)) {
    return vector_refusal("model.observe.external",
                          "Expected a finite external vector of dimension p", "external", w,
                          record.dimensions.external);
  }
  if (!usable(e, c.F.columns(), false)) {
    return vector_refusal("model.observe.error", "Expected a finite error vector of dimension q",
                          "error", e, c.F.columns());
  }
  // An empty input of a sample without feedthrough contributes nothing.
  const auto term_of = [](const numeric::Matrix& M, std::span<const double> v, const char* name) {
    Term term = make_term(M, v, name);
    if (v.empty()) term.columns = 0;
    return term;
  };
  const Term terms[] = {term_of(c.C, x, "C*x"), term_of(c.Du, u, "Du*u"),
                        term_of(c.Dw, w, "Dw*w"), term_of(c.F, e, "F*e")};
  const auto failure = [&](std::string message) {
    return Failure{FailureReason::NumericalFailure, std::move(message), where};
  };
  const std::span<const double> offset = c.offset.values();
  std::vector<double> y(offset.size());
  for (std::size_t i = 0; i < offset.size(); ++i) {
    double sum = +0.0;
    for (const Term& term : terms) {
      std::size_t column = 0;
      const Break broken = add_row(term, i, sum, column);
      if (broken == Break::Product) {
        return failure(std::string("observe nonfinite product in ") + term.name + " row " +
                       std::to_string(i) + " column " + std::to_string(column));
      }
      if (broken == Break::Sum) {
        return failure(std::string("observe nonfinite sum in ") + term.name + " row " +
                       std::to_string(i));
      }
    }
    const double value = sum + offset[i];
    if (!std::isfinite(value)) {
      return failure("observe nonfinite offset sum at row " + std::to_string(i));
    }
    y[i] = value;
  }
  return y;
}

}  // namespace rym::model
