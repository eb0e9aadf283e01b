#!/usr/bin/env python3
"""A tube in 24 dimensions, drawn without listing a point: twelve damped rotations coupled
by a fixed orthogonal change of basis, four controls, a box of initial states and box
disturbances on every coordinate. Every stage's reach set is projected exactly onto the
first two coordinates (rym.project_all) and drawn with the projection of the safe box.

    PYTHONPATH=build/python /usr/bin/python3 examples/python/projected_tube.py [out.png]
"""

import sys

import matplotlib
import numpy as np

matplotlib.use("Agg")

import rym  # noqa: E402

output = sys.argv[1] if len(sys.argv) > 1 else "projected_tube.png"
n, m, T = 24, 4, 100
rng = np.random.default_rng(24)
Q, _ = np.linalg.qr(rng.standard_normal((n, n)))
blocks = np.zeros((n, n))
for i in range(0, n, 2):
    angle = 0.05 + 0.02 * i
    blocks[i:i + 2, i:i + 2] = 0.97 * np.array([[np.cos(angle), -np.sin(angle)],
                                                [np.sin(angle), np.cos(angle)]])
labels = [f"x{i}" for i in range(n)]
system = rym.System(Q @ blocks @ Q.T, 0.1 * rng.standard_normal((n, m)), np.eye(n), stages=T)
start = rym.box([-0.1] * n, [0.1] * n, name="start", labels=labels)
gust = rym.box([-0.01] * n, [0.01] * n, name="gust")
limits = rym.box([-1.6] * n, [1.6] * n, name="limits", labels=labels)
plan = [0.2 * np.sin(0.1 * k + np.arange(m)) for k in range(T)]

projected = rym.project_all(system, start, plan, gust, (0, 1), safe_sets=limits)
print(projected, f"largest rounding bound {max(projected.rounding_bounds):.1e}")
ax = rym.plot.tube(projected, stages=20)
ax.figure.savefig(output, dpi=110)
print(f"wrote {output}")
