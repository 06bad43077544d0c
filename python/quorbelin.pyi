# Type stubs of the extension module. Distances are in metric units (squared
# for the "l2" family, no square root); indices are uint32; results have the
# tree's element type. Arrays must already be float32 or float64 in native
# byte order and, after construction, of the tree's element type: nothing is
# cast, so any other array fails at run time with TypeError. Integer
# parameters take any object with __index__ (NumPy integer scalars among
# them); `r` and `eps` anything with __float__ or __index__.

from typing import Any, Literal, SupportsFloat, SupportsIndex, final

import numpy as np
import numpy.typing as npt

__all__ = ["KDTree", "DynamicKDTree"]

_Indices = npt.NDArray[np.uint32]
_Distances = npt.NDArray[np.floating[Any]]
_Real = SupportsFloat | SupportsIndex

@final
class KDTree:
    def __new__(
        cls,
        points: npt.ArrayLike,
        leaf_size: SupportsIndex = 10,
        metric: str = "l2",
        threads: SupportsIndex | None = None,
    ) -> KDTree: ...
    def query(
        self,
        /,
        x: npt.ArrayLike,
        k: SupportsIndex = 1,
        r: _Real | None = None,
        eps: _Real = 0.0,
        workers: SupportsIndex = 1,
    ) -> tuple[_Distances, _Indices]: ...
    def query_radius(
        self,
        /,
        x: npt.ArrayLike,
        r: _Real,
        sorted: bool | np.bool_ = True,
        eps: _Real = 0.0,
        workers: SupportsIndex = 1,
    ) -> tuple[list[_Indices], list[_Distances]]: ...
    def query_box(self, /, lo: npt.ArrayLike, hi: npt.ArrayLike) -> _Indices: ...
    @property
    def n(self) -> int: ...
    @property
    def dim(self) -> int: ...
    @property
    def dtype(self) -> Literal["float32", "float64"]: ...
    @property
    def leaf_size(self) -> int: ...
    @property
    def metric(self) -> Literal["l2", "l1", "l2_simple", "l2_fma"]: ...
    @property
    def data(self) -> _Distances: ...

@final
class DynamicKDTree:
    def __new__(
        cls,
        dim: SupportsIndex,
        dtype: Literal["float32", "float64"] = "float32",
        leaf_size: SupportsIndex = 10,
        metric: str = "l2",
        capacity: SupportsIndex | None = None,
    ) -> DynamicKDTree: ...
    def add_points(self, /, points: npt.ArrayLike) -> tuple[int, int]: ...
    def remove_point(self, /, idx: SupportsIndex) -> bool: ...
    def query(
        self,
        /,
        x: npt.ArrayLike,
        k: SupportsIndex = 1,
        r: _Real | None = None,
        eps: _Real = 0.0,
        workers: SupportsIndex = 1,
    ) -> tuple[_Distances, _Indices]: ...
    def query_radius(
        self,
        /,
        x: npt.ArrayLike,
        r: _Real,
        sorted: bool | np.bool_ = True,
        eps: _Real = 0.0,
        workers: SupportsIndex = 1,
    ) -> tuple[list[_Indices], list[_Distances]]: ...
    @property
    def dim(self) -> int: ...
    @property
    def dtype(self) -> Literal["float32", "float64"]: ...
    @property
    def leaf_size(self) -> int: ...
    @property
    def metric(self) -> Literal["l2", "l1", "l2_simple"]: ...
    @property
    def capacity(self) -> int | None: ...
    @property
    def n_active(self) -> int: ...
    @property
    def n_total(self) -> int: ...
    @property
    def removed_len(self) -> int: ...
