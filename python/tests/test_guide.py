"""The guide's examples through Python, against what the C++ example program prints and
against a plain re-statement of the propagation over System.step."""

import itertools

import numpy as np
import pytest

import rym


def test_cart_plan_matches_the_cpp_example(cart):
    system, start, gust, limits, plan = cart
    tube = rym.propagate(system, start, plan, gust, limits, request_id="gentle", point_limit=64,
                         atol=1e-9, rtol=1e-9)
    assert isinstance(tube, rym.Tube)
    assert [len(points) for points in tube.stages] == [4, 8, 16, 32]
    assert [s.name for s in tube.sets] == ["start"] + [f"fixed-plan/5:start6:gentle{k}" for k in (1, 2, 3)]
    assert tube.sets[0] is not None and tube.sets[3].labels == ("position", "velocity")
    assert tube.assurance == "numerical"
    energy = rym.QuadraticObjective([[2.0, 0.0], [0.0, 0.5]], [0.0, 0.0], 0.0, atol=1e-12, rtol=1e-12)
    worst = rym.worst_case(tube.final, energy, vertex_limit=64)
    # The C++ example prints: worst case: 0.69625 at (0.825, 0.25) over 32 vertices
    assert worst.value == pytest.approx(0.69625, abs=5e-6)
    np.testing.assert_allclose(worst.maximizer, [0.825, 0.25], atol=5e-5)
    assert worst.evaluated_vertices == 32
    # The maximizer is the first vertex reaching the value, and the value its evaluation.
    values = [energy(v) for v in tube.stages[3]]
    assert worst.value == max(values)
    assert worst.maximizer_index == values.index(max(values))
    assert np.array_equal(worst.maximizer, tube.stages[3][worst.maximizer_index])


def test_tube_points_are_the_steps_in_candidate_major_order(cart):
    system, start, gust, limits, plan = cart
    tube = rym.propagate(system, start, plan, gust, limits)
    points = [np.asarray(start.V)]
    for k in range(3):
        points.append(np.array([system.step(k, x, plan[k], w) for x, w in
                                itertools.product(points[-1], gust.V)]))
    for stage, expected in enumerate(points):
        assert np.array_equal(tube.stages[stage], expected), stage


@pytest.mark.parametrize("controls, expected", [
    # The C++ example: robust violation at stage 2, state (0.525, 1.3).
    ([[1.5], [1.5], [1.5]], rym.RobustViolation),
    ([1.0, 0.0, -1.0], rym.Tube),
    (np.array([[1.0], [0.0], [-1.0]], order="F"), rym.Tube),
    ([np.int64(1), np.float32(0.0), [-1]], rym.Tube),
])
def test_verdicts_are_returned(cart, controls, expected):
    system, start, gust, limits, _ = cart
    result = rym.propagate(system, start, controls, gust, limits, point_limit=64)
    assert type(result) is expected
    if expected is rym.RobustViolation:
        assert result.stage == 2
        np.testing.assert_allclose(result.point, [0.525, 1.3], atol=5e-5)


def test_mistaken_and_cancelled_plans_raise(cart):
    system, start, gust, limits, _ = cart
    with pytest.raises(rym.Refused) as refused:
        rym.propagate(system, start, [[1.0, 0.0], [0.0, 0.0], [-1.0, 0.0]], gust, limits)
    assert str(refused.value) == ("fixed_plan.stage.dimension: Control or disturbance dimension "
                                  "differs from model. (stage 0: control has 2 entries, the model "
                                  "takes 1)")
    assert refused.value.kind == "Invalid"
    assert refused.value.detail == "stage 0: control has 2 entries, the model takes 1"
    assert refused.value.diagnostics == (rym.Diagnostic(
        "fixed_plan.stage.dimension", "Invalid", "Control or disturbance dimension differs from model.",
        "stage 0: control has 2 entries, the model takes 1"),)
    stop = rym.StopSource()
    stop.request_stop()
    with pytest.raises(rym.Cancelled, match="Fixed-plan propagation cancelled."):
        rym.propagate(system, start, [1.0, 0.0, -1.0], gust, limits, stop=stop)


def test_empty_reach_names_the_stage(cart):
    system, start, gust, limits, plan = cart
    assert rym.propagate(system, rym.Empty(2), plan, gust, limits).stage == 0
    no_gust = rym.VPolyhedron(np.zeros((0, 1)))
    result = rym.propagate(system, start, plan, [gust, no_gust, gust], limits)
    assert isinstance(result, rym.EmptyReach) and result.stage == 2


def test_reduce_selects_the_reducing_propagation(cart):
    system, start, gust, limits, plan = cart
    plain = rym.propagate(system, start, plan, gust, limits)
    reduced = rym.propagate(system, start, plan, gust, limits, reduce=True)
    assert isinstance(reduced, rym.Tube) and len(reduced) == len(plain) == 4
    # The reduced stages keep only points of the unreduced ones.
    for kept, every in zip(reduced.stages, plain.stages):
        assert {tuple(p) for p in kept} <= {tuple(p) for p in every}


def test_b08_search_reaches_the_cpp_reference(b08):
    # The driver's b08_rounded fixture checks these four numbers.
    system, initial, boxes, objective = b08
    best, ties, histories = float("inf"), 0, 0
    plans = list(itertools.product((0.6, 0.3, 0.0, -0.3, -0.6), repeat=4))
    for number, plan in enumerate(plans):
        tube = rym.propagate(system, initial, plan, boxes, rym.Universal(4),
                             request_id=f"b08-plan-{number}", point_limit=256)
        histories += len(tube.final)
        worst = rym.worst_case(tube.final, objective, vertex_limit=256).value
        if worst < best - 1e-8:
            best, ties = worst, 1
        elif abs(worst - best) <= 1e-8:
            ties += 1
    assert (len(plans), histories, ties) == (625, 160000, 3)
    assert abs(best - 67.150601101407) <= 1e-8


def test_step_is_the_library_transition(cart):
    system = cart[0]
    assert np.array_equal(system.step(0, [0.0, 0.0], [1.0], [0.0]), [0.125, 0.5])
    assert (system.state_dimension, system.control_dimension, system.external_dimension,
            system.stages) == (2, 1, 1, 3)
    assert np.array_equal(system.times, [0.0, 0.5, 1.0, 1.5])
    assert repr(system) == "System(n=2, m=1, p=1, stages=3, channels=0)"
