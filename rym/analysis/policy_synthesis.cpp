#include <rym/analysis/policy.hpp>

#include <rym/analysis/detail/policy_checks.hpp>
#include <rym/analysis/detail/policy_loop.hpp>
#include <rym/analysis/propagation/detail/fixed_plan_parts.hpp>
#include <rym/numeric/detail/linear_program.hpp>
#include <rym/numeric/detail/progress.hpp>
#include <rym/robust/detail/implied_bounds.hpp>
#include <rym/robust/detail/robust_program.hpp>

#include <Eigen/Dense>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <utility>

namespace rym {
namespace detail {
namespace {

namespace core = robust::detail;
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr std::size_t kNone = static_cast<std::size_t>(-1);

std::vector<core::ObjectiveRow> objective_rows(const PolicyObjective& objective) {
  std::vector<core::ObjectiveRow> rows;
  if (const auto* largest = std::get_if<LargestLinear>(&objective)) {
    for (std::size_t l = 0; l < largest->offsets.size(); ++l) {
      rows.push_back(core::ObjectiveRow{largest->coefficients[l], largest->offsets[l]});
    }
    return rows;
  }
  const auto& linear = std::get<optimization::LinearForm>(
      std::get<optimization::Objective>(objective).form());
  const auto values = linear.coefficients.values();
  rows.push_back(core::ObjectiveRow{std::vector<double>(values.begin(), values.end()), linear.offset});
  return rows;
}

std::vector<PolicyComparison> all_comparisons(const PolicyOptimization& problem, std::size_t T,
                                              std::size_t n, std::size_t m) {
  std::vector<PolicyComparison> list;
  for (std::size_t k = 0; k <= T; ++k) {
    auto states = comparisons_of(problem.safe_sets[k], false, k, n);
    list.insert(list.end(), states.begin(), states.end());
    if (k == T) break;
    auto controls = comparisons_of(control_set(problem, k), true, k, m);
    list.insert(list.end(), controls.begin(), controls.end());
  }
  return list;
}

// The largest value of a comparison's form the safe-set test accepts at any value
// (v - b <= a + r max(1, |v|, |b|) allows v up to (b + a) / (1 - r) when |v| dominates):
// the bound of the comparison's program row.
double largest_accepted(const PolicyComparison& c, double absolute, double relative) {
  const double b = c.side == ComparisonSide::EqualitySmallest ? -c.bound : c.bound;
  return std::max(accepted_bound(c, absolute, relative), (b + absolute) / (1.0 - relative));
}

// The same rounded up: the rows relaxed to it admit every robustly safe policy, for the
// lower bound and the infeasibility proof.
double relaxed_bound(const PolicyComparison& c, double absolute, double relative) {
  const double b = c.side == ComparisonSide::EqualitySmallest ? -c.bound : c.bound;
  const double largest = largest_accepted(c, absolute, relative);
  return largest + 4.0 * kPolicyUnit * (std::fabs(largest) + std::fabs(b) + absolute + 1.0);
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

// A d x n left inverse L of the n x d matrix G (L G = I) when G has full column rank.
std::optional<std::vector<double>> left_inverse(std::span<const double> G, std::size_t n, std::size_t d) {
  Eigen::MatrixXd M(static_cast<Eigen::Index>(n), static_cast<Eigen::Index>(d));
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t c = 0; c < d; ++c) M(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(c)) = G[i * d + c];
  }
  const Eigen::CompleteOrthogonalDecomposition<Eigen::MatrixXd> decomposition(M);
  if (decomposition.rank() != static_cast<Eigen::Index>(d)) return std::nullopt;
  const Eigen::MatrixXd L = decomposition.pseudoInverse();
  std::vector<double> values(d * n);
  for (std::size_t c = 0; c < d; ++c) {
    for (std::size_t i = 0; i < n; ++i) values[c * n + i] = L(static_cast<Eigen::Index>(c), static_cast<Eigen::Index>(i));
  }
  return values;
}

std::vector<double> dense_of(const numeric::Matrix& M) {
  std::vector<double> values(M.rows() * M.columns());
  for (std::size_t r = 0; r < M.rows(); ++r) {
    for (std::size_t c = 0; c < M.columns(); ++c) values[r * M.columns() + c] = M.at(r, c);
  }
  return values;
}

std::vector<double> identity(std::size_t d) {
  std::vector<double> I(d * d, 0.0);
  for (std::size_t i = 0; i < d; ++i) I[i * d + i] = 1.0;
  return I;
}

// The robust program's description of a checked problem, and how its readings give the
// policy's gains. Full state reads innovations: reading of block b (the initial deviation,
// or disturbance k entering x_(k+1)) is the block itself when its map G_b has full column
// rank (then `left_inverse[r]` turns a gain on it into one on G_b z_b), else G_b z_b.
// Channels read the purified samples themselves: C times the state's open-loop deviation,
// plus their disturbance feedthrough and error directly.
struct Synthesis {
  core::RobustProblem problem;
  bool full_state = true;
  std::vector<std::size_t> reading_stage;                // full state: the state stage read
  std::vector<std::optional<std::vector<double>>> left;  // full state: L (d x n) or none
};

// Whether the listed points are exactly the corners of their bounding box: every
// coordinate of every point at its least or largest value, and as many distinct points
// as the box has corners.
bool lists_box_corners(const UncertaintyBlock& block) {
  const std::size_t d = block.dimension;
  std::vector<double> lo(block.points.begin(), block.points.begin() + static_cast<std::ptrdiff_t>(d));
  std::vector<double> hi = lo;
  for (std::size_t i = 1; i < block.count; ++i) {
    for (std::size_t c = 0; c < d; ++c) {
      lo[c] = std::min(lo[c], block.points[i * d + c]);
      hi[c] = std::max(hi[c], block.points[i * d + c]);
    }
  }
  std::size_t moving = 0;
  for (std::size_t c = 0; c < d; ++c) moving += lo[c] < hi[c] ? 1 : 0;
  if (moving >= 63 || block.count != (std::size_t{1} << moving)) return false;
  std::vector<std::uint64_t> corners;
  for (std::size_t i = 0; i < block.count; ++i) {
    std::uint64_t corner = 0, bit = 1;
    for (std::size_t c = 0; c < d; ++c) {
      const double value = block.points[i * d + c];
      if (value != lo[c] && value != hi[c]) return false;
      if (lo[c] < hi[c]) {
        corner |= value == hi[c] ? bit : 0;
        bit <<= 1;
      }
    }
    corners.push_back(corner);
  }
  std::sort(corners.begin(), corners.end());
  return std::adjacent_find(corners.begin(), corners.end()) == corners.end();
}

// A block in the form its points allow: the corners of a box enter in closed form (radius
// the largest centred magnitude per coordinate), any other list point by point.
core::CentredSet centred_set(const UncertaintyBlock& block) {
  if (lists_box_corners(block)) return core::CentredSet{block.dimension, core::BoxForm{block.magnitude}};
  return core::CentredSet{block.dimension, core::PointsForm{block.count, block.centred}};
}

Synthesis synthesis_of(const PolicyOptimization& problem, const PolicyModel& model,
                       const std::vector<PolicyComparison>& comparisons,
                       std::span<const double> tightening, const RunOptions& options) {
  const std::size_t n = model.n, T = model.T;
  Synthesis s;
  s.full_state = std::holds_alternative<FullState>(problem.information);
  s.problem.written_points = static_cast<std::size_t>(
      std::min<std::uint64_t>(problem.written_points, std::numeric_limits<std::size_t>::max()));
  s.problem.nominal_initial = model.blocks[0].centre;
  for (std::size_t k = 0; k < T; ++k) s.problem.nominal_disturbances.push_back(model.disturbance(k).centre);
  std::vector<std::size_t> block_of(model.blocks.size(), kNone);
  for (std::size_t b = 0; b < model.blocks.size(); ++b) {
    const UncertaintyBlock& block = model.blocks[b];
    if (block.dimension == 0 || block.count <= 1) continue;
    core::Block entry{centred_set(block), std::nullopt, {}};
    if (b == 0) {
      entry.entry = 0;
      entry.G = identity(n);
    } else if (b <= T) {
      entry.entry = b;
      entry.G = model.steps[b - 1].E;
    }
    block_of[b] = s.problem.blocks.size();
    s.problem.blocks.push_back(std::move(entry));
  }
  if (s.full_state) {
    for (std::size_t b = 0; b <= T && b < model.blocks.size(); ++b) {
      if (block_of[b] == kNone || b >= T) continue;  // read from stage b, within the horizon
      const core::Block& block = s.problem.blocks[block_of[b]];
      const std::size_t d = block.set.dimension;
      auto L = b == 0 ? std::optional<std::vector<double>>(identity(n)) : left_inverse(block.G, n, d);
      core::Reading reading{b, L ? d : n, {}, 0, {}};
      reading.maps.push_back({block_of[b], L ? identity(d) : block.G});
      s.problem.readings.push_back(std::move(reading));
      s.reading_stage.push_back(b);
      s.left.push_back(std::move(L));
    }
  } else {
    const auto& channels = problem.system.channels();
    for (std::size_t i = 0; i < model.samples.size(); ++i) {
      const PolicySample& sample = model.samples[i];
      const model::ObservationChannel& channel = channels[*sample.channel];
      const model::ObservationCoefficients& o = model::lookup(channel.coefficients, sample.event);
      core::Reading reading{sample.first_stage, sample.dimension, {}, sample.state_stage, dense_of(o.C)};
      const auto direct = [&](std::size_t b, const numeric::Matrix& D) {
        if (b >= block_of.size() || block_of[b] == kNone) return;
        std::vector<double> H = dense_of(D);
        if (std::any_of(H.begin(), H.end(), [](double v) { return v != 0.0; })) {
          reading.maps.push_back({block_of[b], std::move(H)});
        }
      };
      if (const auto input = channel.events[sample.event].input_stage) direct(1 + *input, o.Dw);
      direct(1 + T + i, o.F);
      s.problem.readings.push_back(std::move(reading));
    }
  }
  for (std::size_t id = 0; id < comparisons.size(); ++id) {
    const PolicyComparison& c = comparisons[id];
    s.problem.rows.push_back(core::StageRow{
        c.on_control, c.stage, c.direction,
        largest_accepted(c, options.absolute_tolerance, options.relative_tolerance) - tightening[id]});
  }
  s.problem.objective = objective_rows(problem.objective);
  return s;
}

// The policy of the program's point: full state turns the gains on innovations
// q_s = p_s - A_(s-1) p_(s-1) into gains on the purified states p_s.
AffinePolicy policy_of(const Synthesis& s, const core::RobustProgram& program,
                       const PolicyModel& model, const AffinePolicy& skeleton,
                       std::span<const double> x) {
  const std::size_t n = model.n, m = model.m, T = model.T;
  const core::PolicyParameters parameters = core::parameters_at(program, s.problem, m, x);
  AffinePolicy policy = skeleton;
  policy.nominal = parameters.nominal;
  policy.gains.assign(T, {});
  for (std::size_t t = 0; t < T; ++t) {
    if (!s.full_state) {
      for (std::size_t j = 0; j < model.available[t].size(); ++j) {
        policy.gains[t].push_back(SampleGain{model.available[t][j], parameters.gains[t][j]});
      }
      continue;
    }
    // innovation[s]: m x n gain on q_s.
    std::vector<std::vector<double>> innovation(t + 2, std::vector<double>(m * n, 0.0));
    for (std::size_t j = 0; j < program.read[t].size(); ++j) {
      const std::size_t r = program.read[t][j];
      const std::vector<double>& K = parameters.gains[t][j];
      std::vector<double>& out = innovation[s.reading_stage[r]];
      if (!s.left[r]) {
        out = K;
        continue;
      }
      const std::vector<double>& L = *s.left[r];
      const std::size_t d = s.problem.readings[r].dimension;
      for (std::size_t l = 0; l < m; ++l) {
        for (std::size_t i = 0; i < n; ++i) {
          double sum = 0.0;
          for (std::size_t c = 0; c < d; ++c) sum += K[l * d + c] * L[c * n + i];
          out[l * n + i] = sum;
        }
      }
    }
    for (const std::size_t i : model.available[t]) {
      const std::size_t stage = model.samples[i].state_stage;
      std::vector<double> gain = innovation[stage];
      if (stage + 1 <= t) {
        const std::vector<double>& next = innovation[stage + 1];
        const std::vector<double>& A = model.steps[stage].A;
        for (std::size_t l = 0; l < m; ++l) {
          for (std::size_t c = 0; c < n; ++c) {
            double sum = 0.0;
            for (std::size_t k = 0; k < n; ++k) sum += next[l * n + k] * A[k * n + c];
            gain[l * n + c] -= sum;
          }
        }
      }
      policy.gains[t].push_back(SampleGain{i, std::move(gain)});
    }
  }
  return policy;
}

// The worst objective value of `policy`, its rounding bound and the maximising form's
// scenario indices.
struct Worst {
  double value = -kInf;
  double rounding_bound = 0.0;
  std::vector<std::uint64_t> indices;
};

Worst worst_of(const PolicyModel& model, const ClosedLoop& loop,
               const std::vector<core::ObjectiveRow>& rows) {
  Worst worst;
  for (const core::ObjectiveRow& row : rows) {
    const FormSupport support = form_support(model, loop, false, model.T, row.direction);
    const double value = support.value + row.offset;
    if (value > worst.value || worst.indices.empty()) {
      worst.value = value;
      worst.rounding_bound = support.rounding_bound * (1.0 + 2.0 * kPolicyUnit) + 2.0 * kPolicyUnit * std::fabs(value);
      worst.indices = support.argmax;
    }
  }
  return worst;
}

double largest_gain(const AffinePolicy& policy) {
  double largest = 0.0;
  for (const auto& stage : policy.gains) {
    for (const SampleGain& gain : stage) {
      for (const double value : gain.matrix) largest = std::max(largest, std::fabs(value));
    }
  }
  return largest;
}

std::string status_words(rym::detail::LinearProgram::Status status) {
  switch (status) {
    case LinearProgram::Status::Optimal: return "optimal";
    case LinearProgram::Status::Infeasible: return "infeasible";
    case LinearProgram::Status::Unbounded: return "unbounded";
    case LinearProgram::Status::Failed: break;
  }
  return "stopped before an answer";
}

// Solves the program, adding the rows of generated supports that its solution violates
// and solving again until none is (each point's row is added once, so this ends). The
// solver polls `options` for a stop or a deadline after each iteration and ends Failed.
LinearProgram::Status solve_program(robust::detail::RobustProgram& program, const RunOptions& options) {
  const auto keep_going = [&options] { return !check_interrupt(options, Analysis::FixedPlan).has_value(); };
  for (;;) {
    const LinearProgram::Status status = program.lp.solve(keep_going);
    if (status != LinearProgram::Status::Optimal ||
        robust::detail::add_violated_points(program, program.lp.primal()) == 0) {
      return status;
    }
  }
}

// Runs `check` with every free column of `lp` bounded by +-radius, then restores them.
template <class Check>
auto within_radius(LinearProgram& lp, double radius, Check check) {
  std::vector<std::size_t> free;
  for (std::size_t j = 0; j < lp.columns(); ++j) {
    if (std::isinf(lp.column_lower()[j]) || std::isinf(lp.column_upper()[j])) free.push_back(j);
  }
  std::vector<std::pair<double, double>> kept;
  for (const std::size_t j : free) {
    kept.emplace_back(lp.column_lower()[j], lp.column_upper()[j]);
    lp.set_column_bounds(j, std::max(lp.column_lower()[j], -radius), std::min(lp.column_upper()[j], radius));
  }
  auto result = check();
  for (std::size_t i = 0; i < free.size(); ++i) lp.set_column_bounds(free[i], kept[i].first, kept[i].second);
  return result;
}

// The bounds a program's rows imply for its columns (robust::detail::implied_bounds) in
// place of the columns' own while the object lives, unless they show the program empty.
class ImpliedBox {
 public:
  ImpliedBox(LinearProgram& lp, std::span<const std::uint32_t> pairs,
             std::span<const robust::detail::ProgramBuilder::Row> extra)
      : lp_(lp),
        lower_(lp.column_lower().begin(), lp.column_lower().end()),
        upper_(lp.column_upper().begin(), lp.column_upper().end()) {
    const robust::detail::ImpliedBounds implied = robust::detail::implied_bounds(lp, pairs, extra);
    infeasible_ = implied.infeasible;
    if (infeasible_) return;
    for (std::size_t j = 0; j < lower_.size(); ++j) {
      if (implied.lower[j] != lower_[j] || implied.upper[j] != upper_[j]) {
        lp.set_column_bounds(j, implied.lower[j], implied.upper[j]);
      }
    }
  }
  ImpliedBox(const ImpliedBox&) = delete;
  ImpliedBox& operator=(const ImpliedBox&) = delete;
  ~ImpliedBox() { restore(); }
  [[nodiscard]] bool infeasible() const noexcept { return infeasible_; }
  // The columns' own bounds again.
  void restore() {
    for (std::size_t j = 0; j < lower_.size(); ++j) {
      if (lp_.column_lower()[j] != lower_[j] || lp_.column_upper()[j] != upper_[j]) {
        lp_.set_column_bounds(j, lower_[j], upper_[j]);
      }
    }
  }

 private:
  LinearProgram& lp_;
  std::vector<double> lower_, upper_;
  bool infeasible_ = false;
};

}  // namespace
}  // namespace detail

namespace {

using detail::LinearProgram;
namespace core = robust::detail;

// Everything one synthesis reads, built once.
struct SynthesisContext {
  const PolicyOptimization& problem;
  const RunOptions& options;
  const detail::CheckedPolicyProblem& checked;
  const detail::PolicyModel& model;
  const AffinePolicy& skeleton;
  const std::vector<detail::PolicyComparison>& comparisons;
  const core::Plant& plant;
};

// Row bounds relaxed to the test's allowance at any value, for the bound and the proof.
void relax_rows(const SynthesisContext& c, core::RobustProgram& program) {
  for (std::size_t id = 0; id < c.comparisons.size(); ++id) {
    core::set_stage_bound(program, id,
                          detail::relaxed_bound(c.comparisons[id], c.options.absolute_tolerance,
                                                c.options.relative_tolerance));
  }
}

// The program is infeasible: a Farkas proof checked outside the solver over the rows
// relaxed to the test's allowance, and the least uniform relaxation with the first row
// (in the safe-set test's order, safe-set rows before control bounds) whose multiplier is
// nonzero there.
PolicyOutcome infeasible_answer(const SynthesisContext& c, core::RobustProgram& program) {
  relax_rows(c, program);
  const auto farkas = [&] {
    if (detail::solve_program(program, c.options) != LinearProgram::Status::Infeasible) return false;
    const std::vector<double> y = program.lp.infeasibility_multipliers();
    return !y.empty() && detail::proves_infeasible(program.lp, y);
  };
  // Over every policy when the rows' implied bounds carry the proof, else within the radius.
  double radius = detail::kInf;
  bool proven = false;
  {
    detail::ImpliedBox box(program.lp, program.pairs, program.implied_rows);
    proven = box.infeasible() || farkas();
  }
  if (!proven) {
    radius = c.problem.bound_radius;
    proven = detail::within_radius(program.lp, radius, farkas);
  }
  if (auto failure = check_interrupt(c.options, Analysis::FixedPlan)) return std::move(*failure);
  const std::vector<double> none(c.comparisons.size(), 0.0);
  detail::Synthesis relaxation = detail::synthesis_of(c.problem, c.model, c.comparisons, none, c.options);
  relaxation.problem.relaxed = true;
  core::RobustProgram relaxed = core::build_robust_program(c.plant, relaxation.problem);
  const LinearProgram::Status status = detail::solve_program(relaxed, c.options);
  if (auto failure = check_interrupt(c.options, Analysis::FixedPlan)) return std::move(*failure);
  if (status != LinearProgram::Status::Optimal) {
    return UndecidedPolicy{"the relaxed program is " + detail::status_words(status), 0.0};
  }
  const double shortfall = relaxed.lp.primal()[relaxed.value_column];
  NoSafePolicy answer{NoSafePolicy::Cause::SafetyRow, 0, false, 0, shortfall, proven, radius};
  // The first row with a nonzero multiplier names what cannot be met; a safe-set row is
  // preferred to a control bound, which is the means, not the requirement.
  const auto duals = relaxed.lp.row_duals();
  std::optional<std::size_t> named;
  for (std::size_t id = 0; id < c.comparisons.size(); ++id) {
    if (duals[relaxed.stage_row[id]] == 0.0) continue;
    if (!named.has_value()) named = id;
    if (!c.comparisons[id].on_control) {
      named = id;
      break;
    }
  }
  if (named.has_value()) {
    answer.stage = c.comparisons[*named].stage;
    answer.on_control = c.comparisons[*named].on_control;
    answer.row = c.comparisons[*named].row;
  }
  if (!proven || !(shortfall > 0.0)) {
    return UndecidedPolicy{proven ? "infeasibility proven but the relaxation found no shortfall"
                                  : "the infeasibility proof did not pass the check",
                           shortfall};
  }
  return answer;
}

// The program's own objective: its value column alone, unbounded.
void value_objective(core::RobustProgram& program) {
  std::vector<double> objective(program.lp.columns(), 0.0);
  objective[program.value_column] = 1.0;
  program.lp.set_objective(objective);
  program.lp.set_column_bounds(program.value_column, -detail::kInf, detail::kInf);
}

// The answer for a certified policy: its worst case and scenario, the checked dual bound
// from `solved_y` (the multipliers of the program's own objective at its optimum) with the rows
// relaxed to the test's allowance, and the gap.
std::variant<OptimizedPolicy, DiagnosticList, Failure> answer_of(
    const SynthesisContext& c, const detail::Synthesis& s, core::RobustProgram& program,
    std::span<const double> solved_y, const AffinePolicy& policy, PolicyCertificate certificate,
    std::uint64_t iterations) {
  const detail::PolicyModel& model = c.model;
  OptimizedPolicy answer{policy, 0.0, 0.0, 0.0, false, iterations, 0, {}, std::move(certificate)};
  const detail::ClosedLoop loop = detail::close_loop(model, policy);
  const detail::Worst worst = detail::worst_of(model, loop, s.problem.objective);
  answer.worst_value = worst.value;
  answer.worst_rounding_bound = worst.rounding_bound;
  const detail::ScenarioValues values = detail::scenario_values(model, worst.indices);
  auto run = simulate_policy(policy, values.initial, values.disturbances, values.errors);
  if (auto* refusal = std::get_if<DiagnosticList>(&run)) return std::move(*refusal);
  if (auto* failure = std::get_if<Failure>(&run)) return std::move(*failure);
  answer.scenario.initial_index = worst.indices[0];
  answer.scenario.disturbance_indices.assign(worst.indices.begin() + 1,
                                             worst.indices.begin() + 1 + static_cast<std::ptrdiff_t>(model.T));
  answer.scenario.error_indices.assign(worst.indices.begin() + 1 + static_cast<std::ptrdiff_t>(model.T),
                                       worst.indices.end());
  answer.scenario.trajectory = std::get<PolicyTrajectory>(std::move(run));
  value_objective(program);
  // Rows generated after those multipliers were taken get 0, and so does a multiplier
  // of the wrong sign for its row (within the solver's tolerance): any multipliers give
  // a valid bound, and one that needs an infinite side gives none.
  std::vector<double> y(solved_y.begin(), solved_y.end());
  y.resize(program.lp.rows(), 0.0);
  for (std::size_t i = 0; i < y.size(); ++i) {
    if ((y[i] > 0.0 && program.lp.row_lower()[i] == -detail::kInf) ||
        (y[i] < 0.0 && program.lp.row_upper()[i] == detail::kInf)) {
      y[i] = 0.0;
    }
  }
  double radius = c.problem.bound_radius;
  for (const double x : program.lp.primal()) radius = std::max(radius, 4.0 * std::fabs(x));
  relax_rows(c, program);
  // Over every policy when the rows' implied bounds carry the bound, else within the radius.
  answer.bound_radius = detail::kInf;
  answer.lower_bound = -detail::kInf;
  {
    detail::ImpliedBox box(program.lp, program.pairs, program.implied_rows);
    if (!box.infeasible()) answer.lower_bound = detail::certified_lower_bound(program.lp, y);
  }
  if (!(answer.lower_bound > -detail::kInf)) {
    answer.bound_radius = radius;
    answer.lower_bound = detail::within_radius(program.lp, radius,
                                               [&] { return detail::certified_lower_bound(program.lp, y); });
  }
  answer.gap = worst.value + worst.rounding_bound - answer.lower_bound;
  answer.converged = answer.gap <= std::max(c.problem.gap_tolerance.absolute,
                                            c.problem.gap_tolerance.relative * std::fabs(worst.value));
  answer.largest_gain = detail::largest_gain(policy);
  return answer;
}

// Moves the bounds of the rows the closed loop of `policy` does not clear by their
// rounding bound inwards by twice the measured shortfall plus that bound; false when
// every row clears.
bool tighten_rows(const SynthesisContext& c, const AffinePolicy& policy, std::vector<double>& tightening,
                  core::RobustProgram& program) {
  const detail::ClosedLoop loop = detail::close_loop(c.model, policy);
  bool moved = false;
  for (std::size_t id = 0; id < c.comparisons.size(); ++id) {
    const detail::PolicyComparison& comparison = c.comparisons[id];
    const detail::FormSupport support =
        detail::form_support(c.model, loop, comparison.on_control, comparison.stage, comparison.direction);
    const double accepted = detail::largest_accepted(comparison, c.options.absolute_tolerance,
                                                     c.options.relative_tolerance);
    const double excess = support.value + support.rounding_bound - accepted;
    if (excess < 0.0) continue;
    const double floor = 4.0 * detail::kPolicyUnit * std::max(1.0, std::fabs(accepted));
    tightening[id] += std::max(2.0 * excess + support.rounding_bound, floor);
    core::set_stage_bound(program, id, accepted - tightening[id]);
    moved = true;
  }
  return moved;
}

// Chosen by measurement on the benchmark tasks (bench/policy_bench.cpp): after Clp's
// presolve, the primal simplex is the faster where every disturbance moves as many
// coordinates as the state has (3 states, 3 disturbances: 0.13 s against 0.38 s), the
// dual where disturbances enter through fewer (the chains: 0.21 s against 0.54 s). The
// choice changes the time, not the optimum. Where the primal is chosen with full state, the
// state rows of a stage share their supports' columns (the 3-state task at 60 stages: 2.4 s
// against 3.7 s; the lagged channel and the chains measure slower with it).
LinearProgram::FirstSolve first_solve(const detail::PolicyModel& model) {
  for (std::size_t k = 0; k < model.T; ++k) {
    if (model.disturbance(k).dimension >= model.n) return LinearProgram::FirstSolve::PresolvedPrimal;
  }
  return LinearProgram::FirstSolve::PresolvedDual;
}

// The tie-break among optimal policies: the least sum of gain magnitudes (each gain a
// split pair, so the sum is linear) with the value held within a quarter of the gap tolerance of
// the optimum just found; the value's cost is in the answer's gap. False (and the
// program back at its own objective and solved) when that solve does not end optimal.
bool prefer_small_gains(const SynthesisContext& c, const detail::Synthesis& s,
                        core::RobustProgram& program) {
  const double best = program.lp.primal()[program.value_column];
  const double allowance =
      0.25 * std::max(c.problem.gap_tolerance.absolute, c.problem.gap_tolerance.relative * std::fabs(best));
  std::vector<double> objective(program.lp.columns(), 0.0);
  for (std::size_t t = 0; t < program.read.size(); ++t) {
    for (std::size_t j = 0; j < program.read[t].size(); ++j) {
      const std::size_t size = 2 * c.model.m * s.problem.readings[program.read[t][j]].dimension;
      for (std::size_t k = 0; k < size; ++k) objective[program.gain_columns[t][j] + k] = 1.0;
    }
  }
  program.lp.set_objective(objective);
  program.lp.set_column_bounds(program.value_column, -detail::kInf, best + allowance);
  if (detail::solve_program(program, c.options) == LinearProgram::Status::Optimal) return true;
  value_objective(program);
  (void)detail::solve_program(program, c.options);
  return false;
}

PolicyOutcome solve_and_certify(const SynthesisContext& c, detail::ProgressReporter& reporter) {
  std::vector<double> tightening(c.comparisons.size(), 0.0);
  detail::Synthesis s = detail::synthesis_of(c.problem, c.model, c.comparisons, tightening, c.options);
  const LinearProgram::FirstSolve first = first_solve(c.model);
  s.problem.share_supports = s.full_state && first == LinearProgram::FirstSolve::PresolvedPrimal;
  core::RobustProgram program = core::build_robust_program(c.plant, s.problem);
  program.lp.set_first_solve(first);
  std::uint64_t iterations = 0;
  bool cleaned = false;
  while (iterations < c.problem.iteration_limit) {
    reporter.advance_round(iterations);
    if (auto failure = check_interrupt(c.options, Analysis::FixedPlan)) return std::move(*failure);
    const LinearProgram::Status status = detail::solve_program(program, c.options);
    if (auto failure = check_interrupt(c.options, Analysis::FixedPlan)) return std::move(*failure);
    ++iterations;
    if (status == LinearProgram::Status::Infeasible) {
      if (iterations == 1) return infeasible_answer(c, program);
      return UndecidedPolicy{"the tightened program is infeasible", 0.0};
    }
    if (status != LinearProgram::Status::Optimal) {
      return UndecidedPolicy{"the program is " + detail::status_words(status), 0.0};
    }
    const AffinePolicy policy = detail::policy_of(s, program, c.model, c.skeleton, program.lp.primal());
    PolicyVerifyOutcome verified = detail::verify_checked(c.problem, policy, c.checked, c.options, 64);
    if (auto* refusal = std::get_if<DiagnosticList>(&verified)) return std::move(*refusal);
    if (auto* failure = std::get_if<Failure>(&verified)) return std::move(*failure);
    if (auto* certificate = std::get_if<PolicyCertificate>(&verified)) {
      // The certified optimum's multipliers give the bound; its tie-break replaces the
      // policy only when certified too.
      const std::vector<double> y(program.lp.row_duals().begin(), program.lp.row_duals().end());
      AffinePolicy chosen = policy;
      ++iterations;
      const bool moderate_found = prefer_small_gains(c, s, program);
      if (auto failure = check_interrupt(c.options, Analysis::FixedPlan)) return std::move(*failure);
      if (moderate_found) {
        AffinePolicy moderate = detail::policy_of(s, program, c.model, c.skeleton, program.lp.primal());
        PolicyVerifyOutcome again = detail::verify_checked(c.problem, moderate, c.checked, c.options, 64);
        if (auto* failure = std::get_if<Failure>(&again)) return std::move(*failure);
        if (auto* second = std::get_if<PolicyCertificate>(&again)) {
          chosen = std::move(moderate);
          *certificate = std::move(*second);
        }
      }
      auto answer = answer_of(c, s, program, y, chosen, std::move(*certificate), iterations);
      if (auto* refusal = std::get_if<DiagnosticList>(&answer)) return std::move(*refusal);
      if (auto* failure = std::get_if<Failure>(&answer)) return std::move(*failure);
      return std::get<OptimizedPolicy>(std::move(answer));
    }
    // The first answer that is not certified is solved again from its own basis by the
    // dual simplex, which recomputes the vertex without the primal's bound shifts; only
    // then are rows tightened.
    if (!cleaned) {
      cleaned = true;
      continue;
    }
    if (!tighten_rows(c, policy, tightening, program)) {
      return UndecidedPolicy{"the program's policy is not certified and every row clears", 0.0};
    }
  }
  return UndecidedPolicy{"no certified policy within the iteration limit", 0.0};
}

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
  const std::vector<PolicyComparison> comparisons = all_comparisons(problem, model.T, model.n, model.m);
  const core::Plant plant(problem.system);
  const SynthesisContext context{problem, options, checked, model, skeleton, comparisons, plant};
  return solve_and_certify(context, reporter);
}

}  // namespace

// Linear programs are reported as they end (their count unknown ahead), and at the end how
// many ran; the checks see the reporter's options, so that a report that throws stops the
// run.
PolicyOutcome optimize_policy(const PolicyOptimization& problem, const RunOptions& caller) {
  detail::ProgressReporter reporter(caller, "policy optimisation");
  PolicyOutcome outcome = optimize_reported(problem, reporter.options(), reporter);
  if (const auto* policy = std::get_if<OptimizedPolicy>(&outcome)) {
    reporter.finish(policy->iterations, policy->iterations);
  } else {
    reporter.finish_rounds();
  }
  return outcome;
}

}  // namespace rym
