#include <rym/analysis/policy.hpp>

#include <rym/analysis/detail/fixed_plan_parts.hpp>
#include <rym/analysis/detail/policy_checks.hpp>
#include <rym/analysis/detail/policy_loop.hpp>
#include <rym/analysis/detail/policy_program.hpp>
#include <rym/numeric/detail/progress.hpp>

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>
#include <string>
#include <utility>

namespace rym {
namespace {

using detail::PolicyComparison;
using detail::PolicyModel;

DiagnosticList refused(std::string code, std::string message, DiagnosticKind kind,
                       std::string detail = {}) {
  return make_diagnostic_list(std::move(code), std::move(message), kind, std::move(detail));
}

DiagnosticList pass_on(const Diagnostic& diagnostic) {
  return make_diagnostic_list(diagnostic.code, diagnostic.message, diagnostic.kind,
                              diagnostic.detail);
}

DiagnosticList shape_refusal(std::string detail) {
  return refused("policy.shape", "Policy does not fit its system and samples.",
                 DiagnosticKind::Invalid, std::move(detail));
}

std::size_t error_dimension(const model::System& system, const PolicySample& sample) {
  if (!sample.channel.has_value()) return 0;
  const model::ObservationChannel& channel = system.storage().channels[*sample.channel];
  return model::lookup(channel.coefficients, sample.event).F.columns();
}

bool finite_of_size(const std::vector<double>& values, std::size_t size) {
  return values.size() == size && detail::all_finite(values);
}

// The policy's own consistency: samples that exist in its system, and nominal points and
// gains of the right shapes.
std::optional<DiagnosticList> check_shape(const AffinePolicy& policy) {
  const model::SystemDimensions dims = policy.system.dimensions();
  const std::size_t T = policy.system.stage_count();
  const auto& channels = policy.system.storage().channels;
  for (std::size_t i = 0; i < policy.samples.size(); ++i) {
    const PolicySample& s = policy.samples[i];
    const bool exists = s.channel.has_value()
                            ? *s.channel < channels.size() && s.event < channels[*s.channel].events.size()
                            : s.state_stage < T && s.dimension == dims.state;
    if (!exists || s.state_stage > T || s.first_stage > T) {
      return shape_refusal("sample " + std::to_string(i) + " is not one of the system's");
    }
  }
  if (policy.nominal.size() != T || policy.gains.size() != T ||
      policy.nominal_disturbances.size() != T ||
      policy.nominal_errors.size() != policy.samples.size()) {
    return shape_refusal("nominal controls, gains and nominal disturbances need one entry per "
                         "stage, nominal errors one per sample");
  }
  if (!finite_of_size(policy.nominal_initial, dims.state)) return shape_refusal("nominal initial point");
  for (std::size_t k = 0; k < T; ++k) {
    if (!finite_of_size(policy.nominal[k], dims.control) ||
        !finite_of_size(policy.nominal_disturbances[k], dims.external)) {
      return shape_refusal("stage " + std::to_string(k) + ": nominal control or disturbance");
    }
    std::optional<std::uint64_t> previous;
    for (const SampleGain& gain : policy.gains[k]) {
      const bool ordered = !previous.has_value() || gain.sample > *previous;
      if (!ordered || gain.sample >= policy.samples.size() ||
          policy.samples[gain.sample].first_stage > k ||
          !finite_of_size(gain.matrix, dims.control * policy.samples[gain.sample].dimension)) {
        return shape_refusal("stage " + std::to_string(k) + ": gain on sample " +
                             std::to_string(gain.sample));
      }
      previous = gain.sample;
    }
  }
  for (std::size_t i = 0; i < policy.samples.size(); ++i) {
    if (!finite_of_size(policy.nominal_errors[i], error_dimension(policy.system, policy.samples[i]))) {
      return shape_refusal("sample " + std::to_string(i) + ": nominal error");
    }
  }
  return std::nullopt;
}

// The law of a policy run stage by stage: its nominal model advanced under the controls it
// gave, and the prediction of each sample computed once, when first read.
class PolicyRunner {
 public:
  explicit PolicyRunner(const AffinePolicy& policy)
      : policy_(policy), predicted_(policy.samples.size()) {
    nominal_states_.push_back(policy.nominal_initial);
  }

  // The control of the next stage from the measurements of the samples available there.
  // REQUIRES: the policy's shape checked; measurements of those samples checked.
  std::variant<std::vector<double>, DiagnosticList, Failure> next(
      std::span<const std::vector<double>> measurements) {
    const std::size_t k = controls_.size();
    const std::size_t m = policy_.system.dimensions().control;
    std::vector<double> u = policy_.nominal[k];
    for (const SampleGain& gain : policy_.gains[k]) {
      const std::size_t i = gain.sample;
      if (predicted_[i].empty() && policy_.samples[i].dimension > 0) {
        auto predicted = predict(i);
        if (auto* refusal = std::get_if<DiagnosticList>(&predicted)) return std::move(*refusal);
        if (auto* failure = std::get_if<Failure>(&predicted)) return std::move(*failure);
        predicted_[i] = std::get<std::vector<double>>(std::move(predicted));
      }
      const std::size_t r = policy_.samples[i].dimension;
      for (std::size_t l = 0; l < m; ++l) {
        double sum = u[l];
        for (std::size_t c = 0; c < r; ++c) {
          sum += gain.matrix[l * r + c] * (measurements[i][c] - predicted_[i][c]);
        }
        u[l] = sum;
      }
    }
    if (!detail::all_finite(u)) {
      return Failure{FailureReason::NumericalFailure, "Nonfinite policy arithmetic.",
                     "stage " + std::to_string(k)};
    }
    controls_.push_back(u);
    if (k + 1 < policy_.system.stage_count()) {
      Outcome<std::vector<double>> stepped =
          policy_.system.step(k, nominal_states_.back(), u, policy_.nominal_disturbances[k]);
      if (auto* refusal = std::get_if<Diagnostic>(&stepped)) return pass_on(*refusal);
      if (auto* failure = std::get_if<Failure>(&stepped)) return std::move(*failure);
      nominal_states_.push_back(std::get<std::vector<double>>(std::move(stepped)));
    }
    return u;
  }

  [[nodiscard]] const std::vector<std::vector<double>>& controls() const { return controls_; }

 private:
  std::variant<std::vector<double>, DiagnosticList, Failure> predict(std::size_t i) {
    const PolicySample& sample = policy_.samples[i];
    const std::vector<double>& x = nominal_states_[sample.state_stage];
    if (!sample.channel.has_value()) return x;
    const auto& event = policy_.system.storage().channels[*sample.channel].events[sample.event];
    std::span<const double> u, w;
    if (event.input_stage.has_value()) {
      u = controls_[*event.input_stage];
      w = policy_.nominal_disturbances[*event.input_stage];
    }
    Outcome<std::vector<double>> y =
        policy_.system.observe(*sample.channel, sample.event, x, u, w, policy_.nominal_errors[i]);
    if (auto* refusal = std::get_if<Diagnostic>(&y)) return pass_on(*refusal);
    if (auto* failure = std::get_if<Failure>(&y)) return std::move(*failure);
    return std::get<std::vector<double>>(std::move(y));
  }

  const AffinePolicy& policy_;
  std::vector<std::vector<double>> nominal_states_;
  std::vector<std::vector<double>> predicted_;
  std::vector<std::vector<double>> controls_;
};

// The plant's measurement of sample i from a run's states and controls so far.
Outcome<std::vector<double>> measure(const AffinePolicy& policy, std::size_t i,
                                     const PolicyTrajectory& run,
                                     std::span<const std::vector<double>> disturbances,
                                     std::span<const std::vector<double>> errors) {
  const PolicySample& sample = policy.samples[i];
  const std::vector<double>& x = run.states[sample.state_stage];
  if (!sample.channel.has_value()) return x;
  const auto& event = policy.system.storage().channels[*sample.channel].events[sample.event];
  std::span<const double> u, w;
  if (event.input_stage.has_value()) {
    u = run.controls[*event.input_stage];
    w = disturbances[*event.input_stage];
  }
  return policy.system.observe(*sample.channel, sample.event, x, u, w, errors[i]);
}

}  // namespace

std::variant<std::vector<PolicySample>, DiagnosticList> policy_samples(
    const model::System& system, const Information& information) {
  const std::uint64_t T = system.stage_count();
  std::vector<PolicySample> samples;
  if (std::holds_alternative<FullState>(information)) {
    const std::size_t n = system.dimensions().state;
    for (std::uint64_t s = 0; s < T; ++s) samples.push_back(PolicySample{std::nullopt, s, s, s, n});
    return samples;
  }
  const auto& info = std::get<ChannelInformation>(information);
  const auto& channels = system.storage().channels;
  std::set<std::uint64_t> seen;
  for (const std::uint64_t c : info.channels) {
    if (c >= channels.size() || !seen.insert(c).second) {
      return refused("policy.channel",
                     "Channel indices must name distinct channels of the system.",
                     DiagnosticKind::Invalid,
                     "channel " + std::to_string(c) + (c >= channels.size()
                                                           ? ", the system has " +
                                                                 detail::counted(channels.size(), "channel", "channels")
                                                           : " is listed twice"));
    }
  }
  const char* errors_message =
      "One error set per listed channel, or one per sample of it, is required.";
  if (info.errors.size() != info.channels.size()) {
    return refused("policy.errors", errors_message, DiagnosticKind::Invalid,
                   detail::counted(info.errors.size(), "error entry", "error entries") + " for " +
                       detail::counted(info.channels.size(), "channel", "channels"));
  }
  for (std::size_t position = 0; position < info.channels.size(); ++position) {
    const std::uint64_t c = info.channels[position];
    const model::ObservationChannel& channel = channels[c];
    if (const auto* list = std::get_if<std::vector<sets::Set>>(&info.errors[position]);
        list != nullptr && list->size() != channel.events.size()) {
      return refused("policy.errors", errors_message, DiagnosticKind::Invalid,
                     "channel " + std::to_string(c) + ": " +
                         detail::counted(list->size(), "error set", "error sets") + " for " +
                         detail::counted(channel.events.size(), "sample", "samples"));
    }
    for (std::uint64_t l = 0; l < channel.events.size(); ++l) {
      const model::ScheduledObservation& event = channel.events[l];
      const std::uint64_t first =
          std::min<std::uint64_t>(event.availability.index + (event.availability.phase == 1 ? 1 : 0), T);
      const std::size_t r = model::lookup(channel.coefficients, l).C.rows();
      samples.push_back(PolicySample{c, l, event.state_stage, first, r});
    }
  }
  return samples;
}

Outcome<std::vector<double>> policy_control(const AffinePolicy& policy, std::uint64_t stage,
                                            std::span<const std::vector<double>> measurements) {
  if (auto refusal = check_shape(policy)) return std::move(refusal->front());
  const std::uint64_t T = policy.system.stage_count();
  if (stage >= T) {
    return refuse(DiagnosticKind::Invalid, "policy.stage", "Expected a control stage in [0,T).",
                  "stage " + std::to_string(stage) + ", the horizon is " + std::to_string(T));
  }
  const auto bad_measurement = [](std::string detail) {
    return refuse(DiagnosticKind::Invalid, "policy.measurement",
                  "Every measurement the stage reads must be finite and of its sample's "
                  "dimension.",
                  std::move(detail));
  };
  if (measurements.size() != policy.samples.size()) {
    return bad_measurement(detail::counted(measurements.size(), "measurement", "measurements") +
                           " for " + detail::counted(policy.samples.size(), "sample", "samples"));
  }
  for (std::size_t i = 0; i < policy.samples.size(); ++i) {
    if (policy.samples[i].first_stage <= stage &&
        !finite_of_size(measurements[i], policy.samples[i].dimension)) {
      return bad_measurement("sample " + std::to_string(i));
    }
  }
  PolicyRunner runner(policy);
  for (std::uint64_t k = 0; k <= stage; ++k) {
    auto u = runner.next(measurements);
    if (auto* refusal = std::get_if<DiagnosticList>(&u)) return std::move(refusal->front());
    if (auto* failure = std::get_if<Failure>(&u)) return std::move(*failure);
    if (k == stage) return std::get<std::vector<double>>(std::move(u));
  }
  return std::vector<double>{};
}

std::variant<PolicyTrajectory, DiagnosticList, Failure> simulate_policy(
    const AffinePolicy& policy, std::span<const double> initial,
    std::span<const std::vector<double>> disturbances,
    std::span<const std::vector<double>> errors) {
  if (auto refusal = check_shape(policy)) return std::move(*refusal);
  const std::uint64_t T = policy.system.stage_count();
  const std::size_t S = policy.samples.size();
  if (disturbances.size() != T || errors.size() != S) {
    return refused("policy.scenario",
                   "A scenario needs one disturbance per stage and one error per sample.",
                   DiagnosticKind::Invalid,
                   detail::counted(disturbances.size(), "disturbance", "disturbances") + " and " +
                       detail::counted(errors.size(), "error", "errors") + " for " +
                       detail::counted(T, "stage", "stages") + " and " +
                       detail::counted(S, "sample", "samples"));
  }
  PolicyTrajectory run;
  run.states.emplace_back(initial.begin(), initial.end());
  run.measurements.resize(S);
  std::vector<bool> measured(S, false);
  PolicyRunner runner(policy);
  const auto take_measurements = [&](std::uint64_t upto) -> std::optional<std::variant<DiagnosticList, Failure>> {
    for (std::size_t i = 0; i < S; ++i) {
      if (measured[i] || policy.samples[i].first_stage > upto) continue;
      Outcome<std::vector<double>> y = measure(policy, i, run, disturbances, errors);
      if (auto* refusal = std::get_if<Diagnostic>(&y)) return pass_on(*refusal);
      if (auto* failure = std::get_if<Failure>(&y)) return std::move(*failure);
      run.measurements[i] = std::get<std::vector<double>>(std::move(y));
      measured[i] = true;
    }
    return std::nullopt;
  };
  for (std::uint64_t k = 0; k < T; ++k) {
    if (auto stopped = take_measurements(k)) {
      if (auto* refusal = std::get_if<DiagnosticList>(&*stopped)) return std::move(*refusal);
      return std::get<Failure>(std::move(*stopped));
    }
    auto u = runner.next(run.measurements);
    if (auto* refusal = std::get_if<DiagnosticList>(&u)) return std::move(*refusal);
    if (auto* failure = std::get_if<Failure>(&u)) return std::move(*failure);
    run.controls.push_back(std::get<std::vector<double>>(std::move(u)));
    Outcome<std::vector<double>> next =
        policy.system.step(k, run.states.back(), run.controls.back(), disturbances[k]);
    if (auto* refusal = std::get_if<Diagnostic>(&next)) return pass_on(*refusal);
    if (auto* failure = std::get_if<Failure>(&next)) return std::move(*failure);
    run.states.push_back(std::get<std::vector<double>>(std::move(next)));
  }
  if (T == 0 && !policy.system.storage().times.empty()) {
    // No step checks the initial point: the state's own check, as a step would make it.
    if (!finite_of_size(run.states[0], policy.system.dimensions().state)) {
      return refused("model.step.state", "Expected a finite state vector of dimension n",
                     DiagnosticKind::Invalid, "initial point");
    }
  }
  if (auto stopped = take_measurements(T)) {
    if (auto* refusal = std::get_if<DiagnosticList>(&*stopped)) return std::move(*refusal);
    return std::get<Failure>(std::move(*stopped));
  }
  return run;
}

}  // namespace rym

namespace rym {
namespace detail {
namespace {

constexpr double kUnit = std::numeric_limits<double>::epsilon() / 2.0;

// What one comparison decided: nothing (it holds) or the outcome that ends the run.
using PolicyDecision = std::optional<PolicyVerifyOutcome>;

struct LoopVerifier {
  const PolicyOptimization& problem;
  const AffinePolicy& policy;
  const PolicyModel& model;
  const ClosedLoop& loop;
  const RunOptions& options;
  std::uint64_t replay_limit;

  const sets::Set& set_of(const PolicyComparison& c) const {
    return c.on_control ? control_set(problem, c.stage) : problem.safe_sets[c.stage];
  }

  // The scenario of `indices` simulated, and whether its point of the comparison's stage
  // passes the ordinary test; or what the simulation or test ended with.
  std::variant<std::pair<PolicyScenario, bool>, PolicyVerifyOutcome> replay(
      const PolicyComparison& c, std::span<const std::uint64_t> indices) const {
    const ScenarioValues values = scenario_values(model, indices);
    auto run = simulate_policy(policy, values.initial, values.disturbances, values.errors);
    if (auto* refusal = std::get_if<DiagnosticList>(&run)) return PolicyVerifyOutcome{std::move(*refusal)};
    if (auto* failure = std::get_if<Failure>(&run)) return PolicyVerifyOutcome{std::move(*failure)};
    PolicyScenario scenario;
    scenario.initial_index = indices[0];
    scenario.disturbance_indices.assign(indices.begin() + 1, indices.begin() + 1 + static_cast<std::ptrdiff_t>(model.T));
    scenario.error_indices.assign(indices.begin() + 1 + static_cast<std::ptrdiff_t>(model.T), indices.end());
    scenario.trajectory = std::get<PolicyTrajectory>(std::move(run));
    const std::vector<double>& point = c.on_control ? scenario.trajectory.controls[c.stage]
                                                    : scenario.trajectory.states[c.stage];
    const SafeSetCheck check =
        test_safe_set(set_of(c), point, options.absolute_tolerance, options.relative_tolerance);
    if (check == SafeSetCheck::NonfiniteArithmetic) {
      return PolicyVerifyOutcome{Failure{FailureReason::NumericalFailure,
                                         "Nonfinite safe-set arithmetic.",
                                         "stage " + std::to_string(c.stage)}};
    }
    return std::pair{std::move(scenario), check == SafeSetCheck::Inside};
  }

  PolicyDecision violation(const PolicyComparison& c, PolicyScenario scenario) const {
    return PolicyVerifyOutcome{PolicyViolation{c.stage, c.on_control, c.row, std::move(scenario)}};
  }

  // Every scenario within `gap` of the maximum in each block, simulated; a violation, or
  // nothing when all pass, or PolicyUndecided when there are too many.
  PolicyDecision exhaust(const PolicyComparison& c, const FormSupport& support, double gap,
                         double margin, double slack) const {
    std::vector<std::vector<std::uint64_t>> near(model.blocks.size());
    std::uint64_t total = 1;
    for (std::size_t b = 0; b < model.blocks.size(); ++b) {
      const UncertaintyBlock& block = model.blocks[b];
      if (block.dimension == 0 || !block_reaches(model, b, c.on_control, c.stage)) {
        near[b].push_back(support.argmax[b]);
        continue;
      }
      const double* g = support.direction.data() + block.offset;
      for (std::size_t i = 0; i < block.count; ++i) {
        double value = 0.0;
        for (std::size_t d = 0; d < block.dimension; ++d) value += g[d] * block.centred[i * block.dimension + d];
        if (value >= support.block_value[b] - gap) near[b].push_back(i);
      }
      total = near[b].size() > replay_limit / std::max<std::uint64_t>(total, 1) + 1
                  ? replay_limit + 1
                  : total * near[b].size();
      if (total > replay_limit) {
        return PolicyVerifyOutcome{PolicyUndecided{c.stage, c.on_control, c.row, margin, slack, total}};
      }
    }
    std::vector<std::size_t> digit(model.blocks.size(), 0);
    std::vector<std::uint64_t> indices(model.blocks.size());
    while (true) {
      for (std::size_t b = 0; b < near.size(); ++b) indices[b] = near[b][digit[b]];
      auto replayed = replay(c, indices);
      if (auto* ended = std::get_if<PolicyVerifyOutcome>(&replayed)) return std::move(*ended);
      auto& [scenario, inside] = std::get<std::pair<PolicyScenario, bool>>(replayed);
      if (!inside) return violation(c, std::move(scenario));
      std::size_t b = 0;
      while (b < near.size() && ++digit[b] == near[b].size()) digit[b++] = 0;
      if (b == near.size()) return std::nullopt;
    }
  }

  PolicyDecision compare(const PolicyComparison& c, StageMargins& margins) const {
    const FormSupport support = form_support(model, loop, c.on_control, c.stage, c.direction);
    const bool smallest = c.side == ComparisonSide::EqualitySmallest;
    const double value = smallest ? -support.value : support.value;
    const double b = c.bound;
    const double relative = options.relative_tolerance;
    const double allowed =
        options.absolute_tolerance + relative * std::max({1.0, std::fabs(value), std::fabs(b)});
    if (!std::isfinite(value) || !std::isfinite(allowed) || !std::isfinite(support.rounding_bound)) {
      return PolicyVerifyOutcome{Failure{FailureReason::NumericalFailure,
                                         "Nonfinite support arithmetic.",
                                         "stage " + std::to_string(c.stage)}};
    }
    ComparisonMargin margin{c.row, c.side, value, b,
                            smallest ? allowed - (b - value) : allowed - (value - b), false};
    // As in verify_fixed_plan: the margin moves by at most (1 + relative) times the value's
    // error, plus the rounding of its own three operations.
    const double slack = (1.0 + relative) * support.rounding_bound * (1.0 + 4.0 * kUnit) +
                         4.0 * kUnit * (std::fabs(value) + std::fabs(b) + allowed);
    margins.rounding_bound = std::max(margins.rounding_bound, slack);
    if (!(margin.margin > slack)) {
      if (margin.margin < -slack) {
        auto replayed = replay(c, support.argmax);
        if (auto* ended = std::get_if<PolicyVerifyOutcome>(&replayed)) return std::move(*ended);
        auto& [scenario, inside] = std::get<std::pair<PolicyScenario, bool>>(replayed);
        if (!inside) return violation(c, std::move(scenario));
      }
      // Too close to call: every scenario that may reach the maximum decides.
      if (auto decided = exhaust(c, support, 4.0 * slack, margin.margin, slack)) return decided;
      margin.decided_by_replay = true;
    }
    margins.comparisons.push_back(margin);
    return std::nullopt;
  }

  PolicyDecision stage_of(const sets::Set& set, bool on_control, std::size_t stage,
                          std::size_t d, StageMargins& margins) const {
    if (std::holds_alternative<sets::Empty>(set.storage().representation)) {
      PolicyComparison c{on_control, stage, 0, ComparisonSide::Inequality, {}, 0.0};
      auto replayed = replay(c, std::vector<std::uint64_t>(model.blocks.size(), 0));
      if (auto* ended = std::get_if<PolicyVerifyOutcome>(&replayed)) return std::move(*ended);
      return violation(c, std::get<std::pair<PolicyScenario, bool>>(std::move(replayed)).first);
    }
    for (const PolicyComparison& c : comparisons_of(set, on_control, stage, d)) {
      if (auto decided = compare(c, margins)) return decided;
    }
    return std::nullopt;
  }
};

std::vector<std::vector<double>> centres_of(const AffinePolicy& policy) {
  std::vector<std::vector<double>> centres;
  centres.push_back(policy.nominal_initial);
  for (const auto& w : policy.nominal_disturbances) centres.push_back(w);
  for (const auto& e : policy.nominal_errors) centres.push_back(e);
  return centres;
}

bool same_samples(const std::vector<PolicySample>& a, const std::vector<PolicySample>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].channel != b[i].channel || a[i].event != b[i].event ||
        a[i].state_stage != b[i].state_stage || a[i].first_stage != b[i].first_stage ||
        a[i].dimension != b[i].dimension) {
      return false;
    }
  }
  return true;
}

}  // namespace

PolicyVerifyOutcome verify_checked(const PolicyOptimization& problem, const AffinePolicy& policy,
                                   const CheckedPolicyProblem& checked, const RunOptions& options,
                                   std::uint64_t replay_limit) {
  if (checked.empty_block.has_value()) {
    const std::size_t b = *checked.empty_block;
    const std::size_t T = problem.system.stage_count();
    if (b == 0) return EmptyReach{0};
    if (b <= T) return EmptyReach{b};
    return EmptyReach{std::min<std::uint64_t>(checked.samples[b - 1 - T].first_stage + 1, T)};
  }
  const PolicyModel model(problem, checked.samples, checked.points, checked.counts, centres_of(policy));
  const ClosedLoop loop = close_loop(model, policy);
  const LoopVerifier verifier{problem, policy, model, loop, options, replay_limit};
  PolicyCertificate certificate;
  for (std::size_t k = 0; k <= model.T; ++k) {
    if (auto failure = check_interrupt(options, Analysis::FixedPlan)) return std::move(*failure);
    StageMargins states;
    if (auto decided = verifier.stage_of(problem.safe_sets[k], false, k, model.n, states)) {
      return std::move(*decided);
    }
    certificate.states.push_back(std::move(states));
    if (k == model.T) break;
    StageMargins controls;
    if (auto decided = verifier.stage_of(control_set(problem, k), true, k, model.m, controls)) {
      return std::move(*decided);
    }
    certificate.controls.push_back(std::move(controls));
  }
  return certificate;
}

std::optional<DiagnosticList> check_policy_fits(const AffinePolicy& policy,
                                                const PolicyOptimization& problem,
                                                const CheckedPolicyProblem& checked) {
  if (auto refusal = check_shape(policy)) return refusal;
  if (policy.system.shared_storage() != problem.system.shared_storage() ||
      !same_samples(policy.samples, checked.samples)) {
    return shape_refusal("the policy's system or samples differ from the problem's");
  }
  return std::nullopt;
}

}  // namespace detail

PolicyVerifyOutcome verify_policy(const PolicyOptimization& problem, const AffinePolicy& policy,
                                  const RunOptions& options, std::uint64_t replay_limit) {
  auto checked = detail::check_policy_problem(problem, options, false, true);
  if (auto* refusal = std::get_if<DiagnosticList>(&checked)) return std::move(*refusal);
  if (auto* failure = std::get_if<Failure>(&checked)) return std::move(*failure);
  const auto& problem_checked = std::get<detail::CheckedPolicyProblem>(checked);
  if (auto refusal = detail::check_policy_fits(policy, problem, problem_checked)) return std::move(*refusal);
  if (auto failure = check_interrupt(options, Analysis::FixedPlan)) return std::move(*failure);
  return detail::verify_checked(problem, policy, problem_checked, options, replay_limit);
}

}  // namespace rym

namespace rym {
namespace detail {
namespace {

// Relative tightening of the robust rows in the program against the solver's tolerance
// (1e-9), multiplied by 10 for each round of tightening after a failed certification.
constexpr double kPolicyRowMargin = 8e-9;
constexpr int kTightenings = 3;
// Comparisons entering the program per round, the most violated first.
constexpr std::size_t kFormsPerRound = 4;

std::vector<ProgramForm> comparison_forms(const std::vector<PolicyComparison>& comparisons) {
  std::vector<ProgramForm> forms;
  for (const PolicyComparison& c : comparisons) {
    forms.push_back(ProgramForm{c.on_control, c.stage, c.direction, 0.0, false});
  }
  return forms;
}

void add_objective_forms(const PolicyObjective& objective, std::size_t T,
                         std::vector<ProgramForm>& forms) {
  if (const auto* largest = std::get_if<LargestLinear>(&objective)) {
    for (std::size_t l = 0; l < largest->offsets.size(); ++l) {
      forms.push_back(ProgramForm{false, T, largest->coefficients[l], largest->offsets[l], true});
    }
    return;
  }
  const auto& linear = std::get<optimization::detail::LinearForm>(
      std::get<optimization::Objective>(objective).storage().form);
  const auto values = linear.coefficients.values();
  forms.push_back(ProgramForm{false, T, std::vector<double>(values.begin(), values.end()),
                              linear.offset, true});
}

// Adds, for every active form and block, the cut of the block's maximising point under
// `policy` when the program's epigraph at `x` is below that block's support, and the rows
// of the comparisons `policy` violates beyond `uppers` (their program bounds). Returns the
// number of cuts added and the largest objective form's value.
std::pair<std::size_t, double> separate(PolicyProgram& program, const PolicyModel& model,
                                        const AffinePolicy& policy, std::span<const double> x,
                                        std::span<const double> uppers) {
  const ClosedLoop loop = close_loop(model, policy);
  std::size_t added = 0;
  double worst = -std::numeric_limits<double>::infinity();
  std::vector<std::pair<double, std::size_t>> entering;
  for (std::size_t id = 0; id < program.forms().size(); ++id) {
    const ProgramForm& form = program.forms()[id];
    const FormSupport support = form_support(model, loop, form.on_control, form.stage, form.direction);
    if (form.objective) worst = std::max(worst, support.value + form.offset);
    if (!program.active(id)) {
      if (support.value > uppers[id]) entering.emplace_back(support.value - uppers[id], id);
      continue;
    }
    for (std::size_t b = 0; b < model.blocks.size(); ++b) {
      if (!program.has_epigraph(id, b)) continue;
      const double held = program.epigraph(x, id, b);
      if (support.block_value[b] > held + 1e-10 * std::max(1.0, std::fabs(held)) &&
          program.add_cut(id, b, support.argmax[b])) {
        ++added;
      }
    }
  }
  // The most violated comparisons enter the program, with the cuts of their maximising
  // and minimising points.
  std::sort(entering.begin(), entering.end(), [](const auto& l, const auto& r) {
    return l.first > r.first || (l.first == r.first && l.second < r.second);
  });
  if (entering.size() > kFormsPerRound) entering.resize(kFormsPerRound);
  for (const auto& [excess, id] : entering) {
    const ProgramForm& form = program.forms()[id];
    (void)program.activate(id);
    std::vector<double> negated = form.direction;
    for (double& value : negated) value = -value;
    const FormSupport largest = form_support(model, loop, form.on_control, form.stage, form.direction);
    const FormSupport smallest = form_support(model, loop, form.on_control, form.stage, negated);
    for (std::size_t b = 0; b < model.blocks.size(); ++b) {
      added += program.add_cut(id, b, largest.argmax[b]) ? 1 : 0;
      added += program.add_cut(id, b, smallest.argmax[b]) ? 1 : 0;
    }
  }
  return {added, worst};
}

// Seeds every epigraph with the cuts of the points maximising and minimising its block
// under `policy`.
void seed(PolicyProgram& program, const PolicyModel& model, const AffinePolicy& policy) {
  const ClosedLoop loop = close_loop(model, policy);
  for (std::size_t id = 0; id < program.forms().size(); ++id) {
    const ProgramForm& form = program.forms()[id];
    if (!program.active(id)) continue;
    std::vector<double> negated = form.direction;
    for (double& value : negated) value = -value;
    const FormSupport largest = form_support(model, loop, form.on_control, form.stage, form.direction);
    const FormSupport smallest = form_support(model, loop, form.on_control, form.stage, negated);
    for (std::size_t b = 0; b < model.blocks.size(); ++b) {
      (void)program.add_cut(id, b, largest.argmax[b]);
      (void)program.add_cut(id, b, smallest.argmax[b]);
    }
  }
}

std::vector<PolicyComparison> all_comparisons(const PolicyOptimization& problem,
                                              const PolicyModel& model) {
  std::vector<PolicyComparison> list;
  for (std::size_t k = 0; k <= model.T; ++k) {
    auto states = comparisons_of(problem.safe_sets[k], false, k, model.n);
    list.insert(list.end(), states.begin(), states.end());
    if (k == model.T) break;
    auto controls = comparisons_of(control_set(problem, k), true, k, model.m);
    list.insert(list.end(), controls.begin(), controls.end());
  }
  return list;
}

std::vector<std::vector<double>> box_centres(const std::vector<ControlBox>& boxes) {
  std::vector<std::vector<double>> centres;
  for (const ControlBox& box : boxes) {
    std::vector<double> centre(box.lower.size());
    for (std::size_t l = 0; l < centre.size(); ++l) centre[l] = box.lower[l] / 2.0 + box.upper[l] / 2.0;
    centres.push_back(std::move(centre));
  }
  return centres;
}

// The policy with v at the centre of each control box and no gain.
AffinePolicy starting_policy(const AffinePolicy& skeleton, const PolicyModel& model,
                             const std::vector<ControlBox>& boxes) {
  AffinePolicy policy = skeleton;
  policy.nominal = box_centres(boxes);
  policy.gains.assign(model.T, {});
  for (std::size_t k = 0; k < model.T; ++k) {
    for (const std::size_t i : model.available[k]) {
      policy.gains[k].push_back(SampleGain{i, std::vector<double>(model.m * model.samples[i].dimension, 0.0)});
    }
  }
  return policy;
}

Failure solver_failure(const LinearProgram& lp) {
  return Failure{FailureReason::NumericalFailure, "Linear program solver failed.",
                 "solver status " + std::to_string(lp.solver_status())};
}

// The bound a comparison's largest value may reach with the test's allowance at any value
// (v - b <= a + r max(1, |v|, |b|) allows v up to (b + a) / (1 - r) when |v| dominates),
// rounded up: the rows of the program relaxed to it admit every robustly safe policy.
double relaxed_bound(const PolicyComparison& c, double absolute, double relative) {
  const double b = c.side == ComparisonSide::EqualitySmallest ? -c.bound : c.bound;
  const double accepted = accepted_bound(c, absolute, relative);
  const double dominated = (b + absolute) / (1.0 - relative);
  const double largest = std::max(accepted, dominated);
  return largest + 4.0 * kUnit * (std::fabs(largest) + std::fabs(b) + absolute + 1.0);
}

// The comparisons' keys in the safe-set test's order across stages (a state stage k
// before the control of stage k).
std::pair<std::size_t, std::size_t> order_key(const PolicyComparison& c) {
  return {2 * c.stage + (c.on_control ? 1 : 0), c.row};
}

// Cut generation: solve, read the policy, add the violated cuts, until none is added or
// the iteration limit. The last solution's policy, or the status that stopped it.
struct Rounds {
  std::variant<AffinePolicy, LinearProgram::Status> last = LinearProgram::Status::Failed;
  double epigraph = 0.0;
};

std::variant<Rounds, Failure> run_rounds(PolicyProgram& program, const PolicyModel& model,
                                         const AffinePolicy& skeleton, std::uint64_t limit,
                                         std::span<const double> uppers, const RunOptions& options,
                                         std::uint64_t& iterations,
                                         ProgressReporter* progress = nullptr) {
  Rounds rounds;
  while (iterations < limit) {
    if (progress != nullptr) progress->advance(iterations, limit);
    if (auto failure = check_interrupt(options, Analysis::FixedPlan)) return std::move(*failure);
    const LinearProgram::Status status = program.lp.solve();
    ++iterations;
    if (status != LinearProgram::Status::Optimal) {
      rounds.last = status;
      return rounds;
    }
    const std::vector<double> x(program.lp.primal().begin(), program.lp.primal().end());
    rounds.epigraph = x[program.last_column()];
    AffinePolicy policy = program.policy_at(x, skeleton);
    const std::size_t added = separate(program, model, policy, x, uppers).first;
    rounds.last = std::move(policy);
    if (added == 0) break;
  }
  return rounds;
}

// No policy of the box is robustly safe: the least uniform relaxation by a second cut
// generation over the relaxed program, and the first comparison tight there.
std::variant<NoSafePolicy, Failure> no_safe_policy(const PolicyProgram& failed,
                                                   const PolicyModel& model,
                                                   const std::vector<PolicyComparison>& comparisons,
                                                   const AffinePolicy& skeleton,
                                                   const std::vector<ControlBox>& boxes,
                                                   const RunOptions& options, std::uint64_t limit,
                                                   bool checked) {
  double scale = 1.0;
  std::vector<double> uppers;
  for (const PolicyComparison& c : comparisons) {
    scale = std::max(scale, std::fabs(c.bound));
    uppers.push_back(accepted_bound(c, options.absolute_tolerance, options.relative_tolerance));
  }
  PolicyProgram program(model, boxes, PolicyProgram::Mode::Relaxation, 1e6 * scale,
                        comparison_forms(comparisons), uppers);
  for (std::size_t id = 0; id < comparisons.size(); ++id) {
    if (failed.active(id)) (void)program.activate(id);
  }
  for (const auto& [id, block, point] : failed.cut_keys()) {
    if (id < comparisons.size()) (void)program.add_cut(id, block, point);
  }
  std::uint64_t iterations = 0;
  auto ran = run_rounds(program, model, skeleton, limit, uppers, options, iterations);
  if (auto* failure = std::get_if<Failure>(&ran)) return std::move(*failure);
  const Rounds& rounds = std::get<Rounds>(ran);
  if (!std::holds_alternative<AffinePolicy>(rounds.last)) return solver_failure(program.lp);
  const double s = rounds.epigraph;
  NoSafePolicy answer{NoSafePolicy::Cause::SafetyRow, 0, false, 0, s, checked};
  const ClosedLoop loop = close_loop(model, std::get<AffinePolicy>(rounds.last));
  double closest = std::numeric_limits<double>::infinity();
  std::pair<std::size_t, std::size_t> first{std::numeric_limits<std::size_t>::max(), 0};
  for (std::size_t id = 0; id < comparisons.size(); ++id) {
    const PolicyComparison& c = comparisons[id];
    const double value = form_support(model, loop, c.on_control, c.stage, c.direction).value;
    const double slack = uppers[id] + s - value;
    const bool tight = slack <= 16e-9 * std::max(1.0, std::fabs(c.bound));
    const bool none_tight = first.first == std::numeric_limits<std::size_t>::max();
    if ((tight && order_key(c) < first) || (none_tight && !tight && slack < closest)) {
      if (tight) first = order_key(c);
      closest = slack;
      answer.stage = c.stage;
      answer.on_control = c.on_control;
      answer.row = c.row;
    }
  }
  return answer;
}

// The skeleton of the policies of `problem`: its system and samples, and the centre of
// each block's bounding box as the nominal point.
AffinePolicy skeleton_of(const PolicyOptimization& problem, const CheckedPolicyProblem& checked,
                         std::vector<std::vector<double>>& centres) {
  const model::SystemDimensions dims = problem.system.dimensions();
  const std::size_t T = problem.system.stage_count();
  centres.clear();
  for (std::size_t b = 0; b < checked.points.size(); ++b) {
    std::size_t d = dims.external;
    if (b == 0) d = dims.state;
    if (b > T) d = error_dimension(problem.system, checked.samples[b - 1 - T]);
    centres.push_back(box_centre(checked.points[b], checked.counts[b], d));
  }
  AffinePolicy skeleton{problem.system, checked.samples, {}, {}, centres[0], {}, {}};
  skeleton.nominal_disturbances.assign(centres.begin() + 1, centres.begin() + 1 + static_cast<std::ptrdiff_t>(T));
  skeleton.nominal_errors.assign(centres.begin() + 1 + static_cast<std::ptrdiff_t>(T), centres.end());
  return skeleton;
}

// The worst objective value of `policy`, its rounding bound and the maximising form's
// scenario indices.
struct Worst {
  double value = -std::numeric_limits<double>::infinity();
  double rounding_bound = 0.0;
  std::vector<std::uint64_t> indices;
};

Worst worst_of(const PolicyModel& model, const AffinePolicy& policy,
               const std::vector<ProgramForm>& forms) {
  const ClosedLoop loop = close_loop(model, policy);
  Worst worst;
  for (const ProgramForm& form : forms) {
    if (!form.objective) continue;
    const FormSupport support = form_support(model, loop, false, model.T, form.direction);
    const double value = support.value + form.offset;
    if (value > worst.value || worst.indices.empty()) {
      worst.value = value;
      worst.rounding_bound = support.rounding_bound * (1.0 + 2.0 * kUnit) + 2.0 * kUnit * std::fabs(value);
      worst.indices = support.argmax;
    }
  }
  return worst;
}

// The answer for a certified policy: worst case and its scenario replayed, and the checked
// dual bound of the last program with its comparison rows relaxed to the test's allowance
// (the duals stay those of the last solve).
std::variant<OptimizedPolicy, DiagnosticList, Failure> answer_of(
    PolicyProgram& program, const PolicyModel& model, const std::vector<PolicyComparison>& comparisons,
    const AffinePolicy& policy, PolicyCertificate certificate, const Rounds& rounds,
    const PolicyOptimization& problem, const RunOptions& options, std::uint64_t iterations) {
  OptimizedPolicy answer{policy, 0.0, 0.0, 0.0, false, iterations, program.cuts(), {}, std::move(certificate)};
  const Worst worst = worst_of(model, policy, program.forms());
  answer.worst_value = worst.value;
  answer.worst_rounding_bound = worst.rounding_bound;
  answer.converged = worst.value - rounds.epigraph <=
                     std::max(problem.gap_tolerance.absolute,
                              problem.gap_tolerance.relative * std::fabs(worst.value));
  const ScenarioValues values = scenario_values(model, worst.indices);
  auto run = simulate_policy(policy, values.initial, values.disturbances, values.errors);
  if (auto* refusal = std::get_if<DiagnosticList>(&run)) return std::move(*refusal);
  if (auto* failure = std::get_if<Failure>(&run)) return std::move(*failure);
  answer.scenario.initial_index = worst.indices[0];
  answer.scenario.disturbance_indices.assign(worst.indices.begin() + 1,
                                             worst.indices.begin() + 1 + static_cast<std::ptrdiff_t>(model.T));
  answer.scenario.error_indices.assign(worst.indices.begin() + 1 + static_cast<std::ptrdiff_t>(model.T),
                                       worst.indices.end());
  answer.scenario.trajectory = std::get<PolicyTrajectory>(std::move(run));
  const std::vector<double> y(program.lp.row_duals().begin(), program.lp.row_duals().end());
  for (std::size_t id = 0; id < comparisons.size(); ++id) {
    program.set_upper(id, relaxed_bound(comparisons[id], options.absolute_tolerance,
                                        options.relative_tolerance));
  }
  answer.lower_bound = certified_lower_bound(program.lp, y);
  return answer;
}

}  // namespace
}  // namespace detail

namespace {

PolicyOutcome optimize_reported(const PolicyOptimization& problem, const RunOptions& options,
                                detail::ProgressReporter& reporter) {
  using namespace detail;
  auto checked_or = check_policy_problem(problem, options, true, false);
  if (auto* refusal = std::get_if<DiagnosticList>(&checked_or)) return std::move(*refusal);
  if (auto* failure = std::get_if<Failure>(&checked_or)) return std::move(*failure);
  const CheckedPolicyProblem& checked = std::get<CheckedPolicyProblem>(checked_or);
  for (std::size_t k = 0; k < checked.control_boxes.size(); ++k) {
    if (checked.control_boxes[k].empty) return NoSafePolicy{NoSafePolicy::Cause::EmptyControlSet, k};
  }
  for (std::size_t k = 0; k < problem.safe_sets.size(); ++k) {
    if (std::holds_alternative<sets::Empty>(problem.safe_sets[k].storage().representation)) {
      return NoSafePolicy{NoSafePolicy::Cause::EmptySafeSet, k};
    }
  }
  if (auto failure = check_interrupt(options, Analysis::FixedPlan)) return std::move(*failure);
  std::vector<std::vector<double>> centres;
  const AffinePolicy skeleton = skeleton_of(problem, checked, centres);
  const PolicyModel model(problem, checked.samples, checked.points, checked.counts, centres);
  const std::vector<PolicyComparison> comparisons = all_comparisons(problem, model);
  std::vector<ProgramForm> forms = comparison_forms(comparisons);
  add_objective_forms(problem.objective, model.T, forms);
  const AffinePolicy start = starting_policy(skeleton, model, checked.control_boxes);
  const Worst start_worst = worst_of(model, start, forms);
  double margin = kPolicyRowMargin;
  std::vector<double> uppers(comparisons.size());
  const auto tightened = [&] {
    for (std::size_t id = 0; id < comparisons.size(); ++id) {
      const PolicyComparison& c = comparisons[id];
      uppers[id] = accepted_bound(c, options.absolute_tolerance, options.relative_tolerance) -
                   margin * std::max(1.0, std::fabs(c.bound));
    }
  };
  tightened();
  PolicyProgram program(model, checked.control_boxes, PolicyProgram::Mode::Objective,
                        1e6 * (1.0 + std::fabs(start_worst.value)), std::move(forms), uppers);
  seed(program, model, start);
  std::uint64_t iterations = 0;
  for (int attempt = 0; attempt <= kTightenings; ++attempt) {
    auto ran = run_rounds(program, model, skeleton, problem.iteration_limit, uppers, options,
                          iterations, &reporter);
    if (auto* failure = std::get_if<Failure>(&ran)) return std::move(*failure);
    Rounds& rounds = std::get<Rounds>(ran);
    if (const auto* status = std::get_if<LinearProgram::Status>(&rounds.last)) {
      if (*status != LinearProgram::Status::Infeasible) return solver_failure(program.lp);
      // Infeasible at the relaxed bounds too means no policy of the box is safe.
      for (std::size_t id = 0; id < comparisons.size(); ++id) {
        program.set_upper(id, relaxed_bound(comparisons[id], options.absolute_tolerance,
                                            options.relative_tolerance));
      }
      bool proven = false;
      if (program.lp.solve() == LinearProgram::Status::Infeasible) {
        const std::vector<double> y = program.lp.infeasibility_multipliers();
        proven = !y.empty() && proves_infeasible(program.lp, y);
      }
      auto answer = no_safe_policy(program, model, comparisons, skeleton, checked.control_boxes,
                                   options, problem.iteration_limit, proven);
      if (auto* failure = std::get_if<Failure>(&answer)) return std::move(*failure);
      return std::get<NoSafePolicy>(answer);
    }
    const AffinePolicy& policy = std::get<AffinePolicy>(rounds.last);
    PolicyVerifyOutcome verified = verify_checked(problem, policy, checked, options, 64);
    if (auto* refusal = std::get_if<DiagnosticList>(&verified)) return std::move(*refusal);
    if (auto* failure = std::get_if<Failure>(&verified)) return std::move(*failure);
    if (auto* certificate = std::get_if<PolicyCertificate>(&verified)) {
      auto answer = answer_of(program, model, comparisons, policy, std::move(*certificate), rounds,
                              problem, options, iterations);
      if (auto* refusal = std::get_if<DiagnosticList>(&answer)) return std::move(*refusal);
      if (auto* failure = std::get_if<Failure>(&answer)) return std::move(*failure);
      return std::get<OptimizedPolicy>(std::move(answer));
    }
    margin *= 10.0;
    tightened();
    for (std::size_t id = 0; id < comparisons.size(); ++id) program.set_upper(id, uppers[id]);
  }
  return Failure{FailureReason::NumericalFailure, "Policy could not be certified.",
                 "after " + std::to_string(kTightenings) + " tightenings of the robust rows"};
}

}  // namespace

// Cut-generation rounds (of iteration_limit) are reported; the checks see the reporter's
// options, so that a report that throws stops the run.
PolicyOutcome optimize_policy(const PolicyOptimization& problem, const RunOptions& caller) {
  detail::ProgressReporter reporter(caller, "policy optimisation");
  PolicyOutcome outcome = optimize_reported(problem, reporter.options(), reporter);
  reporter.finish(1, 1);
  return outcome;
}

}  // namespace rym
