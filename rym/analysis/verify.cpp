#include <rym/analysis/verify.hpp>

#include <rym/analysis/detail/fixed_plan_inputs.hpp>
#include <rym/analysis/detail/safe_forms.hpp>
#include <rym/analysis/detail/stage_stepper.hpp>
#include <rym/analysis/detail/support_sums.hpp>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <utility>

namespace rym {
namespace {

using detail::SafeForms;
using detail::SupportSums;
using detail::SupportTerms;
using detail::ValidatedRun;

constexpr std::uint64_t kNoLimit = std::numeric_limits<std::uint64_t>::max();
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

// A violation at `stage` with its scenario replayed, or what the replay returned instead.
std::variant<RobustViolation, Diagnostic, Failure> replayed_violation(
    const FixedPlanRequest& request, const ValidatedRun& run, std::uint64_t stage,
    std::uint64_t initial_index, std::vector<std::uint64_t> indices) {
  auto replayed = detail::replay(request, run, initial_index, indices);
  if (auto* refused = std::get_if<Diagnostic>(&replayed)) return std::move(*refused);
  if (auto* failure = std::get_if<Failure>(&replayed)) return std::move(*failure);
  auto& trajectory = std::get<std::vector<std::vector<double>>>(replayed);
  RobustViolation violation;
  violation.stage = stage;
  violation.violating_successor = trajectory.back();
  violation.initial_index = initial_index;
  violation.disturbance_indices = std::move(indices);
  violation.trajectory = std::move(trajectory);
  return violation;
}

Failure nonfinite_support(std::uint64_t stage) {
  return Failure{FailureReason::NumericalFailure, "Nonfinite support arithmetic.",
                 "stage " + std::to_string(stage)};
}

// The first stage, at or before `stage`, left without points, or nothing.
std::optional<EmptyReach> empty_reach(const ValidatedRun& run, std::uint64_t stage) {
  if (run.initial.count == 0) return EmptyReach{0};
  for (std::uint64_t k = 0; k < stage; ++k) {
    if (run.disturbances[k].count == 0) return EmptyReach{k + 1};
  }
  return std::nullopt;
}

// What one comparison decided: nothing more to do, or the outcome that ends the run.
using Decision = std::optional<VerifyOutcome>;

struct StageRun {
  const FixedPlanRequest& request;
  const ValidatedRun& run;
  const SupportSums& sums;
  const RunOptions& options;
  const Interruption& interrupted;

  Decision stage(std::uint64_t k, SafeForms& forms, StageMargins& margins) const {
    const sets::Set& safe_set = request.safe_sets[k];
    const sets::Representation& representation = safe_set.storage().representation;
    const std::size_t n = sums.state_dimension();
    if (std::holds_alternative<sets::Universal>(representation)) return std::nullopt;
    if (std::holds_alternative<sets::Empty>(representation)) {
      return from_violation(replayed_violation(request, run, k, 0, std::vector<std::uint64_t>(k, 0)));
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
        const SupportTerms terms = sums.terms(k, detail::signed_direction(forms, entry, n));
        support = terms.value;
        error = terms.rounding_bound;
      }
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
      if (!(margin.margin > slack)) {
        // Violated beyond doubt, or too close to call: the replayed extreme point decides
        // through the ordinary test, which also makes sure a violation's point is rejected.
        const SupportTerms terms = sums.terms(k, detail::signed_direction(forms, entry, n));
        auto violation = replayed_violation(request, run, k, terms.initial_index,
                                            terms.disturbance_indices);
        if (!std::holds_alternative<RobustViolation>(violation)) {
          return from_violation(std::move(violation));
        }
        const auto& point = std::get<RobustViolation>(violation).violating_successor;
        const SafeSetCheck check = detail::test_safe_set(safe_set, point, absolute, relative);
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
SupportOutcome support_of(const FixedPlanRequest& request, const ValidatedRun& run,
                          std::uint64_t stage, std::span<const double> direction,
                          const RunOptions& options, double offset) {
  if (auto failure = interruption_of(options)()) return SupportOutcome{std::move(*failure)};
  if (auto empty = empty_reach(run, stage)) return SupportOutcome{*empty};
  const SupportSums sums(request, run);
  const SupportTerms terms = sums.terms(stage, direction);
  const double value = terms.value + offset;
  if (!std::isfinite(value)) return SupportOutcome{nonfinite_support(stage)};
  auto replayed =
      replayed_violation(request, run, stage, terms.initial_index, terms.disturbance_indices);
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
  result.rounding_bound = terms.rounding_bound * (1.0 + 2.0 * kUnit) + 2.0 * kUnit * std::fabs(value);
  return result;
}

}  // namespace

VerifyOutcome verify_fixed_plan(const FixedPlanRequest& request, const RunOptions& options) {
  auto validated = detail::validate(request, kNoLimit, options, false);
  if (auto* refused = std::get_if<DiagnosticList>(&validated)) {
    return VerifyOutcome{std::move(*refused)};
  }
  if (!(options.relative_tolerance < 1.0)) {
    return VerifyOutcome{make_diagnostic_list(
        "verify.tolerance", "Verification requires a relative tolerance below 1.",
        DiagnosticKind::Unsupported)};
  }
  const ValidatedRun& run = std::get<ValidatedRun>(validated);
  const Interruption interrupted = interruption_of(options);
  if (auto failure = interrupted()) return VerifyOutcome{std::move(*failure)};
  if (run.initial.count == 0) return EmptyReach{0};

  const SupportSums sums(request, run);
  const std::size_t n = sums.state_dimension();
  const std::uint64_t T = request.system.stage_count();

  // The comparisons of each distinct safe set once, and for a time-invariant request every
  // stage of every form in one sweep per set.
  std::map<const sets::detail::Storage*, SafeForms> forms;
  std::vector<SafeForms*> form_of(T + 1);
  for (std::uint64_t k = 0; k <= T; ++k) {
    const sets::detail::Storage* key = &request.safe_sets[k].storage();
    auto [it, inserted] = forms.try_emplace(key);
    if (inserted) it->second = detail::forms_of(key->representation, n);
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

  const StageRun stages{request, run, sums, options, interrupted};
  SafetyCertificate certificate;
  certificate.stages.reserve(T + 1);
  for (std::uint64_t k = 0; k <= T; ++k) {
    if (auto failure = interrupted()) return VerifyOutcome{std::move(*failure)};
    if (k > 0 && run.disturbances[k - 1].count == 0) return EmptyReach{k};
    StageMargins margins;
    if (auto decided = stages.stage(k, *form_of[k], margins)) return std::move(*decided);
    certificate.stages.push_back(std::move(margins));
  }
  return certificate;
}

SupportOutcome support(const FixedPlanRequest& request, std::uint64_t stage,
                       std::span<const double> direction, const RunOptions& options) {
  auto validated = detail::validate(request, kNoLimit, options, false);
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
  return support_of(request, std::get<ValidatedRun>(validated), stage, direction, options, 0.0);
}

SupportOutcome worst_case_linear(const FixedPlanRequest& request,
                                 const optimization::Objective& objective,
                                 const RunOptions& options) {
  auto validated = detail::validate(request, kNoLimit, options, false);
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
  return support_of(request, std::get<ValidatedRun>(validated), request.system.stage_count(),
                    linear->coefficients.values(), options, linear->offset);
}

}  // namespace rym
