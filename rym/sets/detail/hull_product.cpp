// The product split: a set that is the Cartesian product of its projections onto groups
// of coordinates is reduced factor by factor.

#include <rym/sets/detail/hull_parts.hpp>

#include <algorithm>
#include <numeric>
#include <unordered_map>
#include <unordered_set>
#include <utility>

namespace rym::sets::detail {
namespace {

// Disjoint-set forest over coordinates.
std::size_t root_of(std::vector<std::size_t>& parent, std::size_t j) {
  while (parent[j] != j) {
    parent[j] = parent[parent[j]];
    j = parent[j];
  }
  return j;
}

// Positions (into `distinct`) grouped by equal coordinates `columns`: for every position
// the id of its group, ids numbered in order of their smallest position. Returns the
// number of groups.
std::size_t group_by(std::span<const double> values, std::size_t dimension,
                     const std::vector<std::size_t>& distinct,
                     const std::vector<std::size_t>& columns, std::vector<std::size_t>& id) {
  const std::size_t m = distinct.size();
  const auto at = [&](std::size_t r, std::size_t j) { return values[distinct[r] * dimension + j]; };
  const auto less = [&](std::size_t a, std::size_t b) {
    for (const std::size_t j : columns) {
      if (at(a, j) != at(b, j)) {
        return at(a, j) < at(b, j);
      }
    }
    return false;
  };
  std::vector<std::size_t> order(m);
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(), less);
  // Provisional ids by sorted group, then renumbered by each group's first position.
  std::vector<std::size_t> provisional(m);
  std::vector<std::size_t> first;
  for (std::size_t k = 0; k < m; ++k) {
    if (k == 0 || less(order[k - 1], order[k])) {
      first.push_back(order[k]);
    }
    provisional[order[k]] = first.size() - 1;
  }
  std::vector<std::size_t> by_first(first.size());
  std::iota(by_first.begin(), by_first.end(), std::size_t{0});
  std::sort(by_first.begin(), by_first.end(),
            [&](std::size_t a, std::size_t b) { return first[a] < first[b]; });
  std::vector<std::size_t> rank(first.size());
  for (std::size_t k = 0; k < by_first.size(); ++k) {
    rank[by_first[k]] = k;
  }
  id.resize(m);
  for (std::size_t r = 0; r < m; ++r) {
    id[r] = rank[provisional[r]];
  }
  return first.size();
}

}  // namespace

// Groups come from the coordinate pairs: two coordinates can only sit in different factors
// when their pair takes every combination of their values; the groups are checked to be a
// product by counting (the set is always inside the product of its projections).
std::optional<HullIndices> product_hull(std::span<const double> values, std::size_t count,
                                        std::size_t dimension, const RunOptions& options,
                                        const HullSettings& settings,
                                        const std::vector<std::size_t>& distinct, double largest) {
  // The vertices of a product are exactly the products of the factors' vertices, and a
  // dropped point lies within the sum of the factors' deltas of the product of their kept
  // points. Sums of boxes under decoupled dynamics stay products stage after stage.
  const std::size_t m = distinct.size();
  // Every coordinate of a factor takes at most as many values as the factor has points, and
  // with two factors or more (each of one point at least, a constant coordinate, or two)
  // some coordinate takes at most m / 2 values. A set every coordinate of which takes more
  // (any rotated or coupled set) is no product: counted with a hash set per coordinate,
  // stopped as soon as the count passes m / 2, before any column is sorted.
  {
    bool repeats = false;
    std::unordered_set<double> seen;
    for (std::size_t j = 0; j < dimension && !repeats; ++j) {
      seen.clear();
      std::size_t r = 0;
      for (; r < m && seen.size() <= m / 2; ++r) {
        seen.insert(values[distinct[r] * dimension + j]);  // 0.0 and -0.0 are one value
      }
      repeats = seen.size() <= m / 2;
    }
    if (!repeats) {
      return std::nullopt;
    }
  }
  // Each coordinate's values as dense ids (in order of first appearance; only equality
  // matters below), so that a pair of coordinates is counted with a table instead of
  // another sort. Hashed, not sorted: 0.0 and -0.0 share an id, as the comparisons
  // elsewhere.
  std::vector<std::size_t> values_of(dimension);
  std::vector<std::vector<std::size_t>> value_ids(dimension);
  {
    std::unordered_map<double, std::size_t> id_of;
    id_of.reserve(m);
    for (std::size_t j = 0; j < dimension; ++j) {
      id_of.clear();
      value_ids[j].resize(m);
      for (std::size_t r = 0; r < m; ++r) {
        const std::size_t next_id = id_of.size();
        value_ids[j][r] = id_of.try_emplace(values[distinct[r] * dimension + j], next_id).first->second;
      }
      values_of[j] = id_of.size();
    }
  }
  // How many distinct value pairs coordinates i and j take; REQUIRES values_of[i] *
  // values_of[j] <= m, so that the table stays within the point count.
  std::vector<char> seen;
  const auto pairs_taken = [&](std::size_t i, std::size_t j) {
    seen.assign(values_of[i] * values_of[j], 0);
    std::size_t taken = 0;
    for (std::size_t r = 0; r < m; ++r) {
      char& cell = seen[value_ids[i][r] * values_of[j] + value_ids[j][r]];
      taken += cell == 0 ? 1 : 0;
      cell = 1;
    }
    return taken;
  };
  // group_by over `columns` read from the value ids: the same ids and count, a table
  // lookup per point and column instead of a sort while the table stays within a few
  // times the point count.
  const auto group_ids = [&](const std::vector<std::size_t>& columns,
                             std::vector<std::size_t>& id) -> std::size_t {
    id.assign(m, 0);
    std::size_t groups_so_far = 1;
    std::vector<std::size_t> table;
    constexpr std::size_t kUnset = static_cast<std::size_t>(-1);
    for (const std::size_t c : columns) {
      const std::size_t width = values_of[c];
      if (groups_so_far > (4 * m + 64) / width) {
        return group_by(values, dimension, distinct, columns, id);
      }
      table.assign(groups_so_far * width, kUnset);
      std::size_t next_id = 0;
      for (std::size_t r = 0; r < m; ++r) {
        std::size_t& cell = table[id[r] * width + value_ids[c][r]];
        if (cell == kUnset) {
          cell = next_id++;
        }
        id[r] = cell;
      }
      groups_so_far = next_id;
    }
    return groups_so_far;
  };
  std::vector<std::size_t> parent(dimension);
  std::iota(parent.begin(), parent.end(), std::size_t{0});
  for (std::size_t i = 0; i < dimension; ++i) {
    for (std::size_t j = i + 1; j < dimension; ++j) {
      const std::size_t a = root_of(parent, i);
      const std::size_t b = root_of(parent, j);
      if (a == b) {
        continue;
      }
      // More combinations than points: the pair cannot take them all.
      const bool coupled =
          values_of[i] > m / values_of[j] || pairs_taken(i, j) != values_of[i] * values_of[j];
      if (coupled) {
        parent[b] = a;
      }
    }
  }
  std::vector<std::vector<std::size_t>> groups;
  std::vector<std::size_t> group_of_root(dimension, dimension);
  for (std::size_t j = 0; j < dimension; ++j) {
    const std::size_t r = root_of(parent, j);
    if (group_of_root[r] == dimension) {
      group_of_root[r] = groups.size();
      groups.emplace_back();
    }
    groups[group_of_root[r]].push_back(j);
  }
  if (groups.size() < 2) {
    return std::nullopt;
  }
  std::vector<std::vector<std::size_t>> ids(groups.size());
  std::vector<std::size_t> sizes(groups.size());
  std::size_t product = 1;
  for (std::size_t g = 0; g < groups.size(); ++g) {
    sizes[g] = group_ids(groups[g], ids[g]);
    if (product > m / sizes[g]) {
      return std::nullopt;
    }
    product *= sizes[g];
  }
  if (product != m) {
    return std::nullopt;
  }

  HullIndices out;
  out.status = HullStatus::Trivial;
  std::vector<std::vector<char>> vertex(groups.size());
  double delta = 0.0;
  for (std::size_t g = 0; g < groups.size(); ++g) {
    // The factor's points, one per id, each the projection of its first position.
    const std::size_t width = groups[g].size();
    std::vector<double> factor(sizes[g] * width);
    std::vector<char> filled(sizes[g], 0);
    for (std::size_t r = 0; r < m; ++r) {
      const std::size_t id = ids[g][r];
      if (filled[id] == 0) {
        filled[id] = 1;
        for (std::size_t c = 0; c < width; ++c) {
          factor[id * width + c] = values[distinct[r] * dimension + groups[g][c]];
        }
      }
    }
    const HullIndices reduced = reduce(factor, sizes[g], width, options, settings, false);
    switch (reduced.status) {
      case HullStatus::Reduced:
        out.status = HullStatus::Reduced;
        break;
      case HullStatus::Exact:
        if (out.status == HullStatus::Trivial) {
          out.status = HullStatus::Exact;
        }
        break;
      case HullStatus::Trivial:
        break;
      default: {
        HullIndices whole = keep_all(count, reduced.status, dimension);
        whole.interruption = reduced.interruption;
        return whole;
      }
    }
    vertex[g].assign(sizes[g], 0);
    for (const std::size_t id : reduced.kept) {
      vertex[g][id] = 1;
    }
    delta += reduced.delta;
    out.affine_dimension += reduced.affine_dimension;
  }
  if (!(delta <= certification_bound(values, dimension, distinct, largest))) {
    return keep_all(count, HullStatus::PrecisionTooLow, dimension);
  }
  for (std::size_t r = 0; r < m; ++r) {
    bool kept = true;
    for (std::size_t g = 0; g < groups.size() && kept; ++g) {
      kept = vertex[g][ids[g][r]] != 0;
    }
    if (kept) {
      out.kept.push_back(distinct[r]);
    }
  }
  out.delta = delta;
  return out;
}

}  // namespace rym::sets::detail
