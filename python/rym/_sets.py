"""Set helpers written over the compiled constructors."""

import numpy as np

from ._rym import HPolyhedron, VPolyhedron

__all__ = ["box"]


def box(lo, hi, *, as_vertices=False, name="box", labels=None):
    """The box lo <= x <= hi, lo and hi of shape (n,).

    By default an HPolyhedron with the 2n rows x_i <= hi_i then -x_i <= -lo_i, one pair
    per coordinate in order; with ``as_vertices=True`` a VPolyhedron of its 2**n corners
    (coordinate 0 varying fastest, lower bound first). A coordinate with lo > hi makes an
    empty box (the corners are then not a box's, so as_vertices refuses it).
    """
    lo = np.asarray(lo, dtype=float)
    hi = np.asarray(hi, dtype=float)
    if lo.ndim != 1 or hi.shape != lo.shape:
        raise ValueError(f"lo and hi must be one-dimensional of equal length, got shapes "
                         f"{lo.shape} and {hi.shape}")
    n = lo.shape[0]
    if not as_vertices:
        eye = np.eye(n)
        A = np.empty((2 * n, n))
        A[0::2] = eye
        A[1::2] = 0.0 - eye
        b = np.empty(2 * n)
        b[0::2] = hi
        b[1::2] = 0.0 - lo
        return HPolyhedron(A, b, name=name, labels=labels)
    if np.any(lo > hi):
        raise ValueError("as_vertices=True needs lo <= hi in every coordinate")
    corners = np.empty((2 ** n, n))
    for i in range(n):
        upper = (np.arange(2 ** n) >> i) & 1
        corners[:, i] = np.where(upper == 1, hi[i], lo[i])
    return VPolyhedron(corners, name=name, labels=labels)
