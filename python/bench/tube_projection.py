#!/usr/bin/env python3
"""Projected tube of a 24-state, 100-stage verification: the time rym.project_all takes for
every stage's exact polygon, and the time of the whole rym.plot.tube picture (projection
and drawing, without saving), median over rounds. Goal: projection of all stages well
under a second.

The model couples twelve damped rotations by a fixed orthogonal change of basis (no
coordinate plane is invariant), with four controls, a box initial set (+-0.1 in every
coordinate), box disturbances (+-0.01 in all 24 coordinates, one handle for every stage)
and box safe sets (+-5). The plan is verified first (rym.verify, where it takes box sets)
and then drawn.

    PYTHONPATH=build/python /usr/bin/python3 python/bench/tube_projection.py [--rounds 7]
"""

import argparse
import statistics
import time

import numpy as np

import rym

N, M, T = 24, 4, 100


def build_inputs():
    rng = np.random.default_rng(24)
    Q, _ = np.linalg.qr(rng.standard_normal((N, N)))
    blocks = np.zeros((N, N))
    for i in range(0, N, 2):
        angle = 0.05 + 0.02 * i
        c, s = np.cos(angle), np.sin(angle)
        blocks[i:i + 2, i:i + 2] = 0.97 * np.array([[c, -s], [s, c]])
    A = Q @ blocks @ Q.T
    B = rng.standard_normal((N, M)) * 0.1
    system = rym.System(A, B, np.eye(N), stages=T)
    initial = rym.box([-0.1] * N, [0.1] * N, name="x0")
    gust = rym.box([-0.01] * N, [0.01] * N, name="w")
    limits = rym.box([-5.0] * N, [5.0] * N, name="limits")
    plan = [list(0.2 * np.sin(0.1 * k + np.arange(M))) for k in range(T)]
    return system, initial, plan, gust, limits


def median_seconds(call, rounds):
    times = []
    for _ in range(rounds):
        start = time.perf_counter()
        result = call()
        times.append(time.perf_counter() - start)
    return statistics.median(times), result


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=7)
    arguments = parser.parse_args()
    system, initial, plan, gust, limits = build_inputs()
    try:
        print(f"verify: {rym.verify(system, initial, plan, gust, limits)!r}")
    except rym.Refused as refused:  # verification of box sets needs support sums over H-sets
        print(f"verify: refused ({refused.code})")

    def projection():
        return rym.project_all(system, initial, plan, gust, (0, 1), safe_sets=limits)

    seconds, tube = median_seconds(projection, arguments.rounds)
    vertices = [len(p) for p in tube.polygons]
    print(f"project_all: {T + 1} stages, {N} states, up to {max(vertices)} vertices, "
          f"largest rounding bound {max(tube.rounding_bounds):.3g}: median {seconds * 1e3:.1f} ms")

    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    def picture():
        ax = rym.plot.tube(projection())
        ax.figure.canvas.draw()
        plt.close(ax.figure)

    seconds, _ = median_seconds(picture, arguments.rounds)
    print(f"rym.plot.tube (projection and drawing): median {seconds * 1e3:.1f} ms")

    # The same disturbance box turned by the model's orthogonal basis: a general H-polytope
    # (48 rows on every coordinate), whose shadows come from linear programs.
    Q = np.linalg.qr(np.random.default_rng(24).standard_normal((N, N)))[0]
    turned = rym.HPolyhedron(np.vstack([Q.T, -Q.T]), np.full(2 * N, 0.01), name="turned")
    seconds, tube = median_seconds(
        lambda: rym.project_all(system, initial, plan, turned, (0, 1)), max(1, arguments.rounds // 3))
    print(f"project_all with turned-box (H-polytope) disturbances: up to "
          f"{max(len(p) for p in tube.polygons)} vertices: median {seconds * 1e3:.1f} ms")


if __name__ == "__main__":
    main()
