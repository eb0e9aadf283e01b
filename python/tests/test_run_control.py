"""Stops from another thread, deadlines and Ctrl-C end long analyses promptly."""

import os
import signal
import threading
import time

import numpy as np
import pytest

import rym


def test_slow_run_is_slow_enough(slow_run):
    # The tests below stop it well before it could finish: confirm that it takes a while by
    # letting it run for half a second.
    started = time.monotonic()
    with pytest.raises(rym.DeadlineExpired, match="Fixed-plan propagation deadline expired."):
        rym.propagate(**slow_run, deadline=0.5)
    assert 0.45 <= time.monotonic() - started < 2.0


def test_stop_from_another_thread(slow_run):
    stop = rym.StopSource()
    timer = threading.Timer(0.1, stop.request_stop)
    started = time.monotonic()
    timer.start()
    try:
        with pytest.raises(rym.Cancelled):
            rym.propagate(**slow_run, stop=stop)
    finally:
        timer.cancel()
    assert time.monotonic() - started < 2.0
    assert stop.stop_requested and repr(stop) == "StopSource(stop_requested=True)"
    assert stop.request_stop() is False


def test_other_threads_run_while_an_analysis_holds_none_of_the_gil(slow_run):
    ticks = []
    stop = rym.StopSource()

    def count():
        while not stop.stop_requested:
            ticks.append(1)
            time.sleep(0.001)

    ticker = threading.Thread(target=count)
    ticker.start()
    threading.Timer(0.2, stop.request_stop).start()
    with pytest.raises(rym.Cancelled):
        rym.propagate(**slow_run, stop=stop)
    ticker.join()
    assert len(ticks) > 20


def test_stopped_worker_thread(slow_run):
    stop = rym.StopSource()
    caught = []

    def work():
        try:
            rym.propagate(**slow_run, stop=stop)
        except rym.Cancelled as error:
            caught.append(error)

    worker = threading.Thread(target=work)
    worker.start()
    time.sleep(0.1)
    stop.request_stop()
    worker.join(timeout=5.0)
    assert not worker.is_alive() and len(caught) == 1


@pytest.mark.parametrize("deadline", [0.0, np.float64(0.0)])
def test_past_deadline_expires_at_the_first_check(cart, deadline):
    system, start, gust, limits, plan = cart
    with pytest.raises(rym.DeadlineExpired, match="Fixed-plan propagation deadline expired."):
        rym.propagate(system, start, plan, gust, limits, deadline=deadline)
    with pytest.raises(rym.DeadlineExpired, match="Worst-case vertex evaluation deadline expired."):
        rym.worst_case(start, rym.LinearObjective([1.0, 1.0]), deadline=deadline)


def test_stop_and_far_deadline_leave_the_answer_unchanged(cart):
    system, start, gust, limits, plan = cart
    plain = rym.propagate(system, start, plan, gust, limits)
    guarded = rym.propagate(system, start, plan, gust, limits, stop=rym.StopSource(), deadline=1e12)
    assert all(np.array_equal(a, b) for a, b in zip(plain.stages, guarded.stages))
    stop = rym.StopSource()
    stop.request_stop()
    with pytest.raises(rym.Cancelled, match="Worst-case vertex evaluation cancelled."):
        rym.worst_case(start, rym.LinearObjective([1.0, 1.0]), stop=stop)


def test_ctrl_c_stops_a_long_propagation(slow_run):
    # SIGINT sent to this process from a timer thread, as a terminal's Ctrl-C would.
    timer = threading.Timer(0.2, os.kill, (os.getpid(), signal.SIGINT))
    started = time.monotonic()
    timer.start()
    try:
        with pytest.raises(KeyboardInterrupt):
            rym.propagate(**slow_run)
    finally:
        timer.cancel()
    assert time.monotonic() - started < 1.5


def test_ctrl_c_after_the_handler_is_replaced(slow_run):
    # Python code installing its own SIGINT handler must not lose the stop.
    seen = []
    previous = signal.signal(signal.SIGINT, lambda number, frame: seen.append(number))
    try:
        signal.signal(signal.SIGINT, signal.default_int_handler)
        timer = threading.Timer(0.2, os.kill, (os.getpid(), signal.SIGINT))
        started = time.monotonic()
        timer.start()
        with pytest.raises(KeyboardInterrupt):
            rym.propagate(**slow_run)
        assert time.monotonic() - started < 1.5
    finally:
        signal.signal(signal.SIGINT, previous)
