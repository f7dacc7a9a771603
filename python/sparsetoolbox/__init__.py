# SPDX-License-Identifier: BSD-3-Clause
"""sparsetoolbox: the toolbox's modules from Python, on the same C++ gateways and cores.

    coefsolve, bulkPivotSolveRidge      sparse coding (numpy rows are signals)
    axisgrove_leafmap, skewgrove_leafmap forest leaf lookup (rows are samples)
    grove_proximity, grove_neighbors     forest proximities and nearest neighbours of
                                         leaf maps
    Forest                               a forest from a fitted scikit-learn or XGBoost
                                         model, an importer's .mat file or node arrays
    SparseCoder, BasisLearner            scikit-learn estimators (need scikit-learn)
    ForestNeighbors                      nearest neighbours by forest proximity (needs
                                         scikit-learn)

Every function also takes a dask array and returns one. Errors of the modules are
ToolboxError subclasses of ValueError, TypeError, MemoryError and RuntimeError, carrying
the module's identifier and text. See docs/python.md of the sources.
"""

from ._core import (ToolboxError, ToolboxMemoryError, ToolboxRuntimeError, ToolboxTypeError,
                    ToolboxValueError)
from ._api import axisgrove_leafmap, bulkPivotSolveRidge, coefsolve, skewgrove_leafmap
from ._functions import grove_neighbors, grove_proximity
from .forest import Forest

__all__ = ["coefsolve", "bulkPivotSolveRidge", "axisgrove_leafmap", "skewgrove_leafmap",
           "grove_proximity", "grove_neighbors",
           "Forest", "SparseCoder", "BasisLearner", "ForestNeighbors", "ToolboxError",
           "ToolboxValueError",
           "ToolboxTypeError", "ToolboxMemoryError", "ToolboxRuntimeError"]
__version__ = "1.0.0"


def __getattr__(name):  # the estimators import scikit-learn only when asked for
    if name in ("SparseCoder", "BasisLearner"):
        from . import estimators
        return getattr(estimators, name)
    if name == "ForestNeighbors":
        from .neighbors import ForestNeighbors
        return ForestNeighbors
    raise AttributeError(f"module 'sparsetoolbox' has no attribute {name!r}")
