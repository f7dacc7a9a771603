# SPDX-License-Identifier: BSD-3-Clause
"""The package's functions: numpy data goes to the in-memory calls (_functions), a dask
array to the Dask layer (_dask) above them, which is imported only then. Each keeps the
in-memory call's name, signature and help."""

import functools

from . import _functions
from ._functions import is_dask
from .forest import Forest


def _leafmap(module):
    in_memory = getattr(_functions, module)

    @functools.wraps(in_memory)
    def lookup(data, n_trees, forest, *, n_jobs=None):
        if is_dask(data):
            from . import _dask
            trees = forest.host_trees() if isinstance(forest, Forest) else forest
            return _dask.leafmap(module, data, n_trees, trees, n_jobs)
        return in_memory(data, n_trees, forest.cell() if isinstance(forest, Forest) else forest,
                         n_jobs=n_jobs)
    return lookup


axisgrove_leafmap = _leafmap("axisgrove_leafmap")
skewgrove_leafmap = _leafmap("skewgrove_leafmap")


@functools.wraps(_functions.coefsolve)
def coefsolve(basis, signals, start=None, *parameters, return_counts=False, n_jobs=None,
              **named):
    if not (is_dask(signals) or is_dask(start)):
        return _functions.coefsolve(basis, signals, start, *parameters,
                                    return_counts=return_counts, n_jobs=n_jobs, **named)
    if return_counts:
        raise ValueError("return_counts: the totals of a dask call are not defined; "
                         "sum them over the chunks' calls instead")
    from . import _dask
    return _dask.coefsolve(basis, signals, start, (parameters, named), n_jobs)


@functools.wraps(_functions.bulkPivotSolveRidge)
def bulkPivotSolveRidge(rhs, gram, gram_diag, l1_weight, max_iter, ridge_weight, *, n_jobs=None):
    if not is_dask(rhs):
        return _functions.bulkPivotSolveRidge(rhs, gram, gram_diag, l1_weight, max_iter,
                                              ridge_weight, n_jobs=n_jobs)
    from . import _dask
    return _dask.bulkpivot(rhs, gram, gram_diag, (l1_weight, max_iter, ridge_weight), n_jobs)
