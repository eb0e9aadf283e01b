"""Arrays in and out: layouts, read-only views sharing the library's records, reprs."""

import gc

import numpy as np
import pytest

import rym

BASE = np.arange(1.0, 13.0).reshape(3, 4)

# Every layout numpy can hand over reads as the same matrix.
LAYOUTS = [
    ("C order", lambda: BASE.copy()),
    ("Fortran order", lambda: np.asfortranarray(BASE)),
    ("list of lists", lambda: BASE.tolist()),
    ("integers", lambda: BASE.astype(np.int32)),
    ("big-endian", lambda: BASE.astype(">f8")),
    ("every other row", lambda: np.repeat(BASE, 2, axis=0)[::2]),
    ("every other column", lambda: np.repeat(BASE, 2, axis=1)[:, ::2]),
    ("strided both ways", lambda: np.repeat(np.repeat(BASE, 3, axis=0), 2, axis=1)[::3, 1::2]),
    ("reversed twice", lambda: BASE[::-1][::-1]),
    ("negative strides", lambda: BASE[::-1, ::-1].copy()[::-1, ::-1]),
    ("transposed", lambda: BASE.T.copy().T),
    ("float32", lambda: BASE.astype(np.float32)),
]


@pytest.mark.parametrize("case, make", LAYOUTS, ids=[row[0] for row in LAYOUTS])
def test_every_layout_reads_the_same_matrix(case, make):
    vertices = rym.VPolyhedron(make())
    assert vertices.V.shape == (3, 4)
    assert np.array_equal(vertices.V, BASE)


def test_broadcast_and_negative_stride_views_are_read_through_a_copy():
    row = np.broadcast_to([1.0, 2.0], (3, 2))
    assert np.array_equal(rym.VPolyhedron(row).V, row)
    flipped = BASE[::-1, ::-2]
    assert np.array_equal(rym.VPolyhedron(flipped).V, flipped)
    vector = np.arange(6.0)[::-2]
    assert np.array_equal(rym.Singleton(vector).point, vector)


def test_arrays_are_read_only_views_that_keep_the_record():
    source = BASE.copy()
    view = rym.VPolyhedron(source).V
    source[0, 0] = 99.0  # the library copied the input
    gc.collect()  # the set is gone; the view still holds its record
    assert view[0, 0] == 1.0 and not view.flags.writeable
    with pytest.raises(ValueError):
        view[0, 0] = 2.0
    h = rym.box([0.0, -1.0], [2.0, 1.0])
    for array in (h.A, h.b, h.Aeq, h.beq):
        assert not array.flags.writeable


def test_box_rows_and_corners():
    h = rym.box([0.0, -1.0], [2.0, 1.0], name="b", labels=["x", "y"])
    assert np.array_equal(h.A, [[1, 0], [-1, 0], [0, 1], [0, -1]])
    # Row 2i + 1 bounds -x_i by -lo_i, negated as the library does (so lo_i = 0 gives -0.0).
    assert np.array_equal(h.b, [2.0, 0.0, 1.0, 1.0]) and np.signbit(h.b[1])
    assert (h.name, h.labels, h.dimension) == ("b", ("x", "y"), 2)
    v = rym.box([0.0, -1.0], [2.0, 1.0], as_vertices=True)
    assert np.array_equal(v.V, [[0, -1], [2, -1], [0, 1], [2, 1]])
    assert (v.name, v.labels, len(v)) == ("box", None, 4)
    with pytest.raises(ValueError):
        rym.box([0.0], [1.0, 2.0])


REPRS = [
    (lambda: rym.box([0, 0], [1, 1]), "HPolyhedron(name='box', dimension=2, inequalities=4, equalities=0)"),
    (lambda: rym.VPolyhedron([[0.0, 1.0]], name="v"), "VPolyhedron(name='v', dimension=2, vertices=1, rays=0)"),
    (lambda: rym.Singleton([1.5, -2.0]), "Singleton(name='x', point=[1.5, -2])"),
    (lambda: rym.Universal(3), "Universal(name='u', dimension=3)"),
    (lambda: rym.Empty(1, name="none"), "Empty(name='none', dimension=1)"),
    (lambda: rym.LinearObjective([1.0, 2.0], 0.5), "LinearObjective(c=[1, 2], offset=0.5)"),
    (lambda: rym.QuadraticObjective(np.eye(2)), "QuadraticObjective(n=2, c=[0, 0], offset=0.0)"),
    (lambda: rym.ResidualObjective(np.eye(2), [1.0, 0.0]), "ResidualObjective(rows=2, n=2, target=[1, 0])"),
    (lambda: rym.worst_case(rym.Singleton([2.0]), rym.LinearObjective([3.0])),
     "WorstCase(value=6.0, maximizer=[2], evaluated_vertices=1)"),
    (lambda: rym.propagate(rym.System([[1.0]], [1.0], [1.0], stages=1), rym.Singleton([0.0]), [1.0],
                           rym.VPolyhedron([[0.0], [1.0]]), None), "Tube(stages=2, points=[1, 2])"),
    (lambda: rym.StopSource(), "StopSource(stop_requested=False)"),
]


@pytest.mark.parametrize("make, text", REPRS, ids=[row[1].split("(")[0] for row in REPRS])
def test_reprs(make, text):
    assert repr(make()) == text


def test_objective_values_and_attributes():
    q = rym.QuadraticObjective([[2.0, 0.0], [0.0, 0.5]], [1.0, 0.0], 3.0)
    assert q([1.0, 2.0]) == 3.0 + 1.0 + (1.0 * 2.0 + 4.0 * 0.5) / 2
    assert (q.dimension, q.offset, q.min_eigenvalue) == (2, 3.0, pytest.approx(0.5))
    assert np.array_equal(q.Q, [[2.0, 0.0], [0.0, 0.5]]) and np.array_equal(q.c, [1.0, 0.0])
    r = rym.ResidualObjective([[3.0, 0.0], [0.0, 4.0]], [0.0, 0.0])
    assert r([1.0, 1.0]) == 5.0 and isinstance(r, rym.Objective)
    assert np.array_equal(r.M, [[3, 0], [0, 4]]) and np.array_equal(r.target, [0, 0])
    worst = rym.worst_case([[0.0, 0.0], [1.0, 1.0], [1.0, 1.0]], r)
    value, maximizer, count = worst
    assert (value, list(maximizer), count) == (5.0, [1.0, 1.0], 3)


def test_per_stage_coefficients_and_channels():
    A = np.stack([np.eye(2), 2.0 * np.eye(2)])
    channel = rym.Channel(C=[[1.0, 0.0]], events=[rym.Event(0, (0, 0), (0, 0)),
                                                    rym.Event(1, (1, 0), (1, 1))])
    system = rym.System(A, [0.0, 1.0], [[1.0], [0.0]], [1.0, 0.0], channels=[channel])
    assert system.stages == 2 and system.channels == (channel,)
    assert np.array_equal(system.step(1, [1.0, 1.0], [1.0], [0.0]), [3.0, 3.0])
    assert repr(system) == "System(n=2, m=1, p=1, stages=2, channels=1)"
    late = rym.Channel(C=[[1.0, 0.0]], events=[rym.Event(1, (0, 0), (0, 0))])
    with pytest.raises(rym.Refused, match="model.observation.causality"):
        rym.System(A, [0.0, 1.0], [[1.0], [0.0]], channels=[late])
    feedthrough = rym.Channel(C=[[1.0, 0.0]], Du=[[1.0]], events=[rym.Event(0, (0, 0), (0, 0))])
    with pytest.raises(rym.Refused, match="model.observation.coefficients"):
        rym.System(A, [0.0, 1.0], [[1.0], [0.0]], channels=[feedthrough])


def test_stubs_name_every_public_name():
    import ast
    from pathlib import Path
    stub = ast.parse((Path(rym.__file__).parent / "__init__.pyi").read_text())
    named = {node.name for node in stub.body if isinstance(node, (ast.ClassDef, ast.FunctionDef))}
    named |= {alias.asname or alias.name for node in stub.body if isinstance(node, ast.ImportFrom)
              for alias in node.names}
    assert set(rym.__all__) <= named


def test_stubs_give_the_analyses_their_signatures():
    # Each analysis's stub has the parameters, kinds and defaults of the function rym exports.
    import ast
    import inspect
    from pathlib import Path
    stub = ast.parse((Path(rym.__file__).parent / "__init__.pyi").read_text())
    stubs = {node.name: node for node in stub.body if isinstance(node, ast.FunctionDef)}

    def from_stub(node):
        positional = [(a.arg, "POSITIONAL_OR_KEYWORD") for a in node.args.args]
        defaults = [inspect.Parameter.empty] * (len(positional) - len(node.args.defaults))
        defaults += [ast.literal_eval(d) for d in node.args.defaults]
        keywords = [(a.arg, "KEYWORD_ONLY") for a in node.args.kwonlyargs]
        defaults += [inspect.Parameter.empty if d is None else ast.literal_eval(d) for d in node.args.kw_defaults]
        return [(name, kind, default) for (name, kind), default in zip(positional + keywords, defaults)]

    for name in rym._analyses.__all__:
        runtime = [(p.name, p.kind.name, p.default) for p in inspect.signature(getattr(rym, name)).parameters.values()]
        assert from_stub(stubs[name]) == runtime, name
