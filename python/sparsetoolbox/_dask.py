# SPDX-License-Identifier: BSD-3-Clause
"""The calls on dask arrays: the core mapped over the chunks of samples (or signals) with
map_blocks, each chunk one in-memory call, so that the result has the bits of one call
over the whole array for any chunking and any number of workers (every row's result
depends on that row alone). Chunks along the features are merged first. A Forest, a
basis or a Gram matrix enters the graph once, as one key that every task names."""

import dask
import dask.array as da
import numpy as np

from . import _functions


import cloudpickle

from . import _dask_task

cloudpickle.register_pickle_by_value(_dask_task)


def _rows(x, name):
    if x.ndim != 2:
        raise ValueError(f"{name}: expected a 2-d array, got {x.ndim}-d with shape {x.shape}")
    return x.rechunk({1: -1}) if x.numblocks[1] != 1 else x


def _once(value):
    """value as one graph key, of plain arrays and numbers only."""
    return dask.delayed(value, pure=True, traverse=False)


def leafmap_block(block, module, n_trees, trees, n_jobs):
    from .forest import Forest
    kind = "axis" if module == "axisgrove_leafmap" else "projection"
    forest = Forest(list(trees[0]), kind, trees[1])
    return np.asarray(_functions.leafmap(module, block, n_trees, forest, n_jobs))


def leafmap(module, data, n_trees, forest, n_jobs):
    from .forest import Forest
    x = _rows(data, "data")
    if x.dtype != np.float32:
        x = x.astype(np.float32)
    if not isinstance(forest, Forest):
        forest = Forest([np.asarray(t).T for t in forest],
                        "axis" if module == "axisgrove_leafmap" else "projection",
                        None if module == "axisgrove_leafmap" else x.shape[1])
    trees = int(n_trees) if np.isfinite(n_trees) and n_trees >= 0 else 0
    return x.map_blocks(_dask_task.run_block, module, n_trees,
                        _once((tuple(forest.trees), forest.n_features)), n_jobs,
                        function="leafmap_block",
                        dtype=np.uint32, chunks=(x.chunks[0], (trees,)),
                        meta=np.empty((0, 0), dtype=np.uint32))


def coefsolve_block(block, start, basis, parameters, n_jobs):
    return _functions.coefsolve(basis, block, start, *parameters, n_jobs=n_jobs)


def coefsolve(basis, signals, start, parameters, n_jobs):
    a = np.ascontiguousarray(np.asarray(basis, dtype=np.float64))
    x = _rows(da.asarray(signals), "signals")
    m = a.shape[0] if a.ndim == 2 else 0
    if start is None:
        s0 = da.zeros((x.shape[0], m), chunks=(x.chunks[0], (m,)))
    else:
        s0 = _rows(da.asarray(start), "start").rechunk({0: x.chunks[0]})
    return da.map_blocks(_dask_task.run_block, x, s0, _once(a), parameters, n_jobs,
                         function="coefsolve_block",
                         dtype=np.float64, chunks=(x.chunks[0], (m,)),
                         meta=np.empty((0, 0), dtype=np.float64))


def bulkpivot_block(block, gram, gram_diag, parameters, n_jobs):
    return _functions.bulkPivotSolveRidge(block, gram, gram_diag, *parameters, n_jobs=n_jobs)


def bulkpivot(rhs, gram, gram_diag, parameters, n_jobs):
    r = _rows(rhs, "rhs")
    g = np.asfortranarray(np.asarray(gram, dtype=np.float32))
    d = np.ascontiguousarray(np.asarray(gram_diag, dtype=np.float32).reshape(-1))
    return r.map_blocks(_dask_task.run_block, _once(g), _once(d), parameters, n_jobs,
                        function="bulkpivot_block",
                        dtype=np.float32, chunks=(r.chunks[0], (r.shape[1],)),
                        meta=np.empty((0, 0), dtype=np.float32))
