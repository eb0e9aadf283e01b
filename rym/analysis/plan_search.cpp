#include <rym/analysis/plan_search.hpp>

#include <rym/analysis/detail/plan_workers.hpp>

#include <atomic>
#include <limits>
#include <optional>
#include <utility>

namespace rym {

namespace {

// One pass over every plan (the scoring pass, or with `count_limit` the counting pass):
// plan 0 on this thread, so that its refusal is the refusal of the whole request, then
// the rest on the workers.
detail::PlanSummary score_all(const detail::PreparedSearch& prepared, const RunOptions& options,
                              unsigned threads, std::optional<double> count_limit) {
  std::atomic<std::uint64_t> bound{std::numeric_limits<std::uint64_t>::max()};
  std::atomic<bool> halt{false};
  detail::PlanSummary summary =
      detail::score_plans(prepared, options, 0, 1, bound, halt, count_limit);
  if (!summary.error_plan.has_value() && !summary.interruption.has_value()) {
    detail::PlanWorkers workers(prepared, options, threads, 0, 1, count_limit);
    detail::merge_summary(summary, workers.finish(), prepared.search->tie_tolerance);
  }
  return summary;
}

bool ended(const detail::PlanSummary& summary) {
  return summary.error_plan.has_value() || summary.interruption.has_value();
}

}  // namespace

PlanSearchOutcome search_plans(const PlanSearch& search, const RunOptions& options,
                               const SearchOptions& search_options) {
  auto validated = detail::prepare_search(search);
  if (auto* refused = std::get_if<DiagnosticList>(&validated)) {
    return PlanSearchOutcome{std::in_place_type<DiagnosticList>, std::move(*refused)};
  }
  detail::PreparedSearch prepared = std::get<detail::PreparedSearch>(validated);
  const unsigned threads = detail::worker_count(search_options, prepared.plan_count);
  // Plans scored, reported on the caller's callback; a report that throws stops the search
  // through the reporter's options, which every plan's checks read.
  detail::ProgressReporter reporter(options, "plan search");
  detail::PlanProgress progress{&reporter, prepared.plan_count};
  prepared.progress = &progress;
  detail::PlanSummary summary = score_all(prepared, reporter.options(), threads, std::nullopt);
  if (ended(summary)) {
    return detail::finish_search(prepared, std::move(summary));
  }
  reporter.finish(prepared.plan_count, prepared.plan_count);
  if (!detail::ties_need_count(summary, search.tie_tolerance)) {
    return detail::finish_search(prepared, std::move(summary));
  }
  // More ties than the cap keeps: score the plans again and count them.
  detail::ProgressReporter counting(options, "plan search: counting ties");
  detail::PlanProgress counted{&counting, prepared.plan_count};
  prepared.progress = &counted;
  const double limit = detail::tie_limit(summary, search.tie_tolerance);
  detail::PlanSummary count = score_all(prepared, counting.options(), threads, limit);
  if (ended(count)) {
    return detail::finish_search(prepared, std::move(count));
  }
  counting.finish(prepared.plan_count, prepared.plan_count);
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
