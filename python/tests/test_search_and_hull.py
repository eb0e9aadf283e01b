"""Hull reduction of sets and tubes, the plan search, and the scenario a violation reports."""

import itertools
import os
import signal
import threading
import time

import numpy as np
import pytest

import rym

CANDIDATES = (0.6, 0.3, 0.0, -0.3, -0.6)


# ---- hull_vertices ----------------------------------------------------------------------

def test_hull_vertices_keeps_the_corners_in_stored_order():
    square = rym.VPolyhedron([[0.5, 0.5], [0, 0], [1, 0], [0, 0], [0.5, 0], [0, 1], [1, 1]],
                             name="square", labels=["x", "y"])
    hull = square.hull_vertices()
    assert type(hull) is rym.VPolyhedron
    assert np.array_equal(hull.V, [[0, 0], [1, 0], [0, 1], [1, 1]])
    assert (hull.name, hull.labels, len(square)) == ("square", ("x", "y"), 7)
    point = rym.Singleton([2.0, 3.0], name="p")
    for kept in (point, rym.Empty(2, name="none")):
        again = kept.hull_vertices()
        assert type(again) is type(kept) and again.name == kept.name
    assert np.array_equal(point.hull_vertices().point, [2.0, 3.0])


def double_integrator(stages):
    system = rym.System([[1.0, 1.0], [0.0, 1.0]], [[0.0], [0.0]], np.eye(2), stages=stages)
    gust = rym.box([-0.1, -0.1], [0.1, 0.1], as_vertices=True, name="w")
    return system, gust


def test_reduced_long_horizon_keeps_two_k_plus_two_points():
    # Unreduced, stage 60 would hold 4**60 points; the hull of stage k has 2k + 2 corners.
    system, gust = double_integrator(60)
    tube = rym.propagate(system, rym.Singleton([0.0, 0.0]), [0.0] * 60, gust, None, reduce=True)
    assert isinstance(tube, rym.Tube)
    assert [len(points) for points in tube.stages] == [1] + [2 * k + 2 for k in range(1, 61)]
    with pytest.raises(rym.Refused, match="fixed_plan.capacity"):
        rym.propagate(system, rym.Singleton([0.0, 0.0]), [0.0] * 60, gust, None)
    # Every kept point is a corner of the last stage: its own hull keeps it.
    assert np.array_equal(tube.final.hull_vertices().V, tube.stages[-1])


def test_hull_reduction_reports_the_rows_kept_and_stops_between_qhull_calls():
    square = rym.VPolyhedron([[0.5, 0.5], [0, 0], [1, 0], [0, 0], [0.5, 0], [0, 1], [1, 1]])
    reduced, report = square.hull_reduction()
    assert np.array_equal(reduced.V, square.hull_vertices().V)
    assert (report.points_in, report.points_kept, report.delta, report.status,
            report.affine_dimension) == (7, 4, 0.0, "Exact", 2)
    # A 3-D cloud goes to Qhull: its corners are kept, its interior points are within delta.
    cube = np.array(list(itertools.product([-1.0, 1.0], repeat=3)))
    inside = np.random.default_rng(3).uniform(-0.9, 0.9, size=(50, 3))
    cloud = rym.VPolyhedron(np.vstack([inside, cube]))
    result = cloud.hull_reduction()
    assert np.array_equal(result.set.V, cube)
    assert (result.report.points_in, result.report.points_kept, result.report.status) == (58, 8, "Reduced")
    assert 0.0 <= result.report.delta < 1e-12
    stop = rym.StopSource()
    stop.request_stop()
    with pytest.raises(rym.Cancelled, match="Hull reduction cancelled."):
        cloud.hull_reduction(stop=stop)
    assert square.hull_reduction(stop=stop).report.status == "Exact"  # no Qhull call, no check


def test_tube_reports_each_stage_reduction():
    system, gust = double_integrator(3)
    start = rym.Singleton([0.0, 0.0])
    tube = rym.propagate(system, start, [0.0] * 3, gust, None, reduce=True)
    # Stage k keeps its 2k + 2 corners, made from the corners before under 4 gust points.
    assert [(r.points_in, r.points_kept, r.delta, r.status) for r in tube.reduction] == [
        (1, 1, 0.0, "Trivial"), (4, 4, 0.0, "Exact"), (16, 6, 0.0, "Exact"), (24, 8, 0.0, "Exact")]
    assert [len(points) for points in tube.stages[1:]] == [r.points_kept for r in tube.reduction[1:]]
    assert [(r.points_in, r.points_kept) for r in tube.disturbance_reduction] == [(4, 4)] * 3
    assert repr(tube.reduction[2]) == ("HullReport(points_in=16, points_kept=6, delta=0.0, "
                                       "status='Exact', affine_dimension=2)")
    plain = rym.propagate(system, start, [0.0] * 3, gust, None)
    assert plain.reduction == () and plain.disturbance_reduction == ()


# ---- scenario of a violation and of a worst case ---------------------------------------

def test_violation_trajectory_replays_through_step(cart):
    system, start, gust, limits, _ = cart
    plan = [[1.5], [1.5], [1.5]]
    for reduce in (False, True):
        violation = rym.propagate(system, start, plan, gust, limits, reduce=reduce)
        assert isinstance(violation, rym.RobustViolation)
        assert violation.stage == 2 and len(violation.disturbance_indices) == 2
        trajectory = violation.trajectory
        assert trajectory.shape == (3, 2)
        state = start.V[violation.initial_index]
        assert np.array_equal(trajectory[0], state)
        for k, index in enumerate(violation.disturbance_indices):
            state = system.step(k, state, plan[k], gust.V[index])
            assert np.array_equal(trajectory[k + 1], state), k
        assert np.array_equal(state, violation.point)
    initial = rym.propagate(system, rym.Singleton([5.0, 0.0]), plan, gust, limits)
    assert (initial.stage, initial.initial_index, initial.disturbance_indices) == (0, 0, ())
    assert np.array_equal(initial.trajectory, [[5.0, 0.0]])


def test_worst_case_names_the_maximizer_row():
    vertices = rym.VPolyhedron([[0.0], [3.0], [-1.0], [3.0]])
    worst = rym.worst_case(vertices, rym.LinearObjective([1.0]))
    assert (worst.value, worst.maximizer_index) == (3.0, 1)
    assert rym.worst_case(rym.Singleton([2.0]), rym.LinearObjective([1.0])).maximizer_index == 0


# ---- search_plans ----------------------------------------------------------------------

@pytest.mark.parametrize("threads", [1, 4])
def test_b08_search_gives_the_cpp_answer(b08, threads):
    system, initial, boxes, objective = b08
    result = rym.search_plans(system, initial, [CANDIDATES] * 4, boxes, rym.Universal(4), objective,
                              request_id="b08", point_limit=256, vertex_limit=256, threads=threads)
    assert (result.plan_count, result.feasible_plans, result.disturbance_histories) == (625, 625, 160000)
    assert result.terminal_points == 160000
    assert (result.best_plan, result.best_worst_value, result.ties) == (33, 67.15060110140273, 3)
    assert np.array_equal(result.best_controls, [[0.6], [0.3], [0.3], [-0.3]])
    assert repr(result) == ("PlanSearchResult(plan_count=625, feasible_plans=625, "
                            "disturbance_histories=160000, best_plan=33, "
                            "best_worst_value=67.15060110140273, ties=3)")


def test_search_agrees_with_propagate_plan_by_plan(b08):
    # Plan i is the mixed-radix digits of i, stage 0 most significant; candidates as arrays.
    system, initial, boxes, objective = b08
    lists = [np.array([[0.6], [-0.6]]), np.array([0.3, 0.0, -0.3]), [0.3], [[0.0], [-0.3]]]
    result = rym.search_plans(system, initial, lists, boxes, None, objective, reduce=True)
    scores = []
    kept = 0
    for plan in itertools.product(*[np.asarray(entry, dtype=float).reshape(-1) for entry in lists]):
        tube = rym.propagate(system, initial, list(plan), boxes, None, reduce=True)
        scores.append(rym.worst_case(tube.final, objective).value)
        kept += len(tube.final)
    assert result.plan_count == len(scores) == 12
    assert result.best_worst_value == min(scores) and result.best_plan == scores.index(min(scores))
    # Histories are every disturbance history (four box corners over four stages) of every
    # plan; the reduced runs kept fewer points.
    assert (result.disturbance_histories, result.terminal_points) == (12 * 4 ** 4, kept)
    assert kept < 12 * 4 ** 4


def test_search_without_a_feasible_plan(cart):
    system, start, gust, limits, _ = cart
    result = rym.search_plans(system, start, [[1.5, 2.0]] * 3, gust, limits,
                              rym.LinearObjective([1.0, 0.0]))
    assert (result.plan_count, result.feasible_plans, result.disturbance_histories) == (8, 0, 0)
    assert result.best_plan is None and result.best_worst_value == float("inf") and result.ties == 0
    assert result.best_controls.shape == (0, 1)


@pytest.fixture(scope="module")
def slow_search():
    """Nine plans of the slow propagation of conftest's slow_run, each taking seconds."""
    system = rym.System([[1.0]], [[1.0]], [[1.0]], stages=2)
    gust = rym.VPolyhedron(np.linspace(-1.0, 1.0, 300).reshape(-1, 1), name="w")
    rows = 10_000
    safe = rym.HPolyhedron(np.ones((rows, 1)), np.full(rows, 1e6), name="wide")
    return dict(system=system, initial=rym.Singleton([0.0]), candidates=[[0.0, 0.1, 0.2]] * 2,
                disturbances=gust, safe_sets=safe, objective=rym.LinearObjective([1.0]),
                threads=4)


def stop_by_source(arguments):
    stop = rym.StopSource()
    threading.Timer(0.2, stop.request_stop).start()
    return dict(arguments, stop=stop), rym.Cancelled


def stop_by_deadline(arguments):
    return dict(arguments, deadline=0.2), rym.DeadlineExpired


def stop_by_ctrl_c(arguments):
    threading.Timer(0.2, os.kill, (os.getpid(), signal.SIGINT)).start()
    return arguments, KeyboardInterrupt


@pytest.mark.parametrize("interrupt", [stop_by_source, stop_by_deadline, stop_by_ctrl_c],
                         ids=["StopSource", "deadline", "Ctrl-C"])
def test_a_long_search_stops_promptly(slow_search, interrupt):
    arguments, exception = interrupt(slow_search)
    started = time.monotonic()
    with pytest.raises(exception):
        rym.search_plans(**arguments)
    assert time.monotonic() - started < 1.5


def test_a_stopped_search_raises_before_any_plan(b08):
    system, initial, boxes, objective = b08
    stop = rym.StopSource()
    stop.request_stop()
    with pytest.raises(rym.Cancelled, match="Fixed-plan propagation cancelled."):
        rym.search_plans(system, initial, [CANDIDATES] * 4, boxes, None, objective, stop=stop)
