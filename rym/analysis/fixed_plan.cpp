#include <rym/analysis/fixed_plan.hpp>

#include <rym/analysis/detail/fixed_plan_inputs.hpp>
#include <rym/analysis/detail/scenario.hpp>
#include <rym/analysis/detail/reduced_propagation.hpp>
#include <rym/numeric/dense.hpp>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <new>
#include <optional>
#include <string>
#include <utility>

namespace rym {
namespace {

using detail::PointList;

DiagnosticList refuse_list(const char* code, const char* message, DiagnosticKind kind,
                           std::string detail = {}) {
  return make_diagnostic_list(code, message, kind, std::move(detail));
}

DiagnosticList pass_on(const Diagnostic& diagnostic) {
  return make_diagnostic_list(diagnostic.code, diagnostic.message, diagnostic.kind,
                              diagnostic.detail);
}

// The same Diagnostic with its detail placed: "disturbances stage 2: 5 points, ...".
DiagnosticList pass_on(const Diagnostic& diagnostic, const std::string& where) {
  return make_diagnostic_list(diagnostic.code, diagnostic.message, diagnostic.kind,
                              rym::detail::prefixed(where, diagnostic.detail));
}

std::string count_text(std::size_t count, const char* many) {
  const std::string_view word(many);
  if (word == "entries") return rym::detail::counted(count, "entry", "entries");
  if (word == "disturbance points") {
    return rym::detail::counted(count, "disturbance point", "disturbance points");
  }
  return rym::detail::counted(count, word.substr(0, word.size() - 1), word);
}

// "disturbances: 5 sets, the horizon needs 6" for the first list of the wrong length.
std::string horizon_detail(const FixedPlanRequest& request, std::uint64_t stages) {
  if (request.controls.size() != stages) {
    return "controls: " + count_text(request.controls.size(), "entries") +
           ", the horizon needs " + std::to_string(stages);
  }
  if (request.disturbances.size() != stages) {
    return "disturbances: " + count_text(request.disturbances.size(), "sets") +
           ", the horizon needs " + std::to_string(stages);
  }
  return "safe sets: " + count_text(request.safe_sets.size(), "sets") + ", the horizon needs " +
         std::to_string(stages + 1);
}

bool tolerance_is_valid(double tolerance) { return std::isfinite(tolerance) && tolerance >= 0.0; }

// Either the points of `set` in stored order, or the refusal of a representation or a
// count this analysis does not take. A V-polyhedron's rays are refused before its count.
std::variant<PointList, Diagnostic> enumerate_points(const sets::Set& set,
                                                     std::uint64_t point_limit) {
  const std::size_t width = set.storage().description.ambient_dimension;
  const sets::Representation& representation = set.storage().representation;
  if (std::holds_alternative<sets::Empty>(representation)) {
    return PointList{};
  }
  if (const auto* singleton = std::get_if<sets::Singleton>(&representation)) {
    if (point_limit == 0) {
      return refuse(DiagnosticKind::Unsupported, "fixed_plan.capacity",
                    "Initial or disturbance point exceeds caller limit.",
                    "1 point, the limit is 0");
    }
    const auto point = singleton->point.values();
    return PointList{1, std::vector<double>(point.begin(), point.end())};
  }
  if (const auto* polyhedron = std::get_if<sets::VPolyhedron>(&representation)) {
    if (polyhedron->R.rows() > 0) {
      return refuse(DiagnosticKind::Unsupported, "fixed_plan.bounded",
                    "Unbounded V sets are unsupported.",
                    count_text(polyhedron->R.rows(), "rays"));
    }
    const std::size_t rows = polyhedron->V.rows();
    if (rows > point_limit) {
      return refuse(DiagnosticKind::Unsupported, "fixed_plan.capacity",
                    "Point count exceeds caller limit.",
                    count_text(rows, "points") + ", the limit is " + std::to_string(point_limit));
    }
    PointList points{rows, {}};
    if (width == 0) {
      return points;
    }
    points.values.reserve(rows * width);
    for (std::size_t i = 0; i < rows; ++i) {
      for (std::size_t j = 0; j < width; ++j) {
        points.values.push_back(polyhedron->V.at(i, j));
      }
    }
    return points;
  }
  // HPolyhedron, Universal
  return refuse(DiagnosticKind::Unsupported, "fixed_plan.representation",
                "Initial and disturbance sets require complete bounded V descriptions or "
                "singletons.",
                std::holds_alternative<sets::HPolyhedron>(representation) ? "an H-polyhedron"
                                                                          : "the universal set");
}

// One comparison of a computed value with a stored bound; nullopt when it passes.
struct Comparison {
  double absolute_tolerance;
  double relative_tolerance;

  std::optional<SafeSetCheck> operator()(double a, double b, bool equality) const {
    const double scale = std::max({1.0, std::fabs(a), std::fabs(b)});
    const double allowed_product = relative_tolerance * scale;
    const double allowed = absolute_tolerance + allowed_product;
    if (!std::isfinite(a) || !std::isfinite(allowed)) {
      return SafeSetCheck::NonfiniteArithmetic;
    }
    const double difference = a - b;
    if ((equality ? std::fabs(difference) : difference) > allowed) {
      return SafeSetCheck::Outside;
    }
    return std::nullopt;
  }
};

std::optional<SafeSetCheck> test_rows(const numeric::Matrix& matrix, const numeric::Vector& bound,
                                      std::span<const double> point, bool equality,
                                      const Comparison& compare) {
  const std::size_t rows = matrix.rows();
  // Dense coefficients are read through their strides directly rather than through a
  // dispatch per coefficient; both read the same value, so the sums do not change.
  const auto* dense =
      std::get_if<numeric::detail::DenseCoefficients>(&matrix.storage().coefficients);
  for (std::size_t i = 0; i < rows; ++i) {
    double sum = 0.0;
    if (dense != nullptr) {
      const double* row = dense->values.data() + i * static_cast<std::size_t>(dense->row_stride);
      const auto column_stride = static_cast<std::size_t>(dense->column_stride);
      for (std::size_t j = 0; j < point.size(); ++j) {
        sum = sum + row[j * column_stride] * point[j];
      }
    } else {
      for (std::size_t j = 0; j < point.size(); ++j) {
        sum = sum + matrix.at(i, j) * point[j];
      }
    }
    if (auto decided = compare(sum, bound.at(i), equality)) {
      return decided;
    }
  }
  return std::nullopt;
}

// The test of one point against each representation a safe set may have. Visited, so that
// the representation is found with one indexed jump per point.
struct RepresentationTest {
  std::span<const double> point;
  const Comparison& compare;

  SafeSetCheck operator()(const sets::Universal&) const { return SafeSetCheck::Inside; }
  SafeSetCheck operator()(const sets::Empty&) const { return SafeSetCheck::Outside; }
  SafeSetCheck operator()(const sets::VPolyhedron&) const {
    return SafeSetCheck::UnsupportedRepresentation;
  }
  SafeSetCheck operator()(const sets::Singleton& singleton) const {
    const numeric::Vector& centre = singleton.point;
    for (std::size_t j = 0; j < point.size(); ++j) {
      if (auto decided = compare(point[j], centre.at(j), true)) {
        return *decided;
      }
    }
    return SafeSetCheck::Inside;
  }
  SafeSetCheck operator()(const sets::HPolyhedron& polyhedron) const {
    if (auto decided = test_rows(polyhedron.A, polyhedron.b, point, false, compare)) {
      return *decided;
    }
    if (auto decided = test_rows(polyhedron.Aeq, polyhedron.beq, point, true, compare)) {
      return *decided;
    }
    return SafeSetCheck::Inside;
  }
};

SafeSetCheck test_representation(const sets::Representation& representation,
                                 std::span<const double> point, const Comparison& compare) {
  return std::visit(RepresentationTest{point, compare}, representation);
}

// Appends the decimal digits of `value` to `out` without a temporary string.
void append_decimal(std::string& out, std::uint64_t value) {
  char digits[20];
  std::size_t count = 0;
  do {
    digits[count++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  while (count > 0) {
    out += digits[--count];
  }
}

// Appends the length in decimal, a colon and the text itself.
void append_length_prefixed(std::string& out, const std::string& text) {
  append_decimal(out, text.size());
  out += ':';
  out += text;
}

// A verdict of the unreduced run with the scenario of a violation filled in: successor
// `index` of `stage` is, in parent-major order, the successor of state index / |D_k| of
// the stage before under disturbance point index % |D_k|, back to an initial point.
FixedPlanOutcome with_scenario(FixedPlanOutcome&& verdict, const FixedPlanRequest& request,
                               const std::vector<PointList>& disturbances, std::uint64_t stage,
                               std::uint64_t index) {
  if (auto* violation = std::get_if<RobustViolation>(&verdict)) {
    std::vector<std::uint64_t> used(stage);
    for (std::uint64_t k = stage; k > 0; --k) {
      used[k - 1] = index % disturbances[k - 1].count;
      index /= disturbances[k - 1].count;
    }
    detail::attach_scenario(*violation, request, index, std::move(used));
  }
  return std::move(verdict);
}

}  // namespace

namespace detail {

std::variant<ValidatedRun, DiagnosticList> validate(const FixedPlanRequest& request,
                                                    std::uint64_t point_limit,
                                                    const RunOptions& options,
                                                    bool bound_successor_product) {
  if (request.request_id.empty()) {
    return refuse_list("fixed_plan.request", "A nonempty caller-unique request ID is required.",
                  DiagnosticKind::Invalid);
  }
  const std::uint64_t stages = request.system.stage_count();
  if (request.controls.size() != stages || request.disturbances.size() != stages ||
      request.safe_sets.size() != stages + 1) {
    return refuse_list("fixed_plan.horizon",
                  "Controls, disturbances and safe sets must match the system horizon.",
                  DiagnosticKind::Invalid, horizon_detail(request, stages));
  }
  if (!tolerance_is_valid(options.absolute_tolerance) ||
      !tolerance_is_valid(options.relative_tolerance)) {
    return refuse_list("fixed_plan.numerical", "Numerical tolerances must be finite and nonnegative.",
                  DiagnosticKind::Invalid);
  }
  const model::SystemDimensions dimensions = request.system.dimensions();
  const sets::SetDescription& initial = request.initial.storage().description;
  if (initial.ambient_dimension != dimensions.state) {
    return refuse_list("fixed_plan.initial.dimension", "Initial state dimension differs from model.",
                  DiagnosticKind::Invalid,
                  "initial set has dimension " + std::to_string(initial.ambient_dimension) +
                      ", the model state " + std::to_string(dimensions.state));
  }
  for (std::size_t k = 0; k < stages; ++k) {
    const std::vector<double>& control = request.controls[k];
    const std::uint64_t external =
        request.disturbances[k].storage().description.ambient_dimension;
    if (control.size() != dimensions.control || external != dimensions.external) {
      return refuse_list(
          "fixed_plan.stage.dimension", "Control or disturbance dimension differs from model.",
          DiagnosticKind::Invalid,
          control.size() != dimensions.control
              ? "stage " + std::to_string(k) + ": control has " +
                    count_text(control.size(), "entries") + ", the model takes " +
                    std::to_string(dimensions.control)
              : "stage " + std::to_string(k) + ": disturbance set has dimension " +
                    std::to_string(external) + ", the model takes " +
                    std::to_string(dimensions.external));
    }
    if (!rym::detail::all_finite(control)) {
      const std::size_t at = rym::detail::first_nonfinite(control);
      return refuse_list("fixed_plan.control", "Controls must be finite.", DiagnosticKind::Invalid,
                         "stage " + std::to_string(k) + ": control entry " + std::to_string(at) +
                             " is " + std::string(rym::detail::nonfinite_name(control[at])));
    }
  }
  for (std::size_t k = 0; k < request.safe_sets.size(); ++k) {
    const sets::detail::Storage& stored = request.safe_sets[k].storage();
    const std::vector<std::string>& labels = stored.description.labels;
    const std::string where = "safe set " + std::to_string(k);
    if (stored.description.ambient_dimension != dimensions.state) {
      return refuse_list("fixed_plan.safe.dimension",
                    "Safe set dimensions or named coordinates differ from initial state.",
                    DiagnosticKind::Invalid,
                    where + ": dimension " + std::to_string(stored.description.ambient_dimension) +
                        ", the model state " + std::to_string(dimensions.state));
    }
    if (!labels.empty() && !initial.labels.empty() && labels != initial.labels) {
      return refuse_list("fixed_plan.safe.dimension",
                    "Safe set dimensions or named coordinates differ from initial state.",
                    DiagnosticKind::Invalid, where + ": labels differ from the initial set's");
    }
    if (std::holds_alternative<sets::VPolyhedron>(stored.representation)) {
      return refuse_list("fixed_plan.safe.representation",
                    "Safe set requires H, singleton, universal or empty representation.",
                    DiagnosticKind::Unsupported, where + ": a V-polyhedron");
    }
  }

  ValidatedRun run;
  auto initial_points = enumerate_points(request.initial, point_limit);
  if (const auto* refused = std::get_if<Diagnostic>(&initial_points)) {
    return pass_on(*refused, "initial set");
  }
  run.initial = std::get<PointList>(std::move(initial_points));
  run.disturbances.reserve(stages);
  for (std::size_t k = 0; k < request.disturbances.size(); ++k) {
    auto points = enumerate_points(request.disturbances[k], point_limit);
    if (const auto* refused = std::get_if<Diagnostic>(&points)) {
      return pass_on(*refused, "disturbances stage " + std::to_string(k));
    }
    run.disturbances.push_back(std::get<PointList>(std::move(points)));
  }
  if (!bound_successor_product) {
    return run;
  }

  // N * |D_k| > limit is asked as N > limit / |D_k|, which cannot overflow.
  std::uint64_t successors = run.initial.count;
  for (std::size_t k = 0; k < run.disturbances.size(); ++k) {
    const PointList& disturbance = run.disturbances[k];
    if (disturbance.count == 0) {
      successors = 0;
    } else if (successors > point_limit / disturbance.count) {
      return refuse_list("fixed_plan.capacity", "Generated successor count exceeds caller limit.",
                    DiagnosticKind::Unsupported,
                    "stage " + std::to_string(k) + ": " + count_text(successors, "states") +
                        " times " + count_text(disturbance.count, "disturbance points") +
                        ", the limit is " + std::to_string(point_limit));
    } else {
      successors *= disturbance.count;
    }
  }
  return run;
}

}  // namespace detail

namespace {

// The interruption check of one run; reports nothing when no stop or deadline can come.
struct Interruption {
  const RunOptions* options;
  bool possible;
  std::optional<Failure> operator()() const {
    if (!possible) {
      return std::nullopt;
    }
    return check_interrupt(*options, Analysis::FixedPlan);
  }
};

// One transition stage k of a validated run: the current points, the stage's disturbance
// points and what the successors are tested with.
struct Stage {
  const FixedPlanRequest& request;
  std::size_t k;
  const std::vector<double>& current;
  std::size_t current_count;
  const PointList& disturbance;
  const Comparison& compare;
  std::size_t width;
  const Interruption& interrupted;
  // Every stage's disturbance points, for the scenario behind a violation.
  const std::vector<PointList>& disturbances;

  std::size_t successor_count() const { return current_count * disturbance.count; }
  const sets::Representation& safe_set() const {
    return request.safe_sets[k + 1].storage().representation;
  }
};

// Every successor of the stage at once, unchecked, into `next` (sized for all of them).
// True when every successor's arithmetic stayed finite; false leaves the stage to
// step_stage_checked.
bool step_stage_batched(const Stage& stage, std::vector<double>& next) {
  return model::detail::step_candidates(stage.request.system, stage.k, stage.current,
                                        stage.current_count, stage.request.controls[stage.k],
                                        stage.disturbance.values, stage.disturbance.count,
                                        next) == stage.successor_count();
}

// The safe-set test of every successor in `next`, in generation order: the first one
// that does not pass decides.
std::optional<FixedPlanOutcome> test_successors(const Stage& stage,
                                                const std::vector<double>& next) {
  const sets::Representation& safe_set = stage.safe_set();
  if (std::holds_alternative<sets::Universal>(safe_set)) {
    return std::nullopt;
  }
  const std::size_t width = stage.width;
  for (std::size_t index = 0; index < stage.successor_count(); ++index) {
    const std::span<const double> successor(next.data() + index * width, width);
    if (auto verdict = detail::safe_set_verdict(
            test_representation(safe_set, successor, stage.compare), stage.k + 1, successor)) {
      return with_scenario(std::move(*verdict), stage.request, stage.disturbances, stage.k + 1,
                           index);
    }
  }
  return std::nullopt;
}

// One checked successor at a time into `next`, each preceded by the interruption check
// and followed by its safe-set test; the first event in generation order decides.
std::optional<FixedPlanOutcome> step_stage_checked(const Stage& stage,
                                                   std::vector<double>& next) {
  const std::size_t width = stage.width;
  const std::size_t external = stage.request.system.dimensions().external;
  const std::span<const double> control(stage.request.controls[stage.k]);
  const sets::Representation& safe_set = stage.safe_set();
  const bool accepts_every_point = std::holds_alternative<sets::Universal>(safe_set);
  const PointList& disturbance = stage.disturbance;
  double* successor_data = next.data();
  for (std::size_t i = 0; i < stage.current_count; ++i) {
    const std::span<const double> state(stage.current.data() + i * width, width);
    for (std::size_t l = 0; l < disturbance.count; ++l, successor_data += width) {
      if (auto failure = stage.interrupted()) {
        return FixedPlanOutcome{std::in_place_type<Failure>, std::move(*failure)};
      }
      const std::span<const double> w(disturbance.values.data() + l * external, external);
      const std::span<double> successor(successor_data, width);
      auto stepped = stage.request.system.step_into(stage.k, state, control, w, successor);
      if (const auto* refused = std::get_if<Diagnostic>(&stepped)) {
        return FixedPlanOutcome{std::in_place_type<DiagnosticList>, pass_on(*refused)};
      }
      if (auto* failure = std::get_if<Failure>(&stepped)) {
        return FixedPlanOutcome{std::in_place_type<Failure>, std::move(*failure)};
      }
      if (accepts_every_point) {
        continue;
      }
      if (auto verdict = detail::safe_set_verdict(
              test_representation(safe_set, successor, stage.compare), stage.k + 1, successor)) {
        return with_scenario(std::move(*verdict), stage.request, stage.disturbances, stage.k + 1,
                             i * disturbance.count + l);
      }
    }
  }
  return std::nullopt;
}

}  // namespace

namespace detail {

std::optional<FixedPlanOutcome> safe_set_verdict(SafeSetCheck check, std::uint64_t stage,
                                                 std::span<const double> point) {
  switch (check) {
    case SafeSetCheck::Inside:
      return std::nullopt;
    case SafeSetCheck::Outside:
      return FixedPlanOutcome{
          std::in_place_type<RobustViolation>,
          RobustViolation{stage, std::vector<double>(point.begin(), point.end()), 0, {}, {}}};
    case SafeSetCheck::NonfiniteArithmetic:
      return FixedPlanOutcome{
          std::in_place_type<Failure>,
          Failure{FailureReason::NumericalFailure, "Nonfinite safe-set arithmetic.",
                  "stage " + std::to_string(stage)}};
    case SafeSetCheck::UnsupportedRepresentation:
      break;
  }
  return FixedPlanOutcome{
      std::in_place_type<DiagnosticList>,
      refuse_list("fixed_plan.safe.representation",
                  "Safe set requires H, singleton, universal or empty representation.",
                  DiagnosticKind::Unsupported, "safe set " + std::to_string(stage))};
}

SafeSetCheck test_safe_set(const sets::Set& safe_set, std::span<const double> point,
                           double absolute_tolerance, double relative_tolerance) {
  return test_representation(safe_set.storage().representation, point,
                             Comparison{absolute_tolerance, relative_tolerance});
}

std::variant<sets::Set, DiagnosticList> build_candidate_set(const FixedPlanRequest& request,
                                                            std::uint64_t stage,
                                                            std::uint64_t count,
                                                            std::span<const double> values) {
  const std::uint64_t width = request.system.dimensions().state;
  if (count > 0 && width > std::numeric_limits<std::size_t>::max() / count) {
    return refuse_list("fixed_plan.storage", "Candidate matrix exceeds size_t.",
                  DiagnosticKind::Unsupported);
  }
  // The candidates are read in place (the constructor copies them into the record), so
  // they stay the caller's on every path, an exception included.
  const std::size_t extent = static_cast<std::size_t>(count * width);
  const auto V = numeric::make_matrix(
      extent == 0 ? numeric::DenseView{nullptr, 0, count, width, 0, 0, numeric::DenseLayout::RowMajor}
                  : numeric::DenseView{values.data(), values.size(), count, width,
                                       static_cast<std::int64_t>(width), 1,
                                       numeric::DenseLayout::RowMajor});
  auto R = numeric::make_matrix(numeric::MatrixInput{0, width, {}});
  if (const auto* refused = std::get_if<Diagnostic>(&V)) {
    return pass_on(*refused);
  }
  if (const auto* refused = std::get_if<Diagnostic>(&R)) {
    return pass_on(*refused);
  }

  const sets::SetDescription& initial = request.initial.storage().description;
  std::string id;
  id.reserve(11 + 2 * 21 + initial.id.size() + request.request_id.size() + 20);
  id += "fixed-plan/";
  append_length_prefixed(id, initial.id);
  append_length_prefixed(id, request.request_id);
  append_decimal(id, stage);
  auto set = sets::make_v_polyhedron(
      sets::SetHeader{std::move(id), width, initial.labels},
      sets::VPolyhedron{std::get<numeric::Matrix>(std::move(V)),
                        std::get<numeric::Matrix>(std::move(R))},
      std::nullopt);
  if (const auto* refused = std::get_if<Diagnostic>(&set)) {
    return pass_on(*refused);
  }
  return std::get<sets::Set>(std::move(set));
}

}  // namespace detail

FixedPlanOutcome propagate_fixed_plan(const FixedPlanRequest& request, std::uint64_t point_limit,
                                      const RunOptions& options) {
  auto validated = detail::validate(request, point_limit, options, true);
  if (auto* refused = std::get_if<DiagnosticList>(&validated)) {
    return FixedPlanOutcome{std::in_place_type<DiagnosticList>, std::move(*refused)};
  }
  detail::ValidatedRun& run = std::get<detail::ValidatedRun>(validated);

  // A token without a stop source can never report a stop, and no source can be made for it
  // later: without one and without a deadline every check would report nothing.
  const bool interruptible = options.stop.stop_possible() || options.deadline.has_value();
  const Interruption interrupted{&options, interruptible};

  if (auto failure = interrupted()) {
    return FixedPlanOutcome{std::in_place_type<Failure>, std::move(*failure)};
  }
  if (run.initial.count == 0) {
    return EmptyReach{0};
  }

  const Comparison compare{options.absolute_tolerance, options.relative_tolerance};
  const std::size_t width = request.system.dimensions().state;
  std::vector<double> current = std::move(run.initial.values);
  std::size_t current_count = run.initial.count;

  const sets::Representation& initial_safe_set = request.safe_sets[0].storage().representation;
  for (std::size_t i = 0; i < current_count; ++i) {
    const std::span<const double> point(current.data() + i * width, width);
    if (auto verdict = detail::safe_set_verdict(
            test_representation(initial_safe_set, point, compare), 0, point)) {
      return with_scenario(std::move(*verdict), request, run.disturbances, 0, i);
    }
  }

  std::vector<sets::Set> stage_sets;
  stage_sets.reserve(run.disturbances.size() + 1);
  stage_sets.push_back(request.initial);
  std::vector<double> next;

  for (std::size_t k = 0; k < run.disturbances.size(); ++k) {
    if (auto failure = interrupted()) {
      return FixedPlanOutcome{std::in_place_type<Failure>, std::move(*failure)};
    }
    const PointList& disturbance = run.disturbances[k];
    if (disturbance.count == 0) {
      return EmptyReach{k + 1};
    }
    const std::size_t next_count = current_count * disturbance.count;
    // A candidate list beyond the addressable size is memory the platform cannot give.
    if (width != 0 && next_count > next.max_size() / width) {
      throw std::bad_alloc();
    }
    // Sized once to its final length (emptied first, so that nothing old is carried over):
    // every successor is then written in place.
    next.clear();
    next.resize(next_count * width);

    const Stage stage{request, k,     current,     current_count,   disturbance,
                      compare, width, interrupted, run.disturbances};
    // Without a possible interruption the whole stage is stepped at once; only a stage
    // whose arithmetic broke down is stepped again one checked successor at a time, which
    // finds the same first event in generation order.
    if (!interruptible && step_stage_batched(stage, next)) {
      if (auto verdict = test_successors(stage, next)) {
        return std::move(*verdict);
      }
    } else if (auto stopped = step_stage_checked(stage, next)) {
      return std::move(*stopped);
    }

    auto built = detail::build_candidate_set(request, k + 1, next_count, next);
    if (auto* refused = std::get_if<DiagnosticList>(&built)) {
      return FixedPlanOutcome{std::in_place_type<DiagnosticList>, std::move(*refused)};
    }
    stage_sets.push_back(std::get<sets::Set>(std::move(built)));
    current.swap(next);
    current_count = next_count;
  }
  return Tube{std::move(stage_sets), optimization::Assurance::Numerical};
}

FixedPlanOutcome propagate_fixed_plan(const FixedPlanRequest& request, std::uint64_t point_limit,
                                      const RunOptions& options, Reduction reduction) {
  if (reduction == Reduction::None) {
    return propagate_fixed_plan(request, point_limit, options);
  }
  return detail::propagate_reduced(request, point_limit, options);
}

}  // namespace rym
