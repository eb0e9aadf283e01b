"""Verification without points: rym.verify beside a plain numpy implementation of the
same support sums, on the models of bench/verify_bench.cpp (built the same way, with numpy's
random numbers).

The numpy version is what a user would write from the argument: pull every safe-set row
back one stage at a time (L <- L A), add the disturbance set's support in E' L at each
step, and at every stage add the initial set's support and the plan's contribution. It
shares the pull-backs between stages, as rym does for time-invariant models, and runs
each step on all rows at once (numpy's matrix products use BLAS). A box disturbance
(given to rym by its bounds, rym.box(lo, hi)) gets the same closed form in both: the
support of c + [-r, r] in direction g is g.c + |g|.r, with no corner list.

    PYTHONPATH=build-bench/python /usr/bin/python3 bench/verify_numpy.py [--repeat 5]
"""

import argparse
import time

import numpy as np

import rym


def stable_coupling(n, seed):
    rng = np.random.default_rng(seed)
    q, _ = np.linalg.qr(rng.normal(size=(n, n)))
    return 0.98 * q


def model(n, m, stages, e_rows, W, limit=10.0, seed=None):
    A = stable_coupling(n, n if seed is None else seed)
    B = np.zeros((n, m))
    B[np.arange(n), np.arange(n) % m] = 0.1
    E = np.zeros((n, len(e_rows)))
    E[e_rows, np.arange(len(e_rows))] = 1.0
    controls = np.repeat(0.1 * np.sin(np.arange(stages))[:, None], m, axis=1)
    H = np.vstack([np.eye(n), -np.eye(n)])
    h = np.full(2 * n, limit)
    return dict(A=A, B=B, E=E, W=W, X0=np.zeros((1, n)), controls=controls, H=H, h=h)


def chain(stages):
    corners = np.array([[sx, sy, sz] for sx in (-0.01, 0.01) for sy in (-0.01, 0.01)
                        for sz in (-0.01, 0.01)])
    return model(12, 3, stages, [1, 5, 9], corners, seed=12)


def boxed(n, p, stages):
    # A box |w_j| <= 0.01 on p coordinates entering every (n / p)-th state: the kind of model
    # BM_Verify_Box of bench/verify_bench.cpp measures.
    return model(n, 2, stages, list(range(0, n, n // p))[:p],
                 ("box", np.full(p, -0.01), np.full(p, 0.01)), limit=20.0)


def cornered(n, p, stages):
    # The same box as its 2^p corners, for both.
    inputs = boxed(n, p, stages)
    _, lo, hi = inputs["W"]
    inputs["W"] = np.array([[hi[j] if (c >> j) & 1 else lo[j] for j in range(p)]
                            for c in range(1 << p)])
    return inputs


def wide(n, stages):
    p = n // 4
    cross = np.vstack([0.01 * np.eye(p), -0.01 * np.eye(p)])
    return model(n, 2, stages, list(range(0, 4 * p, 4)), cross)


def verify_numpy(A, B, E, W, X0, controls, H, h, atol=1e-8, rtol=1e-8):
    """The largest value of every row at every stage, or the first violated (stage, row)."""
    stages = len(controls)
    n = A.shape[0]
    nominal = np.zeros(n)
    L = H.copy()
    disturbance = np.zeros(len(H))
    values = np.empty((stages + 1, len(H)))
    # Pull-backs shared by all stages of a time-invariant model: after j steps L = H A^j,
    # and the stage-k value is support_X0(L_k) + sum_{j<k} support_W(E' L_j) + H xbar_k.
    pulled = []
    if isinstance(W, tuple):
        centre, radius = (W[1] + W[2]) / 2.0, (W[2] - W[1]) / 2.0
    for j in range(stages + 1):
        pulled.append(L)
        values[j, :] = disturbance
        if j < stages:
            G = L @ E
            if isinstance(W, tuple):
                disturbance = disturbance + G @ centre + np.abs(G) @ radius
            else:
                disturbance = disturbance + (G @ W.T).max(axis=1)
            L = L @ A
    for k in range(stages + 1):
        initial = (pulled[k] @ X0.T).max(axis=1)
        value = initial + values[k] + H @ nominal
        allowed = atol + rtol * np.maximum(1.0, np.maximum(np.abs(value), np.abs(h)))
        bad = np.nonzero(value - h > allowed)[0]
        if len(bad):
            return ("violation", k, int(bad[0]))
        values[k] = value
        if k < stages:
            nominal = A @ nominal + B @ controls[k]
    return ("certificate", values)


def run_rym(inputs):
    stages = len(inputs["controls"])
    system = rym.System(inputs["A"], inputs["B"], inputs["E"], stages=stages)
    W = inputs["W"]
    W = rym.box(W[1], W[2], name="w") if isinstance(W, tuple) else rym.VPolyhedron(W, name="w")
    safe = rym.HPolyhedron(inputs["H"], inputs["h"], name="safe")
    initial = rym.Singleton(inputs["X0"][0])

    def run():
        return rym.verify(system, initial, inputs["controls"], W, safe)
    return run


def best_of(run, repeat):
    best = float("inf")
    result = None
    for _ in range(repeat):
        start = time.perf_counter()
        result = run()
        best = min(best, time.perf_counter() - start)
    return best, result


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--repeat", type=int, default=5)
    args = parser.parse_args()
    cases = [("chain, n = 12", chain(100))]
    cases += [(f"random, n = {n}", wide(n, 200)) for n in (24, 48, 96, 200)]
    cases += [(f"random, n = 48, T = {T}", wide(48, T)) for T in (25, 50, 100, 400)]
    cases += [("box as 4096 corners, n = 48, p = 12", cornered(48, 12, 200)),
              ("box by bounds, n = 48, p = 12", boxed(48, 12, 200)),
              ("box by bounds, n = 200, p = 200", boxed(200, 200, 200))]
    print("| model | stages | rows | rym.verify (ms) | numpy (ms) | numpy / rym |")
    print("|---|---|---|---|---|---|")
    for name, inputs in cases:
        rym_time, certificate = best_of(run_rym(inputs), args.repeat)
        numpy_time, answer = best_of(lambda: verify_numpy(**inputs), args.repeat)
        assert isinstance(certificate, rym.SafetyCertificate) and answer[0] == "certificate"
        # The two agree on every largest value up to rounding.
        assert np.allclose(np.array(certificate.values), answer[1], rtol=0.0, atol=1e-9)
        print(f"| {name} | {len(inputs['controls'])} | {len(inputs['H'])} | {rym_time * 1e3:.2f} | "
              f"{numpy_time * 1e3:.2f} | {numpy_time / rym_time:.1f}x |")


if __name__ == "__main__":
    main()
