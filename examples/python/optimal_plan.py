#!/usr/bin/env python3
"""The guide's cart on a rail (state position, velocity; control acceleration; a gust on
the velocity), now with the plan chosen by rym.optimize_plan: each stage's acceleration
anywhere in [-1.5, 1.5], every reached state within |position| <= 1 and |velocity| <= 1,
and the worst distance of the final state from (0.6, 0) as small as it can be. The
optimised plan's hull-reduced tube is drawn with rym.plot.tube.

    PYTHONPATH=build/python /usr/bin/python3 examples/python/optimal_plan.py [out.png]
"""

import sys

import matplotlib

matplotlib.use("Agg")

import numpy as np  # noqa: E402

import rym  # noqa: E402

output = sys.argv[1] if len(sys.argv) > 1 else "optimal_plan.png"

labels = ["position", "velocity"]
system = rym.System(A=[[1.0, 0.5], [0.0, 1.0]], B=[0.125, 0.5], E=[0.0, 1.0],
                    times=[0.0, 0.5, 1.0, 1.5, 2.0])
start = rym.box([-0.1, -0.1], [0.1, 0.1], as_vertices=True, name="start", labels=labels)
gust = rym.VPolyhedron([[-0.05], [0.05]], name="gust")
limits = rym.box([-1.0, -1.0], [1.0, 1.0], name="limits", labels=labels)
distance = rym.ResidualObjective(np.eye(2), [0.6, 0.0])

plan = rym.optimize_plan(system, start, rym.box([-1.5], [1.5], name="thrust"), gust, limits,
                         distance, request_id="optimal", gap_atol=1e-9, gap_rtol=1e-9)
print(repr(plan))
print("controls:", np.round(plan.controls[:, 0], 6).tolist())
print(f"worst distance {plan.worst_value:.6f}, lower bound {plan.lower_bound:.6f}, "
      f"{plan.iterations} linear programs, robustly safe: {plan.robustly_safe}")

tube = rym.propagate(system, start, plan.controls, gust, limits, request_id="optimal",
                     reduce=True)
ax = rym.plot.tube(tube, dims=(0, 1), safe_sets=limits)
ax.set_title("Cart: hull-reduced tube of the optimised plan")
ax.figure.savefig(output, dpi=110)
print(f"wrote {output}")
