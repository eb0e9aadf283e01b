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
