#include <rym/analysis/plan_search.hpp>

#include <rym/analysis/detail/plan_workers.hpp>

#include <atomic>
#include <limits>
#include <utility>

namespace rym {

PlanSearchOutcome search_plans(const PlanSearch& search, const RunOptions& options,
                               const SearchOptions& search_options) {
  auto validated = detail::prepare_search(search);
  if (auto* refused = std::get_if<DiagnosticList>(&validated)) {
    return PlanSearchOutcome{std::in_place_type<DiagnosticList>, std::move(*refused)};
  }
  const detail::PreparedSearch prepared = std::get<detail::PreparedSearch>(validated);
  // Plan 0 first, on this thread: its refusal is the refusal of the whole request.
  std::atomic<std::uint64_t> bound{std::numeric_limits<std::uint64_t>::max()};
  std::atomic<bool> halt{false};
  const unsigned threads = detail::worker_count(search_options, prepared.plan_count);
  detail::PlanSummary summary = detail::score_plans(prepared, options, 0, 1, bound, halt);
  if (!summary.error_plan.has_value() && !summary.interruption.has_value()) {
    detail::PlanWorkers workers(prepared, options, threads, 0, 1);
    detail::merge_summary(summary, workers.finish(), search.tie_tolerance);
  }
  if (summary.error_plan.has_value() || summary.interruption.has_value() ||
      !detail::ties_need_count(summary, search.tie_tolerance)) {
    return detail::finish_search(prepared, std::move(summary));
  }
  // More ties than the cap keeps: score the plans again and count them.
  const double limit = detail::tie_limit(summary, search.tie_tolerance);
  detail::PlanSummary count = detail::score_plans(prepared, options, 0, 1, bound, halt, limit);
  if (!count.error_plan.has_value() && !count.interruption.has_value()) {
    detail::PlanWorkers workers(prepared, options, threads, 0, 1, limit);
    detail::merge_summary(count, workers.finish(), search.tie_tolerance);
  }
  if (count.error_plan.has_value() || count.interruption.has_value()) {
    return detail::finish_search(prepared, std::move(count));
  }
  return detail::finish_search(prepared, std::move(summary), count.within);
}

}  // namespace rym

// ---- Building a search ----------------------------------------------------------------

namespace rym {

PlanSearch make_plan_search(model::System system, sets::Set initial,
                            std::vector<std::vector<std::vector<double>>> candidates,
                            const sets::Set& disturbance, const sets::Set& safe_set,
                            std::string request_id, optimization::Objective objective,
                            std::uint64_t point_limit, std::uint64_t vertex_limit) {
  const auto stages = static_cast<std::size_t>(system.stage_count());
  PlanSearch search{std::move(system),
                    std::move(initial),
                    std::move(candidates),
                    std::vector<sets::Set>(stages, disturbance),
                    std::vector<sets::Set>(stages + 1, safe_set),
                    std::move(request_id),
                    std::move(objective),
                    point_limit,
                    vertex_limit};
  return search;
}

}  // namespace rym
