"""Answers that name a safe-set row also say it in words, from the set's labels."""

import numpy as np
import pytest

import rym

LABELS = ["position", "velocity"]


def test_violations_name_the_row_their_point_exceeds_most(cart):
    system, start, gust, _, plan = cart
    # Position is limited to 0.3 and the plan pushes it to 0.35 at stage 2; velocity stays
    # far inside its 1.
    tight = rym.box([-0.3, -1.0], [0.3, 1.0], labels=LABELS)
    for answer in (rym.propagate(system, start, plan, gust, tight),
                   rym.verify(system, start, plan, gust, tight)):
        assert isinstance(answer, rym.RobustViolation) and answer.stage == 2
        assert (answer.row, answer.row_description) == (0, "position <= 0.3")
        assert answer.point[0] > 0.3
        assert repr(answer).endswith(", row='position <= 0.3')")
    # A general row keeps its number; an empty safe set has no row to name.
    slanted = rym.HPolyhedron([[0.5, -1.0]], [0.1], labels=LABELS)
    answer = rym.propagate(system, start, plan, gust, [rym.Universal(2)] * 3 + [slanted])
    assert (answer.row, answer.row_description) == (0, "row 0: 0.5 position - velocity <= 0.1")
    answer = rym.propagate(system, start, plan, gust, [rym.Empty(2)] + [rym.Universal(2)] * 3)
    assert (answer.stage, answer.row, answer.row_description) == (0, None, "the empty set")


def test_certificate_names_every_comparison_and_the_tightest(cart):
    system, start, gust, limits, plan = cart
    certificate = rym.verify(system, start, plan, gust, limits)
    assert certificate.row_descriptions[0] == (
        "position <= 1", "position >= -1", "velocity <= 1", "velocity >= -1")
    # The guide's worst final position is 0.825: the tightest margin is 1 - 0.825 there.
    stage, row = min(((k, i) for k, m in enumerate(certificate.margins) for i in range(len(m))),
                     key=lambda ki: certificate.margins[ki[0]][ki[1]])
    assert (stage, row) == (3, 0)
    assert certificate.min_margin == pytest.approx(0.175)
    assert certificate.tightest == (3, "position <= 1")
    assert repr(certificate).endswith("tightest=(3, 'position <= 1'))")
    unconstrained = rym.verify(system, start, plan, gust, rym.Universal(2))
    assert unconstrained.tightest is None and unconstrained.row_descriptions == [()] * 4


def test_no_safe_plan_names_its_row_and_the_margin_chart_its_tightest(cart):
    system = rym.System([[1.0]], [[1.0]], [[1.0]], stages=1)
    band = [rym.Universal(1), rym.box([-0.5], [0.5], labels=["height"])]
    answer = rym.optimize_plan(system, rym.Singleton([0.0]), rym.box([-1.0], [1.0]),
                               rym.VPolyhedron([[-1.0], [1.0]]), band, rym.LinearObjective([1.0]))
    assert isinstance(answer, rym.NoSafePlan)
    assert answer.row_description == rym.propagate(
        system, rym.Singleton([0.0]), [0.0], rym.VPolyhedron([[1.0]]), band).row_description
    assert f"row_description='{answer.row_description}'" in repr(answer)
    empty_controls = rym.optimize_plan(system, rym.Singleton([0.0]), rym.Empty(1),
                                       rym.VPolyhedron([[0.0]]), band, rym.LinearObjective([1.0]))
    assert (empty_controls.cause, empty_controls.row_description) == ("empty_control_set", None)

    matplotlib = pytest.importorskip("matplotlib")
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    cart_system, start, gust, limits, plan = cart
    ax = rym.plot.margins(rym.verify(cart_system, start, plan, gust, limits))
    labels = [line.get_label() for line in ax.get_lines()]
    assert "tightest: position <= 1, min 0.175" in labels
    plt.close("all")


def test_str_is_the_librarys_line_with_rows_in_words(cart):
    system, start, gust, limits, plan = cart
    tight = rym.box([-0.3, -1.0], [0.3, 1.0], labels=LABELS)
    violation = rym.propagate(system, start, plan, gust, tight)
    indices = ", ".join(str(i) for i in violation.disturbance_indices)
    assert str(violation) == (f"unsafe at stage 2: (0.35, 0.3) beyond position <= 0.3 (comparison 0), "
                              f"from initial point {violation.initial_index} through disturbance "
                              f"points {indices}")
    assert str(rym.propagate(system, start, plan, gust, limits)) == "tube of 4 stages: 4, 8, 16, 32 points"
    assert str(rym.verify(system, start, plan, gust, limits)) == (
        "safe at all 4 stages; least margin 0.175 at stage 3, position <= 1 (comparison 0)")
    one = rym.System([[1.0]], [[1.0]], [[1.0]], stages=1)
    band = [rym.Universal(1), rym.box([-0.5], [0.5], labels=["height"])]
    none = rym.optimize_plan(one, rym.Singleton([0.0]), rym.box([-1.0], [1.0]),
                             rym.VPolyhedron([[-1.0], [1.0]]), band, rym.LinearObjective([1.0]))
    assert str(none).startswith(f"no safe plan: stage {none.stage}, {none.row_description} "
                                f"(comparison {none.row}) stays violated")
    best = rym.optimize_plan(system, start, rym.box([-1.0], [1.0]), gust, limits,
                             rym.LinearObjective([1.0, 0.0]))
    assert str(best).startswith("plan (") and str(best).endswith("; robustly safe")


def test_undecided_names_its_comparison():
    # x = 0.1 + 0.2 against that bound, labelled: undecided once no replay is allowed.
    system = rym.System([[1.0]], [[0.0]], [[1.0]], stages=1)
    safe = rym.HPolyhedron([[1.0]], [0.1 + 0.2], labels=["level"])
    undecided = rym.verify(system, rym.Singleton([0.1]), [[0.0]], rym.VPolyhedron([[0.2]]), safe,
                           replay_limit=0)
    assert isinstance(undecided, rym.Undecided)
    assert str(undecided).startswith(
        "undecided at stage 1, level <= 0.30000000000000004 (comparison 0): margin ")
    assert str(undecided).endswith("; deciding it would replay up to 1 scenario")
