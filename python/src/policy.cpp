// rym.optimize_policy, rym.verify_policy, rym.simulate_policy and their result types.

#include "bindings.hpp"
#include "fixed_plan_arguments.hpp"
#include "run.hpp"

#include <rym/analysis/policy.hpp>
#include <rym/analysis/policy_reach.hpp>
#include <rym/analysis/print.hpp>

#include <pybind11/stl.h>

#include <rym/sets/points.hpp>
#include <rym/sets/support.hpp>

#include <limits>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

namespace rym::python {

namespace {

// An optimised policy with the problem it was optimised for, so that it can be verified
// and simulated again.
struct PolicyObject {
  OptimizedPolicy answer;
  // Shared rather than copied: the answer and later calls such as verify_policy and project_policy
  // read the same problem, and it stays alive as long as some Python result refers to it. Const,
  // since the certificate in `answer` holds for this problem only as it was when solved.
  std::shared_ptr<const PolicyOptimization> problem;
};

// Carries no problem, unlike its two siblings: the reason and the shortfall are printed as they
// stand, with no comparison to put into words.
struct UndecidedPolicyObject {
  UndecidedPolicy answer;
};

// The counterpart of PolicyObject when the optimiser shows that nothing is feasible. The problem
// is kept because to_string needs it to put the failing comparison into words.
struct NoSafePolicyObject {
  NoSafePolicy answer;
  std::shared_ptr<const PolicyOptimization> problem;
};

// One flat record for four kinds of verdict. verify_policy fills just the fields its verdict uses
// and the others keep the defaults given here, so a zero margin on a "violation" means "not set",
// not "exactly on the boundary". Read `verdict` first.
struct PolicyVerdictObject {
  std::string verdict;  // "certified", "violation", "empty_reach", "undecided"
  // Its meaning follows the verdict: the stage of the least state margin when certified, otherwise
  // the stage where the violation, the empty reach or the undecided comparison lies.
  std::uint64_t stage = 0;
  bool on_control = false;
  std::uint64_t comparison = 0;
  double margin = 0.0;
  double rounding_bound = 0.0;
  bool decided_exactly = false;
  PolicyTrajectory trajectory;
  // The state and control dimensions, copied from the problem because the verdict does not hold
  // it; they give the trajectory arrays their width even when there are no rows.
  std::size_t n = 0, m = 0;
  std::string text;  // the library's line for the verdict, comparisons in words
  double least_margin = 0.0;  // certified: the least state margin, at `stage`
};

// The least state margin of a certificate and its stage; (inf, 0) without comparisons.
std::pair<double, std::uint64_t> least_state_margin(const PolicyCertificate& certificate) {
  // Starting from infinity lets the first finite margin replace it, and leaves (inf, 0) when no
  // stage has a comparison. Control margins are not looked at.
  std::pair<double, std::uint64_t> least{std::numeric_limits<double>::infinity(), 0};
  for (std::size_t k = 0; k < certificate.states.size(); ++k) {
    for (const ComparisonMargin& comparison : certificate.states[k].comparisons) {
      // The strict comparison keeps the earliest stage on a tie: margins {0.5, 0.2} at stage 0 and
      // {0.2} at stage 1 give (0.2, 0).
      if (comparison.margin < least.first) least = {comparison.margin, k};
    }
  }
  return least;
}

// Copies a list of rows into a two-dimensional array. The width is passed in and not read from the
// first row, so that no rows at all still give shape (0, width). Each row must have at least
// `width` entries; further ones would be dropped.
py::array rows_of(const std::vector<std::vector<double>>& rows, std::size_t width) {
  py::array_t<double> array(std::vector<py::ssize_t>{static_cast<py::ssize_t>(rows.size()),
                                                     static_cast<py::ssize_t>(width)});
  // The unchecked writer does no bounds tests of its own, so the loops below must stay within the
  // shape allocated above.
  auto writer = array.mutable_unchecked<2>();
  for (std::size_t r = 0; r < rows.size(); ++r) {
    for (std::size_t c = 0; c < width; ++c) {
      writer(static_cast<py::ssize_t>(r), static_cast<py::ssize_t>(c)) = rows[r][c];
    }
  }
  return array;
}

// A list of separate arrays, not one matrix, because samples of different channels may differ in
// dimension.
py::list measurements_of(const std::vector<std::vector<double>>& measurements) {
  py::list list;
  for (const auto& y : measurements) list.append(copy_of(y));
  return list;
}

// The shared Python form of a closed-loop run, used by simulate_policy, the worst scenario and the
// verdict's trajectory, so that the three have the same keys and shapes. An empty run gives (0,
// n), (0, m) and an empty list.
py::dict trajectory_of(const PolicyTrajectory& run, std::size_t n, std::size_t m) {
  py::dict result;
  result["states"] = rows_of(run.states, n);
  result["controls"] = rows_of(run.controls, m);
  result["measurements"] = measurements_of(run.measurements);
  return result;
}

// The refusal handed to to_std_vector for each vector converted here, the objective's rows and the
// initial point as well as measurements.
const ShapeRefusal kVectorShape{"policy.measurement",
                                "Every measurement the stage reads must be finite and of its "
                                "sample's dimension."};

// Converts a Python iterable of vectors. None for the whole argument gives an empty list, while
// None for one item gives an empty vector that holds its place, so later items keep their index:
// [None, [1, 2]] becomes {{}, {1, 2}}.
std::vector<std::vector<double>> vectors_of(py::handle value, const char* argument) {
  std::vector<std::vector<double>> vectors;
  if (value.is_none()) return vectors;
  for (py::handle item : value) {
    if (item.is_none()) {
      // The placeholder must be pushed, not skipped: callers match vectors to samples by position.
      vectors.emplace_back();
    } else {
      vectors.push_back(to_std_vector(item, argument, kVectorShape));
    }
  }
  return vectors;
}

// Accepts a linear objective object or a pair for the largest of several linear functions. The
// pair must be a real tuple of length two; a list of two items falls through to the argument
// error.
PolicyObjective objective_of(py::handle value) {
  if (py::isinstance<ObjectiveObject>(value)) return value.cast<const ObjectiveObject&>().objective;
  if (py::isinstance<py::tuple>(value) && py::len(value) == 2) {
    const py::tuple pair = value.cast<py::tuple>();
    LargestLinear largest;
    largest.coefficients = vectors_of(pair[0], "objective");
    // One offset per row of coefficients is expected, but the two lengths are not compared here.
    largest.offsets = to_std_vector(pair[1], "objective", kVectorShape);
    return largest;
  }
  raise_argument_error("objective", "a rym.Objective or a pair (rows, offsets)", value);
}

// Exactly one of the two ways of saying what the policy reads: information="state" (or
// nothing), or channels with their error sets; a mixture would leave one of them unread.
constexpr const char* kInformationCode = "policy.information";
constexpr const char* kInformationMessage =
    "A policy reads either the exact state or the listed channels with their error sets, not both.";

// Turns the three optional arguments into one Information value. The combinations are checked
// before any content is converted, so a contradictory call is refused as such even if its channels
// or errors are malformed too.
Information information_of(py::handle information, py::handle channels, py::handle errors) {
  // Even information="state" counts as given here: naming it together with channels is refused,
  // not ignored.
  if (!information.is_none() && !channels.is_none()) {
    raise_refused(Diagnostic{DiagnosticKind::Invalid, kInformationCode, kInformationMessage,
                             "information and channels both given"});
  }
  // Error sets belong to listed channels by position, so without channels there is nothing they
  // could apply to.
  if (channels.is_none() && !errors.is_none()) {
    raise_refused(Diagnostic{DiagnosticKind::Invalid, kInformationCode, kInformationMessage,
                             "errors given without channels"});
  }
  if (channels.is_none()) {
    // None and "state" mean the same; to_text is reached only for a value that is not None.
    if (!information.is_none() && to_text(information, "information") != "state") {
      raise_argument_error("information", "\"state\" (or channels=[...])", information);
    }
    return FullState{};
  }
  ChannelInformation result;
  // The order of the list matters: errors[i] below belongs to channels[i], and vertex_scenarios
  // finds a channel's error set by searching for its position here.
  for (py::handle c : channels) result.channels.push_back(to_count(c, "channels"));
  if (!errors.is_none()) {
    for (py::handle e : errors) {
      // Each entry is either one set, used for that channel's samples throughout, or an iterable
      // of sets, one per sample. Trying the single set first decides between them without
      // iterating over a set object.
      const SetObject* one = set_object(e);
      if (one != nullptr) {
        result.errors.emplace_back(one->set);
      } else {
        std::vector<sets::Set> list;
        for (py::handle s : e) list.push_back(to_set(s, "errors"));
        result.errors.emplace_back(std::move(list));
      }
    }
  }
  return result;
}

// Converts the Python arguments to a PolicyOptimization, runs the library on it, and maps the
// outcome to a result object or an exception. The problem is built once and shared with the
// result, so later verification and simulation see exactly what was optimised.
py::object optimize_policy(py::handle system_value, py::handle initial, py::handle control_sets,
                           py::handle disturbances, py::handle safe_sets, py::handle objective,
                           py::handle information, py::handle channels, py::handle errors,
                           py::handle request_id, py::handle gap_atol, py::handle gap_rtol,
                           py::handle iteration_limit, py::handle bound_radius,
                           py::handle point_limit, py::handle written_points, py::handle atol,
                           py::handle rtol, py::handle deadline, py::handle stop,
                           py::handle progress) {
  const auto& system = to_object<SystemObject>(system_value, "system", "a rym.System");
  const std::size_t stages = system.system.stage_count();
  const std::uint64_t n = system.system.dimensions().state;
  // A lone set is stored as one entry for the whole horizon; anything else must supply one set per
  // stage. This is done before the problem is built, so a bad control_sets is reported before a
  // bad initial.
  const SetObject* one = set_object(control_sets);
  model::Indexed<sets::Set> controls =
      one != nullptr ? model::Indexed<sets::Set>{one->set}
                     : model::Indexed<sets::Set>{stage_sets_argument(control_sets, stages, "control_sets", 0)};
  // The initialiser is positional, so its order must follow the fields of PolicyOptimization.
  // Braced initialisation also evaluates left to right, which fixes which of several bad arguments
  // is reported first. There is one more safe set than stages, because T stages pass through T + 1
  // states: T = 3 needs sets for states 0 to 3.
  auto problem = std::make_shared<PolicyOptimization>(PolicyOptimization{
      system.system, to_set(initial, "initial"), std::move(controls),
      stage_sets_argument(disturbances, stages, "disturbances", 0),
      stage_sets_argument(safe_sets, stages + 1, "safe_sets", n), objective_of(objective),
      to_text(request_id, "request_id"), information_of(information, channels, errors),
      GapTolerance{to_real(gap_atol, "gap_atol"), to_real(gap_rtol, "gap_rtol")},
      to_count(iteration_limit, "iteration_limit")});
  // These three are set by name after construction, which is possible because the pointer is still
  // to a non-const problem; the result objects then hold it as const.
  problem->bound_radius = to_real(bound_radius, "bound_radius");
  problem->point_limit = to_limit(point_limit, "point_limit");
  problem->written_points = to_limit(written_points, "written_points");
  RunScope scope(stop, deadline, to_real(atol, "atol"), to_real(rtol, "rtol"), kInterruptibleWork + 1);
  scope.show_progress(progress);
  // All Python arguments are converted by now, so the lambda touches C++ data only. Keep Python
  // handles out of it. The reference to `problem` is valid because the call finishes before this
  // function returns.
  PolicyOutcome outcome = run_released(
      scope, [&](const RunOptions& options) { return rym::optimize_policy(*problem, options); });
  // The case numbers are positions in the PolicyOutcome variant, so reordering its alternatives
  // means changing them here as well.
  switch (outcome.index()) {
    case 0:
      // The answer is moved out because it carries the gains, the certificate and the scenario;
      // `outcome` must not be read after this.
      return py::cast(PolicyObject{std::get<0>(std::move(outcome)), problem});
    case 1:
      return py::cast(NoSafePolicyObject{std::get<1>(outcome), problem});
    case 2:
      // There is no break: the switch relies on raise_refused not returning. Falling into the next
      // case would ask the variant for an alternative it does not hold.
      raise_refused(std::get<2>(outcome));
    case 4:
      return py::cast(UndecidedPolicyObject{std::get<4>(outcome)});
    default:
      raise_failure(std::get<3>(outcome));
  }
}

// Checks the policy against the problem stored with it, so a caller cannot pair it with different
// sets. A violation or an undecided comparison is a normal result with its own verdict; exceptions
// are kept for refusals and failures.
py::object verify_policy(const PolicyObject& policy, py::handle atol, py::handle rtol,
                         py::handle exact_limit, py::handle deadline, py::handle stop) {
  RunScope scope(stop, deadline, to_real(atol, "atol"), to_real(rtol, "rtol"), kInterruptibleWork + 1);
  const std::uint64_t limit = to_count(exact_limit, "exact_limit");
  // Both references lead into `policy`, which the caller holds during the call, so nothing is
  // copied for the run.
  PolicyVerifyOutcome outcome = run_released(scope, [&](const RunOptions& options) {
    return rym::verify_policy(*policy.problem, policy.answer.policy, options, limit);
  });
  PolicyVerdictObject verdict;
  // Set before the switch, since each verdict needs them to shape its trajectory, an empty one
  // included.
  verdict.n = policy.problem->system.dimensions().state;
  verdict.m = policy.problem->system.dimensions().control;
  switch (outcome.index()) {
    case 0: {
      verdict.verdict = "certified";
      const auto& certificate = std::get<0>(outcome);
      // Unpacks the pair into two fields at once. A certificate without state comparisons leaves
      // an infinite margin at stage 0.
      std::tie(verdict.least_margin, verdict.stage) = least_state_margin(certificate);
      // The text is made now, while the problem is at hand; the verdict keeps only the finished
      // string for __str__.
      verdict.text = to_string(certificate, *policy.problem);
      break;
    }
    case 1: {
      auto& violation = std::get<1>(outcome);
      verdict.verdict = "violation";
      verdict.stage = violation.stage;
      verdict.on_control = violation.on_control;
      verdict.comparison = violation.comparison;
      verdict.decided_exactly = violation.decided_exactly;
      verdict.text = to_string(violation, *policy.problem);
      // This must come after to_string above, which still reads the violation; moving the
      // trajectory first would hand it a violation whose scenario had been emptied.
      verdict.trajectory = std::move(violation.scenario.trajectory);
      break;
    }
    case 2:
      verdict.verdict = "empty_reach";
      // Only the stage is known here: no comparison was at fault, so the comparison fields keep
      // their defaults.
      verdict.stage = std::get<2>(outcome).stage;
      verdict.text = to_string(std::get<2>(outcome));
      break;
    case 3: {
      const auto& undecided = std::get<3>(outcome);
      verdict.verdict = "undecided";
      verdict.stage = undecided.stage;
      verdict.on_control = undecided.on_control;
      verdict.comparison = undecided.comparison;
      // Margin and rounding bound go together: the comparison stays undecided because the margin
      // is too small against the bound to settle its sign.
      verdict.margin = undecided.margin;
      verdict.rounding_bound = undecided.rounding_bound;
      verdict.text = to_string(undecided, *policy.problem);
      break;
    }
    case 4:
      raise_refused(std::get<4>(outcome));
    default:
      raise_failure(std::get<5>(outcome));
  }
  // Moved so that the trajectory and the text are not copied into the Python object.
  return py::cast(std::move(verdict));
}

// Runs the stored policy in closed loop on points the caller chooses. It neither checks them
// against the problem's uncertainty sets nor uses the safe sets, so a run returned from here says
// nothing about safety. It takes no deadline or stop.
py::object simulate_policy(const PolicyObject& policy, py::handle initial, py::handle disturbances,
                           py::handle errors) {
  const std::vector<double> x0 = to_std_vector(initial, "initial", kVectorShape);
  const std::vector<std::vector<double>> w = vectors_of(disturbances, "disturbances");
  std::vector<std::vector<double>> e = vectors_of(errors, "errors");
  // Without errors each sample still needs an entry, so one empty vector per sample is supplied: a
  // policy with four samples gets {{}, {}, {}, {}}. An empty list from the caller is different and
  // is passed on with no entries.
  if (errors.is_none()) e.assign(policy.answer.policy.samples.size(), {});
  auto run = rym::simulate_policy(policy.answer.policy, x0, w, e);
  // The two error alternatives are ruled out first, so the std::get below finds a trajectory.
  if (auto* refusal = std::get_if<DiagnosticList>(&run)) raise_refused(*refusal);
  if (auto* failure = std::get_if<Failure>(&run)) raise_failure(*failure);
  return trajectory_of(std::get<PolicyTrajectory>(run), policy.problem->system.dimensions().state,
                       policy.problem->system.dimensions().control);
}

// Bounds each coordinate of the closed loop over the whole of the problem's uncertainty. An empty
// reach comes back as an object, while refusals and failures are raised.
py::object policy_bounds(const PolicyObject& policy, py::handle deadline, py::handle stop) {
  // This call offers no tolerances, hence the two zeros.
  RunScope scope(stop, deadline, 0.0, 0.0, std::numeric_limits<std::uint64_t>::max());
  PolicyBoundsOutcome outcome = run_released(scope, [&](const RunOptions& options) {
    return rym::policy_bounds(*policy.problem, policy.answer.policy, options);
  });
  if (outcome.index() == 1) return wrap_empty_reach(std::get<1>(outcome));
  if (auto* refusal = std::get_if<DiagnosticList>(&outcome)) raise_refused(*refusal);
  if (auto* failure = std::get_if<Failure>(&outcome)) raise_failure(*failure);
  const PolicyBounds& bounds = std::get<PolicyBounds>(outcome);
  const std::size_t n = policy.problem->system.dimensions().state;
  const std::size_t m = policy.problem->system.dimensions().control;
  // Four arrays of matching shape: row k, column j of a lower and of its upper array bound the
  // same coordinate, with T + 1 rows for states and T for controls.
  py::dict out;
  out["states_lower"] = rows_of(bounds.states.lower, n);
  out["states_upper"] = rows_of(bounds.states.upper, n);
  out["controls_lower"] = rows_of(bounds.controls.lower, m);
  out["controls_upper"] = rows_of(bounds.controls.upper, m);
  return out;
}

// Supplies only the policy-specific step; reading the directions and building the result are left
// to projected_tube_of. The initial and safe sets are passed along as the context of the tube.
py::object project_policy(const PolicyObject& policy, py::handle directions, py::handle deadline,
                          py::handle stop) {
  const PolicyOptimization& problem = *policy.problem;
  return projected_tube_of(
      directions, problem.initial, problem.safe_sets, deadline, stop,
      [&](std::span<const double> first, std::span<const double> second, const RunOptions& options) {
        return rym::project_policy(problem, policy.answer.policy, first, second, options);
      });
}

// Evaluates the control law at one stage. `measurements` is matched to the policy's samples by
// position, and None may stand for one that is not to hand, which vectors_of turns into an empty
// vector.
py::array control(const PolicyObject& policy, py::handle stage, py::handle measurements) {
  const std::uint64_t k = to_count(stage, "stage");
  const std::vector<std::vector<double>> y = vectors_of(measurements, "measurements");
  auto u = rym::policy_control(policy.answer.policy, k, y);
  // The refusal here is a single Diagnostic, not the DiagnosticList of simulate_policy; testing
  // for the wrong one would not compile against this variant.
  if (auto* refusal = std::get_if<Diagnostic>(&u)) raise_refused(*refusal);
  if (auto* failure = std::get_if<Failure>(&u)) raise_failure(*failure);
  return copy_of(std::get<std::vector<double>>(u));
}

// Draws points of one uncertain set: a listed point uniformly, or, for a box or a bounded
// H-polyhedron, the maximiser of a Gaussian direction (a box's corner with random signs,
// a polytope's vertex).
struct PointDrawer {
  // Exactly one of the two members is set by drawer_of. draw tests this one first and otherwise
  // uses `support` without a test.
  std::optional<sets::PointView> points;
  std::optional<sets::SupportFunction> support;
};

// Prepares a set once so that many points can be drawn from it. Only the HPolyhedron
// representation takes the support path, which finds a vertex by maximising and needs no list of
// them; the other representations go through sets::points.
PointDrawer drawer_of(const sets::Set& set) {
  if (std::holds_alternative<sets::HPolyhedron>(set.representation())) {
    Result<sets::SupportFunction> made = sets::make_support_function(set);
    if (auto* refusal = std::get_if<Diagnostic>(&made)) raise_refused(*refusal);
    PointDrawer drawer;
    // Nonempty: the policy was optimised over it.
    drawer.support = std::get<sets::SupportFunction>(std::move(made));
    return drawer;
  }
  Result<sets::PointView> view = sets::points(set);
  if (auto* refusal = std::get_if<Diagnostic>(&view)) raise_refused(*refusal);
  return PointDrawer{std::get<sets::PointView>(std::move(view)), std::nullopt};
}

// Draws one point and advances the caller's generator. It is passed by reference because a copy
// would give the same point at each call.
std::vector<double> draw(const PointDrawer& drawer, std::mt19937_64& random) {
  if (drawer.points.has_value()) {
    // The upper bound of this distribution is inclusive, hence count() - 1: five points give
    // indices 0 to 4. The set must hold at least one point.
    std::uniform_int_distribution<std::size_t> index(0, drawer.points->count() - 1);
    return drawer.points->point(index(random));
  }
  const std::size_t p = drawer.support->dimension();
  std::normal_distribution<double> gauss;
  std::vector<double> direction(p), point(p);
  // Independent normal components make the direction uniform over all angles, so no axis is
  // favoured. For the box [-1, 1] x [-1, 1] the direction (0.3, -1.2) gives the corner (1, -1).
  // Vertices are not equally likely in general: one that is optimal for a wider cone of directions
  // is drawn more often.
  for (double& value : direction) value = gauss(random);
  (void)drawer.support->evaluate(direction, point);
  return point;
}

// The states of `count` closed-loop runs under vertex scenarios: the worst scenario first,
// then scenarios of vertices drawn at random from each set (seeded).
py::array vertex_scenarios(const PolicyObject& policy, py::handle count_value, py::handle seed_value) {
  const std::uint64_t count = to_count(count_value, "count");
  // One generator serves the whole call, so the same seed and arguments repeat the same runs. The
  // standard fixes the engine's output but not that of the distributions, so another standard
  // library may give other points.
  std::mt19937_64 random(to_count(seed_value, "seed"));
  const PolicyOptimization& problem = *policy.problem;
  const auto list_of = [](const sets::Set& set) { return drawer_of(set); };
  const auto pick = [&](const PointDrawer& drawer) { return draw(drawer, random); };
  const std::size_t T = problem.system.stage_count();
  const std::size_t n = problem.system.dimensions().state;
  const auto& samples = policy.answer.policy.samples;
  // Run 0 is the stored worst scenario, copied and not simulated again. It is present even when
  // `count` is 0.
  std::vector<std::vector<std::vector<double>>> runs{policy.answer.scenario.trajectory.states};
  const PointDrawer initial = list_of(problem.initial);
  // Disturbance drawers are indexed by stage. Error drawers are packed: samples of the exact state
  // have none, so this list can be shorter than the list of samples.
  std::vector<PointDrawer> disturbances, errors;
  for (const sets::Set& w : problem.disturbances) disturbances.push_back(list_of(w));
  // Null when the policy reads the full state. It is used only for a sample that has a channel,
  // and such samples exist only when channels were listed.
  const auto* channels = std::get_if<ChannelInformation>(&problem.information);
  for (const PolicySample& sample : samples) {
    if (!sample.channel.has_value()) continue;
    // Finds the sample's place in the channel list, which is also the place of its error sets.
    // With channels [2, 0], a sample of channel 0 gets position 1 and so errors[1]. The search
    // relies on the sample's channel being in the list.
    std::size_t position = 0;
    while (channels->channels[position] != *sample.channel) ++position;
    // The event picks the set for this sample when the channel was given a list; a channel with
    // one set uses it for each event.
    errors.push_back(list_of(model::lookup(channels->errors[position], sample.event)));
  }
  // Starts at 1 because run 0 is already there: count = 256 simulates 255 new runs. Draws go run
  // by run, so with the same seed a larger count extends the earlier runs and does not change
  // them.
  for (std::uint64_t r = 1; r < count; ++r) {
    // The drawing order is initial point, then disturbances by stage, then errors by sample.
    // Changing it would change the runs a given seed produces.
    std::vector<double> x0 = pick(initial);
    std::vector<std::vector<double>> w, e;
    for (const auto& view : disturbances) w.push_back(pick(view));
    // Walks the packed error drawers in step with the samples and must restart at 0 for each run.
    // For samples with channels (0, none, 2) it takes errors[0], an empty vector, then errors[1].
    std::size_t next = 0;
    for (const PolicySample& sample : samples) {
      e.push_back(sample.channel.has_value() ? pick(errors[next++]) : std::vector<double>{});
    }
    auto run = rym::simulate_policy(policy.answer.policy, x0, w, e);
    if (auto* refusal = std::get_if<DiagnosticList>(&run)) raise_refused(*refusal);
    if (auto* failure = std::get_if<Failure>(&run)) raise_failure(*failure);
    runs.push_back(std::get<PolicyTrajectory>(std::move(run)).states);
  }
  // Sized from the runs collected, not from `count`, so the array also fits when count is 0.
  py::array_t<double> array(std::vector<py::ssize_t>{static_cast<py::ssize_t>(runs.size()),
                                                     static_cast<py::ssize_t>(T + 1),
                                                     static_cast<py::ssize_t>(n)});
  auto writer = array.mutable_unchecked<3>();
  for (std::size_t r = 0; r < runs.size(); ++r) {
    // Inclusive of T: each run holds the initial state and the state after each of the T stages.
    for (std::size_t k = 0; k <= T; ++k) {
      for (std::size_t j = 0; j < n; ++j) {
        writer(static_cast<py::ssize_t>(r), static_cast<py::ssize_t>(k), static_cast<py::ssize_t>(j)) = runs[r][k][j];
      }
    }
  }
  return array;
}

// Uses Python's repr, which gives the shortest text that reads back as the same double.
// std::to_string would print 1e-9 as 0.000000 and hide small margins and gaps. It creates Python
// objects, so the interpreter lock must be held.
std::string float_text(double value) { return py::repr(py::float_(value)).cast<std::string>(); }

// These strings are part of the Python interface and are named in the class's documentation. The
// default stands for the empty safe set, so a new cause needs its own case or it would be reported
// under that name.
const char* cause_name(NoSafePolicy::Cause cause) {
  switch (cause) {
    case NoSafePolicy::Cause::SafetyRow:
      return "safety_row";
    case NoSafePolicy::Cause::EmptyControlSet:
      return "empty_control_set";
    default:
      return "empty_safe_set";
  }
}

// Per stage, the margins of its comparisons in the safe-set test's order.
py::list stage_margins(const std::vector<StageMargins>& stages) {
  py::list list;
  for (const StageMargins& stage : stages) {
    // A fresh list for each stage. A stage without comparisons still adds an empty one, so the
    // outer index remains the stage number.
    py::list margins;
    for (const ComparisonMargin& comparison : stage.comparisons) margins.append(comparison.margin);
    list.append(margins);
  }
  return list;
}

// Registers the policy class. The array, list and dict properties are built anew at each access,
// so changing what Python receives does not alter the policy, and a loop should read such a
// property once and keep it.
void bind_policy_object(py::module_& module) {
  py::class_<PolicyObject>(module, "OptimizedPolicy", R"doc(
The best causal affine policy u_k = v_k + sum_i K[k][i] (y_i - yhat_i) found, certified by
verify_policy: ``nominal`` ((T, m), the v_k), ``gains`` (per stage, a list of (sample,
(m, r) array) for the samples available there), ``samples`` (per sample: channel (None for
a state sample), event, state_stage, first_stage, dimension), ``worst_value`` (the worst
case of the objective over the exact closed loop, up to ``worst_rounding_bound``),
``lower_bound`` (a dual bound checked outside the solver), ``gap`` (worst_value +
worst_rounding_bound - lower_bound), ``converged`` (the gap within the tolerance),
``largest_gain`` (the largest gain magnitude), ``bound_radius`` (inf when the lower bound
holds for every policy of the class; else the radius of the program columns it holds over:
the one asked for, or four times the returned point's largest column when that is larger), ``certificate`` (a dict of "states" and "controls": per stage, the margins
of its comparisons), ``iterations``, ``cuts`` (0), and the worst scenario's closed-loop run
``scenario`` (a dict of states, controls, measurements). ``control(stage, measurements)``
applies the law: it reads only the samples available at ``stage``. ``str()`` is the
library's line for the policy and its certificate (the least state margin and where).
)doc")
      .def_property_readonly("nominal", [](const PolicyObject& self) {
        return rows_of(self.answer.policy.nominal, self.problem->system.dimensions().control);
      })
      .def_property_readonly("gains", [](const PolicyObject& self) {
        const std::size_t m = self.problem->system.dimensions().control;
        py::list stages;
        for (const auto& stage : self.answer.policy.gains) {
          py::list list;
          for (const SampleGain& gain : stage) {
            // The column count comes from the sample the gain applies to, so matrices within one
            // stage can differ in width.
            const std::size_t r = self.answer.policy.samples[gain.sample].dimension;
            std::vector<std::vector<double>> rows(m);
            for (std::size_t l = 0; l < m; ++l) {
              // The matrix is stored flat, row after row, with m * r entries. With m = 2 and r =
              // 3, row 1 takes entries 3 to 5.
              rows[l].assign(gain.matrix.begin() + static_cast<std::ptrdiff_t>(l * r),
                             gain.matrix.begin() + static_cast<std::ptrdiff_t>((l + 1) * r));
            }
            list.append(py::make_tuple(gain.sample, rows_of(rows, r)));
          }
          stages.append(list);
        }
        return stages;
      })
      .def_property_readonly("samples", [](const PolicyObject& self) {
        py::list list;
        for (const PolicySample& s : self.answer.policy.samples) {
          py::dict entry;
          // The conversion to py::object gives both branches of the conditional a common type,
          // which an int and a None object lack.
          entry["channel"] = s.channel.has_value() ? py::object(py::int_(*s.channel)) : py::none();
          entry["event"] = s.event;
          entry["state_stage"] = s.state_stage;
          entry["first_stage"] = s.first_stage;
          entry["dimension"] = s.dimension;
          list.append(entry);
        }
        return list;
      })
      .def_property_readonly("worst_value", [](const PolicyObject& self) { return self.answer.worst_value; })
      .def_property_readonly("lower_bound", [](const PolicyObject& self) { return self.answer.lower_bound; })
      .def_property_readonly("converged", [](const PolicyObject& self) { return self.answer.converged; })
      .def_property_readonly("iterations", [](const PolicyObject& self) { return self.answer.iterations; })
      .def_property_readonly("cuts", [](const PolicyObject& self) { return self.answer.cuts; })
      .def_property_readonly("gap", [](const PolicyObject& self) { return self.answer.gap; })
      .def_property_readonly("worst_rounding_bound", [](const PolicyObject& self) { return self.answer.worst_rounding_bound; })
      .def_property_readonly("largest_gain", [](const PolicyObject& self) { return self.answer.largest_gain; })
      .def_property_readonly("bound_radius", [](const PolicyObject& self) { return self.answer.bound_radius; })
      .def_property_readonly("certificate", [](const PolicyObject& self) {
        py::dict certificate;
        certificate["states"] = stage_margins(self.answer.certificate.states);
        certificate["controls"] = stage_margins(self.answer.certificate.controls);
        return certificate;
      })
      .def_property_readonly("scenario", [](const PolicyObject& self) {
        // The worst-case run stored by the optimiser, not a new simulation; vertex_scenarios
        // returns its states as run 0.
        return trajectory_of(self.answer.scenario.trajectory, self.problem->system.dimensions().state,
                             self.problem->system.dimensions().control);
      })
      .def("control", &control, py::arg("stage"), py::arg("measurements"))
      .def("vertex_scenarios", &vertex_scenarios, py::arg("count") = 256, py::arg("seed") = 0,
           "States ((count, T + 1, n)) of closed-loop runs under vertex scenarios: the worst "
           "scenario first, then a vertex drawn from each set (a listed point, or the maximiser "
           "of a random direction for a box or polytope stated by its rows).")
      .def("__str__", [](const PolicyObject& self) {
        return to_string(self.answer, *self.problem);
      })
      .def("__repr__", [](const PolicyObject& self) {
        // Recomputed from the certificate, so the printed margin agrees with the `certificate`
        // property. It covers state comparisons only; a tighter control margin does not show here.
        const auto [margin, stage] = least_state_margin(self.answer.certificate);
        return "OptimizedPolicy(worst_value=" + float_text(self.answer.worst_value) +
               ", lower_bound=" + float_text(self.answer.lower_bound) +
               ", gap=" + float_text(self.answer.gap) +
               ", largest_gain=" + float_text(self.answer.largest_gain) +
               ", converged=" + (self.answer.converged ? "True" : "False") +
               ", iterations=" + std::to_string(self.answer.iterations) +
               ", least_margin=" + float_text(margin) + ", least_margin_stage=" + std::to_string(stage) + ")";
      });
}

}  // namespace

// Called from outside this file to register its classes and functions; the rest has internal
// linkage.
void bind_policy(py::module_& module) {
  // Classes are registered before the functions that take them, because pybind11 writes the type
  // names into a function's signature when it is defined.
  bind_policy_object(module);
  py::class_<NoSafePolicyObject>(module, "NoSafePolicy", R"doc(
No policy is robustly safe. ``cause`` "safety_row": relaxing every robust comparison by
``shortfall`` is the least that makes one feasible, and comparison ``row`` of stage
``stage`` (of the control set when ``on_control``) is tight there; ``checked``: the
infeasibility was proven by a checked Farkas certificate, for every policy when
``bound_radius`` is inf, else for those whose program columns lie within it. "empty_control_set" and
"empty_safe_set": the set of stage ``stage`` admits nothing. ``str()`` says it in words:
the stage, the comparison from its set's labels, and by how much it cannot be met.
)doc")
      .def_property_readonly("cause", [](const NoSafePolicyObject& self) { return cause_name(self.answer.cause); })
      .def_property_readonly("stage", [](const NoSafePolicyObject& self) { return self.answer.stage; })
      .def_property_readonly("on_control", [](const NoSafePolicyObject& self) { return self.answer.on_control; })
      .def_property_readonly("row", [](const NoSafePolicyObject& self) { return self.answer.row; })
      .def_property_readonly("shortfall", [](const NoSafePolicyObject& self) { return self.answer.shortfall; })
      .def_property_readonly("checked", [](const NoSafePolicyObject& self) { return self.answer.checked; })
      .def_property_readonly("bound_radius", [](const NoSafePolicyObject& self) { return self.answer.bound_radius; })
      .def("__str__", [](const NoSafePolicyObject& self) { return to_string(self.answer, *self.problem); })
      .def("__repr__", [](const NoSafePolicyObject& self) {
        std::string out = std::string("NoSafePolicy(cause='") + cause_name(self.answer.cause) +
                          "', stage=" + std::to_string(self.answer.stage);
        // Only this cause concerns a particular comparison. For an empty control or safe set the
        // stage says it all, so the row, shortfall and proof fields are left out of the text.
        if (self.answer.cause == NoSafePolicy::Cause::SafetyRow) {
          out += std::string(", on_control=") + (self.answer.on_control ? "True" : "False") +
                 ", row=" + std::to_string(self.answer.row) +
                 ", shortfall=" + float_text(self.answer.shortfall) +
                 ", checked=" + (self.answer.checked ? "True" : "False");
        }
        return out + ")";
      });
  py::class_<UndecidedPolicyObject>(module, "UndecidedPolicy", R"doc(
Neither a certified policy nor a checked proof that none is safe: ``reason`` says which step
did not conclude; ``shortfall`` is the least uniform relaxation when the program was
infeasible without a checked proof (else 0).
)doc")
      .def_property_readonly("reason", [](const UndecidedPolicyObject& self) { return self.answer.reason; })
      .def_property_readonly("shortfall", [](const UndecidedPolicyObject& self) { return self.answer.shortfall; })
      .def("__repr__", [](const UndecidedPolicyObject& self) {
        return std::string("UndecidedPolicy(reason='") + self.answer.reason +
               "', shortfall=" + float_text(self.answer.shortfall) + ")";
      });
  py::class_<PolicyVerdictObject>(module, "PolicyVerdict", R"doc(
The verdict of verify_policy: ``verdict`` "certified", "violation" (``stage``,
``on_control``, ``comparison``, the simulated ``trajectory`` of its scenario, and
``decided_exactly`` when only exact arithmetic shows it, the simulated point then passing
the floating-point test), "empty_reach" (``stage``) or "undecided" (``margin`` within
``rounding_bound`` after ``exact_limit`` comparisons of the same stage's set were already
decided exactly); when certified, ``least_margin`` is the least state margin, at
``stage``. ``str()`` is the library's line for the verdict, comparisons in words.
)doc")
      .def_property_readonly("verdict", [](const PolicyVerdictObject& self) { return self.verdict; })
      .def_property_readonly("certified", [](const PolicyVerdictObject& self) { return self.verdict == "certified"; })
      .def_property_readonly("stage", [](const PolicyVerdictObject& self) { return self.stage; })
      .def_property_readonly("on_control", [](const PolicyVerdictObject& self) { return self.on_control; })
      .def_property_readonly("comparison", [](const PolicyVerdictObject& self) { return self.comparison; })
      .def_property_readonly("margin", [](const PolicyVerdictObject& self) { return self.margin; })
      .def_property_readonly("rounding_bound", [](const PolicyVerdictObject& self) { return self.rounding_bound; })
      .def_property_readonly("decided_exactly", [](const PolicyVerdictObject& self) { return self.decided_exactly; })
      .def_property_readonly("least_margin", [](const PolicyVerdictObject& self) { return self.least_margin; })
      .def_property_readonly("trajectory", [](const PolicyVerdictObject& self) {
        return trajectory_of(self.trajectory, self.n, self.m);
      })
      .def("__str__", [](const PolicyVerdictObject& self) { return self.text; })
      .def("__repr__", [](const PolicyVerdictObject& self) {
        std::string out = "PolicyVerdict('" + self.verdict + "'";
        if (self.verdict == "certified") {
          return out + ", least_margin=" + float_text(self.least_margin) +
                 ", stage=" + std::to_string(self.stage) + ")";
        }
        out += ", stage=" + std::to_string(self.stage);
        // Returns early because no comparison belongs to an empty reach; the defaults would
        // otherwise read as comparison 0 of the state set.
        if (self.verdict == "empty_reach") return out + ")";
        out += std::string(", on_control=") + (self.on_control ? "True" : "False") +
               ", comparison=" + std::to_string(self.comparison);
        // The margin and its bound are set for this verdict alone; a violation would print two
        // zeros.
        if (self.verdict == "undecided") {
          out += ", margin=" + float_text(self.margin) + ", rounding_bound=" + float_text(self.rounding_bound);
        }
        return out + ")";
      });

  // The names must follow the C++ parameter order, since pybind11 pairs them by position. The
  // parameters are plain handles, so a value of the wrong type gets past pybind11 and is reported
  // by the converters in optimize_policy under its argument's name. The defaults are repeated in
  // the signature text below and must be changed in both places; 1 << 20 is the 1048576 shown
  // there.
  module.def("optimize_policy", &optimize_policy, py::arg("system"), py::arg("initial"),
             py::arg("control_sets"), py::arg("disturbances"), py::arg("safe_sets"),
             py::arg("objective"), py::kw_only(), py::arg("information") = py::none(),
             py::arg("channels") = py::none(), py::arg("errors") = py::none(),
             py::arg("request_id") = py::str("policy"), py::arg("gap_atol") = 1e-9,
             py::arg("gap_rtol") = 1e-9, py::arg("iteration_limit") = 1000,
             py::arg("bound_radius") = 1e4, py::arg("point_limit") = 1 << 20,
             py::arg("written_points") = 192, py::arg("atol") = 0.0,
             py::arg("rtol") = 0.0, py::arg("deadline") = py::none(), py::arg("stop") = py::none(),
             py::arg("progress") = false,
             R"doc(optimize_policy(system, initial, control_sets, disturbances, safe_sets, objective, *, information=None, channels=None, errors=None, request_id="policy", gap_atol=1e-9, gap_rtol=1e-9, iteration_limit=1000, bound_radius=10000.0, point_limit=1048576, written_points=192, atol=0.0, rtol=0.0, deadline=None, stop=None, progress=False) -> OptimizedPolicy | NoSafePolicy

The causal affine feedback policy whose worst case of ``objective`` (a linear rym.Objective,
or a pair (rows, offsets) for the largest of several linear functions) over the last stage
is smallest among the policies that keep every state in its safe set and every control in
its control set under every initial point, disturbance and measurement error.
information="state" (the default) measures every state exactly at its release;
channels=[...] reads those channels of the system instead, with ``errors`` one error set
per channel (or a list of one per sample). Giving information and channels, or errors
without channels, is refused ("policy.information"). Sets as for optimize_plan; initial,
disturbance and error sets bounded: points, boxes, or bounded H-polyhedra listed by their
exact vertices (at most ``point_limit`` choices of rows tried, None for no limit). A
listed set of more than ``written_points`` points (None: every list written out) enters by
its extreme points and then the rows its solutions violate; the optimum is the same.
``lower_bound`` and an infeasibility proof hold for every policy when the program's rows
bound its columns (boxes, polytopes and listed sets around their centre, bounded control
and safe sets); otherwise over the
program columns within ``bound_radius`` (widened for the lower bound to four times the
returned point's largest column).
)doc");
  // `policy` is typed as the bound class, so pybind11 itself rejects anything else, such as a
  // NoSafePolicy returned by an infeasible problem. The tolerances are given afresh and are not
  // taken from the optimisation.
  module.def("verify_policy", &verify_policy, py::arg("policy"), py::kw_only(), py::arg("atol") = 0.0,
             py::arg("rtol") = 0.0, py::arg("exact_limit") = 64, py::arg("deadline") = py::none(),
             py::arg("stop") = py::none(),
             R"doc(verify_policy(policy, *, atol=0.0, rtol=0.0, exact_limit=64, deadline=None, stop=None) -> PolicyVerdict

Robust verification of an OptimizedPolicy on its own problem through the closed loop's
affine map, with a rigorous rounding bound; a comparison within that bound is decided in
exact rational arithmetic (at most ``exact_limit`` per stage's set, the next is "undecided"). A
violation's scenario is simulated through the plant, the channels and the policy.
)doc");
  module.def("policy_bounds", &policy_bounds, py::arg("policy"), py::kw_only(),
             py::arg("deadline") = py::none(), py::arg("stop") = py::none(),
             R"doc(policy_bounds(policy, *, deadline=None, stop=None) -> dict | EmptyReach

The exact per-stage bounds of every state and control coordinate of the policy's closed
loop on its own problem, each rounded outward to the next double: a dict of
``states_lower`` and ``states_upper`` ((T + 1, n)) and ``controls_lower`` and
``controls_upper`` ((T, m)). Computed from the closed loop's exact rational map over every
initial, disturbance and error point, never from sampled runs.
)doc");
  // The default pair is created once, when the module is set up, and shared by later calls; a
  // tuple cannot be changed, so no call can affect the next.
  module.def("project_policy", &project_policy, py::arg("policy"),
             py::arg("directions") = py::make_tuple(0, 1), py::kw_only(),
             py::arg("deadline") = py::none(), py::arg("stop") = py::none(),
             R"doc(project_policy(policy, directions=(0, 1), *, deadline=None, stop=None) -> ProjectedTube | EmptyReach

Every stage's state reach set of the policy's closed loop projected onto the plane of two
directions (as for project_all), exactly: each uncertainty block's points mapped by the
closed loop's exact rational coefficients, rounded once, their hulls summed.
``rym.plot.tube`` draws it, with the problem's safe sets.
)doc");
  // `errors` may be left out even for a policy that reads channels; None is then replaced by one
  // empty vector per sample.
  module.def("simulate_policy", &simulate_policy, py::arg("policy"), py::arg("initial"),
             py::arg("disturbances"), py::arg("errors") = py::none(),
             R"doc(simulate_policy(policy, initial, disturbances, errors=None) -> dict

The plant, the channels and the policy in closed loop from ``initial`` under T
``disturbances`` and one error per sample (None: every sample exact, as for full state):
a dict of ``states`` ((T + 1, n)), ``controls`` ((T, m)) and ``measurements`` (one array
per sample).
)doc");
}

}  // namespace rym::python
