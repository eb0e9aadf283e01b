#include <rym/robust/detail/implied_bounds.hpp>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>

namespace rym::robust::detail {
namespace {

using rym::detail::LinearProgram;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr int kSweeps = 64;
// A bound moves when it gains more than this part of its magnitude (or was infinite).
constexpr double kProgress = 0x1p-20;

double down(double x) { return std::isfinite(x) ? std::nextafter(x, -kInf) : x; }
double up(double x) { return std::isfinite(x) ? std::nextafter(x, kInf) : x; }

struct Range {
  double lo = -kInf, hi = kInf;
};

// a * [x.lo, x.hi] rounded outwards; REQUIRES a != 0.
Range scaled(double a, Range x) {
  double low = a * x.lo;
  double high = a * x.hi;
  if (a < 0.0) std::swap(low, high);
  return {down(low), up(high)};
}

// {x : a x in [t.lo, t.hi]} rounded outwards; REQUIRES a != 0.
Range divided(Range t, double a) {
  double low = t.lo / a;
  double high = t.hi / a;
  if (a < 0.0) std::swap(low, high);
  return {down(low), up(high)};
}

enum class Role : std::uint8_t { Plain, Positive, Negative, Lowered };

// How a column (or a pair) enters one row.
struct Term {
  enum class Kind : std::uint8_t { Single, Difference, Magnitude } kind = Kind::Single;
  std::uint32_t slot = 0;  // the column, or the pair's first column
  double a = 0.0;
};

class Propagation {
 public:
  Propagation(const LinearProgram& lp, std::span<const std::uint32_t> pairs,
              std::span<const ProgramBuilder::Row> extra);
  // False when the rows admit no point.
  bool run();
  [[nodiscard]] ImpliedBounds result() const;

 private:
  void mark_pairs(std::span<const std::uint32_t> pairs);
  void mark_lowered();
  // Rows of the program, then the extra ones.
  [[nodiscard]] std::size_t rows() const noexcept { return lp_.rows() + extra_.size(); }
  [[nodiscard]] std::span<const std::uint32_t> indices(std::size_t row) const noexcept {
    return row < lp_.rows() ? lp_.row_indices(row) : std::span<const std::uint32_t>(extra_[row - lp_.rows()].index);
  }
  [[nodiscard]] std::span<const double> values(std::size_t row) const noexcept {
    return row < lp_.rows() ? lp_.row_values(row) : std::span<const double>(extra_[row - lp_.rows()].value);
  }
  [[nodiscard]] double row_lower(std::size_t row) const noexcept {
    return row < lp_.rows() ? lp_.row_lower()[row] : extra_[row - lp_.rows()].lower;
  }
  [[nodiscard]] double row_upper(std::size_t row) const noexcept {
    return row < lp_.rows() ? lp_.row_upper()[row] : extra_[row - lp_.rows()].upper;
  }
  [[nodiscard]] bool is_equality(std::size_t row) const { return row_lower(row) == row_upper(row); }
  void terms_of(std::size_t row, std::vector<Term>& terms) const;
  [[nodiscard]] Range column_range(std::uint32_t j) const;
  [[nodiscard]] Range term_range(const Term& term) const;
  // False when row `row` cannot be met within the current bounds.
  bool tighten_row(std::size_t row);
  void narrow(Range& range, Range by);
  void narrow_term(const Term& term, Range value);
  bool apply_demands();

  const LinearProgram& lp_;
  std::span<const ProgramBuilder::Row> extra_;
  std::vector<Role> role_;
  // Plain and lowered columns: their range; a pair's first column: the range of d = P - N.
  std::vector<double> lo_, hi_;
  std::vector<double> demand_;  // a lowered column's largest demand in this sweep
  std::vector<Term> terms_;
  std::vector<Range> ranges_;
  bool moved_ = false;
  bool empty_ = false;
};

Propagation::Propagation(const LinearProgram& lp, std::span<const std::uint32_t> pairs,
                         std::span<const ProgramBuilder::Row> extra)
    : lp_(lp),
      extra_(extra),
      role_(lp.columns(), Role::Plain),
      lo_(lp.column_lower().begin(), lp.column_lower().end()),
      hi_(lp.column_upper().begin(), lp.column_upper().end()),
      demand_(lp.columns(), -kInf) {
  mark_pairs(pairs);
  mark_lowered();
}

void Propagation::mark_pairs(std::span<const std::uint32_t> pairs) {
  const auto lower = lp_.column_lower();
  const auto upper = lp_.column_upper();
  const auto cost = lp_.objective();
  std::vector<bool> reducible(lp_.columns(), false);
  for (const std::uint32_t p : pairs) {
    if (p + 1 >= lp_.columns()) continue;
    reducible[p] = lower[p] == 0.0 && lower[p + 1] == 0.0 && upper[p] == kInf &&
                   upper[p + 1] == kInf && cost[p] + cost[p + 1] >= 0.0;
  }
  // Shrinking both by delta moves a row by -delta (a + b): allowed on the side that is open.
  for (std::size_t i = 0; i < rows(); ++i) {
    const auto index = indices(i);
    const auto value = values(i);
    for (std::size_t k = 0; k < index.size(); ++k) {
      const std::uint32_t j = index[k];
      const bool first = reducible[j];
      const bool second = !first && j > 0 && reducible[j - 1];
      if (!first && !second) continue;
      const std::uint32_t p = first ? j : j - 1;
      double a = first ? value[k] : 0.0;
      double b = second ? value[k] : 0.0;
      if (first && k + 1 < index.size() && index[k + 1] == j + 1) b = value[++k];
      if (a == -b) continue;
      const double shrink = a + b;
      if ((shrink > 0.0 && row_lower(i) != -kInf) || (shrink < 0.0 && row_upper(i) != kInf)) {
        reducible[p] = false;
      }
    }
  }
  for (const std::uint32_t p : pairs) {
    if (p + 1 >= lp_.columns() || !reducible[p]) continue;
    role_[p] = Role::Positive;
    role_[p + 1] = Role::Negative;
    lo_[p] = -kInf;
    hi_[p] = kInf;
  }
}

// The columns that may be lowered (cost >= 0, in no equality row, something below them),
// each after the lowered columns in the rows that lowering it could break; a cycle of
// such rows leaves its columns plain.
void Propagation::mark_lowered() {
  const std::size_t n = lp_.columns();
  const auto cost = lp_.objective();
  std::vector<bool> candidate(n, false);
  std::vector<bool> held_below(n, false);  // a finite lower bound, or a row that lowering breaks
  for (std::size_t j = 0; j < n; ++j) {
    candidate[j] = role_[j] == Role::Plain && cost[j] >= 0.0;
    held_below[j] = std::isfinite(lp_.column_lower()[j]);
  }
  const auto breaks = [&](std::size_t row, double a) {
    return a > 0.0 ? row_lower(row) != -kInf : row_upper(row) != kInf;
  };
  for (std::size_t i = 0; i < rows(); ++i) {
    const auto index = indices(i);
    const auto value = values(i);
    for (std::size_t k = 0; k < index.size(); ++k) {
      if (is_equality(i)) candidate[index[k]] = false;
      if (breaks(i, value[k])) held_below[index[k]] = true;
    }
  }
  for (std::size_t j = 0; j < n; ++j) candidate[j] = candidate[j] && held_below[j];
  // Kahn's order over "k is read by a row that lowering j could break".
  std::vector<std::vector<std::uint32_t>> readers(n);
  std::vector<std::size_t> waiting(n, 0);
  std::vector<std::uint32_t> present;
  for (std::size_t i = 0; i < rows(); ++i) {
    const auto index = indices(i);
    const auto value = values(i);
    present.clear();
    for (const std::uint32_t j : index) {
      if (candidate[j]) present.push_back(j);
    }
    if (present.size() < 2) continue;
    for (std::size_t k = 0; k < index.size(); ++k) {
      const std::uint32_t j = index[k];
      if (!candidate[j] || !breaks(i, value[k])) continue;
      for (const std::uint32_t other : present) {
        if (other == j) continue;
        readers[other].push_back(j);
        ++waiting[j];
      }
    }
  }
  std::vector<std::uint32_t> ready;
  for (std::size_t j = 0; j < n; ++j) {
    if (candidate[j] && waiting[j] == 0) ready.push_back(static_cast<std::uint32_t>(j));
  }
  while (!ready.empty()) {
    const std::uint32_t j = ready.back();
    ready.pop_back();
    role_[j] = Role::Lowered;
    for (const std::uint32_t reader : readers[j]) {
      if (--waiting[reader] == 0) ready.push_back(reader);
    }
  }
}

Range Propagation::column_range(std::uint32_t j) const {
  switch (role_[j]) {
    case Role::Positive: return {std::max(lo_[j], 0.0), std::max(hi_[j], 0.0)};
    case Role::Negative: return {std::max(-hi_[j - 1], 0.0), std::max(-lo_[j - 1], 0.0)};
    case Role::Plain:
    case Role::Lowered: break;
  }
  return {lo_[j], hi_[j]};
}

Range Propagation::term_range(const Term& term) const {
  const std::uint32_t p = term.slot;
  switch (term.kind) {
    case Term::Kind::Single: return scaled(term.a, column_range(p));
    case Term::Kind::Difference: return scaled(term.a, {lo_[p], hi_[p]});
    case Term::Kind::Magnitude: {
      const double least = lo_[p] > 0.0 ? lo_[p] : (hi_[p] < 0.0 ? -hi_[p] : 0.0);
      return scaled(term.a, {least, std::max(-lo_[p], hi_[p])});
    }
  }
  return {};
}

void Propagation::terms_of(std::size_t row, std::vector<Term>& terms) const {
  terms.clear();
  const auto index = indices(row);
  const auto value = values(row);
  for (std::size_t k = 0; k < index.size(); ++k) {
    const std::uint32_t j = index[k];
    if (role_[j] == Role::Positive && k + 1 < index.size() && index[k + 1] == j + 1) {
      const double a = value[k];
      const double b = value[k + 1];
      if (b == -a || b == a) {
        terms.push_back({b == a ? Term::Kind::Magnitude : Term::Kind::Difference, j, a});
        ++k;
        continue;
      }
    }
    terms.push_back({Term::Kind::Single, j, value[k]});
  }
}

void Propagation::narrow(Range& range, Range by) {
  const auto gains = [](double from, double to) {
    return std::isinf(from) || std::fabs(from - to) > kProgress * std::max(std::fabs(from), std::fabs(to));
  };
  if (by.lo > range.lo && gains(range.lo, by.lo)) {
    range.lo = by.lo;
    moved_ = true;
  }
  if (by.hi < range.hi && gains(range.hi, by.hi)) {
    range.hi = by.hi;
    moved_ = true;
  }
  if (range.lo > range.hi) empty_ = true;
}

// The term's value lies in `value`: its column's or pair's range narrows.
void Propagation::narrow_term(const Term& term, Range value) {
  const std::uint32_t j = term.slot;
  const Range x = divided(value, term.a);
  Range range{lo_[j], hi_[j]};
  switch (term.kind) {
    case Term::Kind::Difference: narrow(range, x); break;
    case Term::Kind::Magnitude: narrow(range, {-x.hi, x.hi}); break;
    case Term::Kind::Single:
      if (role_[j] == Role::Positive) {
        // P = max(d, 0): P <= u gives d <= u, P >= l > 0 gives d >= l.
        narrow(range, {x.lo > 0.0 ? x.lo : -kInf, x.hi});
      } else if (role_[j] == Role::Negative) {
        Range d{lo_[j - 1], hi_[j - 1]};
        narrow(d, {-x.hi, x.lo > 0.0 ? -x.lo : kInf});
        lo_[j - 1] = d.lo;
        hi_[j - 1] = d.hi;
        return;
      } else {
        narrow(range, x);
      }
      break;
  }
  lo_[j] = range.lo;
  hi_[j] = range.hi;
}

bool Propagation::tighten_row(std::size_t row) {
  terms_of(row, terms_);
  ranges_.clear();
  double low = 0.0, high = 0.0;
  std::size_t low_infinite = 0, high_infinite = 0;
  for (const Term& term : terms_) {
    const Range r = term_range(term);
    ranges_.push_back(r);
    if (r.lo == -kInf) ++low_infinite; else low = down(low + r.lo);
    if (r.hi == kInf) ++high_infinite; else high = up(high + r.hi);
  }
  const double lower = row_lower(row);
  const double upper = row_upper(row);
  if ((low_infinite == 0 && low > upper) || (high_infinite == 0 && high < lower)) return false;
  for (std::size_t k = 0; k < terms_.size(); ++k) {
    const Range r = ranges_[k];
    const bool low_open = low_infinite > (r.lo == -kInf ? 1U : 0U);
    const bool high_open = high_infinite > (r.hi == kInf ? 1U : 0U);
    const double rest_low = low_open ? -kInf : down(low - (r.lo == -kInf ? 0.0 : r.lo));
    const double rest_high = high_open ? kInf : up(high - (r.hi == kInf ? 0.0 : r.hi));
    const Range value{lower == -kInf || rest_high == kInf ? -kInf : down(lower - rest_high),
                      upper == kInf || rest_low == -kInf ? kInf : up(upper - rest_low)};
    const Term& term = terms_[k];
    if (term.kind == Term::Kind::Single && role_[term.slot] == Role::Lowered) {
      // The most this row can demand of the column once lowered: x >= (lower - rest) / a
      // for a > 0, x >= (upper - rest) / a for a < 0, largest at the rest's least (a > 0)
      // or greatest (a < 0) value.
      double& demand = demand_[term.slot];
      if (term.a > 0.0 && lower != -kInf) {
        demand = std::max(demand, rest_low == -kInf ? kInf : up(up(lower - rest_low) / term.a));
      } else if (term.a < 0.0 && upper != kInf) {
        demand = std::max(demand, rest_high == kInf ? kInf : up(down(upper - rest_high) / term.a));
      }
    }
    if (std::isinf(value.lo) && std::isinf(value.hi)) continue;
    narrow_term(term, value);
    if (empty_) return false;
  }
  return true;
}

// A lowered column ends at its lower bound or at the largest demand of its rows.
bool Propagation::apply_demands() {
  for (std::size_t j = 0; j < role_.size(); ++j) {
    if (role_[j] != Role::Lowered) continue;
    const double least = std::max(lp_.column_lower()[j], demand_[j]);
    demand_[j] = -kInf;
    if (least == kInf || least == -kInf) continue;
    Range range{lo_[j], hi_[j]};
    narrow(range, {-kInf, least});
    hi_[j] = range.hi;
    if (empty_) return false;
  }
  return true;
}

bool Propagation::run() {
  const std::size_t count = rows();
  for (std::size_t i = 0; i < lp_.columns(); ++i) {
    if (lo_[i] > hi_[i]) return false;
  }
  for (int sweep = 0; sweep < kSweeps; ++sweep) {
    moved_ = false;
    for (std::size_t k = 0; k < count; ++k) {
      const std::size_t row = sweep % 2 == 0 ? k : count - 1 - k;
      if (!tighten_row(row)) return false;
    }
    if (!apply_demands()) return false;
    if (!moved_) break;
  }
  return true;
}

ImpliedBounds Propagation::result() const {
  ImpliedBounds bounds;
  const std::size_t n = lp_.columns();
  bounds.lower.resize(n);
  bounds.upper.resize(n);
  for (std::uint32_t j = 0; j < n; ++j) {
    const Range r = column_range(j);
    bounds.lower[j] = std::max(r.lo, lp_.column_lower()[j]);
    bounds.upper[j] = std::min(r.hi, lp_.column_upper()[j]);
  }
  return bounds;
}

}  // namespace

ImpliedBounds implied_bounds(const LinearProgram& lp, std::span<const std::uint32_t> pairs,
                             std::span<const ProgramBuilder::Row> extra) {
  Propagation propagation(lp, pairs, extra);
  if (!propagation.run()) {
    ImpliedBounds none;
    none.infeasible = true;
    return none;
  }
  return propagation.result();
}

}  // namespace rym::robust::detail
