"""Exact projections of reach sets (rym.project, rym.project_all, rym.project_set) and
their pictures (rym.plot.tube of a ProjectedTube, of polygon lists and of callables)."""

from fractions import Fraction
import itertools

import numpy as np
import pytest

import rym

LABELS = ["p", "v", "q"]


def reference_hull(points):
    """Counter-clockwise from the lowest, then leftmost vertex, in exact rationals."""
    pts = sorted(set((Fraction(x), Fraction(y)) for x, y in points))
    if len(pts) <= 2:
        return sorted(pts, key=lambda p: (p[1], p[0]))

    def cross(o, a, b):
        return (a[0] - o[0]) * (b[1] - o[1]) - (a[1] - o[1]) * (b[0] - o[0])

    lower, upper = [], []
    for p in pts:
        while len(lower) >= 2 and cross(lower[-2], lower[-1], p) <= 0:
            lower.pop()
        lower.append(p)
    for p in reversed(pts):
        while len(upper) >= 2 and cross(upper[-2], upper[-1], p) <= 0:
            upper.pop()
        upper.append(p)
    hull = lower[:-1] + upper[:-1]
    start = min(range(len(hull)), key=lambda i: (hull[i][1], hull[i][0]))
    return hull[start:] + hull[:start]


@pytest.fixture
def coupled():
    """A coupled, non-normal three-state model with a box initial set and box disturbances
    (small integers, so every reached point is exact): (system, initial, plan, gust, corners)."""
    A = [[1, 1, 0], [0, 1, 1], [-1, 0, 1]]
    system = rym.System(A, [[1], [0], [2]], [[1, 0], [0, 1], [1, -1]], offset=[0, 1, -1], stages=3)
    initial = rym.box([0, -1, 0], [1, 0, 2], name="x0", labels=LABELS)
    gust = rym.box([-1, 0], [1, 2], name="w")
    return system, initial, [[1], [0], [-1]], gust, (list(itertools.product([0, 1], [-1, 0], [0, 2])),
                                                    list(itertools.product([-1, 1], [0, 2])))


def test_projections_equal_the_hull_of_enumerated_points(coupled):
    system, initial, plan, gust, (x0, w) = coupled
    directions = np.array([[1.0, 0.0, 1.0], [0.0, 1.0, -1.0]])
    tube = rym.project_all(system, initial, plan, gust, directions)
    assert len(tube) == 4 and tube.axis_labels is None
    # The reached points, enumerated here from the corners, pushed through the model exactly.
    A = np.array([[1, 1, 0], [0, 1, 1], [-1, 0, 1]])
    B, E, c = np.array([1, 0, 2]), np.array([[1, 0], [0, 1], [1, -1]]), np.array([0, 1, -1])
    states = [np.array(p, dtype=np.int64) for p in x0]
    for k in range(4):
        want = reference_hull([tuple(directions.astype(np.int64) @ x) for x in states])
        got = [tuple(map(Fraction, v)) for v in tube.polygons[k]]
        assert got == want, k
        single = rym.project(system, initial, plan, gust, k, directions)
        assert np.array_equal(single.vertices, tube.polygons[k]) and single.stage == k
        if k < 3:
            states = [A @ x + B * plan[k][0] + E @ np.array(d) + c for x in states for d in w]
    assert np.all(tube.rounding_bounds >= 0) and np.all(tube.rounding_bounds < 1e-10)


def test_directions_coordinates_and_refusals(coupled):
    system, initial, plan, gust, _ = coupled
    by_index = rym.project_all(system, initial, plan, gust, (2, 0))
    by_rows = rym.project_all(system, initial, plan, gust, [[0, 0, 1], [1, 0, 0]])
    assert all(np.array_equal(a, b) for a, b in zip(by_index.polygons, by_rows.polygons))
    assert by_index.axis_labels == by_rows.axis_labels == ("q", "p")
    turned = rym.project_all(system, initial, plan, gust, [[0, 0, 1], [1, 1, 0]])
    assert turned.axis_labels is None
    with pytest.raises(TypeError, match="two distinct coordinates"):
        rym.project_all(system, initial, plan, gust, (1, 1))
    with pytest.raises(rym.Refused) as refused:
        rym.project_all(system, initial, plan, gust, [[1, 0], [0, 1]])
    assert refused.value.code == "project.direction"
    assert refused.value.detail == "first direction: 2 values, the state has 3"
    with pytest.raises(rym.Refused) as refused:
        rym.project(system, initial, plan, gust, 4)
    assert (refused.value.code, refused.value.detail) == ("project.stage", "stage 4, the horizon is 3")
    with pytest.raises(rym.Refused, match="project.set.unbounded"):
        rym.project_all(system, rym.Universal(3), plan, gust)
    empty = rym.project_all(system, initial, plan, [gust, rym.Empty(2), gust])
    assert isinstance(empty, rym.EmptyReach) and empty.stage == 2


def test_project_set_of_a_box_and_of_points():
    square = rym.project_set(rym.box([-1, 0, 5], [1, 2, 6]), (0, 1))
    assert square.stage is None
    assert square.vertices.tolist() == [[-1, 0], [1, 0], [1, 2], [-1, 2]]
    diamond = rym.project_set(rym.VPolyhedron([[0, 0], [1, 0], [0, 1], [1, 1], [0.5, 0.5]]),
                              [[1, 1], [1, -1]])
    assert diamond.vertices.tolist() == [[1, -1], [2, 0], [1, 1], [0, 0]]
    with pytest.raises(rym.Refused, match="project.set.empty"):
        rym.project_set(rym.Empty(2))


matplotlib = pytest.importorskip("matplotlib")
matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
from matplotlib.collections import PolyCollection  # noqa: E402


def test_projected_tube_picture(coupled, tmp_path):
    system, initial, plan, gust, _ = coupled
    limits = rym.box([-40, -40, -40], [40, 40, 40], labels=LABELS)
    tube = rym.project_all(system, initial, plan, gust, (0, 1), safe_sets=limits)
    ax = rym.plot.tube(tube)
    assert (ax.get_xlabel(), ax.get_ylabel()) == ("p", "v")
    fills = [c for c in ax.collections if isinstance(c, PolyCollection)]
    assert len(fills) == 1 and len(fills[0].get_paths()) == 4
    safe = [line for line in ax.get_lines() if line.get_linestyle() == "--"]
    assert len(safe) == 1 and sorted(set(safe[0].get_xdata())) == [-40, 40]
    path = tmp_path / "projected.png"
    ax.figure.savefig(path)
    plt.close(ax.figure)
    assert path.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"


def test_polygon_lists_and_callables_are_drawn(coupled):
    system, initial, plan, gust, _ = coupled
    tube = rym.project_all(system, initial, plan, gust, (0, 2))
    listed = rym.plot.tube(tube.polygons, dims=(0, 2), stages="ends")
    called = rym.plot.tube(lambda k: tube.polygons[k], dims=(0, 2), stage_count=len(tube),
                           stages="ends")
    for ax in (listed, called):
        assert ax.get_xlabel() == "x[0]" and ax.get_ylabel() == "x[2]"
        assert [line.get_label() for line in ax.get_lines()] == ["stage 0", "stage 3"]
        plt.close(ax.figure)
    # A point and a segment as stages: drawn as a marker and a line.
    ax = rym.plot.tube([[[0.0, 0.0]], [[0.0, 0.0], [1.0, 1.0]]])
    assert len(ax.get_lines()) == 1 and len(ax.collections) >= 1
    plt.close(ax.figure)
    with pytest.raises(TypeError, match="stage_count"):
        rym.plot.tube(lambda k: tube.polygons[k])
    with pytest.raises(TypeError, match=r"\(h, 2\)"):
        rym.plot.tube([np.zeros((3, 3))])


def distance_to_polygon(polygon, p):
    """Distance from p to a convex counter-clockwise polygon (0 inside)."""
    best, inside = np.inf, len(polygon) >= 3
    for a, b in zip(polygon, np.roll(polygon, -1, axis=0)):
        d = b - a
        inside = inside and d[0] * (p[1] - a[1]) - d[1] * (p[0] - a[0]) >= 0
        t = np.clip(np.dot(p - a, d) / np.dot(d, d), 0.0, 1.0)
        best = min(best, np.linalg.norm(p - a - t * d))
    return 0.0 if inside else best


def test_shadow_of_a_turned_cube_is_its_zonogon():
    # {x : |Q'x| <= 1} for an orthogonal Q is the cube turned by Q: an H-polytope of 12 rows
    # on every coordinate, so its shadow comes from linear programs; the reference is the
    # hull of its 64 corners' images.
    n = 6
    Q = np.linalg.qr(np.random.default_rng(6).standard_normal((n, n)))[0]
    cube = rym.HPolyhedron(np.vstack([Q.T, -Q.T]), np.ones(2 * n))
    directions = np.array([[1.0, 0.5, 0.0, -0.3, 0.2, 0.0], [0.0, 1.0, 1.0, 0.0, -0.4, 0.7]])
    shadow = rym.project_set(cube, directions)
    corners = np.array(list(itertools.product([-1.0, 1.0], repeat=n))) @ Q.T
    images = corners @ directions.T
    want = np.array([[float(x), float(y)] for x, y in reference_hull(map(tuple, images))])
    assert len(shadow.vertices) == len(want) == 2 * n
    gap = max(max(distance_to_polygon(want, v) for v in shadow.vertices),
              max(distance_to_polygon(shadow.vertices, v) for v in want))
    assert gap <= shadow.rounding_bound + 1e-12 and shadow.rounding_bound < 1e-6


def test_example_script_draws_a_24_state_tube(tmp_path):
    import subprocess
    import sys
    from pathlib import Path
    script = Path(__file__).resolve().parents[2] / "examples" / "python" / "projected_tube.py"
    output = tmp_path / "projected.png"
    done = subprocess.run([sys.executable, str(script), str(output)], capture_output=True,
                          text=True, check=True)
    assert "ProjectedTube(stages=101, most_vertices=4804)" in done.stdout
    assert output.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"


def test_safe_sets_are_drawn_as_their_projections(coupled):
    # A bounded coupled polytope is drawn as its shadow; a set free in the third coordinate
    # has no bounded projection and falls back to its constraints on the two drawn ones.
    system, initial, plan, gust, _ = coupled
    octahedron = rym.HPolyhedron(list(itertools.product([-1, 1], repeat=3)), [60] * 8)
    free = rym.HPolyhedron([[1, 0, 0], [-1, 0, 0], [0, 1, 0], [0, -1, 0]], [50, 50, 50, 50])
    tube = rym.project_all(system, initial, plan, gust, (0, 1),
                           safe_sets=[octahedron, free, octahedron, free])
    ax = rym.plot.tube(tube)
    safe = [line for line in ax.get_lines() if line.get_linestyle() == "--"]
    assert len(safe) == 2
    # The shadow's vertices are the images of the programs' solutions, within its bound.
    bound = rym.project_set(octahedron, (0, 1)).rounding_bound
    assert 0 < bound < 1e-9
    diamond, square = (np.column_stack([line.get_xdata(), line.get_ydata()])[:-1] for line in safe)
    assert np.allclose(diamond, [[0, -60], [60, 0], [0, 60], [-60, 0]], rtol=0, atol=bound)
    assert square.tolist() == [[-50, -50], [50, -50], [50, 50], [-50, 50]]
    plt.close(ax.figure)
