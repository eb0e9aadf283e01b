"""Bad input raises the right exception, carrying the library's code where it has one."""

import numpy as np
import pytest

import rym

NAN, INF = float("nan"), float("inf")
RAGGED = [[1.0, 2.0], [3.0]]


def system():
    return rym.System([[1.0, 0.5], [0.0, 1.0]], [0.125, 0.5], [0.0, 1.0], stages=2)


def run(**changes):
    arguments = dict(system=system(), initial=rym.Singleton([0.0, 0.0]), controls=[0.0, 0.0],
                     disturbances=rym.VPolyhedron([[-0.1], [0.1]]), safe_sets=rym.Universal(2))
    arguments.update(changes)
    return rym.propagate(**arguments)


def box():
    return rym.box([0, 0], [1, 1], as_vertices=True)


def search(**changes):
    arguments = dict(system=system(), initial=rym.Singleton([0.0, 0.0]), candidates=[[0.0, 1.0]] * 2,
                     disturbances=rym.VPolyhedron([[-0.1], [0.1]]), safe_sets=None,
                     objective=rym.LinearObjective([1.0, 0.0]))
    arguments.update(changes)
    return rym.search_plans(**arguments)


# (case, call, code); the message of each code is the library's fixed text.
REFUSED = [
    ("H rows not a matrix", lambda: rym.HPolyhedron([1.0, 2.0], [1.0]), "sets.h.shape"),
    ("H bound count", lambda: rym.HPolyhedron(np.eye(2), [1.0]), "sets.h.shape"),
    ("H ragged rows", lambda: rym.HPolyhedron(RAGGED, [1.0, 1.0]), "sets.h.shape"),
    ("H NaN first", lambda: rym.HPolyhedron([[NAN, 0.0]], [1.0]), "numeric.values"),
    ("H inf in a Fortran array", lambda: rym.HPolyhedron(np.asfortranarray([[0.0, 1.0], [2.0, INF]]), [1.0, 1.0]),
     "numeric.values"),
    ("H NaN bound", lambda: rym.HPolyhedron(np.eye(2), [1.0, NAN]), "numeric.values"),
    ("V ragged", lambda: rym.VPolyhedron(RAGGED), "sets.v.shape"),
    ("V three-dimensional", lambda: rym.VPolyhedron(np.zeros((2, 2, 2))), "sets.v.shape"),
    ("V rays of other width", lambda: rym.VPolyhedron(np.eye(2), [[1.0, 0.0, 0.0]]), "sets.v.shape"),
    ("V -inf last", lambda: rym.VPolyhedron([[0.0, 1.0], [2.0, -INF]]), "numeric.values"),
    ("singleton matrix", lambda: rym.Singleton([[1.0, 2.0]]), "sets.singleton.shape"),
    ("singleton NaN", lambda: rym.Singleton([1.0, NAN]), "numeric.values"),
    ("empty name", lambda: rym.Singleton([1.0], name=""), "sets.id"),
    ("label count", lambda: rym.Universal(2, labels=["x"]), "sets.labels"),
    ("repeated label", lambda: rym.Universal(2, labels=["x", "x"]), "sets.labels"),
    ("A not square", lambda: rym.System(np.ones((2, 3)), [1.0, 1.0], [1.0, 1.0], stages=1),
     "model.dynamics.coefficients"),
    ("A ragged", lambda: rym.System(RAGGED, [1.0, 1.0], [1.0, 1.0], stages=1), "model.dynamics.coefficients"),
    ("A NaN", lambda: rym.System([[NAN]], [1.0], [1.0], stages=1), "model.dynamics.coefficients"),
    ("B rows", lambda: rym.System(np.eye(2), [1.0], [1.0, 1.0], stages=1), "model.dynamics.coefficients"),
    ("per-stage A count", lambda: rym.System(np.stack([np.eye(1)] * 3), [1.0], [1.0], stages=2),
     "model.dynamics.coefficients"),
    ("per-stage lists disagree", lambda: rym.System(np.stack([np.eye(1)] * 3), np.ones((2, 1, 1)), [1.0]),
     "model.dynamics.coefficients"),
    ("times decrease", lambda: rym.System([[1.0]], [1.0], [1.0], times=[0.0, 2.0, 1.0]), "model.times"),
    ("no times", lambda: rym.System([[1.0]], [1.0], [1.0], times=[]), "model.times"),
    ("step stage", lambda: system().step(2, [0, 0], [0], [0]), "model.stage"),
    ("step state length", lambda: system().step(0, [0], [0], [0]), "model.step.state"),
    ("step state NaN", lambda: system().step(0, [0, NAN], [0], [0]), "model.step.state"),
    ("step control matrix", lambda: system().step(0, [0, 0], [[0]], [0]), "model.step.control"),
    ("step external", lambda: system().step(0, [0, 0], [0], [0, 0]), "model.step.external"),
    ("quadratic not square", lambda: rym.QuadraticObjective(np.ones((2, 3))), "objective.shape"),
    ("quadratic ragged", lambda: rym.QuadraticObjective(RAGGED), "objective.shape"),
    ("quadratic asymmetric", lambda: rym.QuadraticObjective([[1.0, 1.0], [0.0, 1.0]]), "objective.symmetry"),
    ("quadratic indefinite", lambda: rym.QuadraticObjective([[1.0, 0.0], [0.0, -1.0]]), "objective.psd"),
    ("quadratic tolerance", lambda: rym.QuadraticObjective(np.eye(2), atol=-1.0), "objective.policy"),
    ("residual target", lambda: rym.ResidualObjective(np.eye(2), [1.0]), "objective.shape"),
    ("linear offset", lambda: rym.LinearObjective([1.0], INF), "objective.offset"),
    ("linear NaN", lambda: rym.LinearObjective([NAN]), "numeric.values"),
    ("point length", lambda: rym.LinearObjective([1.0, 2.0])([1.0]), "objective.point"),
    ("point NaN", lambda: rym.LinearObjective([1.0])([NAN]), "objective.point"),
    ("box bound count", lambda: rym.box([0.0], [1.0, 2.0]), "sets.box.shape"),
    ("box bounds as a matrix", lambda: rym.box([[0.0]], [[1.0]]), "sets.box.shape"),
    ("box lower above upper", lambda: rym.box([0.0, 2.0], [1.0, 1.0]), "sets.box.bounds"),
    ("box corners lower above upper", lambda: rym.box([2.0], [1.0], as_vertices=True), "sets.box.bounds"),
    ("box infinite bound", lambda: rym.box([0.0], [INF]), "numeric.values"),
    ("box corners in R^17", lambda: rym.box(np.zeros(17), np.ones(17), as_vertices=True), "sets.box.dimension"),
    ("hull of an H-polyhedron", lambda: rym.box([0], [1]).hull_vertices(), "sets.hull.representation"),
    ("hull with rays", lambda: rym.VPolyhedron([[0.0]], [[1.0]]).hull_vertices(), "sets.hull.representation"),
    ("hull of R^n", lambda: rym.Universal(2).hull_vertices(), "sets.hull.representation"),
    ("worst case over H", lambda: rym.worst_case(rym.box([0], [1]), rym.LinearObjective([1.0])),
     "worst_case.representation"),
    ("worst case dimension", lambda: rym.worst_case(box(), rym.LinearObjective([1.0])), "worst_case.dimension"),
    ("worst case rays", lambda: rym.worst_case(rym.VPolyhedron([[0.0]], [[1.0]]), rym.LinearObjective([1.0])),
     "worst_case.bounded"),
    ("vertex limit", lambda: rym.worst_case(box(), rym.LinearObjective([1, 1]), vertex_limit=3),
     "worst_case.capacity"),
    ("negative vertex limit", lambda: rym.worst_case(box(), rym.LinearObjective([1, 1]), vertex_limit=-1),
     "worst_case.capacity"),
    ("too few controls", lambda: run(controls=[0.0]), "fixed_plan.horizon"),
    ("too many disturbance sets", lambda: run(disturbances=[rym.Singleton([0.0])] * 3), "fixed_plan.horizon"),
    ("too few safe sets", lambda: run(safe_sets=[rym.Universal(2)] * 2), "fixed_plan.horizon"),
    ("empty request id", lambda: run(request_id=""), "fixed_plan.request"),
    ("NaN tolerance", lambda: run(atol=NAN), "fixed_plan.numerical"),
    ("initial dimension", lambda: run(initial=rym.Singleton([0.0])), "fixed_plan.initial.dimension"),
    ("control length", lambda: run(controls=[[0.0, 1.0], [0.0, 1.0]]), "fixed_plan.stage.dimension"),
    ("ragged controls", lambda: run(controls=[[0.0], [0.0, 1.0]]), "fixed_plan.stage.dimension"),
    ("control NaN", lambda: run(controls=[0.0, NAN]), "fixed_plan.control"),
    ("V safe set", lambda: run(safe_sets=box()), "fixed_plan.safe.representation"),
    ("H initial set", lambda: run(initial=rym.box([0, 0], [1, 1])), "fixed_plan.representation"),
    ("point limit", lambda: run(point_limit=3), "fixed_plan.capacity"),
    ("negative point limit", lambda: run(point_limit=-1), "fixed_plan.capacity"),
    ("search stage without candidates", lambda: search(candidates=[[0.0], []]), "plan_search.candidates"),
    ("search candidate length", lambda: search(candidates=[[0.0], [[0.0, 1.0]]]), "plan_search.control"),
    ("search ragged candidates", lambda: search(candidates=[[0.0], [[0.0], [0.0, 1.0]]]), "plan_search.control"),
    ("search candidate NaN", lambda: search(candidates=[[0.0], [NAN]]), "plan_search.control"),
    ("search horizon", lambda: search(candidates=[[0.0]]), "plan_search.horizon"),
    ("search safe sets", lambda: search(safe_sets=[rym.Universal(2)] * 2), "plan_search.horizon"),
    ("search tie tolerance", lambda: search(tie_tolerance=-1.0), "plan_search.tie_tolerance"),
    ("search plan count", lambda: search(system=rym.System([[1.0]], [1.0], [0.0], stages=64),
                                         initial=rym.Singleton([0.0]), candidates=[[0.0, 1.0, 2.0]] * 64,
                                         disturbances=rym.Singleton([0.0]),
                                         objective=rym.LinearObjective([1.0])), "plan_search.plan_count"),
    ("search plan 0 propagation", lambda: search(point_limit=3), "fixed_plan.capacity"),
    ("search plan 0 worst case", lambda: search(vertex_limit=3), "worst_case.capacity"),
]


@pytest.mark.parametrize("case, call, code", REFUSED, ids=[row[0] for row in REFUSED])
def test_refusals_carry_the_library_code(case, call, code):
    with pytest.raises(rym.Refused) as caught:
        call()
    error = caught.value
    assert isinstance(error, ValueError)
    assert error.code == code
    assert error.kind in ("Invalid", "Unsupported")
    assert str(error) == f"{code}: {error.message}" + (f" ({error.detail})" if error.detail else "")
    assert error.diagnostics[0] == (error.code, error.kind, error.message, error.detail)


def test_refusal_detail_says_where():
    with pytest.raises(rym.Refused) as caught:
        run(controls=[[0.0], [0.0, NAN]])
    assert caught.value.detail == "stage 1: control has 2 entries, the model takes 1"
    assert caught.value.diagnostics[0].detail == caught.value.detail
    assert str(caught.value) == ("fixed_plan.stage.dimension: Control or disturbance dimension "
                                 "differs from model. (stage 1: control has 2 entries, the model "
                                 "takes 1)")


# (case, call, exception)
OTHER = [
    ("object array", lambda: rym.VPolyhedron(np.array([[1.0, None]], dtype=object)), TypeError),
    ("complex array", lambda: rym.HPolyhedron(np.eye(2) * 1j, [1.0, 1.0]), TypeError),
    ("text", lambda: rym.Singleton("12"), TypeError),
    ("None for an array", lambda: rym.Singleton(None), TypeError),
    ("float point limit", lambda: run(point_limit=3.5), TypeError),
    ("array for disturbances", lambda: run(disturbances=np.zeros((2, 1))), TypeError),
    ("labels as one string", lambda: rym.Universal(2, labels="xy"), TypeError),
    ("negative dimension", lambda: rym.Universal(-1), TypeError),
    ("NaN deadline", lambda: run(deadline=NAN), ValueError),
    ("text deadline", lambda: run(deadline="soon"), TypeError),
    ("stop of another type", lambda: run(stop=object()), TypeError),
    ("search candidates as text", lambda: search(candidates="01"), TypeError),
    ("search stage candidates a number", lambda: search(candidates=[0.0, 1.0]), TypeError),
    ("search negative threads", lambda: search(threads=-1), TypeError),
    ("search array for safe sets", lambda: search(safe_sets=np.zeros((3, 2))), TypeError),
    ("linear coefficients as a matrix", lambda: rym.LinearObjective([[1.0, 2.0]]), ValueError),
    ("stages and times", lambda: rym.System([[1.0]], [1.0], [1.0], stages=1, times=[0, 1]), TypeError),
    ("no time grid", lambda: rym.System([[1.0]], [1.0], [1.0]), TypeError),
    ("overflowing step", lambda: rym.System([[1e308]], [0.0], [0.0], stages=1).step(0, [1e308], [0], [0]),
     rym.NumericalFailure),
    ("overflowing objective", lambda: rym.LinearObjective([1e308, 1e308])([1e308, 1e308]), rym.NumericalFailure),
    ("overflowing worst case",
     lambda: rym.worst_case(rym.Singleton([1e308, 1e308]), rym.LinearObjective([1e308, 1e308])),
     rym.NumericalFailure),
    ("overflowing propagation", lambda: rym.propagate(rym.System([[1e308]], [0.0], [0.0], stages=1),
                                                      rym.Singleton([10.0]), [0.0], rym.Singleton([0.0]), None),
     rym.NumericalFailure),
]


@pytest.mark.parametrize("case, call, exception", OTHER, ids=[row[0] for row in OTHER])
def test_other_bad_input(case, call, exception):
    with pytest.raises(exception):
        call()


def test_numerical_failure_is_arithmetic_and_names_the_row():
    with pytest.raises(ArithmeticError) as caught:
        rym.System([[1e308]], [0.0], [0.0], stages=1).step(0, [1e308], [0], [0])
    assert "row" in caught.value.message and caught.value.detail == "stage 0"
    assert str(caught.value) == f"{caught.value.message} (stage 0)"


def test_interruptions_are_runtime_errors():
    assert issubclass(rym.Cancelled, rym.Interrupted) and issubclass(rym.DeadlineExpired, rym.Interrupted)
    assert issubclass(rym.Interrupted, RuntimeError)
    assert not issubclass(rym.Interrupted, ValueError)


# Zero-size arrays are valid where the library allows them.
def test_zero_size_arrays_are_accepted():
    everything = rym.HPolyhedron(np.zeros((0, 3)), [])
    assert (everything.dimension, everything.A.shape, everything.b.shape) == (3, (0, 3), (0,))
    nothing = rym.VPolyhedron(np.zeros((0, 2)))
    assert nothing.V.shape == (0, 2) and nothing.bounded is True
    assert rym.worst_case(nothing, rym.LinearObjective([1.0, 1.0])) is None
    assert rym.Singleton([]).dimension == 0
    assert isinstance(run(initial=rym.VPolyhedron(np.zeros((0, 2)))), rym.EmptyReach)


def test_huge_limits_mean_no_limit():
    assert isinstance(run(point_limit=2**80), rym.Tube)
    assert rym.worst_case(box(), rym.LinearObjective([1, 1]), vertex_limit=2**70).value == 2.0
