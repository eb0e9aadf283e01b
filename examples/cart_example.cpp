// A cart on a rail, sampled every 0.5 s: state (position, velocity), control
// acceleration, and a gust that changes the velocity by up to 0.05 per stage. The program
// pushes a three-stage acceleration plan through the model from every corner of a small
// initial box under every gust extreme, checks that position and velocity stay within
// their limits, and asks how far from the origin the cart can end up. It then tries a
// plan that is too aggressive, a request with a mistake in it, and a cancelled run; and the
// plan over continuous accelerations with the smallest worst case.
//
// Every library call returns its answer as a value: a refusal is a Diagnostic (kind, code,
// message) and an interrupted or broken computation a Failure. Nothing throws.

#include <rym/rym.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace {

using rym::numeric::make_matrix;
using rym::numeric::make_vector;
using rym::numeric::Matrix;
using rym::numeric::MatrixInput;
using rym::numeric::Vector;

void print_diagnostic(const char* what, const rym::Diagnostic& diagnostic) {
  std::printf("%s refused: [%s] %s: %s\n", what, std::string(rym::to_string(diagnostic.kind)).c_str(),
              diagnostic.code.c_str(), diagnostic.message.c_str());
}

void print_failure(const char* what, const rym::Failure& failure) {
  std::printf("%s failed: [%s] %s\n", what, std::string(rym::to_string(failure.reason)).c_str(),
              failure.message.c_str());
}

// The value of a constructor's Result, or nothing after printing its Diagnostic.
template <class T>
std::optional<T> take(const char* what, rym::Result<T> result) {
  if (auto* diagnostic = std::get_if<rym::Diagnostic>(&result)) {
    print_diagnostic(what, *diagnostic);
    return std::nullopt;
  }
  return std::get<T>(std::move(result));
}

std::string format_point(std::span<const double> point) {
  std::string text = "(";
  for (std::size_t i = 0; i < point.size(); ++i) {
    char number[32];
    std::snprintf(number, sizeof number, "%s%.4g", i == 0 ? "" : ", ", point[i]);
    text += number;
  }
  return text + ")";
}

const std::vector<std::string> kLabels = {"position", "velocity"};

// |position| <= 1 and |velocity| <= 1, as an H-polyhedron.
std::optional<rym::sets::Set> make_limits(const std::string& id) {
  auto A = take("limit rows", make_matrix(MatrixInput{4, 2, {1, 0, -1, 0, 0, 1, 0, -1}}));
  const std::vector<double> bounds = {1, 1, 1, 1};
  auto b = take("limit bounds", make_vector(bounds));
  auto Aeq = take("no equalities", make_matrix(MatrixInput{0, 2, {}}));
  auto beq = take("no equality bounds", make_vector({}));
  if (!A || !b || !Aeq || !beq) {
    return std::nullopt;
  }
  return take("safe set", rym::sets::make_h_polyhedron({id, 2, kLabels},
                                                       {*A, *b, *Aeq, *beq}, std::nullopt));
}

// A V-polyhedron without rays from its vertex rows.
std::optional<rym::sets::Set> make_vertices(const std::string& id, std::size_t columns,
                                            std::vector<double> rows,
                                            std::vector<std::string> labels) {
  const std::size_t count = rows.size() / columns;
  auto V = take("vertices", make_matrix(MatrixInput{count, columns, std::move(rows)}));
  auto R = take("rays", make_matrix(MatrixInput{0, columns, {}}));
  if (!V || !R) {
    return std::nullopt;
  }
  return take("vertex set",
              rym::sets::make_v_polyhedron({id, columns, std::move(labels)}, {*V, *R}, std::nullopt));
}

// Prints what a fixed-plan run gave; returns the tube's terminal set, if any.
std::optional<rym::sets::Set> report(const char* what, const rym::FixedPlanOutcome& outcome) {
  if (const auto* tube = std::get_if<rym::Tube>(&outcome)) {
    std::printf("%s: tube of %zu stages\n", what, tube->stages.size());
    for (std::size_t k = 0; k < tube->stages.size(); ++k) {
      const auto representation = tube->stages[k].representation();
      const auto* points = std::get_if<rym::sets::VPolyhedron>(&representation);
      std::printf("  stage %zu: %s, %zu points\n", k, tube->stages[k].description()->id.c_str(),
                  points != nullptr ? points->V.rows() : std::size_t{1});
    }
    return tube->stages.back();
  }
  if (const auto* violation = std::get_if<rym::RobustViolation>(&outcome)) {
    std::printf("%s: robust violation at stage %llu, state %s\n", what,
                static_cast<unsigned long long>(violation->stage),
                format_point(violation->violating_successor).c_str());
  } else if (const auto* empty = std::get_if<rym::EmptyReach>(&outcome)) {
    std::printf("%s: no point left at stage %llu\n", what,
                static_cast<unsigned long long>(empty->stage));
  } else if (const auto* refusal = std::get_if<rym::DiagnosticList>(&outcome)) {
    print_diagnostic(what, refusal->front());
  } else {
    print_failure(what, std::get<rym::Failure>(outcome));
  }
  return std::nullopt;
}

}  // namespace

int main() {
  // x' = A x + B u + E w with a step of 0.5 s.
  rym::model::SystemDefinition definition;
  definition.dimensions = {2, 1, 1};
  definition.dynamics = rym::model::DynamicsInput{
      MatrixInput{2, 2, {1.0, 0.5, 0.0, 1.0}},
      MatrixInput{2, 1, {0.125, 0.5}},
      MatrixInput{2, 1, {0.0, 1.0}},
      {0.0, 0.0},
  };
  const std::vector<double> times = {0.0, 0.5, 1.0, 1.5};
  auto system = take("system", rym::model::make_system(definition, times));

  auto initial = make_vertices("start", 2, {-0.1, -0.1, 0.1, -0.1, -0.1, 0.1, 0.1, 0.1}, kLabels);
  auto gust = make_vertices("gust", 1, {-0.05, 0.05}, {});
  std::vector<rym::sets::Set> limits;
  for (int k = 0; k <= 3; ++k) {
    if (auto set = make_limits("limits-" + std::to_string(k))) {
      limits.push_back(*set);
    }
  }
  if (!system || !initial || !gust || limits.size() != 4) {
    return EXIT_FAILURE;
  }

  rym::RunOptions options;
  options.absolute_tolerance = 1e-9;
  options.relative_tolerance = 1e-9;
  constexpr std::uint64_t kPointLimit = 64;  // 4 corners x 2 x 2 x 2 gusts = 32 successors

  rym::FixedPlanRequest request{*system, *initial, {{1.0}, {0.0}, {-1.0}},
                                {*gust, *gust, *gust}, limits, "gentle"};
  const auto terminal = report("gentle plan", rym::propagate_fixed_plan(request, kPointLimit, options));
  if (!terminal) {
    return EXIT_FAILURE;
  }

  // Worst case of position^2 + velocity^2 / 4 = x' Q x / 2 over the reached end states.
  rym::optimization::QuadraticObjective energy{MatrixInput{2, 2, {2.0, 0.0, 0.0, 0.5}}, {0.0, 0.0}, 0.0};
  auto objective = rym::optimization::make_objective(energy, {rym::optimization::Assurance::Numerical, 1e-12, 1e-12});
  if (const auto* diagnostic = std::get_if<rym::Diagnostic>(&objective)) {
    print_diagnostic("objective", *diagnostic);
    return EXIT_FAILURE;
  }
  if (const auto* failure = std::get_if<rym::Failure>(&objective)) {
    print_failure("objective", *failure);
    return EXIT_FAILURE;
  }
  const auto worst = rym::evaluate_worst_case(
      *terminal, std::get<rym::optimization::Objective>(objective), kPointLimit, options);
  if (const auto* value = std::get_if<rym::WorstCaseValue>(&worst)) {
    std::printf("worst case: %.6g at %s over %llu vertices\n", value->worst_value,
                format_point(value->maximizer).c_str(),
                static_cast<unsigned long long>(value->evaluated_vertices));
  } else if (const auto* refusal = std::get_if<rym::DiagnosticList>(&worst)) {
    print_diagnostic("worst case", refusal->front());
    return EXIT_FAILURE;
  } else {
    std::printf("worst case: no answer\n");
    return EXIT_FAILURE;
  }

  // The same plan keeping only the vertices of each stage's convex hull: the same verdict
  // from fewer points, and the terminal set's own hull vertices.
  (void)report("gentle plan, hull-reduced",
               rym::propagate_fixed_plan(request, kPointLimit, options,
                                         rym::Reduction::ConvexHull));
  if (const auto hull = rym::sets::hull_vertices(*terminal); hull.index() == 0) {
    std::printf("terminal hull: %zu vertices\n",
                std::get<rym::sets::VPolyhedron>(std::get<rym::sets::Set>(hull).representation())
                    .V.rows());
  }

  // The plan with the smallest worst energy when each acceleration may be anywhere in
  // [-1.5, 1.5] and every stage must stay within the limits (cutting planes, Clp).
  const auto throttle = rym::sets::make_box({"throttle", 1, {}}, {-1.5}, {1.5});
  const rym::PlanOptimization best_plan{request.system, request.initial,
                                        std::get<rym::sets::Set>(throttle), request.disturbances,
                                        request.safe_sets, std::get<rym::optimization::Objective>(objective),
                                        "best", {1e-9, 1e-9}};
  const auto optimised = rym::optimize_plan(best_plan, options);
  if (const auto* plan = std::get_if<rym::OptimizedPlan>(&optimised)) {
    std::printf("optimised plan: (%.4f, %.4f, %.4f), worst case %.6g, gap %.2g after %llu LPs\n",
                plan->controls[0][0], plan->controls[1][0], plan->controls[2][0], plan->worst_value,
                plan->worst_value - plan->lower_bound,
                static_cast<unsigned long long>(plan->iterations));
  }

  // Full throttle for three stages leaves the velocity limit behind.
  rym::FixedPlanRequest aggressive = request;
  aggressive.controls = {{1.5}, {1.5}, {1.5}};
  aggressive.request_id = "aggressive";
  const auto overshoot = rym::propagate_fixed_plan(aggressive, kPointLimit, options);
  (void)report("aggressive plan", overshoot);

  // The same two questions answered without listing a point: sums of supports, which
  // scale to any state dimension and horizon.
  for (const rym::FixedPlanRequest* plan : {&request, &aggressive}) {
    const rym::VerifyOutcome verified = rym::verify_fixed_plan(*plan, options);
    if (const auto* certificate = std::get_if<rym::SafetyCertificate>(&verified)) {
      double smallest = 0.0;
      bool any = false;
      for (const rym::StageMargins& stage : certificate->stages) {
        for (const rym::ComparisonMargin& comparison : stage.comparisons) {
          smallest = any ? std::min(smallest, comparison.margin) : comparison.margin;
          any = true;
        }
      }
      std::printf("%s, verified without points: safe, smallest margin %.4g\n",
                  plan->request_id.c_str(), smallest);
    } else if (const auto* violation = std::get_if<rym::RobustViolation>(&verified)) {
      std::printf("%s, verified without points: unsafe at stage %llu\n", plan->request_id.c_str(),
                  static_cast<unsigned long long>(violation->stage));
    }
  }

  // A plan with two controls per stage for a model with one control input.
  rym::FixedPlanRequest mistaken = request;
  mistaken.controls = {{1.0, 0.0}, {0.0, 0.0}, {-1.0, 0.0}};
  mistaken.request_id = "mistaken";
  const auto refused = rym::propagate_fixed_plan(mistaken, kPointLimit, options);
  (void)report("mistaken plan", refused);

  // A stop requested on the options' token ends the run at its first check point. In a
  // real program another thread would hold the stop_source.
  std::stop_source stopper;
  rym::RunOptions stoppable = options;
  stoppable.stop = stopper.get_token();
  stopper.request_stop();
  const auto cancelled = rym::propagate_fixed_plan(request, kPointLimit, stoppable);
  (void)report("cancelled run", cancelled);

  const bool as_expected = std::holds_alternative<rym::OptimizedPlan>(optimised) &&
                           std::holds_alternative<rym::RobustViolation>(overshoot) &&
                           std::holds_alternative<rym::DiagnosticList>(refused) &&
                           std::holds_alternative<rym::Failure>(cancelled);
  return as_expected ? EXIT_SUCCESS : EXIT_FAILURE;
}
