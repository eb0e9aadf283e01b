"""Hull reductions keep a deadline, a stop from another thread and Ctrl-C, however large
the Qhull call inside them. The bounds are loose for a loaded machine; the benchmarks
measure the tight figures."""

import os
import signal
import subprocess
import sys
import threading
import time

import numpy as np
import pytest

import rym


def cloud_9d():
    """2 000 points in 9 dimensions: Qhull alone takes minutes and gigabytes over them."""
    return rym.VPolyhedron(np.random.default_rng(9).standard_normal((2000, 9)), name="cloud")


def chain(states, stages):
    """x' = A x + w on a chain, from the corners of a simplex, w on the points of a cross."""
    a = 0.95 * np.eye(states) + 0.1 * np.eye(states, k=1)
    system = rym.System(a, np.zeros((states, 1)), np.eye(states), stages=stages)
    simplex = rym.VPolyhedron(np.vstack([np.eye(states), np.full(states, -1.0 / states)]),
                              name="simplex")
    cross = rym.VPolyhedron(np.vstack([0.1 * np.eye(states), -0.1 * np.eye(states)]),
                            name="cross")
    return system, simplex, cross


def propagate_24d(**run):
    system, simplex, cross = chain(24, 100)
    return rym.propagate(system, simplex, [[0.0]] * 100, cross, None, reduce=True, **run)


def optimize_12d(**run):
    system, simplex, cross = chain(12, 5)
    objective = rym.ResidualObjective(np.eye(12), np.zeros(12))
    return rym.optimize_plan(system, simplex, rym.box([-1.0], [1.0]), [cross] * 5, None,
                             objective, **run)


CALLS = {
    "hull_reduction 9-D": (lambda **run: cloud_9d().hull_reduction(**run),
                           "Hull reduction"),
    "propagate 24-D": (propagate_24d, "Fixed-plan propagation"),
    "optimize_plan 12-D": (optimize_12d, None),
}


@pytest.mark.parametrize("name", sorted(CALLS))
def test_deadline_ends_the_call_soon_after(name):
    call, prefix = CALLS[name]
    started = time.monotonic()
    with pytest.raises(rym.DeadlineExpired) as raised:
        call(deadline=0.3)
    assert time.monotonic() - started < 2.3
    if prefix is not None:
        assert str(raised.value).startswith(prefix)


@pytest.mark.parametrize("name", sorted(CALLS))
def test_stop_from_another_thread_ends_the_call_soon_after(name):
    call, prefix = CALLS[name]
    stop = rym.StopSource()
    requested = []

    def request():
        requested.append(time.monotonic())
        stop.request_stop()

    timer = threading.Timer(0.3, request)
    timer.start()
    try:
        with pytest.raises(rym.Cancelled) as raised:
            call(stop=stop)
    finally:
        timer.cancel()
    assert requested and time.monotonic() - requested[0] < 2.0
    if prefix is not None:
        assert str(raised.value).startswith(prefix)


CHILD = """
import sys
import numpy as np
import rym
points = rym.VPolyhedron(np.random.default_rng(9).standard_normal((2000, 9)))
print("started", flush=True)
try:
    points.hull_reduction()
except KeyboardInterrupt:
    print("interrupted", flush=True)
    sys.exit(3)
print("finished", flush=True)
"""


def test_ctrl_c_ends_a_child_interpreters_hull_reduction():
    child = subprocess.Popen([sys.executable, "-c", CHILD], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True, env=os.environ.copy())
    try:
        assert child.stdout.readline().strip() == "started"
        time.sleep(0.5)
        sent = time.monotonic()
        child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=20)
        waited = time.monotonic() - sent
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
    assert child.returncode == 3, err
    assert out.strip() == "interrupted"
    assert waited < 3.0
