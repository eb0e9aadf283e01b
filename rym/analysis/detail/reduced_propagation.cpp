#include <rym/analysis/detail/reduced_propagation.hpp>

#include <rym/analysis/detail/fixed_plan_inputs.hpp>
#include <rym/analysis/detail/scenario.hpp>
#include <rym/sets/detail/hull.hpp>

#include <cstddef>
#include <new>
#include <optional>
#include <span>
#include <utility>
#include <variant>
#include <vector>

namespace rym::detail {
namespace {

// How each kept point of a stage k >= 1 was made: the index of its state among the kept
// points of stage k - 1, and the stored index of its disturbance point.
struct StageLinks {
  std::vector<std::size_t> parent;
  std::vector<std::uint64_t> disturbance;
};

// The points of `points` at the indices `kept`, in that order.
PointList gather(const PointList& points, std::size_t width, const std::vector<std::size_t>& kept) {
  PointList out{kept.size(), {}};
  out.values.reserve(kept.size() * width);
  for (const std::size_t i : kept) {
    const auto first = points.values.begin() + static_cast<std::ptrdiff_t>(i * width);
    out.values.insert(out.values.end(), first, first + static_cast<std::ptrdiff_t>(width));
  }
  return out;
}

std::vector<std::size_t> hull_of(const PointList& points, std::size_t width) {
  return sets::detail::hull_point_indices(
             std::span<const double>(points.values).first(points.count * width), width)
      .kept;
}

}  // namespace

FixedPlanOutcome propagate_reduced(const FixedPlanRequest& request, std::uint64_t point_limit,
                                   const RunOptions& options) {
  auto validated = validate(request, point_limit, options, false);
  if (auto* refused = std::get_if<DiagnosticList>(&validated)) {
    return FixedPlanOutcome{std::in_place_type<DiagnosticList>, std::move(*refused)};
  }
  if (!(options.relative_tolerance < 1.0)) {
    return FixedPlanOutcome{
        std::in_place_type<DiagnosticList>,
        make_diagnostic_list("fixed_plan.reduction",
                             "Hull reduction requires a relative tolerance below 1.",
                             DiagnosticKind::Unsupported)};
  }
  ValidatedRun& run = std::get<ValidatedRun>(validated);

  // As in the unreduced run: without a stop source and a deadline no check can report.
  const bool interruptible = options.stop.stop_possible() || options.deadline.has_value();
  const auto interrupted = [&]() -> std::optional<Failure> {
    if (!interruptible) {
      return std::nullopt;
    }
    return check_interrupt(options, Analysis::FixedPlan);
  };

  if (auto failure = interrupted()) {
    return FixedPlanOutcome{std::in_place_type<Failure>, std::move(*failure)};
  }
  if (run.initial.count == 0) {
    return EmptyReach{0};
  }

  const std::size_t width = request.system.dimensions().state;
  const std::size_t external = request.system.dimensions().external;
  const double absolute = options.absolute_tolerance;
  const double relative = options.relative_tolerance;

  if (auto failure = interrupted()) {
    return FixedPlanOutcome{std::in_place_type<Failure>, std::move(*failure)};
  }
  const std::vector<std::size_t> initial_kept = hull_of(run.initial, width);
  PointList current = gather(run.initial, width, initial_kept);

  const std::size_t stages = run.disturbances.size();
  std::vector<std::vector<std::size_t>> disturbance_kept(stages);
  std::vector<PointList> disturbances(stages);
  for (std::size_t k = 0; k < stages; ++k) {
    if (auto failure = interrupted()) {
      return FixedPlanOutcome{std::in_place_type<Failure>, std::move(*failure)};
    }
    disturbance_kept[k] = hull_of(run.disturbances[k], external);
    disturbances[k] = gather(run.disturbances[k], external, disturbance_kept[k]);
  }

  // links[k] for stage k >= 1; links[0] stays empty.
  std::vector<StageLinks> links(stages + 1);
  // The scenario of successor `index` of stage `stage` (>= 1), walked back through the
  // links to an initial point.
  const auto attach = [&](FixedPlanOutcome&& verdict, std::uint64_t stage,
                          std::size_t index) -> FixedPlanOutcome {
    auto* violation = std::get_if<RobustViolation>(&verdict);
    if (violation == nullptr) {
      return std::move(verdict);
    }
    std::vector<std::uint64_t> used(stage);
    std::size_t position = index;
    if (stage > 0) {
      const std::size_t count = disturbances[stage - 1].count;
      used[stage - 1] = disturbance_kept[stage - 1][position % count];
      position /= count;
      for (std::uint64_t j = stage - 1; j > 0; --j) {
        used[j - 1] = links[j].disturbance[position];
        position = links[j].parent[position];
      }
    }
    attach_scenario(*violation, request, initial_kept[position], std::move(used));
    return std::move(verdict);
  };

  const sets::Set& initial_safe_set = request.safe_sets[0];
  for (std::size_t i = 0; i < current.count; ++i) {
    const std::span<const double> point(current.values.data() + i * width, width);
    if (auto verdict = safe_set_verdict(test_safe_set(initial_safe_set, point, absolute, relative),
                                        0, point)) {
      // At stage 0 the position is the index among the kept initial points.
      return attach(std::move(*verdict), 0, i);
    }
  }

  std::vector<sets::Set> stage_sets;
  stage_sets.reserve(stages + 1);
  stage_sets.push_back(request.initial);
  std::vector<double> next;

  for (std::size_t k = 0; k < stages; ++k) {
    if (auto failure = interrupted()) {
      return FixedPlanOutcome{std::in_place_type<Failure>, std::move(*failure)};
    }
    const PointList& disturbance = disturbances[k];
    if (disturbance.count == 0) {
      return EmptyReach{k + 1};
    }
    if (current.count > point_limit / disturbance.count) {
      return FixedPlanOutcome{
          std::in_place_type<DiagnosticList>,
          make_diagnostic_list(
              "fixed_plan.capacity", "Generated successor count exceeds caller limit.",
              DiagnosticKind::Unsupported,
              "stage " + std::to_string(k) + ": " +
                  rym::detail::counted(current.count, "state", "states") + " times " +
                  rym::detail::counted(disturbance.count, "disturbance point",
                                       "disturbance points") +
                  ", the limit is " + std::to_string(point_limit))};
    }
    const std::size_t next_count = current.count * disturbance.count;
    if (width != 0 && next_count > next.max_size() / width) {
      throw std::bad_alloc();
    }
    next.clear();
    next.resize(next_count * width);

    const std::span<const double> control(request.controls[k]);
    const sets::Set& safe_set = request.safe_sets[k + 1];
    const bool accepts_every_point =
        std::holds_alternative<sets::Universal>(safe_set.storage().representation);
    if (!interruptible &&
        model::detail::step_candidates(request.system, k, current.values, current.count, control,
                                       disturbance.values, disturbance.count, next) == next_count) {
      if (!accepts_every_point) {
        for (std::size_t index = 0; index < next_count; ++index) {
          const std::span<const double> successor(next.data() + index * width, width);
          if (auto verdict = safe_set_verdict(
                  test_safe_set(safe_set, successor, absolute, relative), k + 1, successor)) {
            return attach(std::move(*verdict), k + 1, index);
          }
        }
      }
    } else {
      double* successor_data = next.data();
      for (std::size_t i = 0; i < current.count; ++i) {
        const std::span<const double> state(current.values.data() + i * width, width);
        for (std::size_t l = 0; l < disturbance.count; ++l, successor_data += width) {
          if (auto failure = interrupted()) {
            return FixedPlanOutcome{std::in_place_type<Failure>, std::move(*failure)};
          }
          const std::span<const double> w(disturbance.values.data() + l * external, external);
          const std::span<double> successor(successor_data, width);
          auto stepped = request.system.step_into(k, state, control, w, successor);
          if (const auto* refused = std::get_if<Diagnostic>(&stepped)) {
            return FixedPlanOutcome{
                std::in_place_type<DiagnosticList>,
                make_diagnostic_list(refused->code, refused->message, refused->kind,
                                     refused->detail)};
          }
          if (auto* failure = std::get_if<Failure>(&stepped)) {
            return FixedPlanOutcome{std::in_place_type<Failure>, std::move(*failure)};
          }
          if (accepts_every_point) {
            continue;
          }
          if (auto verdict = safe_set_verdict(
                  test_safe_set(safe_set, successor, absolute, relative), k + 1, successor)) {
            return attach(std::move(*verdict), k + 1, i * disturbance.count + l);
          }
        }
      }
    }

    if (auto failure = interrupted()) {
      return FixedPlanOutcome{std::in_place_type<Failure>, std::move(*failure)};
    }
    PointList successors{next_count, std::move(next)};
    const std::vector<std::size_t> kept = hull_of(successors, width);
    StageLinks& made = links[k + 1];
    made.parent.reserve(kept.size());
    made.disturbance.reserve(kept.size());
    for (const std::size_t index : kept) {
      made.parent.push_back(index / disturbance.count);
      made.disturbance.push_back(disturbance_kept[k][index % disturbance.count]);
    }
    current = gather(successors, width, kept);
    next = std::move(successors.values);

    auto built = build_candidate_set(request, k + 1, current.count, current.values);
    if (auto* refused = std::get_if<DiagnosticList>(&built)) {
      return FixedPlanOutcome{std::in_place_type<DiagnosticList>, std::move(*refused)};
    }
    stage_sets.push_back(std::get<sets::Set>(std::move(built)));
  }
  return Tube{std::move(stage_sets), optimization::Assurance::Numerical};
}

}  // namespace rym::detail
