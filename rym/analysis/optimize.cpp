#include <rym/analysis/optimize.hpp>

#include <rym/analysis/fixed_plan.hpp>
#include <rym/analysis/verify.hpp>
#include <rym/analysis/worst_case.hpp>
#include <rym/optimization/evaluate.hpp>
#include <rym/sets/detail/hull.hpp>
#include <rym/sets/points.hpp>

#include <ClpSimplex.hpp>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <memory>
#include <numeric>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace rym {

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
// Feasibility and optimality tolerance asked of the solver.
constexpr double kSolverTolerance = 1e-9;
// Cuts added per cutting-plane round: the most violated vertices.
constexpr std::size_t kCutsPerRound = 8;
// Robust rows added to the LP per round, the most violated first.
constexpr std::size_t kRowsPerRound = 64;
// Relative tightening of the robust rows in the optimising LP.
constexpr double kRowMargin = 8.0 * kSolverTolerance;

using Points = std::vector<double>;  // row-major

DiagnosticList refused(std::string_view code, std::string_view message, DiagnosticKind kind,
                       std::string detail = {}) {
  return make_diagnostic_list(std::string(code), std::string(message), kind, std::move(detail));
}

std::string dimension_detail(std::string_view what, std::uint64_t has, std::string_view model,
                             std::uint64_t needs) {
  return std::string(what) + " has dimension " + std::to_string(has) + ", the model " +
         std::string(model) + " " + std::to_string(needs);
}

std::uint64_t ambient(const sets::Set& set) { return set.description()->ambient_dimension; }

// One robust comparison: coefficients over the stacked plan, a plan-free constant (offsets
// and supports) and the bound the row must not exceed.
struct RobustRow {
  std::uint64_t stage = 0;
  std::uint64_t comparison = 0;
  std::vector<double> plan;  // T * m coefficients
  double constant = 0.0;
  double bound = 0.0;
};

// The stage's points copied out contiguously.
struct PointList {
  Points values;
  std::size_t count = 0;
};

PointList copy_points(const sets::PointView& view) {
  PointList list;
  list.count = view.count();
  list.values.resize(view.count() * view.dimension());
  for (std::size_t i = 0; i < view.count(); ++i) {
    view.copy_point(i, std::span<double>(list.values).subspan(i * view.dimension(), view.dimension()));
  }
  return list;
}

// Largest value of direction . point over the list; ties to the lowest index.
std::pair<double, std::size_t> support(const PointList& list, std::span<const double> direction) {
  const std::size_t width = direction.size();
  double best = -kInf;
  std::size_t at = 0;
  for (std::size_t i = 0; i < list.count; ++i) {
    double value = 0.0;
    for (std::size_t j = 0; j < width; ++j) {
      value += direction[j] * list.values[i * width + j];
    }
    if (value > best) {
      best = value;
      at = i;
    }
  }
  return {best, at};
}

// Everything the rows and the cutting planes read, validated.
struct Prepared {
  std::uint64_t T = 0;
  std::size_t n = 0;
  std::size_t m = 0;
  std::size_t p = 0;
  PointList initial;
  std::vector<PointList> disturbances;
  std::vector<const sets::Set*> control_sets;  // T entries
};

// Support sums of direction `a` at stage `stage`: the plan coefficients, the plan-free
// constant and the maximising scenario (initial index, then one index per stage).
struct Support {
  std::vector<double> plan;
  double constant = 0.0;
  std::uint64_t initial_index = 0;
  std::vector<std::uint64_t> disturbance_indices;
};

Support support_sum(const PlanOptimization& problem, const Prepared& prepared,
                    std::uint64_t stage, std::span<const double> a) {
  const std::size_t n = prepared.n;
  const std::size_t m = prepared.m;
  const std::size_t p = prepared.p;
  Support result;
  result.plan.assign(static_cast<std::size_t>(prepared.T) * m, 0.0);
  result.disturbance_indices.assign(static_cast<std::size_t>(stage), 0);
  std::vector<double> lambda(a.begin(), a.end());
  std::vector<double> next(n, 0.0);
  std::vector<double> direction(p, 0.0);
  double constant = 0.0;
  const auto& dynamics = problem.system.storage().dynamics;
  for (std::uint64_t k = stage; k-- > 0;) {
    const model::DynamicsCoefficients& c = model::lookup(dynamics, k);
    for (std::size_t j = 0; j < m; ++j) {
      double value = 0.0;
      for (std::size_t i = 0; i < n; ++i) value += c.B.at(i, j) * lambda[i];
      result.plan[static_cast<std::size_t>(k) * m + j] = value;
    }
    for (std::size_t i = 0; i < n; ++i) constant += lambda[i] * c.offset.at(i);
    for (std::size_t j = 0; j < p; ++j) {
      double value = 0.0;
      for (std::size_t i = 0; i < n; ++i) value += c.E.at(i, j) * lambda[i];
      direction[j] = value;
    }
    const auto [largest, at] = support(prepared.disturbances[k], direction);
    constant += largest;
    result.disturbance_indices[k] = at;
    for (std::size_t j = 0; j < n; ++j) {
      double value = 0.0;
      for (std::size_t i = 0; i < n; ++i) value += c.A.at(i, j) * lambda[i];
      next[j] = value;
    }
    std::swap(lambda, next);
  }
  const auto [largest, at] = support(prepared.initial, lambda);
  result.constant = constant + largest;
  result.initial_index = at;
  return result;
}

// The comparisons of every safe set, in the safe-set test's order. An Empty safe set
// gives no rows and is reported through `empty_stage`.
void build_rows(const PlanOptimization& problem, const Prepared& prepared,
                const RunOptions& options, std::vector<RobustRow>& rows,
                std::optional<std::uint64_t>& empty_stage) {
  const std::size_t n = prepared.n;
  const auto allowance = [&](double b) {
    return options.absolute_tolerance + options.relative_tolerance * std::max(1.0, std::fabs(b));
  };
  std::vector<double> a(n, 0.0);
  for (std::uint64_t k = 0; k <= prepared.T; ++k) {
    const sets::Representation& rep = problem.safe_sets[k].storage().representation;
    std::uint64_t comparison = 0;
    const auto add = [&](double sign, double b) {
      std::vector<double> direction(n);
      for (std::size_t i = 0; i < n; ++i) direction[i] = sign * a[i];
      Support s = support_sum(problem, prepared, k, direction);
      const double bound = sign > 0 ? b + allowance(b) : -(b - allowance(b));
      rows.push_back(RobustRow{k, comparison++, std::move(s.plan), s.constant, bound});
    };
    if (const auto* h = std::get_if<sets::HPolyhedron>(&rep)) {
      for (std::size_t r = 0; r < h->A.rows(); ++r) {
        for (std::size_t i = 0; i < n; ++i) a[i] = h->A.at(r, i);
        add(1.0, h->b.at(r));
      }
      for (std::size_t r = 0; r < h->Aeq.rows(); ++r) {
        for (std::size_t i = 0; i < n; ++i) a[i] = h->Aeq.at(r, i);
        add(1.0, h->beq.at(r));
        add(-1.0, h->beq.at(r));
      }
    } else if (const auto* point = std::get_if<sets::Singleton>(&rep)) {
      for (std::size_t j = 0; j < n; ++j) {
        std::fill(a.begin(), a.end(), 0.0);
        a[j] = 1.0;
        add(1.0, point->point.at(j));
        add(-1.0, point->point.at(j));
      }
    } else if (std::holds_alternative<sets::Empty>(rep) && !empty_stage.has_value()) {
      empty_stage = k;
    }
  }
}

// A linear program over the stacked plan (and, for cutting planes, one epigraph column),
// minimised by Clp with its messages switched off.
class LinearProgram {
 public:
  LinearProgram(const std::vector<double>& lower, const std::vector<double>& upper,
                const std::vector<double>& objective) {
    model_.setLogLevel(0);
    model_.messageHandler()->setLogLevel(0);
    model_.setPrimalTolerance(kSolverTolerance);
    model_.setDualTolerance(kSolverTolerance);
    model_.scaling(0);
    const int columns = static_cast<int>(lower.size());
    std::vector<CoinBigIndex> starts(static_cast<std::size_t>(columns) + 1, 0);
    model_.loadProblem(columns, 0, starts.data(), nullptr, nullptr, lower.data(), upper.data(),
                       objective.data(), nullptr, nullptr);
  }

  // Adds row_lower <= coefficients . x <= row_upper (zeros skipped).
  void add_row(const std::vector<double>& coefficients, double row_lower, double row_upper) {
    std::vector<int> index;
    std::vector<double> value;
    for (std::size_t j = 0; j < coefficients.size(); ++j) {
      if (coefficients[j] != 0.0) {
        index.push_back(static_cast<int>(j));
        value.push_back(coefficients[j]);
      }
    }
    const CoinBigIndex starts[2] = {0, static_cast<CoinBigIndex>(index.size())};
    const double lo = row_lower == -kInf ? -COIN_DBL_MAX : row_lower;
    const double hi = row_upper == kInf ? COIN_DBL_MAX : row_upper;
    model_.addRows(1, &lo, &hi, starts, index.data(), value.data());
  }

  void set_objective(const std::vector<double>& objective) {
    for (std::size_t j = 0; j < objective.size(); ++j) {
      model_.setObjectiveCoefficient(static_cast<int>(j), objective[j]);
    }
  }

  // 0 optimal, 1 infeasible, 2 unbounded, anything else a solver failure. The dual simplex
  // starts from the previous basis, so a round that only added cuts is a warm start.
  int solve() {
    model_.dual();
    return model_.status();
  }

  [[nodiscard]] std::vector<double> solution() const {
    const double* x = model_.getColSolution();
    return std::vector<double>(x, x + model_.getNumCols());
  }
  [[nodiscard]] double value() const { return model_.objectiveValue(); }

 private:
  ClpSimplex model_;
};

Failure solver_failure(int status) {
  return Failure{FailureReason::NumericalFailure, "Linear program solver failed.",
                 "solver status " + std::to_string(status)};
}

// Column bounds of one control set: the per-coordinate extremes over the H-polyhedron
// (`empty` when the set admits nothing), or a refusal when a coordinate is unbounded.
struct ControlBounds {
  std::vector<double> lower;
  std::vector<double> upper;
  bool empty = false;
};

std::variant<ControlBounds, DiagnosticList, Failure> control_bounds(const sets::Set& set,
                                                                   std::size_t m,
                                                                   std::size_t stage) {
  ControlBounds bounds;
  const sets::Representation& rep = set.storage().representation;
  if (const auto* point = std::get_if<sets::Singleton>(&rep)) {
    bounds.lower.assign(point->point.values().begin(), point->point.values().end());
    bounds.upper = bounds.lower;
    return bounds;
  }
  if (std::holds_alternative<sets::Empty>(rep)) {
    bounds.empty = true;
    return bounds;
  }
  const auto& h = std::get<sets::HPolyhedron>(rep);
  LinearProgram lp(std::vector<double>(m, -kInf), std::vector<double>(m, kInf),
                   std::vector<double>(m, 0.0));
  std::vector<double> row(m);
  for (std::size_t r = 0; r < h.A.rows(); ++r) {
    for (std::size_t j = 0; j < m; ++j) row[j] = h.A.at(r, j);
    lp.add_row(row, -kInf, h.b.at(r));
  }
  for (std::size_t r = 0; r < h.Aeq.rows(); ++r) {
    for (std::size_t j = 0; j < m; ++j) row[j] = h.Aeq.at(r, j);
    lp.add_row(row, h.beq.at(r), h.beq.at(r));
  }
  bounds.lower.resize(m);
  bounds.upper.resize(m);
  std::vector<double> objective(m, 0.0);
  for (std::size_t j = 0; j < m; ++j) {
    for (const double sign : {1.0, -1.0}) {
      objective[j] = sign;
      lp.set_objective(objective);
      const int status = lp.solve();
      if (status == 1) {
        bounds.empty = true;
        return bounds;
      }
      if (status == 2) {
        return refused("optimize.control_set.bounded", "Control sets must be bounded.",
                       DiagnosticKind::Unsupported,
                       "control set " + std::to_string(stage) + ": coordinate " +
                           std::to_string(j) + " is unbounded");
      }
      if (status != 0) return solver_failure(status);
      (sign > 0 ? bounds.lower : bounds.upper)[j] = lp.solution()[j];
    }
    objective[j] = 0.0;
  }
  return bounds;
}

std::optional<DiagnosticList> validate(const PlanOptimization& problem,
                                       const RunOptions& options) {
  if (problem.request_id.empty()) {
    return refused("optimize.request", "A nonempty caller-unique request ID is required.",
                   DiagnosticKind::Invalid);
  }
  const std::uint64_t T = problem.system.stage_count();
  const auto horizon = [&](std::string_view what, std::size_t has, std::uint64_t needs) {
    return refused("optimize.horizon",
                   "Control sets, disturbances and safe sets must match the system horizon.",
                   DiagnosticKind::Invalid,
                   std::string(what) + ": " + detail::counted(has, "entry", "entries") +
                       ", the horizon needs " + std::to_string(needs));
  };
  if (const auto* list = std::get_if<std::vector<sets::Set>>(&problem.control_sets);
      list != nullptr && list->size() != T) {
    return horizon("control sets", list->size(), T);
  }
  if (problem.disturbances.size() != T) return horizon("disturbances", problem.disturbances.size(), T);
  if (problem.safe_sets.size() != T + 1) return horizon("safe sets", problem.safe_sets.size(), T + 1);
  const auto usable = [](double value) { return std::isfinite(value) && value >= 0.0; };
  if (!usable(options.absolute_tolerance) || !usable(options.relative_tolerance) ||
      !(options.relative_tolerance < 1.0) || !usable(problem.gap_tolerance.absolute) ||
      !usable(problem.gap_tolerance.relative) || problem.iteration_limit == 0) {
    return refused("optimize.numerical",
                   "Tolerances must be finite, nonnegative and below 1 where relative, and the "
                   "iteration limit positive.",
                   DiagnosticKind::Invalid);
  }
  const model::SystemDimensions dims = problem.system.dimensions();
  const auto dimension = [](std::string detail) {
    return refused("optimize.dimension", "Set or objective dimension differs from model.",
                   DiagnosticKind::Invalid, std::move(detail));
  };
  if (ambient(problem.initial) != dims.state) {
    return dimension(dimension_detail("initial set", ambient(problem.initial), "state", dims.state));
  }
  const auto control_set = [&](std::size_t k) -> const sets::Set& {
    if (const auto* one = std::get_if<sets::Set>(&problem.control_sets)) return *one;
    return std::get<std::vector<sets::Set>>(problem.control_sets)[k];
  };
  const std::size_t control_count =
      std::holds_alternative<sets::Set>(problem.control_sets) ? 1 : static_cast<std::size_t>(T);
  for (std::size_t k = 0; k < control_count; ++k) {
    if (ambient(control_set(k)) != dims.control) {
      return dimension(dimension_detail("control set " + std::to_string(k),
                                        ambient(control_set(k)), "control", dims.control));
    }
  }
  for (std::size_t k = 0; k < T; ++k) {
    if (ambient(problem.disturbances[k]) != dims.external) {
      return dimension(dimension_detail("disturbance set " + std::to_string(k),
                                        ambient(problem.disturbances[k]), "external",
                                        dims.external));
    }
  }
  for (std::size_t k = 0; k <= T; ++k) {
    if (ambient(problem.safe_sets[k]) != dims.state) {
      return dimension(dimension_detail("safe set " + std::to_string(k),
                                        ambient(problem.safe_sets[k]), "state", dims.state));
    }
  }
  if (problem.objective.dimension() != dims.state) {
    return dimension(dimension_detail("objective", problem.objective.dimension(), "state",
                                      dims.state));
  }
  for (std::size_t k = 0; k < control_count; ++k) {
    const sets::Representation& rep = control_set(k).storage().representation;
    if (std::holds_alternative<sets::Universal>(rep)) {
      return refused("optimize.control_set.bounded", "Control sets must be bounded.",
                     DiagnosticKind::Unsupported,
                     "control set " + std::to_string(k) + ": the whole space");
    }
    if (std::holds_alternative<sets::VPolyhedron>(rep)) {
      return refused("optimize.control_set",
                     "Control set requires H-polyhedron, singleton or empty representation.",
                     DiagnosticKind::Unsupported,
                     "control set " + std::to_string(k) + ": a V-polyhedron");
    }
  }
  for (std::size_t k = 0; k <= T; ++k) {
    if (std::holds_alternative<sets::VPolyhedron>(problem.safe_sets[k].storage().representation)) {
      return refused("optimize.safe.representation",
                     "Safe set requires H, singleton, universal or empty representation.",
                     DiagnosticKind::Unsupported, "safe set " + std::to_string(k) + ": a V-polyhedron");
    }
  }
  const auto listed = [](const sets::Set& set, const std::string& what) -> std::optional<DiagnosticList> {
    Result<sets::PointView> view = sets::points(set);
    const char* message = "Initial and disturbance sets must be given by finitely many points.";
    if (auto* refusal = std::get_if<Diagnostic>(&view)) {
      return refused("optimize.points", message, DiagnosticKind::Unsupported,
                     what + ": " + refusal->message);
    }
    if (std::get<sets::PointView>(view).count() == 0) {
      return refused("optimize.points", message, DiagnosticKind::Unsupported, what + ": no points");
    }
    return std::nullopt;
  };
  if (auto refusal = listed(problem.initial, "initial set")) return refusal;
  for (std::size_t k = 0; k < T; ++k) {
    if (auto refusal = listed(problem.disturbances[k], "disturbance set " + std::to_string(k))) {
      return refusal;
    }
  }
  return std::nullopt;
}

// The indices of the hull vertices of `count` points of `dimension` coordinates read
// row-major from `values`, the run's stop and deadline checked between Qhull calls (an
// interruption keeps every point; the caller's next check reports it). Points without
// coordinates are one point: the first is kept.
sets::detail::HullIndices reduce_points(std::span<const double> values, std::size_t count,
                                        std::size_t dimension, const RunOptions& options) {
  if (dimension == 0) {
    sets::detail::HullIndices single;
    if (count > 0) single.kept.push_back(0);
    return single;
  }
  return sets::detail::hull_point_indices(values.first(count * dimension), dimension, options);
}

// The worst-case terminal vertices of the plan-free part (zero controls), hull-reduced
// stage by stage, with the scenario of each.
struct PlanFreeVertices {
  PointList points;
  std::vector<std::uint64_t> initial_index;               // per vertex
  std::vector<std::vector<std::uint64_t>> disturbance_index;  // per vertex, T entries
};

std::variant<PlanFreeVertices, DiagnosticList, Failure> plan_free_vertices(
    const PlanOptimization& problem, const Prepared& prepared, const RunOptions& options) {
  const std::size_t n = prepared.n;
  const std::vector<double> zero(prepared.m, 0.0);
  // Scenario of each kept point, as (initial index, disturbance indices so far).
  std::vector<std::uint64_t> initial_index;
  std::vector<std::vector<std::uint64_t>> history;
  PointList current;
  {
    const sets::detail::HullIndices kept =
        reduce_points(prepared.initial.values, prepared.initial.count, n, options);
    current.count = kept.kept.size();
    for (const std::size_t i : kept.kept) {
      current.values.insert(current.values.end(), prepared.initial.values.begin() + static_cast<std::ptrdiff_t>(i * n),
                            prepared.initial.values.begin() + static_cast<std::ptrdiff_t>((i + 1) * n));
      initial_index.push_back(i);
      history.emplace_back();
    }
  }
  for (std::uint64_t k = 0; k < prepared.T; ++k) {
    if (auto stop = check_interrupt(options, Analysis::FixedPlan)) return *stop;
    const PointList& w = prepared.disturbances[k];
    const sets::detail::HullIndices kept_w =
        reduce_points(w.values, w.count, prepared.p, options);
    Points disturbance;
    for (const std::size_t i : kept_w.kept) {
      disturbance.insert(disturbance.end(), w.values.begin() + static_cast<std::ptrdiff_t>(i * prepared.p),
                         w.values.begin() + static_cast<std::ptrdiff_t>((i + 1) * prepared.p));
    }
    const std::size_t successors = current.count * kept_w.kept.size();
    if (successors > problem.point_limit) {
      return refused("optimize.capacity", "Generated successor count exceeds caller limit.",
                     DiagnosticKind::Unsupported,
                     "stage " + std::to_string(k + 1) + ": " + std::to_string(successors) +
                         " successors, the limit is " + std::to_string(problem.point_limit));
    }
    Points next(successors * n);
    const std::size_t finite = model::detail::step_candidates(
        problem.system, k, current.values, current.count, zero, disturbance, kept_w.kept.size(), next);
    if (finite != successors) {
      return Failure{FailureReason::NumericalFailure, "Nonfinite plan-free arithmetic.",
                     "stage " + std::to_string(k)};
    }
    const sets::detail::HullIndices kept = reduce_points(next, successors, n, options);
    if (kept.interruption) {
      if (auto stop = check_interrupt(options, Analysis::FixedPlan)) return *stop;
    }
    PointList reduced;
    reduced.count = kept.kept.size();
    std::vector<std::uint64_t> next_initial;
    std::vector<std::vector<std::uint64_t>> next_history;
    for (const std::size_t i : kept.kept) {
      reduced.values.insert(reduced.values.end(), next.begin() + static_cast<std::ptrdiff_t>(i * n),
                            next.begin() + static_cast<std::ptrdiff_t>((i + 1) * n));
      const std::size_t parent = i / kept_w.kept.size();
      next_initial.push_back(initial_index[parent]);
      std::vector<std::uint64_t> h = history[parent];
      h.push_back(kept_w.kept[i % kept_w.kept.size()]);
      next_history.push_back(std::move(h));
    }
    current = std::move(reduced);
    initial_index = std::move(next_initial);
    history = std::move(next_history);
  }
  return PlanFreeVertices{std::move(current), std::move(initial_index), std::move(history)};
}

// Gamma_T: the terminal state's n x (T m) dependence on the stacked plan, row-major.
std::vector<double> terminal_gain(const PlanOptimization& problem, const Prepared& prepared) {
  const std::size_t n = prepared.n;
  const std::size_t cols = static_cast<std::size_t>(prepared.T) * prepared.m;
  std::vector<double> gain(n * cols, 0.0);
  std::vector<double> next(n * cols, 0.0);
  const auto& dynamics = problem.system.storage().dynamics;
  for (std::uint64_t k = 0; k < prepared.T; ++k) {
    const model::DynamicsCoefficients& c = model::lookup(dynamics, k);
    for (std::size_t i = 0; i < n; ++i) {
      for (std::size_t j = 0; j < cols; ++j) {
        double value = 0.0;
        for (std::size_t l = 0; l < n; ++l) value += c.A.at(i, l) * gain[l * cols + j];
        next[i * cols + j] = value;
      }
      for (std::size_t j = 0; j < prepared.m; ++j) {
        next[i * cols + static_cast<std::size_t>(k) * prepared.m + j] += c.B.at(i, j);
      }
    }
    std::swap(gain, next);
  }
  return gain;
}

// Objective value and a (sub)gradient at y.
double value_and_gradient(const optimization::Objective& objective, std::span<const double> y,
                          std::vector<double>& gradient) {
  const std::size_t n = y.size();
  gradient.assign(n, 0.0);
  const double value = optimization::detail::evaluate_unchecked(objective, y.data());
  const auto& form = objective.storage().form;
  if (const auto* q = std::get_if<optimization::detail::QuadraticForm>(&form)) {
    for (std::size_t i = 0; i < n; ++i) {
      double g = q->linear.at(i);
      for (std::size_t j = 0; j < n; ++j) g += 0.5 * (q->quadratic.at(i, j) + q->quadratic.at(j, i)) * y[j];
      gradient[i] = g;
    }
  } else if (const auto* r = std::get_if<optimization::detail::ResidualForm>(&form)) {
    if (value > 0.0) {
      for (std::size_t row = 0; row < r->map.rows(); ++row) {
        double e = -r->target.at(row);
        for (std::size_t j = 0; j < n; ++j) e += r->map.at(row, j) * y[j];
        for (std::size_t j = 0; j < n; ++j) gradient[j] += r->map.at(row, j) * e / value;
      }
    }
  } else {
    const auto& l = std::get<optimization::detail::LinearForm>(form);
    for (std::size_t i = 0; i < n; ++i) gradient[i] = l.coefficients.at(i);
  }
  return value;
}

std::vector<std::vector<double>> unstack(const std::vector<double>& x, std::uint64_t T, std::size_t m) {
  std::vector<std::vector<double>> controls(static_cast<std::size_t>(T));
  for (std::size_t k = 0; k < controls.size(); ++k) {
    controls[k].assign(x.begin() + static_cast<std::ptrdiff_t>(k * m),
                       x.begin() + static_cast<std::ptrdiff_t>((k + 1) * m));
  }
  return controls;
}

}  // namespace

OptimizeOutcome optimize_plan(const PlanOptimization& problem, const RunOptions& options) {
  if (auto refusal = validate(problem, options)) {
    return OptimizeOutcome{std::in_place_type<DiagnosticList>, std::move(*refusal)};
  }
  if (auto stop = check_interrupt(options, Analysis::FixedPlan)) {
    return OptimizeOutcome{std::in_place_type<Failure>, std::move(*stop)};
  }
  Prepared prepared;
  prepared.T = problem.system.stage_count();
  const model::SystemDimensions dims = problem.system.dimensions();
  prepared.n = static_cast<std::size_t>(dims.state);
  prepared.m = static_cast<std::size_t>(dims.control);
  prepared.p = static_cast<std::size_t>(dims.external);
  prepared.initial = copy_points(std::get<sets::PointView>(sets::points(problem.initial)));
  for (const sets::Set& w : problem.disturbances) {
    prepared.disturbances.push_back(copy_points(std::get<sets::PointView>(sets::points(w))));
  }
  const std::size_t T = static_cast<std::size_t>(prepared.T);
  const std::size_t m = prepared.m;
  const std::size_t plan_columns = T * m;

  // Column bounds from the control sets; one LP set per distinct set.
  std::vector<double> lower(plan_columns), upper(plan_columns);
  for (std::size_t k = 0; k < T; ++k) {
    const sets::Set& set = std::holds_alternative<sets::Set>(problem.control_sets)
                               ? std::get<sets::Set>(problem.control_sets)
                               : std::get<std::vector<sets::Set>>(problem.control_sets)[k];
    auto bounds = control_bounds(set, m, std::holds_alternative<sets::Set>(problem.control_sets) ? 0 : k);
    if (auto* refusal = std::get_if<DiagnosticList>(&bounds)) {
      return OptimizeOutcome{std::in_place_type<DiagnosticList>, std::move(*refusal)};
    }
    if (auto* failure = std::get_if<Failure>(&bounds)) {
      return OptimizeOutcome{std::in_place_type<Failure>, std::move(*failure)};
    }
    const auto& b = std::get<ControlBounds>(bounds);
    if (b.empty) {
      return OptimizeOutcome{std::in_place_type<NoSafePlan>,
                             NoSafePlan{NoSafePlan::Cause::EmptyControlSet, k, 0, 0.0}};
    }
    std::copy(b.lower.begin(), b.lower.end(), lower.begin() + static_cast<std::ptrdiff_t>(k * m));
    std::copy(b.upper.begin(), b.upper.end(), upper.begin() + static_cast<std::ptrdiff_t>(k * m));
    if (std::holds_alternative<sets::Set>(problem.control_sets)) {
      for (std::size_t s = 1; s < T; ++s) {
        std::copy(b.lower.begin(), b.lower.end(), lower.begin() + static_cast<std::ptrdiff_t>(s * m));
        std::copy(b.upper.begin(), b.upper.end(), upper.begin() + static_cast<std::ptrdiff_t>(s * m));
      }
      break;
    }
  }

  std::vector<RobustRow> rows;
  std::optional<std::uint64_t> empty_stage;
  build_rows(problem, prepared, options, rows, empty_stage);
  if (empty_stage.has_value()) {
    return OptimizeOutcome{std::in_place_type<NoSafePlan>,
                           NoSafePlan{NoSafePlan::Cause::SafetyRow, *empty_stage, 0, kInf}};
  }

  const bool linear = std::holds_alternative<optimization::detail::LinearForm>(problem.objective.storage().form);
  // Columns: the plan, then for cutting planes the epigraph variable t.
  const std::size_t columns = plan_columns + (linear ? 0 : 1);
  std::vector<double> column_lower = lower, column_upper = upper;
  std::vector<double> objective(columns, 0.0);
  double linear_constant = 0.0;
  if (linear) {
    // The worst case c . x_T over the terminal stage is linear in the plan.
    const auto& form = std::get<optimization::detail::LinearForm>(problem.objective.storage().form);
    Support worst = support_sum(problem, prepared, prepared.T, form.coefficients.values());
    objective = std::move(worst.plan);
    linear_constant = form.offset + worst.constant;
  } else {
    column_lower.push_back(-kInf);
    column_upper.push_back(kInf);
  }

  if (!linear) objective.back() = 1.0;
  LinearProgram lp(column_lower, column_upper, objective);
  // Control-set rows (the bounds alone do not describe an H-polyhedron).
  for (std::size_t k = 0; k < T; ++k) {
    const sets::Set& set = std::holds_alternative<sets::Set>(problem.control_sets)
                               ? std::get<sets::Set>(problem.control_sets)
                               : std::get<std::vector<sets::Set>>(problem.control_sets)[k];
    if (const auto* h = std::get_if<sets::HPolyhedron>(&set.storage().representation)) {
      std::vector<double> row(columns, 0.0);
      for (std::size_t r = 0; r < h->A.rows(); ++r) {
        for (std::size_t j = 0; j < m; ++j) row[k * m + j] = h->A.at(r, j);
        lp.add_row(row, -kInf, h->b.at(r));
      }
      for (std::size_t r = 0; r < h->Aeq.rows(); ++r) {
        for (std::size_t j = 0; j < m; ++j) row[k * m + j] = h->Aeq.at(r, j);
        lp.add_row(row, h->beq.at(r), h->beq.at(r));
      }
    }
  }
  // Robust rows enter the LP lazily: a row joins when the LP's solution violates it, so
  // the many rows that never bind stay out of every solve. The LP over the rows it holds
  // is a relaxation (its value a lower bound), and a solution meeting every row, held or
  // not, is admissible. Each row is tightened by a few times the solver's feasibility
  // tolerance, so that a plan the solver accepts is not left just outside it.
  std::vector<char> active(rows.size(), 0);
  std::vector<double> x;
  const auto right_side = [&](const RobustRow& row) {
    const double right = row.bound - row.constant;
    return right - kRowMargin * std::max(1.0, std::fabs(right));
  };
  // The rows (held or not) that `point` violates beyond the solver's tolerance, worst first.
  const auto violated_rows = [&](const std::vector<double>& point) {
    std::vector<std::pair<double, std::size_t>> violated;
    for (std::size_t r = 0; r < rows.size(); ++r) {
      const RobustRow& row = rows[r];
      double value = 0.0;
      for (std::size_t j = 0; j < plan_columns; ++j) value += row.plan[j] * point[j];
      const double right = right_side(row);
      const double excess = value - right;
      if (excess > kSolverTolerance * std::max(1.0, std::fabs(right)) || !std::isfinite(value)) {
        violated.emplace_back(excess, r);
      }
    }
    std::sort(violated.begin(), violated.end(), [](const auto& l, const auto& r) {
      return l.first > r.first || (l.first == r.first && l.second < r.second);
    });
    return violated;
  };
  // Solves, adding violated rows until the solution meets them all: 0 optimal, else the
  // solver's status (1 infeasible).
  const auto solve_with_rows = [&]() -> int {
    while (true) {
      const int solved = lp.solve();
      if (solved != 0) return solved;
      x = lp.solution();
      const auto violated = violated_rows(x);
      if (violated.empty()) return 0;
      std::size_t added = 0;
      for (const auto& [excess, r] : violated) {
        if (active[r] != 0) continue;
        std::vector<double> coefficients = rows[r].plan;
        coefficients.resize(columns, 0.0);
        lp.add_row(coefficients, -kInf, right_side(rows[r]));
        active[r] = 1;
        if (++added == kRowsPerRound) break;
      }
      // Every violated row is held already: the solver's answer is as good as it gets.
      if (added == 0) return 0;
    }
  };
  const auto no_safe_plan = [&]() -> OptimizeOutcome {
    // The least uniform relaxation of the robust rows, and the first row tight there.
    std::vector<double> relaxed_lower = lower, relaxed_upper = upper;
    relaxed_lower.push_back(0.0);
    relaxed_upper.push_back(kInf);
    std::vector<double> relaxed_objective(plan_columns + 1, 0.0);
    relaxed_objective.back() = 1.0;
    LinearProgram relaxed(relaxed_lower, relaxed_upper, relaxed_objective);
    for (std::size_t k = 0; k < T; ++k) {
      const sets::Set& set = std::holds_alternative<sets::Set>(problem.control_sets)
                                 ? std::get<sets::Set>(problem.control_sets)
                                 : std::get<std::vector<sets::Set>>(problem.control_sets)[k];
      if (const auto* h = std::get_if<sets::HPolyhedron>(&set.storage().representation)) {
        std::vector<double> row(plan_columns + 1, 0.0);
        for (std::size_t r = 0; r < h->A.rows(); ++r) {
          for (std::size_t j = 0; j < m; ++j) row[k * m + j] = h->A.at(r, j);
          relaxed.add_row(row, -kInf, h->b.at(r));
        }
        for (std::size_t r = 0; r < h->Aeq.rows(); ++r) {
          for (std::size_t j = 0; j < m; ++j) row[k * m + j] = h->Aeq.at(r, j);
          relaxed.add_row(row, h->beq.at(r), h->beq.at(r));
        }
      }
    }
    for (const RobustRow& row : rows) {
      std::vector<double> coefficients = row.plan;
      coefficients.push_back(-1.0);
      relaxed.add_row(coefficients, -kInf, row.bound - row.constant);
    }
    const int relaxed_status = relaxed.solve();
    if (relaxed_status != 0) return OptimizeOutcome{std::in_place_type<Failure>, solver_failure(relaxed_status)};
    const std::vector<double> x = relaxed.solution();
    const double shortfall = x.back();
    NoSafePlan answer{NoSafePlan::Cause::SafetyRow, 0, 0, shortfall};
    double closest = kInf;
    for (const RobustRow& row : rows) {
      double value = row.constant;
      for (std::size_t j = 0; j < plan_columns; ++j) value += row.plan[j] * x[j];
      const double slack = row.bound + shortfall - value;
      // The first row within the solver's tolerance of tight; else the tightest.
      if (slack <= kSolverTolerance * std::max(1.0, std::fabs(row.bound)) * 16.0) {
        answer.stage = row.stage;
        answer.row = row.comparison;
        closest = -kInf;
        break;
      }
      if (slack < closest) {
        closest = slack;
        answer.stage = row.stage;
        answer.row = row.comparison;
      }
    }
    return OptimizeOutcome{std::in_place_type<NoSafePlan>, answer};
  };
  int status = 0;

  std::vector<double> best;
  double lower_bound = -kInf;
  std::uint64_t iterations = 0;
  std::optional<PlanFreeVertices> vertices;
  if (linear) {
    status = solve_with_rows();
    if (status == 1) return no_safe_plan();
    if (status != 0) return OptimizeOutcome{std::in_place_type<Failure>, solver_failure(status)};
    best = x;
    lower_bound = lp.value() + linear_constant;
    iterations = 1;
  } else {
    auto found = plan_free_vertices(problem, prepared, options);
    if (auto* refusal = std::get_if<DiagnosticList>(&found)) {
      return OptimizeOutcome{std::in_place_type<DiagnosticList>, std::move(*refusal)};
    }
    if (auto* failure = std::get_if<Failure>(&found)) {
      return OptimizeOutcome{std::in_place_type<Failure>, std::move(*failure)};
    }
    vertices = std::move(std::get<PlanFreeVertices>(found));
    const std::vector<double> gain = terminal_gain(problem, prepared);
    const std::size_t n = prepared.n;
    // The first cuts are taken at the middle of the control bounds, an incumbent only if
    // it meets every robust row.
    x.assign(columns, 0.0);
    for (std::size_t j = 0; j < plan_columns; ++j) x[j] = 0.5 * lower[j] + 0.5 * upper[j];
    bool admissible = violated_rows(x).empty();
    double best_upper = kInf;
    std::vector<double> shift(n), y(n), gradient;
    std::vector<std::pair<double, std::size_t>> values(vertices->points.count);
    // Values of every vertex at `point` (sorted, worst first) and the shift G u there.
    const auto evaluate_at = [&](const std::vector<double>& point) {
      for (std::size_t i = 0; i < n; ++i) {
        double sum = 0.0;
        for (std::size_t j = 0; j < plan_columns; ++j) sum += gain[i * plan_columns + j] * point[j];
        shift[i] = sum;
      }
      for (std::size_t v = 0; v < vertices->points.count; ++v) {
        for (std::size_t i = 0; i < n; ++i) y[i] = vertices->points.values[v * n + i] + shift[i];
        values[v] = {optimization::detail::evaluate_unchecked(problem.objective, y.data()), v};
      }
      std::sort(values.begin(), values.end(), [](const auto& l, const auto& r) {
        return l.first > r.first || (l.first == r.first && l.second < r.second);
      });
      return values.front().first;
    };
    // Linearisations at `point` of the vertices whose value exceeds the epigraph value t.
    const auto add_cuts = [&](const std::vector<double>& point, double t) {
      for (std::size_t c = 0; c < std::min(kCutsPerRound, values.size()); ++c) {
        if (c > 0 && !(values[c].first > t)) break;
        const std::size_t v = values[c].second;
        for (std::size_t i = 0; i < n; ++i) y[i] = vertices->points.values[v * n + i] + shift[i];
        const double value = value_and_gradient(problem.objective, y, gradient);
        std::vector<double> row(columns, 0.0);
        double at_point = 0.0;
        for (std::size_t j = 0; j < plan_columns; ++j) {
          double g = 0.0;
          for (std::size_t i = 0; i < n; ++i) g += gradient[i] * gain[i * plan_columns + j];
          row[j] = g;
          at_point += g * point[j];
        }
        row[plan_columns] = -1.0;
        lp.add_row(row, -kInf, at_point - value);
      }
    };
    const auto nonfinite = [] {
      return OptimizeOutcome{std::in_place_type<Failure>,
                             Failure{FailureReason::NumericalFailure, "Nonfinite plan-free arithmetic.",
                                     "objective"}};
    };
    while (true) {
      if (auto stop = check_interrupt(options, Analysis::FixedPlan)) {
        return OptimizeOutcome{std::in_place_type<Failure>, std::move(*stop)};
      }
      const double upper_here = evaluate_at(x);
      if (!std::isfinite(upper_here)) return nonfinite();
      if (admissible && upper_here < best_upper) {
        best_upper = upper_here;
        best.assign(x.begin(), x.begin() + static_cast<std::ptrdiff_t>(plan_columns));
      }
      // No incumbent yet (the start point left a row): go on whatever the tolerance.
      const double gap = best_upper - lower_bound;
      if (!best.empty() && gap <= std::max(problem.gap_tolerance.absolute,
                                           problem.gap_tolerance.relative * std::fabs(best_upper))) {
        break;
      }
      if (iterations == problem.iteration_limit && !best.empty()) break;
      // Cuts at the LP's solution (which make the method converge) and, to steady it, at the
      // midpoint between that solution and the incumbent: both are admissible, since the
      // rows are convex, and either may improve the incumbent.
      const double t = iterations == 0 ? -kInf : x[plan_columns];
      add_cuts(x, t);
      if (admissible && !best.empty()) {
        std::vector<double> middle(columns, 0.0);
        for (std::size_t j = 0; j < plan_columns; ++j) middle[j] = 0.5 * x[j] + 0.5 * best[j];
        const double upper_middle = evaluate_at(middle);
        if (!std::isfinite(upper_middle)) return nonfinite();
        if (upper_middle < best_upper) {
          best_upper = upper_middle;
          best.assign(middle.begin(), middle.begin() + static_cast<std::ptrdiff_t>(plan_columns));
        }
        add_cuts(middle, t);
      }
      status = solve_with_rows();
      ++iterations;
      if (status == 1) return no_safe_plan();
      if (status != 0) return OptimizeOutcome{std::in_place_type<Failure>, solver_failure(status)};
      admissible = true;
      lower_bound = std::max(lower_bound, lp.value());
    }
  }

  // The solver's answer may leave a bound by its tolerance: clip to the column bounds.
  for (std::size_t j = 0; j < plan_columns; ++j) best[j] = std::clamp(best[j], lower[j], upper[j]);
  OptimizedPlan plan;
  plan.controls = unstack(best, prepared.T, m);
  plan.lower_bound = lower_bound;
  plan.iterations = iterations;

  // The checks, by the library's own analyses: robust safety by verify_fixed_plan; the
  // worst case by the support sums of worst_case_linear for a linear objective, else by
  // evaluate_worst_case over the hull-reduced terminal stage of the plan.
  FixedPlanRequest request{problem.system, problem.initial, plan.controls, problem.disturbances,
                           problem.safe_sets, problem.request_id};
  VerifyOutcome verified = verify_fixed_plan(request, options);
  if (auto* refusal = std::get_if<DiagnosticList>(&verified)) {
    return OptimizeOutcome{std::in_place_type<DiagnosticList>, std::move(*refusal)};
  }
  if (auto* failure = std::get_if<Failure>(&verified)) {
    return OptimizeOutcome{std::in_place_type<Failure>, std::move(*failure)};
  }
  if (auto* violation = std::get_if<RobustViolation>(&verified)) {
    plan.robustly_safe = false;
    plan.shortfall_stage = violation->stage;
    double missed = 0.0;
    for (const RobustRow& row : rows) {
      if (row.stage != violation->stage) continue;
      double value = row.constant;
      for (std::size_t j = 0; j < plan_columns; ++j) value += row.plan[j] * best[j];
      missed = std::max(missed, value - row.bound);
    }
    plan.shortfall = missed;
  }
  // The worst case is reported whatever the verdict: its runs see no safe set.
  for (sets::Set& safe : request.safe_sets) {
    const auto description = safe.description();
    safe = std::get<sets::Set>(sets::make_universal(
        sets::SetHeader{description->id, description->ambient_dimension, description->labels}));
  }
  WorstScenario& scenario = plan.scenario;
  if (linear) {
    SupportOutcome worst = worst_case_linear(request, problem.objective, options);
    if (auto* refusal = std::get_if<DiagnosticList>(&worst)) {
      return OptimizeOutcome{std::in_place_type<DiagnosticList>, std::move(*refusal)};
    }
    if (auto* failure = std::get_if<Failure>(&worst)) {
      return OptimizeOutcome{std::in_place_type<Failure>, std::move(*failure)};
    }
    SupportValue& value = std::get<SupportValue>(worst);
    plan.worst_value = value.value;
    scenario.initial_index = value.initial_index;
    scenario.disturbance_indices = std::move(value.disturbance_indices);
    scenario.trajectory = std::move(value.trajectory);
    scenario.value = optimization::detail::evaluate_unchecked(problem.objective,
                                                              scenario.trajectory.back().data());
  } else {
    FixedPlanOutcome checked =
        propagate_fixed_plan(request, problem.point_limit, options, Reduction::ConvexHull);
    if (auto* refusal = std::get_if<DiagnosticList>(&checked)) {
      return OptimizeOutcome{std::in_place_type<DiagnosticList>, std::move(*refusal)};
    }
    if (auto* failure = std::get_if<Failure>(&checked)) {
      return OptimizeOutcome{std::in_place_type<Failure>, std::move(*failure)};
    }
    const Tube& tube = std::get<Tube>(checked);
    WorstCaseOutcome worst = evaluate_worst_case(tube.stages.back(), problem.objective,
                                                 problem.point_limit, options);
    if (auto* refusal = std::get_if<DiagnosticList>(&worst)) {
      return OptimizeOutcome{std::in_place_type<DiagnosticList>, std::move(*refusal)};
    }
    if (auto* failure = std::get_if<Failure>(&worst)) {
      return OptimizeOutcome{std::in_place_type<Failure>, std::move(*failure)};
    }
    plan.worst_value = std::get<WorstCaseValue>(worst).worst_value;
    // The scenario: the worst plan-free vertex under the plan, replayed with System::step.
    const std::vector<double> gain = terminal_gain(problem, prepared);
    const std::size_t n = prepared.n;
    std::vector<double> shift(n, 0.0), y(n);
    for (std::size_t i = 0; i < n; ++i) {
      for (std::size_t j = 0; j < plan_columns; ++j) shift[i] += gain[i * plan_columns + j] * best[j];
    }
    double top = -kInf;
    for (std::size_t v = 0; v < vertices->points.count; ++v) {
      for (std::size_t i = 0; i < n; ++i) y[i] = vertices->points.values[v * n + i] + shift[i];
      const double value = optimization::detail::evaluate_unchecked(problem.objective, y.data());
      if (value > top) {
        top = value;
        scenario.initial_index = vertices->initial_index[v];
        scenario.disturbance_indices = vertices->disturbance_index[v];
      }
    }
    std::vector<double> state(
        prepared.initial.values.begin() + static_cast<std::ptrdiff_t>(scenario.initial_index * prepared.n),
        prepared.initial.values.begin() + static_cast<std::ptrdiff_t>((scenario.initial_index + 1) * prepared.n));
    scenario.trajectory.push_back(state);
    for (std::size_t k = 0; k < T; ++k) {
      const PointList& w = prepared.disturbances[k];
      const std::size_t index = static_cast<std::size_t>(scenario.disturbance_indices[k]);
      const std::span<const double> point(w.values.data() + index * prepared.p, prepared.p);
      Outcome<std::vector<double>> next = problem.system.step(k, state, plan.controls[k], point);
      if (auto* failure = std::get_if<Failure>(&next)) {
        return OptimizeOutcome{std::in_place_type<Failure>, std::move(*failure)};
      }
      if (auto* refusal = std::get_if<Diagnostic>(&next)) {
        DiagnosticList list;
        list.push_back(std::move(*refusal));
        return OptimizeOutcome{std::in_place_type<DiagnosticList>, std::move(list)};
      }
      state = std::get<std::vector<double>>(std::move(next));
      scenario.trajectory.push_back(state);
    }
    scenario.value = optimization::detail::evaluate_unchecked(problem.objective, state.data());
  }
  const double gap = plan.worst_value - plan.lower_bound;
  plan.converged = gap <= std::max(problem.gap_tolerance.absolute,
                                   problem.gap_tolerance.relative * std::fabs(plan.worst_value));
  return OptimizeOutcome{std::in_place_type<OptimizedPlan>, std::move(plan)};
}

}  // namespace rym
