#!/usr/bin/env python3
"""Compares two programs that print trial records, fixture by fixture.

Runs COMMAND_A and COMMAND_B alternately (A, B, A, B, ...) PAIRS times in one sitting.
For each run it takes, per fixture, the median nanoseconds per call (elapsed_ns / batch)
over the measured (non-warm-up) records; for each pair it divides A's median by B's.
The table shows, per fixture, the median of those ratios and their range.

Example (this build against a floor program built elsewhere):
  scripts/compare-trials.py --pairs 5 "build/bin/driver --measure 7" "/tmp/limit 7"
"""

import argparse
import json
import shlex
import statistics
import subprocess
import sys


def medians_per_fixture(command):
    completed = subprocess.run(shlex.split(command), capture_output=True, text=True)
    if completed.returncode != 0:
        sys.exit(f"compare-trials: '{command}' failed with status {completed.returncode}: "
                 f"{completed.stderr.strip()}")
    per_call = {}
    for number, line in enumerate(completed.stdout.splitlines(), start=1):
        try:
            record = json.loads(line)
            if record["warmup"]:
                continue
            value = record["elapsed_ns"] / record["batch"]
            per_call.setdefault(record["fixture"], []).append(value)
        except (ValueError, KeyError, TypeError, ZeroDivisionError) as error:
            sys.exit(f"compare-trials: '{command}' line {number}: not a trial record ({error})")
    if not per_call:
        sys.exit(f"compare-trials: '{command}' printed no measured trial record")
    return {name: statistics.median(values) for name, values in per_call.items()}


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("command_a", help="command whose times are the numerators")
    parser.add_argument("command_b", help="command whose times are the denominators")
    parser.add_argument("--pairs", type=int, default=5, help="alternating runs of each (default 5)")
    arguments = parser.parse_args()
    if arguments.pairs < 1:
        parser.error("--pairs must be at least 1")

    ratios = {}
    order = []
    for _ in range(arguments.pairs):
        a = medians_per_fixture(arguments.command_a)
        b = medians_per_fixture(arguments.command_b)
        for name, value in a.items():
            if name not in b:
                continue
            if name not in ratios:
                ratios[name] = []
                order.append(name)
            ratios[name].append((value / b[name], value, b[name]))

    print(f"{'fixture':<22} {'ratio':>8} {'min':>8} {'max':>8} {'A ns/call':>12} {'B ns/call':>12}")
    for name in order:
        rows = ratios[name]
        values = [row[0] for row in rows]
        middle = statistics.median(values)
        a_ns = statistics.median(row[1] for row in rows)
        b_ns = statistics.median(row[2] for row in rows)
        print(f"{name:<22} {middle:>8.3f} {min(values):>8.3f} {max(values):>8.3f} "
              f"{a_ns:>12.1f} {b_ns:>12.1f}")


if __name__ == "__main__":
    main()
