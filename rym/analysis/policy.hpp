#pragma once

// Robust feedback policies: causal affine control laws on purified outputs, optimised and
// verified through the closed loop's affine map. A policy acts at stage k on the samples
// available by the point (k, 0) of the time grid: u_k = v_k + sum over those samples i of
// K_{k,i} (y_i - yhat_i), where yhat_i is what the nominal model (nominal initial point,
// disturbances and errors) predicts for sample i under the controls actually applied. That
// difference does not depend on the policy, so every state and control is affine in the
// uncertainty (initial point, disturbances, measurement errors) with coefficients linear in
// (v, K): robust safety of a policy is decided by support sums, and the best policy for a
// worst-case linear objective is one linear program.

#include <rym/analysis/optimize.hpp>
#include <rym/analysis/run_control.hpp>
#include <rym/analysis/verify.hpp>
#include <rym/model/dynamics.hpp>
#include <rym/model/system.hpp>
#include <rym/numeric/diagnostics.hpp>
#include <rym/optimization/objective.hpp>
#include <rym/sets/set.hpp>

#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace rym {

// Every state measured exactly at its release: x_0 at (0, 0), x_s at (s - 1, 1), so the
// control of stage k reads x_0, ..., x_k.
struct FullState {};

// The system's observation channels `channels` (indices into its channel list, each at
// most once). `errors[c]` is the error set of channel channels[c]: one set for all its
// samples or one per sample, each bounded, of the channel's error dimension q and given by
// points (a singleton or a V-polyhedron without rays). Sample l of a channel may be read
// from the first stage k with its availability point at most (k, 0).
struct ChannelInformation {
  std::vector<std::uint64_t> channels;
  std::vector<model::Indexed<sets::Set>> errors;
};

using Information = std::variant<FullState, ChannelInformation>;

// The largest of several linear functions of the terminal state, max_l (c_l . x_T + d_l):
// `coefficients` L rows of n values, `offsets` L values (L >= 1). The max-norm of a
// residual x_T - target is the 2n rows +-e_i with offsets -+target_i.
struct LargestLinear {
  std::vector<std::vector<double>> coefficients;
  std::vector<double> offsets;
};

// A linear Objective (its worst case over the terminal stage is minimised), or the
// largest of several linear functions. Quadratic and residual objectives are refused.
using PolicyObjective = std::variant<optimization::Objective, LargestLinear>;

// One policy optimisation, owned by the caller for the length of the call. The fields
// common with PlanOptimization mean what they mean there; `initial` and `disturbances`
// are bounded sets: points, boxes or bounded H-polyhedra (see optimize_policy). `information` says what the policy reads.
struct PolicyOptimization {
  model::System system;
  sets::Set initial;
  model::Indexed<sets::Set> control_sets;
  std::vector<sets::Set> disturbances;
  std::vector<sets::Set> safe_sets;
  PolicyObjective objective;
  std::string request_id;
  Information information = FullState{};
  GapTolerance gap_tolerance;
  // Linear programs solved at most (the first, then one per tightening of the rows that
  // the certificate does not clear).
  std::uint64_t iteration_limit = 1000;
  // lower_bound and an infeasibility proof hold for every policy of the class when the
  // program's rows bound every column they need (boxes, and listed sets whose hull holds
  // a neighbourhood of their centre along every axis: the robust rows of bounded control
  // and safe sets then bound the gains, the closed-loop maps and the counterparts'
  // columns; see OptimizedPolicy). Otherwise they
  // hold over the policies whose program columns lie within +-bound_radius, widened for a
  // lower bound to four times the largest column of the returned point; the bound loses
  // about radius x 1e-16 x the multipliers' size to their rounding. The solve itself has no
  // bound on any parameter.
  double bound_radius = 1e4;
  // An initial, disturbance or error set that is a bounded H-polyhedron other than a box
  // stated by its bounds is listed by its exact vertices, trying at most this many
  // choices of its rows (each gives at most one vertex); more is refused
  // ("policy.vertices.capacity").
  std::uint64_t point_limit = std::uint64_t{1} << 20U;
  // A listed initial, disturbance or error set (or a polytope's vertex list) of more
  // points than this enters the program by its most extreme points in each coordinate
  // and then the rows its solutions violate, added and solved again until none is; fewer
  // are written out whole. The optimum is the same either way; the setting moves only the
  // time and the program's size (measured on the 3-state task over 20 stages with every
  // disturbance listed by n points of a sphere: written out 27 s at n = 128 and 84 s at
  // 256, generated 46 s and 38 s; bench BM_Policy_ListedDisturbance).
  std::uint64_t written_points = 192;
};

// One sample a policy reads: the exact state x_(state_stage) (no channel), or sample
// `event` of system channel `channel`; `dimension` entries; read from stage `first_stage`
// on (T when never within the horizon).
struct PolicySample {
  std::optional<std::uint64_t> channel;
  std::uint64_t event = 0;
  std::uint64_t state_stage = 0;
  std::uint64_t first_stage = 0;
  std::size_t dimension = 0;
};

// The gain of stage k on one sample: m x dimension values, row-major.
struct SampleGain {
  std::uint64_t sample = 0;
  std::vector<double> matrix;
};

// A causal affine policy with what it needs to purify its measurements: the nominal
// initial point, disturbances (one per stage) and errors (one per sample, empty for a
// state sample) that its internal model runs on. `gains[k]` holds one SampleGain per
// sample available at stage k, in sample order.
struct AffinePolicy {
  model::System system;
  std::vector<PolicySample> samples;
  std::vector<std::vector<double>> nominal;  // T controls v_k of m values
  std::vector<std::vector<SampleGain>> gains;
  std::vector<double> nominal_initial;
  std::vector<std::vector<double>> nominal_disturbances;
  std::vector<std::vector<double>> nominal_errors;
};

// The samples of `information` on `system` in policy order (full state: x_0 .. x_(T-1);
// channels: each listed channel's samples in stored order) with their first stages, or
// a refusal of `information` (the checks of optimize_policy on it).
[[nodiscard]] std::variant<std::vector<PolicySample>, DiagnosticList> policy_samples(
    const model::System& system, const Information& information);

// One closed-loop run: T + 1 states, T controls, and one measurement per sample (of the
// sample's dimension; a state sample's is the state itself).
struct PolicyTrajectory {
  std::vector<std::vector<double>> states;
  std::vector<std::vector<double>> controls;
  std::vector<std::vector<double>> measurements;
};

// The control of stage `stage` from the measurements (one entry per sample; only the
// samples available at that stage are read, the others may be empty): the policy's own
// nominal model is run from its nominal initial point under the controls the same law gave
// at the earlier stages. Refusals: stage below T ("policy.stage"); a read measurement of
// the wrong length or not finite ("policy.measurement"); the policy's own shape
// ("policy.shape"). The model's failures are passed on.
[[nodiscard]] Outcome<std::vector<double>> policy_control(
    const AffinePolicy& policy, std::uint64_t stage,
    std::span<const std::vector<double>> measurements);

// The plant, the channels and the policy in closed loop from `initial` (n values) under
// `disturbances` (T vectors of p) and `errors` (one per sample; empty for state samples):
// states by System::step, measurements by System::observe (a state sample's is the
// state), controls by policy_control's law. Refusals: the policy's shape ("policy.shape"),
// the numbers of disturbance and error vectors ("policy.scenario"), a NaN or infinite
// value of `initial`, of a disturbance or of an error ("policy.scenario.value", the detail
// naming the first: the initial point, then the disturbances by stage, then the errors by
// sample), then whatever the step and the observation refuse (a vector of the wrong
// length among them); failures passed on.
[[nodiscard]] std::variant<PolicyTrajectory, DiagnosticList, Failure> simulate_policy(
    const AffinePolicy& policy, std::span<const double> initial,
    std::span<const std::vector<double>> disturbances,
    std::span<const std::vector<double>> errors);

// A scenario of the uncertainty by vertex: point `initial_index` of the initial set, point
// `disturbance_indices[k]` of disturbance set k, point `error_indices[i]` of sample i's
// error set (stored orders), and its closed-loop run by simulate_policy.
struct PolicyScenario {
  std::uint64_t initial_index = 0;
  std::vector<std::uint64_t> disturbance_indices;
  std::vector<std::uint64_t> error_indices;
  PolicyTrajectory trajectory;
};

// Every comparison of every state's safe set and of every control's control set holds
// for the exact closed loop: `states` T + 1 stages, `controls` T stages (a control set's
// rows compared like a safe set's), each with its rounding bound (see verify.hpp). A
// comparison with `decided_by_replay` set was decided in exact rational arithmetic, and its
// `value` and `margin` are the exact ones rounded towards zero.
struct PolicyCertificate {
  std::vector<StageMargins> states;
  std::vector<StageMargins> controls;
};

// A comparison violated: of the safe set of stage `stage` (on_control false) or of the
// control set of stage `stage` (true), comparison `comparison` in the order of the
// safe-set test. `scenario` reaches it in the exact closed loop. Unless `decided_exactly`,
// its simulated point (trajectory.states[stage] or .controls[stage]) fails the ordinary
// test too; when the violation lies within floating point's rounding (`decided_exactly`),
// the simulated point may pass it.
struct PolicyViolation {
  std::uint64_t stage = 0;
  bool on_control = false;
  std::uint64_t comparison = 0;
  PolicyScenario scenario;
  bool decided_exactly = false;
};

// A comparison whose margin lies within its rounding bound after `exact_decisions`
// (= exact_limit) comparisons of the same stage's set were already decided in exact
// arithmetic: the limit on that work was reached.
struct PolicyUndecided {
  std::uint64_t stage = 0;
  bool on_control = false;
  std::uint64_t comparison = 0;
  double margin = 0.0;
  double rounding_bound = 0.0;
  std::uint64_t exact_decisions = 0;
};

// The alternative indices are part of the interface.
using PolicyVerifyOutcome = std::variant<PolicyCertificate, PolicyViolation, EmptyReach,
                                         PolicyUndecided, DiagnosticList, Failure>;

// Decides robust safety of `policy` on `problem` (its objective is not read) through the
// closed loop's affine map. Checks: those of optimize_policy on `problem` except the
// objective; the policy's samples equal policy_samples of `problem.information` and its
// shapes fit ("policy.shape"). An empty initial or disturbance set gives EmptyReach. Then
// stage by stage, the control set of stage k before the safe set of stage k + 1 (the safe
// set of stage 0 first): a comparison whose computed margin exceeds its rounding bound
// holds; one below minus the bound is violated, and its maximising scenario (first
// maximiser of every block in stored order) is simulated and tested with the ordinary
// test, which then fails. Any other comparison (within the bound, or violated while the
// simulated point passes) is decided in exact rational arithmetic: the closed loop of the
// policy's, the system's and the points' stored doubles, the form's largest value over
// every block's points and the safe-set test's allowance abs + rel * max(1, |value|,
// |bound|) all computed exactly; never by a floating-point replay. At most `exact_limit`
// comparisons of one stage's safe or control set are decided so (each costs one backward
// pass over the stages), the next gives PolicyUndecided. An exact violation is reported
// with its exact maximising scenario (`decided_exactly`).
// Interruption checked at the start and once per stage.
[[nodiscard]] PolicyVerifyOutcome verify_policy(const PolicyOptimization& problem,
                                                const AffinePolicy& policy,
                                                const RunOptions& options,
                                                std::uint64_t exact_limit = 64);

// The best policy found. `worst_value` is the worst case of the objective over the
// exact closed loop computed by support sums (an upper bound of the optimum up to
// `worst_rounding_bound`), reached by `scenario`. `lower_bound` is a dual bound of the
// robust program checked outside the solver, with its rows relaxed to the safe-set test's
// allowance: no policy of the class does better. `bound_radius` is +inf when that holds
// for every policy: the bound is checked over the bounds the program's rows imply for its
// columns at a representation of each policy (split pairs at their least parts, epigraph
// and absolute-value columns at their least values), which are finite when the rows bound
// every column whose multiplier needs it (a listed set adds |d_i| <= kappa e for its
// epigraph e, kappa from multipliers that reach each axis inside its hull). Otherwise (a
// listed set that is flat or has its centre on its boundary, a
// reading whose gains no bounded row meets) it is the radius
// within which the program columns (nominal controls, gains, closed-loop map entries and
// counterpart multipliers) of the policies it covers lie: PolicyOptimization::bound_radius,
// or four times the returned point's largest column when that is larger. `gap` is worst_value + worst_rounding_bound -
// lower_bound, and `converged` says it is within `gap_tolerance`. Among the program's
// points within a quarter of the gap tolerance of its optimum, the policy is the one with
// the least sum of gain magnitudes when that one is certified too (a second solve).
// `iterations` counts linear programs solved (the first, one re-solve and one per
// tightening of rows the certificate did not clear, and the tie-break); `cuts` is 0, the
// robust rows entering the program whole. `largest_gain` is
// the largest magnitude of a gain entry. `certificate` is verify_policy's on `policy`.
struct OptimizedPolicy {
  AffinePolicy policy;
  double worst_value = 0.0;
  double worst_rounding_bound = 0.0;
  double lower_bound = 0.0;
  bool converged = false;
  std::uint64_t iterations = 0;
  std::uint64_t cuts = 0;
  PolicyScenario scenario;
  PolicyCertificate certificate;
  double gap = 0.0;
  double largest_gain = 0.0;
  double bound_radius = 0.0;
};

// No policy is robustly safe. SafetyRow: the robust program is infeasible, proven by a
// Farkas certificate that passed the library's own check over the rows relaxed to the
// test's allowance (`checked`, always true here), or by the bounds its rows imply being
// empty, for every policy (`bound_radius` +inf) or, when the implied bounds do not carry
// the proof (see OptimizedPolicy), for every policy whose program columns lie within
// +-bound_radius (PolicyOptimization::bound_radius); `shortfall` (> 0) is the least uniform relaxation of the
// rows that makes the program feasible, and comparison `row` of stage `stage` (of a
// control set when `on_control`) is the first safe-set comparison whose multiplier is
// nonzero there, or the first control comparison when no safe-set one is. EmptyControlSet
// and EmptySafeSet: the set of stage `stage` admits nothing.
struct NoSafePolicy {
  enum class Cause : std::uint8_t { SafetyRow, EmptyControlSet, EmptySafeSet };
  Cause cause = Cause::SafetyRow;
  std::uint64_t stage = 0;
  bool on_control = false;
  std::uint64_t row = 0;
  double shortfall = 0.0;
  bool checked = false;
  double bound_radius = std::numeric_limits<double>::infinity();
};

// Neither a certified policy nor a checked proof that none is safe: `reason` says which
// step did not conclude, `shortfall` the least uniform relaxation when the program was
// infeasible without a checked proof (0 otherwise).
struct UndecidedPolicy {
  std::string reason;
  double shortfall = 0.0;
};

// The alternative indices are part of the interface.
using PolicyOutcome =
    std::variant<OptimizedPolicy, NoSafePolicy, DiagnosticList, Failure, UndecidedPolicy>;

// Validates the problem, then solves one linear program: the closed loop as a recursion
// over stages, each robust row by the exact counterpart of every uncertainty block (the
// blocks are the listed points of the initial set, the disturbance sets and the error
// sets, one epigraph row per point), the gains free. Full state reads the initial
// deviation and each disturbance (disturbance feedback, turned into gains on purified
// states); channels read purified outputs. Checks, first failure wins (each a one-element
// DiagnosticList): those of optimize_plan in its order with the "policy." codes
// ("policy.request", "policy.horizon", "policy.numerical", "policy.dimension",
// "policy.control_set", "policy.control_set.bounded", "policy.safe.representation"); the
// objective ("policy.objective" for a quadratic or residual objective, Unsupported;
// "policy.objective.shape" for a LargestLinear without rows or of the wrong width, or with
// nonfinite values); `initial` and the disturbances bounded: given by points, as a box
// stated by its bounds (an H-polyhedron of rows +-x_i <= b only, at most 20 coordinates
// that move; its corners are listed for the verification and it enters the program in
// closed form), or as another bounded H-polyhedron, listed by its exact vertices (tried
// over the choices of its rows as plan optimisation lists them, at most `point_limit`
// choices, else "policy.vertices.capacity"; a vertex that is no double is refused,
// "policy.vertices.inexact"), which enter as epigraph rows; an unbounded set is refused
// with "policy.points" (which names the vertex form); the information: channel indices
// in range and distinct ("policy.channel"), one error entry per channel, of the channel's
// sample count when per sample ("policy.errors"), each error set of the channel's error
// dimension and given like the others ("policy.errors.set" for an unbounded one). A
// point list that is exactly the corners of a box enters in closed form too. Then the
// program's policy is certified by verify_policy;
// rows it does not clear are tightened by twice their measured excess plus their rounding
// bound and the program solved again, up to `iteration_limit` programs. Answers:
// OptimizedPolicy; NoSafePolicy with a checked proof; UndecidedPolicy when neither is
// reached; a Failure for interruption (checked at the start, before each solve and after
// each simplex iteration inside it, with the fixed-plan messages).
[[nodiscard]] PolicyOutcome optimize_policy(const PolicyOptimization& problem,
                                            const RunOptions& options);

}  // namespace rym
