"""Shared models: the guide's double integrator (a cart on a rail), the driver's B08 model,
and a one-state model whose propagation is slow enough to be stopped part-way."""

import numpy as np
import pytest

import rym

LABELS = ["position", "velocity"]


@pytest.fixture
def cart():
    """The guide's model, sets and plan: (system, start, gust, limits, plan)."""
    system = rym.System([[1.0, 0.5], [0.0, 1.0]], [[0.125], [0.5]], [[0.0], [1.0]],
                        times=[0.0, 0.5, 1.0, 1.5])
    start = rym.VPolyhedron([[-0.1, -0.1], [0.1, -0.1], [-0.1, 0.1], [0.1, 0.1]], name="start",
                            labels=LABELS)
    gust = rym.VPolyhedron([[-0.05], [0.05]], name="gust")
    limits = [rym.HPolyhedron([[1, 0], [-1, 0], [0, 1], [0, -1]], [1, 1, 1, 1], name=f"limits-{k}",
                              labels=LABELS) for k in range(4)]
    return system, start, gust, limits, [[1.0], [0.0], [-1.0]]


@pytest.fixture(scope="session")
def slow_run():
    """Keyword arguments of a propagation that takes seconds: 300 + 90 000 successors of
    x' = x + w, each tested against 10 000 inequality rows that all hold."""
    system = rym.System([[1.0]], [[0.0]], [[1.0]], stages=2)
    gust = rym.VPolyhedron(np.linspace(-1.0, 1.0, 300).reshape(-1, 1), name="w")
    rows = 10_000
    safe = rym.HPolyhedron(np.ones((rows, 1)), np.full(rows, 1e6), name="wide")
    return dict(system=system, initial=rym.Singleton([0.0]), controls=[0.0, 0.0],
                disturbances=gust, safe_sets=safe, point_limit=10**6)


@pytest.fixture(scope="session")
def b08():
    """The driver's b08_rounded model as search inputs: (system, initial, disturbances, objective)."""
    system = rym.System(
        [[1, 0, 0, 0], [-25, 1, 0, 0], [0, 0, 1, 0], [0, 0, -25, 1]],
        [20.073, 0.0, -10.473, 0.0], [[1, 0], [0, 0], [0, -1], [0, 0]], stages=4)
    initial = rym.Singleton([1182.074, 119560.0, 459.832, 45260.0], name="b08-x0")
    boxes = []
    for k in range(4):
        t, u = k * 0.1 + 0.1, k * 0.3 + 0.1
        boxes.append(rym.VPolyhedron([[-t, -u], [-t, u], [t, -u], [t, u]], name=f"b08-w{k}"))
    objective = rym.ResidualObjective(np.eye(4), [1200.0, 0.0, 450.0, 0.0])
    return system, initial, boxes, objective
