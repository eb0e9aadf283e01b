"""Set helpers written over the compiled constructors."""

from ._rym import _box

__all__ = ["box"]


def box(lo, hi, *, as_vertices=False, name="box", labels=None):
    """The box lo <= x <= hi, lo and hi of shape (n,), all bounds finite.

    By default an HPolyhedron of 2n rows and no equalities, one pair per coordinate in
    order: row 2i is x_i <= hi_i and row 2i + 1 is -x_i <= -lo_i. With ``as_vertices=True``
    a VPolyhedron of its 2**n corners in binary counting order: corner j takes hi_i where
    bit i of j is set and lo_i elsewhere, so corner 0 is lo, corner 2**n - 1 is hi and
    coordinate 0 alternates fastest (a flat coordinate, lo_i == hi_i, gives repeated
    corners, which are kept). Refused: lo and hi not both of n values (sets.box.shape), a
    NaN or infinite bound (numeric.values), lo_i > hi_i (sets.box.bounds) and, for
    as_vertices, n above 16 (sets.box.dimension).

    verify, support and worst_case_linear take the HPolyhedron directly (its support is a
    closed form, in any dimension); propagate and hull reduction step listed points and
    need ``as_vertices=True``.
    """
    return _box(lo, hi, as_vertices, name, labels)
