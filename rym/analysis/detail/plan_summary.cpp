#include <rym/analysis/detail/plan_summary.hpp>

#include <algorithm>
#include <cstddef>
#include <utility>

namespace rym::detail {

void keep_near(std::vector<double>& scores, double& dropped, double best, double tie_tolerance) {
  const double limit = best + tie_tolerance;
  std::erase_if(scores, [limit](double score) { return !(score <= limit); });
  if (scores.size() > kTieCap) {
    const auto cap = scores.begin() + static_cast<std::ptrdiff_t>(kTieCap);
    std::nth_element(scores.begin(), cap, scores.end());
    dropped = std::min(dropped, *std::min_element(cap, scores.end()));
    scores.erase(cap, scores.end());
  }
}

void merge_summary(PlanSummary& into, PlanSummary from, double tie_tolerance) {
  into.feasible += from.feasible;
  into.points += from.points;
  into.within += from.within;
  if (from.best_plan.has_value() &&
      (!into.best_plan.has_value() || from.best < into.best ||
       (from.best == into.best && *from.best_plan < *into.best_plan))) {
    into.best = from.best;
    into.best_plan = from.best_plan;
  }
  into.near_best.insert(into.near_best.end(), from.near_best.begin(), from.near_best.end());
  into.dropped = std::min(into.dropped, from.dropped);
  keep_near(into.near_best, into.dropped, into.best, tie_tolerance);
  if (from.error_plan.has_value() &&
      (!into.error_plan.has_value() || *from.error_plan < *into.error_plan)) {
    into.error_plan = from.error_plan;
    into.error = std::move(from.error);
  }
  if (!into.interruption.has_value() && from.interruption.has_value()) {
    into.interruption = std::move(from.interruption);
  }
}

double tie_limit(const PlanSummary& summary, double tie_tolerance) noexcept {
  return summary.best + tie_tolerance;
}

bool ties_need_count(const PlanSummary& summary, double tie_tolerance) noexcept {
  return summary.best_plan.has_value() && summary.dropped <= tie_limit(summary, tie_tolerance);
}

}  // namespace rym::detail
