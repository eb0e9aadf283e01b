#pragma once

// Internal to robust synthesis: one sparse linear program for the best causal affine policy
// of a discrete-time affine system under block uncertainty. With the centred uncertainty
// z_b of each block b, a policy reads readings r (each an affine map sum_b H_(r,b) z_b,
// from its first stage on) and applies u_t = v_t + sum_r K_(t,r) reading_r. Then
//   u_t = v_t + sum_b M_(t,b) z_b,        M_(t,b) = sum_(r read at t) K_(t,r) H_(r,b),
//   x_t = xbar_t + sum_b Phi_(t,b) z_b,   Phi_(entry_b, b) = G_b,
//   Phi_(t+1,b) = A_t Phi_(t,b) + B_t M_(t,b),  xbar_(t+1) = A_t xbar_t + B_t v_t + E_t w_t + o_t,
// a recursion over stages whose maps are columns tied by equality rows (each map entry a
// split pair P - N >= 0, so that a box's support costs no row), so the program has
// O(T) blocks of local coupling. Every robust row a . x_t <= beta (or on u_t) becomes
// a . xbar_t + sum_b support_b(Phi_(t,b)' a) <= beta through each block's exact counterpart
// (counterpart.hpp); the objective minimises the largest of its rows' worst cases through
// one epigraph column. Full-state information and observation channels differ only in
// their readings. Nothing here is installed.

#include <rym/model/system.hpp>
#include <rym/numeric/detail/linear_program.hpp>
#include <rym/robust/detail/counterpart.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace rym::robust::detail {

// A matrix as its nonzero entries, row by row.
struct SparseMatrix {
  std::size_t rows = 0, columns = 0;
  struct Entry {
    std::uint32_t row = 0, column = 0;
    double value = 0.0;
  };
  std::vector<Entry> entries;
};

// The one place the program reads the system's matrices: A_t, B_t, E_t as nonzeros and
// the offsets o_t, copied once per distinct stage record.
class Plant {
 public:
  explicit Plant(const model::System& system);
  [[nodiscard]] const SparseMatrix& A(std::size_t t) const { return stages_[index_[t]].A; }
  [[nodiscard]] const SparseMatrix& B(std::size_t t) const { return stages_[index_[t]].B; }
  [[nodiscard]] const SparseMatrix& E(std::size_t t) const { return stages_[index_[t]].E; }
  [[nodiscard]] std::span<const double> offset(std::size_t t) const {
    return stages_[index_[t]].offset;
  }
  std::size_t n = 0, m = 0, p = 0, T = 0;

 private:
  struct Stage {
    SparseMatrix A, B, E;
    std::vector<double> offset;
  };
  std::vector<Stage> stages_;
  std::vector<std::size_t> index_;
};

// Dense row-major y = M x for a sparse M (y of M.rows values).
void multiply(const SparseMatrix& M, std::span<const double> x, std::span<double> y);

// One uncertainty block: its centred set, and the stage `entry` at which it enters the
// state as x_entry += G z (G n x dimension, row-major); none for a block that reaches the
// state only through the readings (a measurement error).
struct Block {
  CentredSet set;
  std::optional<std::size_t> entry;
  std::vector<double> G;
};

// What the policy reads: `dimension` values, sum over `maps` of H (dimension x the block's
// dimension, row-major) times the block's z, plus, when `C` is given (dimension x n), C
// times the open-loop deviation of the state x_(state_stage) (every block that entered the
// state by then, through its G and the A's), from stage `first_stage` on. The state part
// enters the program through a backward recursion Z_s = sum_(r at s) K_r C_r + Z_(s+1) A_s
// per stage, M_(t,b) = Z_(entry_b) G_b, so a long channel costs O(T^2) rows, not O(T^3).
struct Reading {
  std::size_t first_stage = 0;
  std::size_t dimension = 0;
  struct Map {
    std::size_t block = 0;
    std::vector<double> H;
  };
  std::vector<Map> maps;
  std::size_t state_stage = 0;
  std::vector<double> C;
};

// direction . x_t <= bound (on_control false) or direction . u_t <= bound.
struct StageRow {
  bool on_control = false;
  std::size_t stage = 0;
  std::vector<double> direction;
  double bound = 0.0;
};

// direction . x_T + offset.
struct ObjectiveRow {
  std::vector<double> direction;
  double offset = 0.0;
};

struct RobustProblem {
  std::vector<double> nominal_initial;                 // xbar_0 (n)
  std::vector<std::vector<double>> nominal_disturbances;  // w_t (T x p)
  std::vector<Block> blocks;
  std::vector<Reading> readings;
  std::vector<StageRow> rows;
  std::vector<ObjectiveRow> objective;  // at least one, unless `relaxed`
  // The least uniform relaxation instead of the objective: every stage row gets - s with
  // s >= 0 the value column, and the objective rows are left out.
  bool relaxed = false;
  // A listed set of more points than this has its rows generated as the solutions need
  // them (add_violated_points), the rest written out whole.
  std::size_t written_points = static_cast<std::size_t>(-1);
  // Whether a support expression that several state rows of one stage share (a direction
  // and its negation over symmetric sets) enters them through one free column tied to it.
  // The program is equivalent either way; only the solver's time changes (see the caller).
  bool share_supports = false;
};

// The program and where its parts sit. `gain_columns[t][j]` is the first column of
// K_(t,r) (m x dimension, row-major, each entry a split pair P - N of columns 2k, 2k + 1
// from there) for the j-th reading read at stage t (readings in
// increasing order, `read[t]`); `stage_row[i]` the program row of problem row i.
struct RobustProgram {
  rym::detail::LinearProgram lp{std::span<const double>{}, std::span<const double>{}, std::span<const double>{}};
  std::vector<std::uint32_t> nominal_columns;  // v_t at t * m
  std::vector<std::vector<std::size_t>> read;
  std::vector<std::vector<std::uint32_t>> gain_columns;
  std::vector<std::size_t> stage_row;
  std::vector<double> stage_constant;  // the constant moved over from problem row i
  std::uint32_t value_column = 0;
  std::size_t nonzeros = 0;
  // The first columns P of the split pairs (P, P + 1), increasing (implied_bounds).
  std::vector<std::uint32_t> pairs;
  // Rows every feasible point holds, beside the program (implied_bounds).
  std::vector<ProgramBuilder::Row> implied_rows;
  // The supports of listed sets whose rows are generated.
  std::vector<GeneratedSupport> generated;
};

// Sets the bound of problem row i to `bound` (the row's constant moved over).
void set_stage_bound(RobustProgram& program, std::size_t i, double bound);

// REQUIRES: shapes consistent with `plant` (checked by the callers).
[[nodiscard]] RobustProgram build_robust_program(const Plant& plant, const RobustProblem& problem);

// Adds to the program, for each generated support, the row of the point not yet written
// that is most violated at x (d . z_j > e, evaluated in floating point); returns how many
// rows were added (0: every support holds at x, up to that evaluation's rounding).
std::size_t add_violated_points(RobustProgram& program, std::span<const double> x);

// The nominal controls and gains at the program's point x.
struct PolicyParameters {
  std::vector<std::vector<double>> nominal;             // T x m
  std::vector<std::vector<std::vector<double>>> gains;  // [t][j]: m x dimension
};
[[nodiscard]] PolicyParameters parameters_at(const RobustProgram& program,
                                             const RobustProblem& problem, std::size_t m,
                                             std::span<const double> x);

}  // namespace rym::robust::detail
