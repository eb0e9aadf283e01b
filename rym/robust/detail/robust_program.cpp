#include <rym/robust/detail/robust_program.hpp>

#include <rym/model/dynamics.hpp>

#include <algorithm>
#include <limits>
#include <map>
#include <utility>

namespace rym::robust::detail {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

SparseMatrix sparse(const numeric::Matrix& M) {
  SparseMatrix S{M.rows(), M.columns(), {}};
  for (std::size_t r = 0; r < M.rows(); ++r) {
    for (std::size_t c = 0; c < M.columns(); ++c) {
      const double value = M.at(r, c);
      if (value != 0.0) {
        S.entries.push_back({static_cast<std::uint32_t>(r), static_cast<std::uint32_t>(c), value});
      }
    }
  }
  return S;
}

Expression column_expression(std::uint32_t column) {
  Expression e;
  e.terms.emplace_back(column, 1.0);
  return e;
}

// A matrix of expressions, rows x columns, row-major; empty when identically zero.
using ExpressionMatrix = std::vector<Expression>;

// A split pair P - N of new columns >= 0, declared to the counterparts.
Expression split_pair(ProgramBuilder& builder, Counterparts& counterparts) {
  const std::uint32_t positive = builder.add_column(0.0, kInf, 0.0);
  (void)builder.add_column(0.0, kInf, 0.0);
  counterparts.declare_pair(positive);
  Expression e;
  e.terms.emplace_back(positive, 1.0);
  e.terms.emplace_back(positive + 1, -1.0);
  return e;
}

// The expression itself when it is a constant, one column of coefficient 1 or one split
// pair; else new columns (a free one, or a split pair for a map entry whose magnitude
// enters a box's support) tied to it by an equality row.
Expression tied(ProgramBuilder& builder, Counterparts* counterparts, Expression value) {
  value.normalise();
  if (value.is_constant()) return value;
  if (value.constant == 0.0 && value.terms.size() == 1 && value.terms[0].second == 1.0) return value;
  if (value.constant == 0.0 && value.terms.size() == 2 && value.terms[0].second == 1.0 &&
      value.terms[1].second == -1.0 && value.terms[1].first == value.terms[0].first + 1) {
    return value;
  }
  Expression column = counterparts != nullptr ? split_pair(builder, *counterparts)
                                              : column_expression(builder.add_column(-kInf, kInf, 0.0));
  Expression row = column;
  row.add(value, -1.0);
  builder.add_row(std::move(row), 0.0, 0.0);
  return column;
}

// Everything the stage loop carries: the nominal state, each block's Phi_(t,b) and
// M_(t,b) (empty when zero).
struct StageState {
  std::vector<Expression> xbar;
  std::vector<ExpressionMatrix> phi;
  std::vector<ExpressionMatrix> control_map;
};

// Adds Z_(entry_b) G_b to M_(t,b) for the readings with a state part (see Reading), Z by
// its backward recursion in split pairs, so that an entry of M that is one entry of Z (a
// column of G with a single 1) is that pair itself, with no column or row of its own;
// false when no reading read at t has one.
bool add_state_readings(ProgramBuilder& builder, Counterparts& counterparts, const Plant& plant,
                        const RobustProblem& problem,
                        std::size_t m, const std::vector<std::size_t>& read,
                        const std::vector<std::uint32_t>& gains, std::vector<ExpressionMatrix>& maps) {
  const std::size_t n = plant.n;
  std::size_t last = 0;
  bool any = false;
  for (const std::size_t r : read) {
    if (problem.readings[r].C.empty()) continue;
    any = true;
    last = std::max(last, problem.readings[r].state_stage);
  }
  if (!any) return false;
  std::vector<std::vector<std::size_t>> at(last + 1);
  for (std::size_t j = 0; j < read.size(); ++j) {
    const Reading& reading = problem.readings[read[j]];
    if (!reading.C.empty()) at[reading.state_stage].push_back(j);
  }
  std::vector<std::vector<std::size_t>> entering(last + 1);
  for (std::size_t b = 0; b < problem.blocks.size(); ++b) {
    const auto& entry = problem.blocks[b].entry;
    if (entry && *entry <= last) entering[*entry].push_back(b);
  }
  ExpressionMatrix Z;  // m x n, Z_(s+1) while stage s is built
  for (std::size_t s = last + 1; s-- > 0;) {
    ExpressionMatrix next(m * n);
    if (!Z.empty()) {
      for (const SparseMatrix::Entry& a : plant.A(s).entries) {
        for (std::size_t l = 0; l < m; ++l) next[l * n + a.column].add(Z[l * n + a.row], a.value);
      }
    }
    for (const std::size_t j : at[s]) {
      const Reading& reading = problem.readings[read[j]];
      for (std::size_t l = 0; l < m; ++l) {
        for (std::size_t i = 0; i < reading.dimension; ++i) {
          const std::uint32_t k = gains[j] + static_cast<std::uint32_t>(2 * (l * reading.dimension + i));
          for (std::size_t c = 0; c < n; ++c) {
            const double value = reading.C[i * n + c];
            if (value == 0.0) continue;
            next[l * n + c].terms.emplace_back(k, value);
            next[l * n + c].terms.emplace_back(k + 1, -value);
          }
        }
      }
    }
    for (Expression& entry : next) entry = tied(builder, &counterparts, std::move(entry));
    Z = std::move(next);
    for (const std::size_t b : entering[s]) {
      const Block& block = problem.blocks[b];
      const std::size_t d = block.set.dimension;
      ExpressionMatrix& M = maps[b];
      if (M.empty()) M.resize(m * d);
      for (std::size_t l = 0; l < m; ++l) {
        for (std::size_t k = 0; k < n; ++k) {
          for (std::size_t c = 0; c < d; ++c) {
            const double g = block.G[k * d + c];
            if (g != 0.0) M[l * d + c].add(Z[l * n + k], g);
          }
        }
      }
    }
  }
  return true;
}

// M_(t,b) for every block from the gains of the readings read at t.
void control_maps(ProgramBuilder& builder, Counterparts& counterparts, const Plant& plant,
                  const RobustProblem& problem, std::size_t m,
                  const std::vector<std::size_t>& read, const std::vector<std::uint32_t>& gains,
                  std::vector<ExpressionMatrix>& maps) {
  std::vector<std::size_t> contributors(problem.blocks.size(), 0);
  for (ExpressionMatrix& map : maps) map.clear();
  for (std::size_t j = 0; j < read.size(); ++j) {
    const Reading& reading = problem.readings[read[j]];
    for (const Reading::Map& h : reading.maps) {
      const std::size_t d = problem.blocks[h.block].set.dimension;
      ExpressionMatrix& M = maps[h.block];
      if (M.empty()) M.resize(m * d);
      ++contributors[h.block];
      for (std::size_t l = 0; l < m; ++l) {
        for (std::size_t i = 0; i < reading.dimension; ++i) {
          const std::uint32_t k_column = gains[j] + static_cast<std::uint32_t>(2 * (l * reading.dimension + i));
          for (std::size_t c = 0; c < d; ++c) {
            const double value = h.H[i * d + c];
            if (value == 0.0) continue;
            M[l * d + c].terms.emplace_back(k_column, value);
            M[l * d + c].terms.emplace_back(k_column + 1, -value);
          }
        }
      }
    }
  }
  if (add_state_readings(builder, counterparts, plant, problem, m, read, gains, maps)) {
    for (std::size_t b = 0; b < maps.size(); ++b) {
      if (problem.blocks[b].entry) contributors[b] += 2;
    }
  }
  for (std::size_t b = 0; b < maps.size(); ++b) {
    if (contributors[b] <= 1) continue;
    for (Expression& entry : maps[b]) entry = tied(builder, &counterparts, std::move(entry));
  }
}

// The support expression of direction . (map z_b) summed over the blocks, for maps of
// `rows` rows (n for states, m for controls).
Expression supports(Counterparts& counterparts, const RobustProblem& problem,
                    const std::vector<ExpressionMatrix>& maps, std::size_t rows,
                    std::span<const double> direction) {
  Expression total;
  std::vector<Expression> d;
  for (std::size_t b = 0; b < maps.size(); ++b) {
    if (maps[b].empty()) continue;
    const std::size_t dimension = problem.blocks[b].set.dimension;
    d.assign(dimension, Expression{});
    for (std::size_t j = 0; j < rows; ++j) {
      if (direction[j] == 0.0) continue;
      for (std::size_t c = 0; c < dimension; ++c) d[c].add(maps[b][j * dimension + c], direction[j]);
    }
    total.add(counterparts.support_of(problem.blocks[b].set, d), 1.0);
  }
  return total;
}

// Replaces a support expression that several state rows of one stage share (the same terms and
// constant, as a direction and its negation have over symmetric sets) by one free column
// tied to it, so that its terms are stored once rather than in every such row.
void share_repeated(ProgramBuilder& builder, std::vector<Expression>& parts) {
  using Key = std::pair<double, std::vector<std::pair<std::uint32_t, double>>>;
  std::map<Key, std::vector<std::size_t>> groups;
  for (std::size_t k = 0; k < parts.size(); ++k) {
    parts[k].normalise();
    if (parts[k].terms.size() >= 2) groups[Key{parts[k].constant, parts[k].terms}].push_back(k);
  }
  for (const auto& [key, members] : groups) {
    if (members.size() < 2) continue;
    const Expression column = column_expression(builder.add_column(-kInf, kInf, 0.0));
    Expression row = column;
    row.add(parts[members.front()], -1.0);
    builder.add_row(std::move(row), 0.0, 0.0);
    for (const std::size_t k : members) parts[k] = column;
  }
}

// Phi_(t+1,b) = A_t Phi_(t,b) + B_t M_(t,b) (+ G_b when b enters at t + 1).
void advance_maps(ProgramBuilder& builder, Counterparts& counterparts, const Plant& plant, const RobustProblem& problem,
                  std::size_t t, StageState& state) {
  const std::size_t n = plant.n;
  for (std::size_t b = 0; b < problem.blocks.size(); ++b) {
    const Block& block = problem.blocks[b];
    const std::size_t d = block.set.dimension;
    const ExpressionMatrix& phi = state.phi[b];
    const ExpressionMatrix& M = state.control_map[b];
    const bool enters = block.entry.has_value() && *block.entry == t + 1;
    if (phi.empty() && M.empty() && !enters) continue;
    ExpressionMatrix next(n * d);
    if (!phi.empty()) {
      for (const SparseMatrix::Entry& a : plant.A(t).entries) {
        for (std::size_t c = 0; c < d; ++c) next[a.row * d + c].add(phi[a.column * d + c], a.value);
      }
    }
    if (!M.empty()) {
      for (const SparseMatrix::Entry& e : plant.B(t).entries) {
        for (std::size_t c = 0; c < d; ++c) next[e.row * d + c].add(M[e.column * d + c], e.value);
      }
    }
    if (enters) {
      for (std::size_t i = 0; i < n * d; ++i) next[i].constant += block.G[i];
    }
    for (Expression& entry : next) entry = tied(builder, &counterparts, std::move(entry));
    state.phi[b] = std::move(next);
  }
}

void advance_nominal(ProgramBuilder& builder, const Plant& plant, const RobustProblem& problem,
                     std::size_t t, std::span<const std::uint32_t> v, StageState& state) {
  const std::size_t n = plant.n;
  std::vector<Expression> next(n);
  for (const SparseMatrix::Entry& a : plant.A(t).entries) next[a.row].add(state.xbar[a.column], a.value);
  for (const SparseMatrix::Entry& e : plant.B(t).entries) {
    next[e.row].terms.emplace_back(v[t * plant.m + e.column], e.value);
  }
  std::vector<double> disturbance(n, 0.0);
  multiply(plant.E(t), problem.nominal_disturbances[t], disturbance);
  const std::span<const double> offset = plant.offset(t);
  for (std::size_t i = 0; i < n; ++i) {
    next[i].constant += disturbance[i] + offset[i];
    next[i] = tied(builder, nullptr, std::move(next[i]));
  }
  state.xbar = std::move(next);
}

}  // namespace

Plant::Plant(const model::System& system) {
  const model::SystemDimensions dims = system.dimensions();
  n = dims.state;
  m = dims.control;
  p = dims.external;
  T = system.stage_count();
  const auto& dynamics = system.dynamics();
  std::map<const model::DynamicsCoefficients*, std::size_t> seen;
  for (std::size_t t = 0; t < T; ++t) {
    const model::DynamicsCoefficients& c = model::lookup(dynamics, t);
    const auto [found, added] = seen.emplace(&c, stages_.size());
    if (added) {
      const auto offset = c.offset.values();
      stages_.push_back(Stage{sparse(c.A), sparse(c.B), sparse(c.E),
                              std::vector<double>(offset.begin(), offset.end())});
    }
    index_.push_back(found->second);
  }
}

void multiply(const SparseMatrix& M, std::span<const double> x, std::span<double> y) {
  for (double& value : y) value = 0.0;
  for (const SparseMatrix::Entry& e : M.entries) y[e.row] += e.value * x[e.column];
}

void set_stage_bound(RobustProgram& program, std::size_t i, double bound) {
  program.lp.set_row_bounds(program.stage_row[i], -kInf, bound - program.stage_constant[i]);
}

RobustProgram build_robust_program(const Plant& plant, const RobustProblem& problem) {
  const std::size_t n = plant.n, m = plant.m, T = plant.T;
  ProgramBuilder builder;
  Counterparts counterparts(builder, problem.written_points);
  RobustProgram program;
  for (std::size_t i = 0; i < T * m; ++i) program.nominal_columns.push_back(builder.add_column(-kInf, kInf, 0.0));
  program.read.resize(T);
  program.gain_columns.resize(T);
  for (std::size_t t = 0; t < T; ++t) {
    for (std::size_t r = 0; r < problem.readings.size(); ++r) {
      if (problem.readings[r].first_stage > t) continue;
      program.read[t].push_back(r);
      program.gain_columns[t].push_back(static_cast<std::uint32_t>(builder.cost.size()));
      for (std::size_t i = 0; i < m * problem.readings[r].dimension; ++i) {
        (void)split_pair(builder, counterparts);
      }
    }
  }
  program.value_column = builder.add_column(problem.relaxed ? 0.0 : -kInf, kInf, 1.0);
  std::vector<std::vector<std::size_t>> rows_at(2 * T + 1);
  for (std::size_t i = 0; i < problem.rows.size(); ++i) {
    const StageRow& row = problem.rows[i];
    rows_at[2 * row.stage + (row.on_control ? 1 : 0)].push_back(i);
  }
  program.stage_row.assign(problem.rows.size(), 0);
  program.stage_constant.assign(problem.rows.size(), 0.0);
  StageState state;
  state.xbar.resize(n);
  for (std::size_t i = 0; i < n; ++i) state.xbar[i].constant = problem.nominal_initial[i];
  state.phi.resize(problem.blocks.size());
  state.control_map.resize(problem.blocks.size());
  for (std::size_t b = 0; b < problem.blocks.size(); ++b) {
    const Block& block = problem.blocks[b];
    if (block.entry == std::size_t{0}) {
      state.phi[b].resize(n * block.set.dimension);
      for (std::size_t i = 0; i < block.G.size(); ++i) state.phi[b][i].constant = block.G[i];
    }
  }
  const auto add_stage_row = [&](std::size_t i, Expression expression) {
    program.stage_row[i] = builder.rows.size();
    expression.normalise();
    program.stage_constant[i] = expression.constant;
    if (problem.relaxed) expression.terms.emplace_back(program.value_column, -1.0);
    builder.add_row(std::move(expression), -kInf, problem.rows[i].bound);
  };
  for (std::size_t t = 0;; ++t) {
    const std::vector<std::size_t>& state_rows = rows_at[2 * t];
    std::vector<Expression> parts(state_rows.size());
    const auto support_part = [&](std::size_t k) {
      parts[k] = supports(counterparts, problem, state.phi, n, problem.rows[state_rows[k]].direction);
    };
    const auto state_row = [&](std::size_t k) {
      Expression row;
      const std::vector<double>& a = problem.rows[state_rows[k]].direction;
      for (std::size_t j = 0; j < n; ++j) row.add(state.xbar[j], a[j]);
      row.add(parts[k], 1.0);
      add_stage_row(state_rows[k], std::move(row));
    };
    if (problem.share_supports) {
      for (std::size_t k = 0; k < state_rows.size(); ++k) support_part(k);
      share_repeated(builder, parts);
      for (std::size_t k = 0; k < state_rows.size(); ++k) state_row(k);
    } else {
      for (std::size_t k = 0; k < state_rows.size(); ++k) {
        support_part(k);
        state_row(k);
      }
    }
    if (t == T) break;
    control_maps(builder, counterparts, plant, problem, m, program.read[t], program.gain_columns[t], state.control_map);
    for (const std::size_t i : rows_at[2 * t + 1]) {
      Expression row;
      const std::vector<double>& a = problem.rows[i].direction;
      for (std::size_t l = 0; l < m; ++l) row.terms.emplace_back(program.nominal_columns[t * m + l], a[l]);
      row.add(supports(counterparts, problem, state.control_map, m, a), 1.0);
      add_stage_row(i, std::move(row));
    }
    counterparts.forget_shared();
    advance_maps(builder, counterparts, plant, problem, t, state);
    advance_nominal(builder, plant, problem, t, program.nominal_columns, state);
  }
  for (const ObjectiveRow& objective : problem.relaxed ? std::vector<ObjectiveRow>{} : problem.objective) {
    Expression row;
    for (std::size_t j = 0; j < n; ++j) row.add(state.xbar[j], objective.direction[j]);
    row.add(supports(counterparts, problem, state.phi, n, objective.direction), 1.0);
    row.constant += objective.offset;
    row.terms.emplace_back(program.value_column, -1.0);
    builder.add_row(std::move(row), -kInf, 0.0);
  }
  program.lp = rym::detail::LinearProgram(builder.column_lower, builder.column_upper, builder.cost);
  for (const ProgramBuilder::Row& row : builder.rows) {
    (void)program.lp.add_row(row.index, row.value, row.lower, row.upper);
  }
  program.nonzeros = builder.nonzeros();
  program.pairs = counterparts.pairs();
  program.implied_rows = std::move(builder.implied_rows);
  program.generated = counterparts.take_generated();
  return program;
}

std::size_t add_violated_points(RobustProgram& program, std::span<const double> x) {
  std::size_t added = 0;
  std::vector<double> d;
  for (GeneratedSupport& support : program.generated) {
    const PointsForm& points = *support.points;
    const std::size_t dimension = support.d.size();
    d.assign(dimension, 0.0);
    for (std::size_t i = 0; i < dimension; ++i) {
      d[i] = support.d[i].constant;
      for (const auto& [column, value] : support.d[i].terms) d[i] += value * x[column];
    }
    double worst = x[support.e];
    std::size_t chosen = points.count;
    for (std::size_t j = 0; j < points.count; ++j) {
      if (support.written[j]) continue;
      double value = 0.0;
      for (std::size_t i = 0; i < dimension; ++i) value += d[i] * points.points[j * dimension + i];
      if (value > worst) {
        worst = value;
        chosen = j;
      }
    }
    if (chosen == points.count) continue;
    support.written[chosen] = true;
    Expression row = point_row(points, dimension, support.e, support.d, chosen);
    row.normalise();
    std::vector<std::uint32_t> index;
    std::vector<double> value;
    for (const auto& [column, coefficient] : row.terms) {
      index.push_back(column);
      value.push_back(coefficient);
    }
    (void)program.lp.add_row(index, value, -row.constant, kInf);
    ++added;
  }
  return added;
}

PolicyParameters parameters_at(const RobustProgram& program, const RobustProblem& problem,
                               std::size_t m, std::span<const double> x) {
  PolicyParameters parameters;
  const std::size_t T = program.read.size();
  for (std::size_t t = 0; t < T; ++t) {
    std::vector<double> v(m);
    for (std::size_t l = 0; l < m; ++l) v[l] = x[program.nominal_columns[t * m + l]];
    parameters.nominal.push_back(std::move(v));
    std::vector<std::vector<double>> gains;
    for (std::size_t j = 0; j < program.read[t].size(); ++j) {
      const std::size_t size = m * problem.readings[program.read[t][j]].dimension;
      std::vector<double> gain(size);
      const std::size_t first = program.gain_columns[t][j];
      for (std::size_t k = 0; k < size; ++k) gain[k] = x[first + 2 * k] - x[first + 2 * k + 1];
      gains.push_back(std::move(gain));
    }
    parameters.gains.push_back(std::move(gains));
  }
  return parameters;
}

}  // namespace rym::robust::detail
