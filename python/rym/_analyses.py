"""The analyses with Python signatures over the compiled functions, so that a misspelt or
missing argument is Python's own TypeError naming it ("propagate() got an unexpected
keyword argument 'pointlimit'") rather than a list of the compiled overloads."""

from . import _rym

__all__ = ["worst_case", "propagate", "search_plans", "verify", "support", "support_over_horizon",
           "worst_case_linear", "optimize_plan", "optimize_policy", "verify_policy", "simulate_policy",
           "policy_bounds", "project_policy", "project",
           "project_all", "project_set"]


def worst_case(set, objective, *, vertex_limit=None, atol=0.0, rtol=0.0, deadline=None, stop=None):
    return _rym.worst_case(set, objective, vertex_limit=vertex_limit, atol=atol, rtol=rtol,
                           deadline=deadline, stop=stop)


def propagate(system, initial, controls, disturbances, safe_sets, *, request_id="run",
              point_limit=1 << 20, reduce=False, atol=0.0, rtol=0.0, deadline=None, stop=None,
              progress=False):
    return _rym.propagate(system, initial, controls, disturbances, safe_sets, request_id=request_id,
                          point_limit=point_limit, reduce=reduce, atol=atol, rtol=rtol,
                          deadline=deadline, stop=stop, progress=progress)


def search_plans(system, initial, candidates, disturbances, safe_sets, objective, *,
                 request_id="search", point_limit=1 << 20, vertex_limit=None, reduce=False,
                 tie_tolerance=1e-8, threads=0, atol=0.0, rtol=0.0, deadline=None, stop=None,
                 progress=False):
    return _rym.search_plans(system, initial, candidates, disturbances, safe_sets, objective,
                             request_id=request_id, point_limit=point_limit,
                             vertex_limit=vertex_limit, reduce=reduce, tie_tolerance=tie_tolerance,
                             threads=threads, atol=atol, rtol=rtol, deadline=deadline, stop=stop,
                             progress=progress)


def verify(system, initial, controls, disturbances, safe_sets, *, request_id="verify", atol=0.0,
           rtol=0.0, replay_limit=1024, deadline=None, stop=None):
    return _rym.verify(system, initial, controls, disturbances, safe_sets, request_id=request_id,
                       atol=atol, rtol=rtol, replay_limit=replay_limit, deadline=deadline,
                       stop=stop)


def support(system, initial, controls, disturbances, stage, direction, *, safe_sets=None,
            request_id="support", deadline=None, stop=None):
    return _rym.support(system, initial, controls, disturbances, stage, direction,
                        safe_sets=safe_sets, request_id=request_id, deadline=deadline, stop=stop)


def support_over_horizon(system, initial, controls, disturbances, direction, *, safe_sets=None,
                         request_id="horizon", deadline=None, stop=None):
    return _rym.support_over_horizon(system, initial, controls, disturbances, direction,
                                     safe_sets=safe_sets, request_id=request_id,
                                     deadline=deadline, stop=stop)


def worst_case_linear(system, initial, controls, disturbances, objective, *, safe_sets=None,
                      request_id="worst", deadline=None, stop=None):
    return _rym.worst_case_linear(system, initial, controls, disturbances, objective,
                                  safe_sets=safe_sets, request_id=request_id, deadline=deadline,
                                  stop=stop)


def optimize_plan(system, initial, control_sets, disturbances, safe_sets, objective, *,
                  request_id="optimize", gap_atol=1e-9, gap_rtol=1e-9, iteration_limit=1000,
                  point_limit=None, atol=0.0, rtol=0.0, deadline=None, stop=None, progress=False):
    return _rym.optimize_plan(system, initial, control_sets, disturbances, safe_sets, objective,
                              request_id=request_id, gap_atol=gap_atol, gap_rtol=gap_rtol,
                              iteration_limit=iteration_limit, point_limit=point_limit, atol=atol,
                              rtol=rtol, deadline=deadline, stop=stop, progress=progress)


def optimize_policy(system, initial, control_sets, disturbances, safe_sets, objective, *,
                    information=None, channels=None, errors=None, request_id="policy",
                    gap_atol=1e-9, gap_rtol=1e-9, iteration_limit=1000, bound_radius=1e4,
                    point_limit=1 << 20, written_points=192, atol=0.0, rtol=0.0, deadline=None,
                    stop=None, progress=False):
    return _rym.optimize_policy(system, initial, control_sets, disturbances, safe_sets, objective,
                                information=information, channels=channels, errors=errors,
                                request_id=request_id, gap_atol=gap_atol, gap_rtol=gap_rtol,
                                iteration_limit=iteration_limit, bound_radius=bound_radius,
                                point_limit=point_limit, written_points=written_points,
                                atol=atol, rtol=rtol, deadline=deadline, stop=stop,
                                progress=progress)


def verify_policy(policy, *, atol=0.0, rtol=0.0, exact_limit=64, deadline=None, stop=None):
    return _rym.verify_policy(policy, atol=atol, rtol=rtol, exact_limit=exact_limit,
                              deadline=deadline, stop=stop)


def simulate_policy(policy, initial, disturbances, errors=None):
    return _rym.simulate_policy(policy, initial, disturbances, errors)


def policy_bounds(policy, *, deadline=None, stop=None):
    return _rym.policy_bounds(policy, deadline=deadline, stop=stop)


def project_policy(policy, directions=(0, 1), *, deadline=None, stop=None):
    return _rym.project_policy(policy, directions, deadline=deadline, stop=stop)


def project(system, initial, controls, disturbances, stage, directions=(0, 1), *, safe_sets=None,
            request_id="project", deadline=None, stop=None):
    return _rym.project(system, initial, controls, disturbances, stage, directions,
                        safe_sets=safe_sets, request_id=request_id, deadline=deadline, stop=stop)


def project_all(system, initial, controls, disturbances, directions=(0, 1), *, safe_sets=None,
                request_id="project", deadline=None, stop=None):
    return _rym.project_all(system, initial, controls, disturbances, directions,
                            safe_sets=safe_sets, request_id=request_id, deadline=deadline,
                            stop=stop)


def project_set(set, directions=(0, 1)):
    return _rym.project_set(set, directions)


for _function in (worst_case, propagate, search_plans, verify, support, support_over_horizon,
                  worst_case_linear,
                  optimize_plan, optimize_policy, verify_policy, simulate_policy, project,
                  project_all, project_set):
    _function.__doc__ = getattr(_rym, _function.__name__).__doc__
    _function.__module__ = "rym"
del _function
