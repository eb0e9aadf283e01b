#include <rym/analysis/verify.hpp>

#include <rym/analysis/detail/fixed_plan_inputs.hpp>
#include <rym/analysis/detail/stage_stepper.hpp>
#include <rym/analysis/detail/support_sums.hpp>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <utility>

namespace rym {
namespace {

using detail::SupportInputs;
using detail::SupportSums;
using detail::SupportTerms;

constexpr std::size_t kComparisonBlock = 64;
constexpr double kUnit = std::numeric_limits<double>::epsilon() / 2.0;

DiagnosticList pass_on(const Diagnostic& diagnostic) {
  return make_diagnostic_list(diagnostic.code, diagnostic.message, diagnostic.kind,
                              diagnostic.detail);
}

// The interruption check of one run; reports nothing when no stop or deadline can come.
struct Interruption {
  const RunOptions* options;
  bool possible;
  std::optional<Failure> operator()() const {
    if (!possible) return std::nullopt;
    return check_interrupt(*options, Analysis::FixedPlan);
  }
};

Interruption interruption_of(const RunOptions& options) {
  return Interruption{&options, options.stop.stop_possible() || options.deadline.has_value()};
}

bool same_bits(const double* a, const double* b, std::size_t n, bool negated) {
  for (std::size_t c = 0; c < n; ++c) {
    const double other = negated ? -b[c] : b[c];
    if (std::bit_cast<std::uint64_t>(a[c]) != std::bit_cast<std::uint64_t>(other)) return false;
  }
  return true;
}

// The comparisons of one safe set in the order of the safe-set test. Each row's form is
// kept once up to sign, so that a box's opposite rows share one pull-back.
struct SafeForms {
  struct Entry {
    std::uint64_t row = 0;
    ComparisonSide side = ComparisonSide::Inequality;
    std::size_t direction = 0;
    // The support asked for is that of +direction (false) or -direction (true).
    bool negated = false;
    double bound = 0.0;
  };
  std::vector<Entry> entries;
  std::vector<double> directions;  // row-major, n each
  std::size_t count = 0;
  // Sweep results, [direction * (last + 1) + stage], when the request is time-invariant.
  std::vector<double> largest, smallest, largest_bounds, smallest_bounds;
  std::uint64_t last = 0;
  bool swept = false;

  void add(std::uint64_t row, ComparisonSide side, const double* form, double bound,
           std::size_t n) {
    std::size_t found = count;
    bool negated = false;
    for (std::size_t d = 0; d < count && found == count; ++d) {
      const double* existing = directions.data() + d * n;
      if (same_bits(form, existing, n, false)) {
        found = d;
      } else if (same_bits(form, existing, n, true)) {
        found = d;
        negated = true;
      }
    }
    if (found == count) {
      directions.insert(directions.end(), form, form + n);
      ++count;
    }
    if (side == ComparisonSide::EqualitySmallest) negated = !negated;
    entries.push_back(Entry{row, side, found, negated, bound});
  }
};

SafeForms forms_of(const sets::Representation& representation, std::size_t n) {
  SafeForms forms;
  std::vector<double> row(n);
  const auto add_rows = [&](const numeric::Matrix& M, const numeric::Vector& b, bool equality) {
    for (std::size_t i = 0; i < M.rows(); ++i) {
      for (std::size_t c = 0; c < n; ++c) row[c] = M.at(i, c);
      if (equality) {
        forms.add(i, ComparisonSide::EqualityLargest, row.data(), b.at(i), n);
        forms.add(i, ComparisonSide::EqualitySmallest, row.data(), b.at(i), n);
      } else {
        forms.add(i, ComparisonSide::Inequality, row.data(), b.at(i), n);
      }
    }
  };
  if (const auto* polyhedron = std::get_if<sets::HPolyhedron>(&representation)) {
    add_rows(polyhedron->A, polyhedron->b, false);
    add_rows(polyhedron->Aeq, polyhedron->beq, true);
  } else if (const auto* singleton = std::get_if<sets::Singleton>(&representation)) {
    for (std::size_t j = 0; j < n; ++j) {
      std::fill(row.begin(), row.end(), 0.0);
      row[j] = 1.0;
      forms.add(j, ComparisonSide::EqualityLargest, row.data(), singleton->point.at(j), n);
      forms.add(j, ComparisonSide::EqualitySmallest, row.data(), singleton->point.at(j), n);
    }
  }
  return forms;
}

std::vector<double> signed_direction(const SafeForms& forms, const SafeForms::Entry& entry,
                                     std::size_t n) {
  std::vector<double> direction(forms.directions.begin() +
                                    static_cast<std::ptrdiff_t>(entry.direction * n),
                                forms.directions.begin() +
                                    static_cast<std::ptrdiff_t>((entry.direction + 1) * n));
  if (entry.negated) {
    for (double& v : direction) v = -v;
  }
  return direction;
}

// A violation at `stage` with the scenario of `terms` (computed with its points)
// replayed, or what the replay returned instead.
std::variant<RobustViolation, Diagnostic, Failure> replayed_violation(
    const FixedPlanRequest& request, std::uint64_t stage, SupportTerms&& terms) {
  auto replayed = detail::replay(request, terms.initial_point, terms.disturbance_points);
  if (auto* refused = std::get_if<Diagnostic>(&replayed)) return std::move(*refused);
  if (auto* failure = std::get_if<Failure>(&replayed)) return std::move(*failure);
  auto& trajectory = std::get<std::vector<std::vector<double>>>(replayed);
  RobustViolation violation;
  violation.stage = stage;
  violation.violating_successor = trajectory.back();
  violation.initial_index = terms.initial_index;
  violation.disturbance_indices = std::move(terms.disturbance_indices);
  violation.trajectory = std::move(trajectory);
  violation.initial_point = std::move(terms.initial_point);
  violation.disturbance_points = std::move(terms.disturbance_points);
  return violation;
}

Failure nonfinite_support(std::uint64_t stage) {
  return Failure{FailureReason::NumericalFailure, "Nonfinite support arithmetic.",
                 "stage " + std::to_string(stage)};
}

Failure within_bracket(std::uint64_t stage) {
  return Failure{FailureReason::NumericalFailure,
                 "Support margin within the rounding bound of a linear program.",
                 "stage " + std::to_string(stage)};
}

Failure unchecked(std::uint64_t stage) {
  return Failure{FailureReason::NumericalFailure, "Nonfinite support arithmetic.",
                 "stage " + std::to_string(stage) +
                     ": no maximiser of an H-polyhedron's linear program passed its own test"};
}

// The first stage, at or before `stage`, left without points, or nothing.
std::optional<EmptyReach> empty_reach(const SupportInputs& inputs, std::uint64_t stage) {
  if (inputs.initial.empty()) return EmptyReach{0};
  for (std::uint64_t k = 0; k < stage; ++k) {
    if (inputs.disturbances[k].empty()) return EmptyReach{k + 1};
  }
  return std::nullopt;
}

// What one comparison decided: nothing more to do, or the outcome that ends the run.
using Decision = std::optional<VerifyOutcome>;

struct StageRun {
  const FixedPlanRequest& request;
  const SupportSums& sums;
  const RunOptions& options;
  const Interruption& interrupted;

  Decision stage(std::uint64_t k, SafeForms& forms, StageMargins& margins) const {
    const sets::Set& safe_set = request.safe_sets[k];
    const sets::Representation& representation = safe_set.storage().representation;
    const std::size_t n = sums.state_dimension();
    if (std::holds_alternative<sets::Universal>(representation)) return std::nullopt;
    if (std::holds_alternative<sets::Empty>(representation)) {
      // The scenario of the zero direction: the first listed points, a box's lower corner.
      const std::vector<double> zero(n, 0.0);
      return from_violation(replayed_violation(request, k, sums.terms(k, zero, nullptr, true)));
    }
    const double absolute = options.absolute_tolerance;
    const double relative = options.relative_tolerance;
    margins.comparisons.reserve(forms.entries.size());
    for (std::size_t q = 0; q < forms.entries.size(); ++q) {
      if (q > 0 && q % kComparisonBlock == 0) {
        if (auto failure = interrupted()) return VerifyOutcome{std::move(*failure)};
      }
      const SafeForms::Entry& entry = forms.entries[q];
      double support = 0.0;
      double error = 0.0;
      if (forms.swept) {
        const std::size_t at = entry.direction * (forms.last + 1) + k;
        support = entry.negated ? forms.smallest[at] : forms.largest[at];
        error = entry.negated ? forms.smallest_bounds[at] : forms.largest_bounds[at];
      } else {
        const SupportTerms terms = sums.terms(k, signed_direction(forms, entry, n));
        support = terms.value;
        error = terms.rounding_bound;
      }
      // A polytope's support without a checked maximiser decides nothing.
      if (!std::isfinite(error) && sums.has_polytope()) return VerifyOutcome{unchecked(k)};
      const bool smallest = entry.side == ComparisonSide::EqualitySmallest;
      const double value = smallest ? -support : support;
      const double b = entry.bound;
      const double scale = std::max({1.0, std::fabs(value), std::fabs(b)});
      const double allowed = absolute + relative * scale;
      if (!std::isfinite(value) || !std::isfinite(allowed)) {
        return VerifyOutcome{nonfinite_support(k)};
      }
      ComparisonMargin margin{entry.row, entry.side, value, b,
                              smallest ? allowed - (b - value) : allowed - (value - b), false};
      // The margin moves by at most (1 + relative) times the value's error, plus the
      // rounding of the margin's own three operations.
      const double slack = (1.0 + relative) * error * (1.0 + 4.0 * kUnit) +
                           4.0 * kUnit * (std::fabs(value) + std::fabs(b) + allowed);
      margins.rounding_bound = std::max(margins.rounding_bound, slack);
      // A linear program's maximiser brackets its support only to within the slack, so it
      // cannot stand for the extreme point the way a listed point or a box corner does.
      const bool bracketed = sums.has_polytope();
      if (bracketed && !(margin.margin > slack) && !(margin.margin < -slack)) {
        return VerifyOutcome{within_bracket(k)};
      }
      if (!(margin.margin > slack)) {
        // Violated beyond doubt, or too close to call: the replayed extreme point decides
        // through the ordinary test, which also makes sure a violation's point is rejected.
        auto violation = replayed_violation(
            request, k, sums.terms(k, signed_direction(forms, entry, n), nullptr, true));
        if (!std::holds_alternative<RobustViolation>(violation)) {
          return from_violation(std::move(violation));
        }
        const auto& point = std::get<RobustViolation>(violation).violating_successor;
        const SafeSetCheck check = detail::test_safe_set(safe_set, point, absolute, relative);
        if (check == SafeSetCheck::Inside && bracketed) return VerifyOutcome{within_bracket(k)};
        if (check != SafeSetCheck::Inside) {
          if (check == SafeSetCheck::Outside) return from_violation(std::move(violation));
          auto verdict = detail::safe_set_verdict(check, k, point);
          if (auto* failure = std::get_if<Failure>(&*verdict)) {
            return VerifyOutcome{std::move(*failure)};
          }
          return VerifyOutcome{std::get<DiagnosticList>(std::move(*verdict))};
        }
        margin.decided_by_replay = true;
      }
      margins.comparisons.push_back(margin);
    }
    return std::nullopt;
  }

  static Decision from_violation(std::variant<RobustViolation, Diagnostic, Failure>&& replayed) {
    if (auto* violation = std::get_if<RobustViolation>(&replayed)) {
      return VerifyOutcome{std::move(*violation)};
    }
    if (auto* refused = std::get_if<Diagnostic>(&replayed)) {
      return VerifyOutcome{pass_on(*refused)};
    }
    return VerifyOutcome{std::get<Failure>(std::move(replayed))};
  }
};

std::optional<DiagnosticList> check_direction(std::span<const double> direction, std::size_t n) {
  if (direction.size() != n) {
    return make_diagnostic_list("verify.direction",
                                "Direction must have one finite value per state coordinate.",
                                DiagnosticKind::Invalid,
                                rym::detail::counted(direction.size(), "value", "values") +
                                    ", the model state " + std::to_string(n));
  }
  if (!rym::detail::all_finite(direction)) {
    const std::size_t at = rym::detail::first_nonfinite(direction);
    return make_diagnostic_list("verify.direction",
                                "Direction must have one finite value per state coordinate.",
                                DiagnosticKind::Invalid,
                                "entry " + std::to_string(at) + " is " +
                                    std::string(rym::detail::nonfinite_name(direction[at])));
  }
  return std::nullopt;
}

// The support of stage `stage` in `direction` for a validated run, as SupportOutcome.
SupportOutcome support_of(const FixedPlanRequest& request, const SupportInputs& inputs,
                          std::uint64_t stage, std::span<const double> direction,
                          const RunOptions& options, double offset) {
  if (auto failure = interruption_of(options)()) return SupportOutcome{std::move(*failure)};
  if (auto empty = empty_reach(inputs, stage)) return SupportOutcome{*empty};
  const SupportSums sums(request, inputs);
  SupportTerms terms = sums.terms(stage, direction, nullptr, true);
  const double value = terms.value + offset;
  if (!std::isfinite(value)) return SupportOutcome{nonfinite_support(stage)};
  if (!std::isfinite(terms.rounding_bound) && sums.has_polytope()) {
    return SupportOutcome{unchecked(stage)};
  }
  const double rounding_bound = terms.rounding_bound;
  auto replayed = replayed_violation(request, stage, std::move(terms));
  if (auto* refused = std::get_if<Diagnostic>(&replayed)) {
    return SupportOutcome{pass_on(*refused)};
  }
  if (auto* failure = std::get_if<Failure>(&replayed)) return SupportOutcome{std::move(*failure)};
  auto& scenario = std::get<RobustViolation>(replayed);
  SupportValue result;
  result.value = value;
  result.stage = stage;
  result.point = std::move(scenario.violating_successor);
  result.initial_index = scenario.initial_index;
  result.disturbance_indices = std::move(scenario.disturbance_indices);
  result.trajectory = std::move(scenario.trajectory);
  result.initial_point = std::move(scenario.initial_point);
  result.disturbance_points = std::move(scenario.disturbance_points);
  result.rounding_bound = rounding_bound * (1.0 + 2.0 * kUnit) + 2.0 * kUnit * std::fabs(value);
  return result;
}

}  // namespace

VerifyOutcome verify_fixed_plan(const FixedPlanRequest& request, const RunOptions& options) {
  auto validated = detail::validate_supports(request, options);
  if (auto* refused = std::get_if<DiagnosticList>(&validated)) {
    return VerifyOutcome{std::move(*refused)};
  }
  if (!(options.relative_tolerance < 1.0)) {
    return VerifyOutcome{make_diagnostic_list(
        "verify.tolerance", "Verification requires a relative tolerance below 1.",
        DiagnosticKind::Unsupported)};
  }
  const SupportInputs& inputs = std::get<SupportInputs>(validated);
  const Interruption interrupted = interruption_of(options);
  if (auto failure = interrupted()) return VerifyOutcome{std::move(*failure)};
  if (inputs.initial.empty()) return EmptyReach{0};

  const SupportSums sums(request, inputs);
  const std::size_t n = sums.state_dimension();
  const std::uint64_t T = request.system.stage_count();

  // The comparisons of each distinct safe set once, and for a time-invariant request every
  // stage of every form in one sweep per set.
  std::map<const sets::detail::Storage*, SafeForms> forms;
  std::vector<SafeForms*> form_of(T + 1);
  for (std::uint64_t k = 0; k <= T; ++k) {
    const sets::detail::Storage* key = &request.safe_sets[k].storage();
    auto [it, inserted] = forms.try_emplace(key);
    if (inserted) it->second = forms_of(key->representation, n);
    it->second.last = k;
    form_of[k] = &it->second;
  }
  if (sums.time_invariant()) {
    std::vector<double> largest, smallest, largest_bounds, smallest_bounds;
    constexpr std::size_t kSweepBlock = 8;
    for (auto& [key, set_forms] : forms) {
      const std::size_t span = set_forms.last + 1;
      set_forms.largest.resize(set_forms.count * span);
      set_forms.smallest.resize(set_forms.count * span);
      set_forms.largest_bounds.resize(set_forms.count * span);
      set_forms.smallest_bounds.resize(set_forms.count * span);
      for (std::size_t first = 0; first < set_forms.count; first += kSweepBlock) {
        if (auto failure = interrupted()) return VerifyOutcome{std::move(*failure)};
        const std::size_t block = std::min(kSweepBlock, set_forms.count - first);
        sums.sweep(std::span<const double>(set_forms.directions).subspan(first * n, block * n),
                   block, set_forms.last, largest, smallest, largest_bounds, smallest_bounds);
        const auto at = static_cast<std::ptrdiff_t>(first * span);
        std::copy(largest.begin(), largest.end(), set_forms.largest.begin() + at);
        std::copy(smallest.begin(), smallest.end(), set_forms.smallest.begin() + at);
        std::copy(largest_bounds.begin(), largest_bounds.end(),
                  set_forms.largest_bounds.begin() + at);
        std::copy(smallest_bounds.begin(), smallest_bounds.end(),
                  set_forms.smallest_bounds.begin() + at);
      }
      set_forms.swept = true;
    }
  }

  const StageRun stages{request, sums, options, interrupted};
  SafetyCertificate certificate;
  certificate.stages.reserve(T + 1);
  for (std::uint64_t k = 0; k <= T; ++k) {
    if (auto failure = interrupted()) return VerifyOutcome{std::move(*failure)};
    if (k > 0 && inputs.disturbances[k - 1].empty()) return EmptyReach{k};
    StageMargins margins;
    if (auto decided = stages.stage(k, *form_of[k], margins)) return std::move(*decided);
    certificate.stages.push_back(std::move(margins));
  }
  return certificate;
}

SupportOutcome support(const FixedPlanRequest& request, std::uint64_t stage,
                       std::span<const double> direction, const RunOptions& options) {
  auto validated = detail::validate_supports(request, options);
  if (auto* refused = std::get_if<DiagnosticList>(&validated)) {
    return SupportOutcome{std::move(*refused)};
  }
  const std::uint64_t T = request.system.stage_count();
  if (stage > T) {
    return SupportOutcome{make_diagnostic_list(
        "verify.stage", "Stage exceeds the horizon.", DiagnosticKind::Invalid,
        "stage " + std::to_string(stage) + ", the horizon is " + std::to_string(T))};
  }
  if (auto refused = check_direction(direction, request.system.dimensions().state)) {
    return SupportOutcome{std::move(*refused)};
  }
  return support_of(request, std::get<SupportInputs>(validated), stage, direction, options, 0.0);
}

SupportOutcome worst_case_linear(const FixedPlanRequest& request,
                                 const optimization::Objective& objective,
                                 const RunOptions& options) {
  auto validated = detail::validate_supports(request, options);
  if (auto* refused = std::get_if<DiagnosticList>(&validated)) {
    return SupportOutcome{std::move(*refused)};
  }
  const auto& form = objective.storage().form;
  const auto* linear = std::get_if<optimization::detail::LinearForm>(&form);
  if (linear == nullptr) {
    return SupportOutcome{make_diagnostic_list(
        "verify.objective", "Only linear objectives have a worst case from support sums.",
        DiagnosticKind::Unsupported,
        std::holds_alternative<optimization::detail::QuadraticForm>(form)
            ? "a quadratic objective"
            : "a residual objective")};
  }
  const std::size_t n = request.system.dimensions().state;
  if (linear->coefficients.size() != n) {
    return SupportOutcome{make_diagnostic_list(
        "verify.objective.dimension", "Objective dimension differs from the model state.",
        DiagnosticKind::Invalid,
        "objective has dimension " + std::to_string(linear->coefficients.size()) +
            ", the model state " + std::to_string(n))};
  }
  return support_of(request, std::get<SupportInputs>(validated), request.system.stage_count(),
                    linear->coefficients.values(), options, linear->offset);
}

}  // namespace rym
