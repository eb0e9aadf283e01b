#include <rym/robust/detail/counterpart.hpp>

#include <rym/numeric/detail/linear_program.hpp>

#include <algorithm>
#include <cmath>
#include <limits>

namespace rym::robust::detail {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
// The key slot of an expression's constant among its columns.
constexpr std::uint32_t kConstantSlot = std::numeric_limits<std::uint32_t>::max();

}  // namespace

void Expression::add(const Expression& other, double factor) {
  if (factor == 0.0) return;
  constant += factor * other.constant;
  for (const auto& [column, value] : other.terms) terms.emplace_back(column, factor * value);
}

void Expression::normalise() {
  std::sort(terms.begin(), terms.end(),
            [](const auto& l, const auto& r) { return l.first < r.first; });
  std::size_t kept = 0;
  for (std::size_t i = 0; i < terms.size();) {
    const std::uint32_t column = terms[i].first;
    double sum = 0.0;
    for (; i < terms.size() && terms[i].first == column; ++i) sum += terms[i].second;
    if (sum != 0.0) terms[kept++] = {column, sum};
  }
  terms.resize(kept);
}

std::uint32_t ProgramBuilder::add_column(double lower, double upper, double column_cost) {
  column_lower.push_back(lower);
  column_upper.push_back(upper);
  cost.push_back(column_cost);
  return static_cast<std::uint32_t>(cost.size() - 1);
}

void ProgramBuilder::add_row(Expression expression, double lower, double upper) {
  expression.normalise();
  Row row;
  row.index.reserve(expression.terms.size());
  row.value.reserve(expression.terms.size());
  for (const auto& [column, value] : expression.terms) {
    row.index.push_back(column);
    row.value.push_back(value);
  }
  row.lower = lower - expression.constant;
  row.upper = upper - expression.constant;
  rows.push_back(std::move(row));
}

void ProgramBuilder::add_implied_row(Expression expression, double lower, double upper) {
  std::vector<Row> kept;
  kept.swap(rows);
  add_row(std::move(expression), lower, upper);
  implied_rows.push_back(std::move(rows.back()));
  kept.swap(rows);
}

std::size_t ProgramBuilder::nonzeros() const noexcept {
  std::size_t count = 0;
  for (const Row& row : rows) count += row.index.size();
  return count;
}

Expression Counterparts::support_of(const CentredSet& set, std::span<const Expression> d) {
  if (const auto* box = std::get_if<BoxForm>(&set.form)) return box_support(*box, d);
  if (const auto* polytope = std::get_if<PolytopeForm>(&set.form)) {
    return polytope_support(*polytope, d);
  }
  return points_support(std::get<PointsForm>(set.form), d);
}

std::uint32_t Counterparts::absolute_column(const Expression& d) {
  Expression normal = d;
  normal.normalise();
  // d and -d share |d|: the key has its first coefficient positive.
  const double sign = normal.terms.front().second < 0.0 ? -1.0 : 1.0;
  std::vector<std::pair<std::uint32_t, double>> key;
  key.reserve(normal.terms.size() + 1);
  for (const auto& [column, value] : normal.terms) key.emplace_back(column, sign * value);
  key.emplace_back(kConstantSlot, sign * normal.constant);
  if (const auto found = absolute_.find(key); found != absolute_.end()) return found->second;
  const std::uint32_t a = builder_.add_column(0.0, kInf, 0.0);
  for (const double side : {1.0, -1.0}) {
    Expression row;
    row.terms.emplace_back(a, 1.0);
    row.add(normal, -side);
    builder_.add_row(std::move(row), 0.0, kInf);
  }
  absolute_.emplace(std::move(key), a);
  return a;
}

bool Counterparts::is_pair(const Expression& d) const {
  if (d.constant != 0.0 || d.terms.size() != 2) return false;
  const auto [p, a] = d.terms[0];
  const auto [q, b] = d.terms[1];
  return q == p + 1 && a == -b && std::binary_search(pairs_.begin(), pairs_.end(), p);
}

Expression Counterparts::box_support(const BoxForm& box, std::span<const Expression> d) {
  Expression support;
  for (std::size_t i = 0; i < d.size(); ++i) {
    const double r = box.radius[i];
    if (r == 0.0) continue;
    Expression entry = d[i];
    entry.normalise();
    if (entry.is_constant()) {
      support.constant += r * std::fabs(entry.constant);
      continue;
    }
    if (is_pair(entry)) {
      const double weight = r * std::fabs(entry.terms[0].second);
      support.terms.emplace_back(entry.terms[0].first, weight);
      support.terms.emplace_back(entry.terms[1].first, weight);
      continue;
    }
    support.terms.emplace_back(absolute_column(entry), r);
  }
  return support;
}

Expression Counterparts::polytope_support(const PolytopeForm& polytope,
                                          std::span<const Expression> d) {
  const std::size_t dimension = d.size();
  Expression support;
  std::vector<std::uint32_t> lambda(polytope.rows);
  for (std::size_t r = 0; r < polytope.rows; ++r) {
    lambda[r] = builder_.add_column(0.0, kInf, 0.0);
    support.terms.emplace_back(lambda[r], polytope.g[r]);
  }
  for (std::size_t i = 0; i < dimension; ++i) {
    Expression row;
    for (std::size_t r = 0; r < polytope.rows; ++r) {
      const double value = polytope.G[r * dimension + i];
      if (value != 0.0) row.terms.emplace_back(lambda[r], value);
    }
    row.add(d[i], -1.0);
    builder_.add_row(std::move(row), 0.0, 0.0);
  }
  return support;
}

Expression Counterparts::points_support(const PointsForm& points, std::span<const Expression> d) {
  const std::size_t dimension = d.size();
  bool constant = true;
  for (const Expression& entry : d) constant = constant && entry.is_constant();
  Expression support;
  if (constant) {
    double largest = -kInf;
    for (std::size_t j = 0; j < points.count; ++j) {
      double value = 0.0;
      for (std::size_t i = 0; i < dimension; ++i) {
        value += d[i].constant * points.points[j * dimension + i];
      }
      largest = std::max(largest, value);
    }
    support.constant = largest;
    return support;
  }
  const std::uint32_t e = builder_.add_column(-kInf, kInf, 0.0);
  const bool generate = points.count > written_points_;
  std::vector<bool> written(points.count, !generate);
  if (generate) {
    // The most extreme points of each coordinate.
    for (std::size_t i = 0; i < dimension; ++i) {
      std::size_t low = 0, high = 0;
      for (std::size_t j = 1; j < points.count; ++j) {
        if (points.points[j * dimension + i] < points.points[low * dimension + i]) low = j;
        if (points.points[j * dimension + i] > points.points[high * dimension + i]) high = j;
      }
      written[low] = written[high] = true;
    }
  }
  for (std::size_t j = 0; j < points.count; ++j) {
    if (written[j]) builder_.add_row(point_row(points, dimension, e, d, j), 0.0, kInf);
  }
  support.terms.emplace_back(e, 1.0);
  auto [found, added] = reach_[dimension].try_emplace(points.points, 0.0);
  if (added) found->second = points_reach(points, dimension);
  const double reach = found->second;
  if (std::isfinite(reach)) {
    // The two rows of one coordinate together give e >= 0; the propagation takes rows
    // one at a time, so that is a row of its own.
    builder_.add_implied_row(Expression{0.0, {{e, 1.0}}}, 0.0, kInf);
    for (std::size_t i = 0; i < dimension; ++i) {
      for (const double side : {1.0, -1.0}) {
        Expression row;
        row.terms.emplace_back(e, reach);
        row.add(d[i], -side);
        if (generate) builder_.add_row(row, 0.0, kInf);
        builder_.add_implied_row(std::move(row), 0.0, kInf);
      }
    }
  }
  if (generate) {
    GeneratedSupport record{&points, e, {d.begin(), d.end()}, std::move(written)};
    for (Expression& entry : record.d) entry.normalise();
    generated_.push_back(std::move(record));
  }
  return support;
}

Expression point_row(const PointsForm& points, std::size_t dimension, std::uint32_t e,
                     std::span<const Expression> d, std::size_t j) {
  Expression row;
  row.terms.emplace_back(e, 1.0);
  for (std::size_t i = 0; i < dimension; ++i) row.add(d[i], -points.points[j * dimension + i]);
  return row;
}

double points_reach(const PointsForm& points, std::size_t dimension) {
  using rym::detail::LinearProgram;
  const std::size_t count = points.count;
  const std::vector<double> lower(count, 0.0), upper(count, kInf), ones(count, 1.0);
  const auto down = [](double x) { return std::nextafter(x, -kInf); };
  const auto up = [](double x) { return std::nextafter(x, kInf); };
  double largest_sum = 0.0;
  double largest_residual = 0.0;
  for (std::size_t i = 0; i < dimension; ++i) {
    for (const double side : {1.0, -1.0}) {
      // min sum mu subject to sum_j mu_j z_j = side e_i, mu >= 0.
      LinearProgram lp(lower, upper, ones);
      for (std::size_t c = 0; c < dimension; ++c) {
        std::vector<double> row(count);
        for (std::size_t j = 0; j < count; ++j) row[j] = points.points[j * dimension + c];
        const double target = c == i ? side : 0.0;
        (void)lp.add_dense_row(row, target, target);
      }
      if (lp.solve() != LinearProgram::Status::Optimal) return kInf;
      std::vector<double> mu(lp.primal().begin(), lp.primal().end());
      double sum = 0.0;
      for (double& value : mu) {
        if (!(value > 0.0)) value = 0.0;
        sum = up(sum + value);
      }
      double residual = 0.0;
      for (std::size_t c = 0; c < dimension; ++c) {
        double low = c == i ? -side : 0.0;
        double high = low;
        for (std::size_t j = 0; j < count; ++j) {
          if (mu[j] == 0.0) continue;
          const double product = mu[j] * points.points[j * dimension + c];
          low = down(low + down(product));
          high = up(high + up(product));
        }
        residual = up(residual + std::max(std::fabs(low), std::fabs(high)));
      }
      largest_sum = std::max(largest_sum, sum);
      largest_residual = std::max(largest_residual, residual);
    }
  }
  if (!(largest_residual < 1.0) || !std::isfinite(largest_sum)) return kInf;
  return up(largest_sum / down(1.0 - largest_residual));
}

}  // namespace rym::robust::detail
