#!/usr/bin/env python3
"""The double integrator of the guide: a cart on a rail sampled every 0.5 s, state
(position, velocity), control acceleration, and a gust that changes the velocity by up to
0.05 per stage. A three-stage plan is pushed from every corner of a small initial box
under every gust extreme, checked against |position| <= 1 and |velocity| <= 1, plotted,
and scored by the worst position^2 + velocity^2 / 4 at the end.

    PYTHONPATH=build/python /usr/bin/python3 examples/python/double_integrator.py [out.png]
"""

import sys

import matplotlib

matplotlib.use("Agg")

import rym  # noqa: E402

output = sys.argv[1] if len(sys.argv) > 1 else "double_integrator.png"

labels = ["position", "velocity"]
system = rym.System(A=[[1.0, 0.5], [0.0, 1.0]], B=[0.125, 0.5], E=[0.0, 1.0],
                    times=[0.0, 0.5, 1.0, 1.5])
start = rym.box([-0.1, -0.1], [0.1, 0.1], as_vertices=True, name="start", labels=labels)
gust = rym.VPolyhedron([[-0.05], [0.05]], name="gust")
limits = rym.box([-1.0, -1.0], [1.0, 1.0], name="limits", labels=labels)

tube = rym.propagate(system, start, [1.0, 0.0, -1.0], gust, limits,
                     request_id="gentle", point_limit=64, atol=1e-9, rtol=1e-9)
print(tube)

energy = rym.QuadraticObjective([[2.0, 0.0], [0.0, 0.5]], atol=1e-12, rtol=1e-12)
worst = rym.worst_case(tube.final, energy, vertex_limit=64)
print(f"worst case: {worst.value:.6g} at {tuple(worst.maximizer)} over "
      f"{worst.evaluated_vertices} vertices")

ax = rym.plot.tube(tube, dims=(0, 1), safe_sets=limits)
ax.set_title("Double integrator: reached states of the plan (1, 0, -1)")
ax.figure.savefig(output, dpi=110)
print(f"wrote {output}")
