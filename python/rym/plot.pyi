from typing import Callable, Optional, Sequence, Tuple, Union

import numpy as np
import numpy.typing as npt
from matplotlib.axes import Axes

from . import HPolyhedron, OptimizedPolicy, ProjectedTube, RobustViolation, SafetyCertificate, Set, Tube

def tube(result: Union[Tube, OptimizedPolicy, RobustViolation, ProjectedTube, Sequence[Optional[npt.ArrayLike]],
                      Callable[[int], Optional[npt.ArrayLike]]],
         dims: Tuple[int, int] = (0, 1),
         safe_sets: Union[None, Set, Sequence[Set]] = None, ax: Optional[Axes] = None, *,
         cmap: str = "viridis", point_size: Optional[float] = None,
         stages: Union[None, int, str, Sequence[int]] = None,
         violation: Optional[RobustViolation] = None,
         stage_count: Optional[int] = None) -> Axes: ...
def margins(certificate: SafetyCertificate, ax: Optional[Axes] = None, *,
            max_lines: int = 40) -> Axes: ...
def convex_hull_2d(points: npt.ArrayLike) -> npt.NDArray[np.float64]: ...
def polygon_2d(safe_set: HPolyhedron, dims: Tuple[int, int] = (0, 1),
               tolerance: float = 1e-9) -> Optional[npt.NDArray[np.float64]]: ...
