"""Pictures render to real PNG files; repeated construction does not grow memory."""

import gc
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

import rym

matplotlib = pytest.importorskip("matplotlib")
matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402

PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"


def drawn_fraction(path):
    image = plt.imread(path)[..., :3]
    return float(np.mean(np.any(image < 0.95, axis=-1)))


def test_tube_picture(cart, tmp_path):
    system, start, gust, limits, plan = cart
    tube = rym.propagate(system, start, plan, gust, limits)
    ax = rym.plot.tube(tube, dims=(0, 1), safe_sets=limits)
    assert ax.get_xlabel() == "position" and ax.get_ylabel() == "velocity"
    # Four hull outlines and one safe-set boundary (the four limits are the same box).
    assert len([line for line in ax.get_lines() if line.get_linestyle() == "--"]) == 1
    path = tmp_path / "tube.png"
    ax.figure.savefig(path)
    plt.close(ax.figure)
    assert path.read_bytes()[:8] == PNG_SIGNATURE
    assert drawn_fraction(path) > 0.02


def test_reduced_long_tube_picture(tmp_path):
    # 31 stages of up to 62 hull vertices: one outline per stage, markers shrunk to stay clear.
    system = rym.System([[1.0, 1.0], [0.0, 1.0]], [[0.0], [0.0]], np.eye(2), stages=30)
    gust = rym.box([-0.1, -0.1], [0.1, 0.1], as_vertices=True)
    limits = rym.box([-60.0, -4.0], [60.0, 4.0])
    tube = rym.propagate(system, rym.Singleton([0.0, 0.0]), [0.0] * 30, gust, limits, reduce=True)
    ax = rym.plot.tube(tube, safe_sets=limits)
    outlines = [line for line in ax.get_lines() if line.get_linestyle() == "-"]
    assert len(outlines) == 30  # stage 0 is a single point
    assert all(len(line.get_xdata()) == len(points) + 1 for line, points in zip(outlines, tube.stages[1:]))
    assert max(collection.get_sizes()[0] for collection in ax.collections) < 14
    path = tmp_path / "reduced.png"
    ax.figure.savefig(path)
    plt.close(ax.figure)
    assert path.read_bytes()[:8] == PNG_SIGNATURE and drawn_fraction(path) > 0.05


def test_violation_and_band_pictures(tmp_path):
    system = rym.System([[1.0]], [1.0], [1.0], stages=4)
    limits = rym.box([-1.0], [1.0])
    gust = rym.VPolyhedron([[-0.1], [0.1]])
    tube = rym.propagate(system, rym.Singleton([0.0]), [0.2, 0.1, 0.0, -0.1], gust, limits)
    violation = rym.propagate(system, rym.Singleton([0.0]), [0.9, 0.9, 0.0, 0.0], gust, limits)
    assert isinstance(violation, rym.RobustViolation)
    for name, result in (("band", tube), ("violation", violation)):
        ax = rym.plot.tube(result, safe_sets=limits)
        assert ax.get_xlabel() == "stage"
        path = tmp_path / f"{name}.png"
        ax.figure.savefig(path)
        plt.close(ax.figure)
        assert path.read_bytes()[:8] == PNG_SIGNATURE and drawn_fraction(path) > 0.01
    with pytest.raises(TypeError):
        rym.plot.tube(limits)


def scenario_line(ax):
    return next(line for line in ax.get_lines() if line.get_label().startswith("scenario"))


def stage_labels(ax):
    return [c.get_label() for c in ax.collections if c.get_label().startswith("stage")]


# A violation is drawn as the trajectory its scenario carries, on axes named by the labels
# of the safe sets (a violation has none of its own).
def test_violation_draws_its_scenario(cart):
    system, start, gust, limits, _ = cart
    tight = rym.box([-0.3, -1.0], [0.3, 1.0], labels=["position", "velocity"])
    violation = rym.propagate(system, start, [[1.0], [0.0], [-1.0]], gust, tight)
    assert isinstance(violation, rym.RobustViolation) and violation.stage == 2
    ax = rym.plot.tube(violation, safe_sets=tight)
    line = scenario_line(ax)
    assert line.get_label() == f"scenario from initial point {violation.initial_index}"
    assert np.array_equal(line.get_xdata(), violation.trajectory[:, 0])
    assert np.array_equal(line.get_ydata(), violation.trajectory[:, 1])
    assert (ax.get_xlabel(), ax.get_ylabel()) == ("position", "velocity")
    assert ax.get_title() == "Robust violation at stage 2"
    assert "violation at stage 2" in [text.get_text() for text in ax.get_legend().get_texts()]
    plt.close(ax.figure)
    # Without labelled sets the axes fall back to x[i]; a one-state violation runs over stages.
    ax = rym.plot.tube(violation)
    assert (ax.get_xlabel(), ax.get_ylabel()) == ("x[0]", "x[1]")
    plt.close(ax.figure)
    one = rym.System([[1.0]], [1.0], [1.0], stages=3)
    band = rym.box([-1.0], [1.0], labels=["height"])
    high = rym.propagate(one, rym.Singleton([0.0]), [0.6, 0.6, 0.0], rym.VPolyhedron([[-0.1], [0.1]]), band)
    ax = rym.plot.tube(high, safe_sets=band)
    line = scenario_line(ax)
    assert np.array_equal(line.get_xdata(), np.arange(high.stage + 1))
    assert np.array_equal(line.get_ydata(), high.trajectory[:, 0])
    assert (ax.get_xlabel(), ax.get_ylabel()) == ("stage", "height")
    plt.close(ax.figure)


# A selection of stages draws those alone and names each in the legend, without a colour bar.
# The stage-0 outline is solid, wider than the other stages' and unlike the dashed safe set.
def test_start_outline_differs_from_the_safe_sets(cart):
    system, start, gust, limits, plan = cart
    tube = rym.propagate(system, start, plan, gust, limits)
    ax = rym.plot.tube(tube, safe_sets=limits)
    safe = [line for line in ax.get_lines() if line.get_label() == "safe set"]
    outlines = [line for line in ax.get_lines() if line.get_label().startswith("_")]
    assert len(safe) == 1 and safe[0].get_linestyle() == "--"
    first, later = outlines[0], outlines[1]
    assert first.get_linestyle() == "-" and first.get_linewidth() > later.get_linewidth()
    assert first.get_linewidth() > safe[0].get_linewidth()
    plt.close(ax.figure)



def test_stage_selection_names_the_drawn_stages(cart):
    system, start, gust, limits, _ = cart
    long_run = rym.System([[1.0, 0.5], [0.0, 1.0]], [0.125, 0.5], [0.0, 1.0], stages=10)
    tube = rym.propagate(long_run, start, [0.0] * 10, gust, None, reduce=True)
    tight = rym.box([-0.3, -1.0], [0.3, 1.0])
    violation = rym.propagate(long_run, start, [0.0] * 10, gust, tight)
    assert isinstance(violation, rym.RobustViolation) and 0 < violation.stage < 10
    # The violation's stage joins every selection.
    for stages, chosen in [(4, [0, 4, 8, 10]), (1, list(range(11))), ((10, 3), [3, 10]),
                           ("ends", [0, 10])]:
        expected = sorted(set(chosen) | {violation.stage})
        ax = rym.plot.tube(tube, stages=stages, violation=violation)
        assert stage_labels(ax) == [f"stage {k}" for k in expected], stages
        legend = [text.get_text() for text in ax.get_legend().get_texts()]
        assert legend[:len(expected)] == [f"stage {k}" for k in expected]
        assert f"violation at stage {violation.stage}" in legend
        assert len(ax.figure.axes) == 1  # no colour bar
        plt.close(ax.figure)
    ax = rym.plot.tube(tube)
    assert stage_labels(ax) == [] and len(ax.figure.axes) == 2
    plt.close(ax.figure)


STAGE_TAKES = "None, a positive integer k (every k-th stage), 'ends' or a sequence of stage numbers"


@pytest.mark.parametrize("arguments, message", [
    (dict(stages=0), f"stages must be {STAGE_TAKES}, not 0"),
    (dict(stages="last"), f"stages must be {STAGE_TAKES}, not 'last'"),
    (dict(stages=True), f"stages must be {STAGE_TAKES} (from 0 to 3), not True"),
    (dict(stages=[1, 7]), f"stages must be {STAGE_TAKES} (from 0 to 3), not [1, 7]"),
    (dict(violation="here"), "violation must be a rym.RobustViolation or None, not str"),
    (dict(dims=(0, 0)), "dims must be two distinct coordinates from 0 to 1, not (0, 0)"),
    (dict(dims=(0, 2)), "dims must be two distinct coordinates from 0 to 1, not (0, 2)"),
])
def test_bad_picture_arguments(cart, arguments, message):
    system, start, gust, limits, plan = cart
    tube = rym.propagate(system, start, plan, gust, limits)
    with pytest.raises(TypeError) as caught:
        rym.plot.tube(tube, **arguments)
    assert str(caught.value) == message
    plt.close("all")


def test_safe_set_polygons():
    square = rym.box([-1.0, -2.0], [1.0, 2.0])
    corners = {tuple(p) for p in rym.plot.polygon_2d(square)}
    assert corners == {(-1.0, -2.0), (1.0, -2.0), (1.0, 2.0), (-1.0, 2.0)}
    half_plane = rym.HPolyhedron([[1.0, 0.0]], [1.0])
    assert rym.plot.polygon_2d(half_plane) is None
    # A third coordinate's rows are left out of the picture of the first two.
    cube = rym.box([0.0, 0.0, 0.0], [1.0, 1.0, 1.0])
    assert len(rym.plot.polygon_2d(cube, (0, 2))) == 4


def test_example_script_writes_its_picture(tmp_path):
    script = Path(__file__).resolve().parents[2] / "examples" / "python" / "double_integrator.py"
    output = tmp_path / "double_integrator.png"
    done = subprocess.run([sys.executable, str(script), str(output)], capture_output=True, text=True,
                          check=True)
    assert "worst case: 0.69625 at (0.825" in done.stdout
    assert output.read_bytes()[:8] == PNG_SIGNATURE and drawn_fraction(output) > 0.02


@pytest.mark.parametrize("document", ["README.md", "docs/guide.md"])
def test_documented_python_examples_run(document, tmp_path, monkeypatch):
    text = (Path(__file__).resolve().parents[2] / document).read_text()
    # Every python block of the section, run in order in one namespace.
    python_part = text[text.index("## Python"):]
    if "\n## " in python_part:
        python_part = python_part[:python_part.index("\n## ")]
    blocks = [block.split("```")[0] for block in python_part.split("```python")[1:]]
    code = "\n".join(blocks)
    monkeypatch.chdir(tmp_path)
    namespace = {}
    exec(compile(code, document, "exec"), namespace)
    assert isinstance(namespace["tube"], rym.Tube)
    plt.close("all")


def resident_bytes():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * 4096


def test_no_growth_over_many_constructions(cart):
    system, start, gust, limits, plan = cart
    objective = rym.QuadraticObjective(np.eye(2))

    def round_of_work():
        for k in range(500):
            s = rym.box([0.0, 0.0], [1.0, 1.0 + k], as_vertices=True)
            _ = (s.V, s.R, rym.HPolyhedron(np.eye(2), [1.0, 2.0]).A, rym.Singleton([1.0, k]).point)
            tube = rym.propagate(system, start, plan, gust, limits)
            _ = (tube.stages, tube.sets, rym.worst_case(tube.final, objective).maximizer)
            try:
                rym.propagate(system, start, [0.0], gust, limits)
            except rym.Refused as error:
                _ = error.diagnostics
        gc.collect()

    for _ in range(3):
        round_of_work()
    before = resident_bytes()
    for _ in range(10):
        round_of_work()
    # 5000 leaked tubes alone would be tens of megabytes.
    assert resident_bytes() - before < 4 * 2**20
