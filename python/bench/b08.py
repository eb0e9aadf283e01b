#!/usr/bin/env python3
"""The B08 rounded-plan search written over rym.propagate and rym.worst_case, timed next
to the driver's C++ fixture (b08_rounded) and reported as a ratio of time per call.

Every plan of four stage controls from {0.6, 0.3, 0.0, -0.3, -0.6} is propagated through
the four-state model under the box corners of each stage's disturbance set and scored by
the worst distance of its 256 terminal points to the target; the smallest score is kept
with a tie tolerance of 1e-8. One call is the whole search of 625 plans, as in the driver.

    PYTHONPATH=build/python /usr/bin/python3 python/bench/b08.py [--rounds 7] [--driver build/bin/driver]
"""

import argparse
import itertools
import json
import statistics
import subprocess
import sys
import time

import numpy as np

import rym

CANDIDATES = (0.6, 0.3, 0.0, -0.3, -0.6)


def build_inputs():
    system = rym.System(
        [[1.0, 0.0, 0.0, 0.0], [-25.0, 1.0, 0.0, 0.0], [0.0, 0.0, 1.0, 0.0], [0.0, 0.0, -25.0, 1.0]],
        [[20.073], [0.0], [-10.473], [0.0]],
        [[1.0, 0.0], [0.0, 0.0], [0.0, -1.0], [0.0, 0.0]],
        times=[0.0, 1.0, 2.0, 3.0, 4.0])
    initial = rym.Singleton([1182.074, 119560.0, 459.832, 45260.0], name="b08-x0")
    disturbances = []
    for stage in range(4):
        # The same rounded arithmetic as the fixture: t = stage * 0.1 + 0.1, u = stage * 0.3 + 0.1.
        t = stage * 0.1 + 0.1
        u = stage * 0.3 + 0.1
        disturbances.append(rym.VPolyhedron([[-t, -u], [-t, u], [t, -u], [t, u]], name=f"b08-w{stage}"))
    safe_sets = [rym.Universal(4, name=f"b08-safe{stage}") for stage in range(5)]
    objective = rym.ResidualObjective(np.eye(4), [1200.0, 0.0, 450.0, 0.0])
    return system, initial, disturbances, safe_sets, objective


def search(inputs):
    system, initial, disturbances, safe_sets, objective = inputs
    best, ties, plans, histories = float("inf"), 0, 0, 0
    propagate, worst_case = rym.propagate, rym.worst_case
    for number, plan in enumerate(itertools.product(CANDIDATES, repeat=4)):
        tube = propagate(system, initial, plan, disturbances, safe_sets,
                         request_id=f"b08-plan-{number}", point_limit=256)
        terminal = tube.final
        worst = worst_case(terminal, objective, vertex_limit=256).value
        plans += 1
        histories += len(terminal)
        if worst < best - 1e-8:
            best, ties = worst, 1
        elif abs(worst - best) <= 1e-8:
            ties += 1
    return plans, histories, best, ties


def python_ns_per_call(rounds):
    inputs = build_inputs()
    result = search(inputs)  # warm-up, and the reference check
    plans, histories, best, ties = result
    if plans != 625 or histories != 160000 or abs(best - 67.150601101407) > 1e-8 or ties != 3:
        sys.exit(f"B08 reference mismatch: {result}")
    times = []
    for _ in range(rounds):
        start = time.perf_counter_ns()
        search(inputs)
        times.append(time.perf_counter_ns() - start)
    return statistics.median(times)


def driver_ns_per_call(driver, rounds):
    output = subprocess.run([driver, "--measure", str(rounds)], check=True, capture_output=True,
                            text=True).stdout
    records = [json.loads(line) for line in output.splitlines() if line.startswith("{")]
    b08 = [record["elapsed_ns"] / record["batch"] for record in records
           if record.get("fixture") == "b08_rounded" and not record.get("warmup")]
    if not b08:
        sys.exit("no b08_rounded record in the driver's output")
    return statistics.median(b08)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--pairs", type=int, default=3,
                        help="alternating Python/C++ measurements; the median ratio is printed")
    parser.add_argument("--driver", default="build/bin/driver")
    args = parser.parse_args()
    ratios = []
    for _ in range(args.pairs):
        python_ns = python_ns_per_call(args.rounds)
        cpp_ns = driver_ns_per_call(args.driver, args.rounds)
        ratios.append(python_ns / cpp_ns)
        print(f"python {python_ns / 1e6:9.3f} ms/call   c++ {cpp_ns / 1e6:9.3f} ms/call   "
              f"ratio {python_ns / cpp_ns:.3f}")
    print(f"B08 Python / C++ time per call (median of {args.pairs}): {statistics.median(ratios):.3f}")


if __name__ == "__main__":
    main()
