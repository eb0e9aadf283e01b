# Type stubs of the rym package (the compiled names live in rym._rym).
from typing import Any, Dict, Iterator, List, NamedTuple, Optional, Sequence, Tuple, Union

import numpy as np
import numpy.typing as npt

from . import plot as plot
from ._model import Channel as Channel, Event as Event, schedule as schedule

ArrayLike = npt.ArrayLike
FloatArray = npt.NDArray[np.float64]

class Diagnostic(NamedTuple):
    code: str
    kind: str
    message: str
    detail: str = ...

class Refused(ValueError):
    code: str
    kind: str
    message: str
    detail: str
    diagnostics: Tuple[Diagnostic, ...]
    def __init__(self, code: str, kind: str, message: str,
                 diagnostics: Sequence[Diagnostic] = ..., detail: str = ...) -> None: ...

class NumericalFailure(ArithmeticError):
    message: str
    detail: str
    def __init__(self, message: str, detail: str = ...) -> None: ...

class Interrupted(RuntimeError):
    message: str
    def __init__(self, message: str) -> None: ...

class Cancelled(Interrupted): ...
class DeadlineExpired(Interrupted): ...

class Set:
    @property
    def dimension(self) -> int: ...
    @property
    def name(self) -> str: ...
    @property
    def labels(self) -> Optional[Tuple[str, ...]]: ...
    @property
    def bounded(self) -> Optional[bool]: ...
    def hull_vertices(self) -> Union[VPolyhedron, Singleton, Empty]: ...
    def hull_reduction(self, *, deadline: Optional[float] = None,
                       stop: Optional[StopSource] = None) -> HullReduction: ...

class HPolyhedron(Set):
    def __init__(self, A: ArrayLike, b: ArrayLike, Aeq: Optional[ArrayLike] = None,
                 beq: Optional[ArrayLike] = None, *, name: str = "h",
                 labels: Optional[Sequence[str]] = None) -> None: ...
    @property
    def A(self) -> FloatArray: ...  # (k, n), read-only
    @property
    def b(self) -> FloatArray: ...  # (k,)
    @property
    def Aeq(self) -> FloatArray: ...  # (e, n)
    @property
    def beq(self) -> FloatArray: ...  # (e,)

class VPolyhedron(Set):
    def __init__(self, V: ArrayLike, R: Optional[ArrayLike] = None, *, name: str = "v",
                 labels: Optional[Sequence[str]] = None) -> None: ...
    @property
    def V(self) -> FloatArray: ...  # (k, n), read-only
    @property
    def R(self) -> FloatArray: ...  # (r, n)
    def __len__(self) -> int: ...

class Singleton(Set):
    def __init__(self, point: ArrayLike, *, name: str = "x",
                 labels: Optional[Sequence[str]] = None) -> None: ...
    @property
    def point(self) -> FloatArray: ...  # (n,), read-only

class Universal(Set):
    def __init__(self, n: int, *, name: str = "u", labels: Optional[Sequence[str]] = None) -> None: ...

class Empty(Set):
    def __init__(self, n: int, *, name: str = "e", labels: Optional[Sequence[str]] = None) -> None: ...

def box(lo: ArrayLike, hi: ArrayLike, *, as_vertices: bool = ..., name: str = ...,
        labels: Optional[Sequence[str]] = ...) -> Union[HPolyhedron, VPolyhedron]: ...

class System:
    def __init__(self, A: ArrayLike, B: Optional[ArrayLike] = None, E: Optional[ArrayLike] = None,
                 offset: Optional[ArrayLike] = None, *,
                 stages: Optional[int] = None, times: Optional[ArrayLike] = None,
                 channels: Optional[Sequence[Channel]] = None) -> None: ...
    @property
    def state_dimension(self) -> int: ...
    @property
    def control_dimension(self) -> int: ...
    @property
    def external_dimension(self) -> int: ...
    @property
    def stages(self) -> int: ...
    @property
    def times(self) -> FloatArray: ...  # (T + 1,)
    @property
    def channels(self) -> Tuple[Channel, ...]: ...
    def step(self, k: int, x: ArrayLike, u: ArrayLike, w: ArrayLike) -> FloatArray: ...
    def observe(self, channel: int, sample: int, x: ArrayLike, u: Optional[ArrayLike] = None,
                w: Optional[ArrayLike] = None, e: Optional[ArrayLike] = None) -> FloatArray: ...

class Objective:
    @property
    def dimension(self) -> int: ...
    def __call__(self, x: ArrayLike) -> float: ...

class LinearObjective(Objective):
    def __init__(self, c: ArrayLike, offset: float = 0.0) -> None: ...
    @property
    def c(self) -> FloatArray: ...
    @property
    def offset(self) -> float: ...

class QuadraticObjective(Objective):
    def __init__(self, Q: ArrayLike, c: Optional[ArrayLike] = None, offset: float = 0.0, *,
                 atol: float = 0.0, rtol: float = 0.0) -> None: ...
    @property
    def Q(self) -> FloatArray: ...
    @property
    def c(self) -> FloatArray: ...
    @property
    def offset(self) -> float: ...
    @property
    def min_eigenvalue(self) -> float: ...

class ResidualObjective(Objective):
    def __init__(self, M: ArrayLike, target: ArrayLike) -> None: ...
    @property
    def M(self) -> FloatArray: ...
    @property
    def target(self) -> FloatArray: ...

class StopSource:
    def __init__(self) -> None: ...
    def request_stop(self) -> bool: ...
    @property
    def stop_requested(self) -> bool: ...

class WorstCase:
    @property
    def value(self) -> float: ...
    @property
    def maximizer(self) -> FloatArray: ...  # (n,)
    @property
    def evaluated_vertices(self) -> int: ...
    @property
    def maximizer_index(self) -> int: ...
    @property
    def assurance(self) -> str: ...
    def __iter__(self) -> Iterator[object]: ...

class HullReport:
    @property
    def points_in(self) -> int: ...
    @property
    def points_kept(self) -> int: ...
    @property
    def delta(self) -> float: ...
    @property
    def status(self) -> str: ...
    @property
    def affine_dimension(self) -> int: ...

class HullReduction:
    @property
    def set(self) -> Union[VPolyhedron, Singleton, Empty]: ...
    @property
    def report(self) -> HullReport: ...
    def __iter__(self) -> Iterator[Union[Set, HullReport]]: ...

class Tube:
    @property
    def stages(self) -> list[FloatArray]: ...  # T + 1 arrays of shape (k_s, n)
    @property
    def sets(self) -> list[Set]: ...
    @property
    def final(self) -> Set: ...
    @property
    def reduction(self) -> Tuple[HullReport, ...]: ...  # T + 1 entries when reduced, else ()
    @property
    def disturbance_reduction(self) -> Tuple[HullReport, ...]: ...  # T entries when reduced, else ()
    @property
    def assurance(self) -> str: ...
    def __len__(self) -> int: ...

class RobustViolation:
    @property
    def stage(self) -> int: ...
    @property
    def point(self) -> FloatArray: ...  # (n,)
    @property
    def initial_index(self) -> int: ...
    @property
    def disturbance_indices(self) -> Tuple[int, ...]: ...  # `stage` entries
    @property
    def trajectory(self) -> FloatArray: ...  # (stage + 1, n)
    @property
    def initial_point(self) -> FloatArray: ...  # (n,)
    @property
    def disturbance_points(self) -> FloatArray: ...  # (stage, p); (0, 0) at stage 0
    @property
    def row(self) -> Optional[int]: ...  # the comparison the point exceeds most
    @property
    def row_description(self) -> str: ...  # "velocity <= 1"

class EmptyReach:
    @property
    def stage(self) -> int: ...

def worst_case(set: Union[Set, ArrayLike], objective: Objective, *, vertex_limit: Optional[int] = None,
               atol: float = 0.0, rtol: float = 0.0, deadline: Optional[float] = None,
               stop: Optional[StopSource] = None) -> Optional[WorstCase]: ...

def propagate(system: System, initial: Union[Set, ArrayLike], controls: Optional[ArrayLike],
              disturbances: Union[None, Set, Sequence[Set]], safe_sets: Union[None, Set, Sequence[Set]], *,
              request_id: str = "run", point_limit: Optional[int] = 1048576, reduce: bool = False,
              atol: float = 0.0, rtol: float = 0.0, deadline: Optional[float] = None,
              stop: Optional[StopSource] = None, progress: bool = False) -> Union[Tube, RobustViolation, EmptyReach]: ...

class PlanSearchResult:
    @property
    def plan_count(self) -> int: ...
    @property
    def feasible_plans(self) -> int: ...
    @property
    def disturbance_histories(self) -> int: ...
    @property
    def terminal_points(self) -> int: ...
    @property
    def best_plan(self) -> Optional[int]: ...
    @property
    def best_controls(self) -> FloatArray: ...  # (T, m); (0, m) without a feasible plan
    @property
    def best_worst_value(self) -> float: ...
    @property
    def ties(self) -> int: ...

def search_plans(system: System, initial: Union[Set, ArrayLike], candidates: Sequence[ArrayLike],
                 disturbances: Union[Set, Sequence[Set]], safe_sets: Union[None, Set, Sequence[Set]],
                 objective: Objective, *, request_id: str = "search", point_limit: Optional[int] = 1048576,
                 vertex_limit: Optional[int] = None, reduce: bool = False, tie_tolerance: float = 1e-8,
                 threads: int = 0, atol: float = 0.0, rtol: float = 0.0,
                 deadline: Optional[float] = None,
                 stop: Optional[StopSource] = None, progress: bool = False) -> PlanSearchResult: ...

class OptimizedPlan:
    @property
    def controls(self) -> FloatArray: ...  # (T, m)
    @property
    def worst_value(self) -> float: ...
    @property
    def lower_bound(self) -> float: ...
    @property
    def gap(self) -> float: ...
    @property
    def iterations(self) -> int: ...
    @property
    def converged(self) -> bool: ...
    @property
    def robustly_safe(self) -> bool: ...
    @property
    def shortfall(self) -> float: ...
    @property
    def shortfall_stage(self) -> int: ...
    @property
    def scenario_initial_index(self) -> int: ...
    @property
    def scenario_disturbance_indices(self) -> List[int]: ...
    @property
    def scenario_trajectory(self) -> FloatArray: ...  # (T + 1, n)
    @property
    def scenario_value(self) -> float: ...
    @property
    def scenario_initial_point(self) -> List[float]: ...
    @property
    def scenario_disturbance_points(self) -> FloatArray: ...  # (T, p)
    @property
    def worst_rounding_bound(self) -> float: ...
    @property
    def certificate(self) -> Optional[SafetyCertificate]: ...

class NoSafePlan:
    @property
    def cause(self) -> str: ...  # "safety_row" or "empty_control_set"
    @property
    def stage(self) -> int: ...
    @property
    def row(self) -> int: ...
    @property
    def row_description(self) -> Optional[str]: ...  # "velocity >= -0.9"; None for empty controls
    @property
    def shortfall(self) -> float: ...
    @property
    def plan_independent(self) -> bool: ...
    @property
    def independent_stage(self) -> int: ...
    @property
    def independent_row(self) -> int: ...
    @property
    def spread(self) -> float: ...
    @property
    def band(self) -> float: ...

def optimize_plan(system: System, initial: Union[Set, ArrayLike], control_sets: Union[Set, Sequence[Set]],
                  disturbances: Union[Set, Sequence[Set]], safe_sets: Union[None, Set, Sequence[Set]],
                  objective: Objective, *, request_id: str = "optimize", gap_atol: float = 1e-9,
                  gap_rtol: float = 1e-9, iteration_limit: int = 1000, point_limit: Optional[int] = None,
                  atol: float = 0.0, rtol: float = 0.0, deadline: Optional[float] = None,
                  stop: Optional[StopSource] = None, progress: bool = False) -> Union[OptimizedPlan, NoSafePlan]: ...

class OptimizedPolicy:
    @property
    def nominal(self) -> FloatArray: ...  # (T, m)
    @property
    def gains(self) -> List[List[Tuple[int, FloatArray]]]: ...
    @property
    def samples(self) -> List[Dict[str, Any]]: ...
    @property
    def worst_value(self) -> float: ...
    @property
    def lower_bound(self) -> float: ...
    @property
    def converged(self) -> bool: ...
    @property
    def iterations(self) -> int: ...
    @property
    def cuts(self) -> int: ...
    @property
    def gap(self) -> float: ...
    @property
    def worst_rounding_bound(self) -> float: ...
    @property
    def largest_gain(self) -> float: ...
    @property
    def bound_radius(self) -> float: ...
    @property
    def certificate(self) -> Dict[str, List[List[float]]]: ...  # "states", "controls": per stage
    @property
    def scenario(self) -> Dict[str, Any]: ...
    def control(self, stage: int, measurements: Sequence[Optional[ArrayLike]]) -> FloatArray: ...
    def vertex_scenarios(self, count: int = 256, seed: int = 0) -> FloatArray: ...  # (count, T + 1, n)

class UndecidedPolicy:
    @property
    def reason(self) -> str: ...
    @property
    def shortfall(self) -> float: ...

class NoSafePolicy:
    @property
    def cause(self) -> str: ...  # "safety_row", "empty_control_set" or "empty_safe_set"
    @property
    def stage(self) -> int: ...
    @property
    def on_control(self) -> bool: ...
    @property
    def row(self) -> int: ...
    @property
    def shortfall(self) -> float: ...
    @property
    def checked(self) -> bool: ...
    @property
    def bound_radius(self) -> float: ...  # inf: the proof holds for every policy

class PolicyVerdict:
    @property
    def verdict(self) -> str: ...  # "certified", "violation", "empty_reach" or "undecided"
    @property
    def certified(self) -> bool: ...
    @property
    def stage(self) -> int: ...
    @property
    def on_control(self) -> bool: ...
    @property
    def comparison(self) -> int: ...
    @property
    def margin(self) -> float: ...
    @property
    def rounding_bound(self) -> float: ...
    @property
    def decided_exactly(self) -> bool: ...
    def least_margin(self) -> float: ...  # certified: the least state margin, at `stage`
    @property
    def trajectory(self) -> Dict[str, Any]: ...

def optimize_policy(system: System, initial: Set, control_sets: Union[Set, Sequence[Set]],
                    disturbances: Union[Set, Sequence[Set]], safe_sets: Union[None, Set, Sequence[Set]],
                    objective: Union[Objective, Tuple[ArrayLike, ArrayLike]], *,
                    information: Optional[str] = None, channels: Optional[Sequence[int]] = None,
                    errors: Optional[Sequence[Union[Set, Sequence[Set]]]] = None,
                    request_id: str = "policy", gap_atol: float = 1e-9, gap_rtol: float = 1e-9,
                    iteration_limit: int = 1000, bound_radius: float = 1e4,
                    point_limit: Optional[int] = 1048576, written_points: Optional[int] = 192,
                    atol: float = 0.0, rtol: float = 0.0,
                    deadline: Optional[float] = None, stop: Optional[StopSource] = None,
                    progress: bool = False) -> Union[OptimizedPolicy, NoSafePolicy, UndecidedPolicy]: ...
def verify_policy(policy: OptimizedPolicy, *, atol: float = 0.0, rtol: float = 0.0,
                  exact_limit: int = 64, deadline: Optional[float] = None,
                  stop: Optional[StopSource] = None) -> PolicyVerdict: ...
def simulate_policy(policy: OptimizedPolicy, initial: ArrayLike, disturbances: Sequence[ArrayLike],
                    errors: Optional[Sequence[Optional[ArrayLike]]] = None) -> Dict[str, Any]: ...
def policy_bounds(policy: OptimizedPolicy, *, deadline: Optional[float] = None,
                  stop: Optional[StopSource] = None) -> Union[Dict[str, FloatArray], EmptyReach]: ...
def project_policy(policy: OptimizedPolicy, directions: Union[Tuple[int, int], ArrayLike] = (0, 1), *,
                   deadline: Optional[float] = None,
                   stop: Optional[StopSource] = None) -> Union[ProjectedTube, EmptyReach]: ...


class SafetyCertificate:
    @property
    def values(self) -> list[FloatArray]: ...  # T + 1 arrays, one entry per comparison
    @property
    def bounds(self) -> list[FloatArray]: ...
    @property
    def margins(self) -> list[FloatArray]: ...
    @property
    def rows(self) -> list[Tuple[int, ...]]: ...
    @property
    def sides(self) -> list[Tuple[str, ...]]: ...  # "inequality", "largest", "smallest"
    @property
    def decided_by_replay(self) -> list[Tuple[bool, ...]]: ...
    @property
    def rounding_bounds(self) -> FloatArray: ...  # (T + 1,)
    @property
    def min_margin(self) -> float: ...
    @property
    def replayed_margins(self) -> list[FloatArray]: ...
    @property
    def row_descriptions(self) -> list[Tuple[str, ...]]: ...  # "position <= 1", per comparison
    @property
    def tightest(self) -> Optional[Tuple[int, str]]: ...  # (stage, description) of min_margin
    @property
    def assurance(self) -> str: ...
    def __len__(self) -> int: ...

class Undecided:
    @property
    def stage(self) -> int: ...
    @property
    def row(self) -> int: ...
    @property
    def side(self) -> str: ...  # "inequality", "largest", "smallest"
    @property
    def value(self) -> float: ...
    @property
    def bound(self) -> float: ...
    @property
    def margin(self) -> float: ...
    @property
    def rounding_bound(self) -> float: ...
    @property
    def scenarios_needed(self) -> int: ...

class Support:
    @property
    def value(self) -> float: ...
    @property
    def stage(self) -> int: ...
    @property
    def point(self) -> FloatArray: ...  # (n,)
    @property
    def initial_index(self) -> int: ...
    @property
    def disturbance_indices(self) -> Tuple[int, ...]: ...  # `stage` entries
    @property
    def trajectory(self) -> FloatArray: ...  # (stage + 1, n)
    @property
    def rounding_bound(self) -> float: ...
    @property
    def initial_point(self) -> FloatArray: ...  # (n,)
    @property
    def disturbance_points(self) -> FloatArray: ...  # (stage, p); (0, 0) at stage 0

def verify(system: System, initial: Union[Set, ArrayLike], controls: Optional[ArrayLike],
           disturbances: Union[None, Set, Sequence[Set]], safe_sets: Union[None, Set, Sequence[Set]], *,
           request_id: str = "verify", atol: float = 0.0, rtol: float = 0.0,
           replay_limit: int = 1024, deadline: Optional[float] = None,
           stop: Optional[StopSource] = None) -> Union[SafetyCertificate, RobustViolation, EmptyReach,
                                                        Undecided]: ...

def support(system: System, initial: Union[Set, ArrayLike], controls: Optional[ArrayLike],
            disturbances: Union[None, Set, Sequence[Set]], stage: int, direction: ArrayLike, *,
            safe_sets: Union[None, Set, Sequence[Set]] = None, request_id: str = "support",
            deadline: Optional[float] = None,
            stop: Optional[StopSource] = None) -> Union[Support, EmptyReach]: ...

class HorizonSupport:
    @property
    def values(self) -> FloatArray: ...  # (T + 1,)
    @property
    def rounding_bounds(self) -> FloatArray: ...  # (T + 1,)
    @property
    def largest(self) -> Support: ...
    @property
    def horizon_bound(self) -> float: ...
    def __len__(self) -> int: ...

def support_over_horizon(system: System, initial: Union[Set, ArrayLike], controls: ArrayLike,
                         disturbances: Union[Set, Sequence[Set]], direction: ArrayLike, *,
                         safe_sets: Union[None, Set, Sequence[Set]] = None,
                         request_id: str = "horizon", deadline: Optional[float] = None,
                         stop: Optional[StopSource] = None) -> Union[HorizonSupport, EmptyReach]: ...

def worst_case_linear(system: System, initial: Union[Set, ArrayLike], controls: Optional[ArrayLike],
                      disturbances: Union[None, Set, Sequence[Set]], objective: Objective, *,
                      safe_sets: Union[None, Set, Sequence[Set]] = None, request_id: str = "worst",
                      deadline: Optional[float] = None,
                      stop: Optional[StopSource] = None) -> Union[Support, EmptyReach]: ...

class Projection:
    @property
    def vertices(self) -> FloatArray: ...  # (h, 2), counter-clockwise
    @property
    def rounding_bound(self) -> float: ...
    @property
    def stage(self) -> Optional[int]: ...

class ProjectedTube:
    @property
    def polygons(self) -> list[FloatArray]: ...  # T + 1 arrays (h, 2)
    @property
    def rounding_bounds(self) -> FloatArray: ...  # (T + 1,)
    @property
    def directions(self) -> FloatArray: ...  # (2, n)
    @property
    def axis_labels(self) -> Optional[Tuple[str, str]]: ...
    @property
    def safe_sets(self) -> Tuple[Set, ...]: ...
    def __len__(self) -> int: ...

def project(system: System, initial: Union[Set, ArrayLike], controls: Optional[ArrayLike],
            disturbances: Union[None, Set, Sequence[Set]], stage: int,
            directions: Union[Tuple[int, int], ArrayLike] = (0, 1), *,
            safe_sets: Union[None, Set, Sequence[Set]] = None, request_id: str = "project",
            deadline: Optional[float] = None,
            stop: Optional[StopSource] = None) -> Union[Projection, EmptyReach]: ...

def project_all(system: System, initial: Union[Set, ArrayLike], controls: Optional[ArrayLike],
                disturbances: Union[None, Set, Sequence[Set]],
                directions: Union[Tuple[int, int], ArrayLike] = (0, 1), *,
                safe_sets: Union[None, Set, Sequence[Set]] = None, request_id: str = "project",
                deadline: Optional[float] = None,
                stop: Optional[StopSource] = None) -> Union[ProjectedTube, EmptyReach]: ...

def project_set(set: Set, directions: Union[Tuple[int, int], ArrayLike] = (0, 1)) -> Projection: ...
