# SPDX-License-Identifier: BSD-3-Clause
"""The four modules as numpy functions. Each lays its arguments out for the host and
calls the module's own gateway; the checks, the arithmetic and the errors are the
module's. These are the in-memory calls: the Dask layer (_dask) maps them over chunks,
and the package's functions (_api) choose between the two; neither is imported here."""

import numpy as np

from . import _binding, _core
from ._core import call, host, matrix, numbers, scalar, with_help


def is_dask(value):
    return type(value).__module__.split(".")[0] == "dask"


def _forest_cell(name, forest):
    if isinstance(forest, _binding.Cell):
        return forest
    return _binding.Cell([_core.tree_values(f"tree {t + 1} of {name}", tree)
                          for t, tree in enumerate(tree_list(name, forest))])


def tree_list(name, forest):
    """The trees of a forest given as a sequence."""
    if isinstance(forest, np.ndarray) and forest.dtype != object:
        raise TypeError(f"{name}: a forest is a sequence of trees, not one array")
    try:
        return list(forest)
    except TypeError:
        raise TypeError(f"{name}: a forest is a sequence of trees, not a "
                        f"{type(forest).__name__}") from None


def leafmap(module, data, n_trees, forest, n_jobs=None):
    x = matrix("data", data, np.float32)
    return call(module, 1, [host(x), scalar("n_trees", n_trees), _forest_cell("forest", forest)],
                n_jobs)[0]


# The values a model may refuse in its input, in the order its own check looks for them.
UNUSUAL = {"NaN": (np.nan, np.isnan), "+Inf": (np.inf, np.isposinf),
            "-Inf": (-np.inf, np.isneginf)}


def refuse(X, refusals):
    """Raises ValueError with the model's message if X holds a value the model refuses."""
    if np.isfinite(X).all():
        return
    for kind, message, *columns in refusals:  # (kind, message) in older pickles
        columns = columns[0] if columns else None
        if UNUSUAL[kind][1](X if columns is None else X[:, list(columns)]).any():
            raise ValueError(message)


_LEAFMAP_FORM = """\
    Leaf numbers of every sample in the first n_trees trees of a forest of {kind} trees.

    Parameters
    ----------
    data : array of shape (n_samples, n_features)
        The samples, one per row: the module's D-by-N DATA with the same bytes when it
        is C-ordered float32, which is used in place. Other dtypes and orders are
        converted to C-ordered float32 as scikit-learn converts forest input. A dask
        array gives a dask array, chunked along the samples as data is.
    n_trees : number
        T, truncated toward zero.
    forest : sequence of arrays, or Forest
        The trees, each the module's matrix of node records in numpy's shape: a
        ({width}, n_nodes) array with one record ({record}) per column, as the
        importer writes them (F-ordered float32 is used in place). A Forest holds its
        trees as (n_nodes, {width}) rows and passes them transposed, without a copy.
    n_jobs : int or None
        Threads: None follows TOOLBOX_THREADS, then OMP_NUM_THREADS as the process
        started with it (1 inside a Dask worker); -1 every CPU.

    Returns
    -------
    leaves : uint32 array of shape (n_samples, n_trees)
        leaves[s, t] is the 1-based leaf number (F-ordered: the module's own output,
        not copied).

    Raises
    ------
    ValueError, TypeError
        The module's refusals (sparsetoolbox.ToolboxError subclasses, with
        ``identifier`` and ``text``), and arguments that cannot be converted.
"""


@with_help("axisgrove_leafmap", _LEAFMAP_FORM.format(kind="axis-aligned", record="5 values",
                                                      width="5"))
def axisgrove_leafmap(data, n_trees, forest, *, n_jobs=None):
    return leafmap("axisgrove_leafmap", data, n_trees, forest, n_jobs)


@with_help("skewgrove_leafmap", _LEAFMAP_FORM.format(kind="projection",
                                                      record="n_features + 5 values",
                                                      width="n_features + 5"))
def skewgrove_leafmap(data, n_trees, forest, *, n_jobs=None):
    return leafmap("skewgrove_leafmap", data, n_trees, forest, n_jobs)


@with_help("coefsolve", """\
    Sparse coefficients of signals over a basis, by conjugate gradients.

    Parameters
    ----------
    basis : array of shape (n_components, n_features)
        A, one basis function per row (scikit-learn's dictionary layout): the module's
        L-by-M basis with the same bytes. float64, C-ordered: used in place.
    signals : array of shape (n_signals, n_features)
        X, one signal per row (the module's L-by-N). A dask array gives a dask array.
    start : array of shape (n_signals, n_components), or None
        S0, the starting coefficients (the module's M-by-N); None: zeros.
    penalty, lam, beta, sigma, tol, unused, lines, progress, epsilon : numbers
        Inputs 4 to 12 of the module, with its defaults for tol (0.1), unused (100),
        lines (0), progress (0) and epsilon (0.5).
    return_counts : bool
        Also return the iteration, energy-evaluation and gradient-evaluation totals.
    n_jobs : int or None
        Threads, as for axisgrove_leafmap.

    Returns
    -------
    codes : float64 array of shape (n_signals, n_components)
        The module's M-by-N output, not copied (C-ordered).
    iterations, fcount, gcount : float
        With return_counts only.
""")
def coefsolve(basis, signals, start=None, penalty=0, lam=50.0, beta=2.2, sigma=0.316, tol=0.1,
              unused=100, lines=0, progress=0, epsilon=0.5, *, return_counts=False,
              n_jobs=None):
    a = matrix("basis", basis, np.float64)
    x = matrix("signals", signals, np.float64)
    s0 = np.zeros((x.shape[0], a.shape[0])) if start is None else \
        matrix("start", start, np.float64)
    nlhs = 4 if return_counts else 1
    parameters = {"penalty": penalty, "lam": lam, "beta": beta, "sigma": sigma, "tol": tol,
                  "unused": unused, "lines": lines, "progress": progress, "epsilon": epsilon}
    out = call("coefsolve", nlhs, [host(a), host(x), host(s0)] +
               [scalar(name, value) for name, value in parameters.items()], n_jobs)
    codes = out[0].T
    if return_counts:
        return codes, float(out[1][0, 0]), float(out[2][0, 0]), float(out[3][0, 0])
    return codes


@with_help("bulkPivotSolveRidge", """\
    Sparse codes by greedy coordinate descent with L1 and ridge penalties.

    Parameters
    ----------
    rhs : array of shape (n_signals, n_components)
        The linear term, one problem per row (the module's K-by-N). float32, C-ordered:
        used in place. A dask array gives a dask array.
    gram : array of shape (n_components, n_components)
        The quadratic term: gram[i, j] is the module's GRAM(i, j). An F-ordered
        float32 array is used in place; a C-ordered one is copied to F order (K*K
        values; a Gram matrix is symmetric, but the module need not be given one).
    gram_diag : array of shape (n_components,)
        Its diagonal.
    l1_weight, max_iter, ridge_weight : numbers
        Inputs 7, 8 and 9 of the module. K and N are the shape of rhs; input 6 is None.
    n_jobs : int or None
        Threads, as for axisgrove_leafmap.

    Returns
    -------
    codes : float32 array of shape (n_signals, n_components)
        The module's K-by-N output, not copied (C-ordered).
""")
def bulkPivotSolveRidge(rhs, gram, gram_diag, l1_weight, max_iter, ridge_weight, *, n_jobs=None):
    r = matrix("rhs", rhs, np.float32)
    g = np.asfortranarray(matrix("gram", gram, np.float32))
    d = np.ascontiguousarray(numbers("gram_diag", gram_diag, np.float32).reshape(-1),
                             dtype=np.float32)
    k, n = r.shape[1], r.shape[0]
    weights = [scalar("l1_weight", l1_weight), scalar("max_iter", max_iter),
               scalar("ridge_weight", ridge_weight)]
    return call("bulkPivotSolveRidge", 1, [host(r), g, d, k, n, None] + weights, n_jobs)[0].T


def leaf_map(name, value):
    """A leaf map of shape (n_samples, n_trees) as the module's N-by-T uint32 matrix (the
    same shape, F-ordered): used in place when it is so already, as axisgrove_leafmap
    returns it; integers of another dtype converted where every value fits uint32; any
    other numbers passed as they are (float32, float64) or as float64, for the module to
    refuse by its class."""
    if type(value) is np.ndarray and value.dtype == np.uint32 and value.ndim == 2 and \
            value.flags.f_contiguous:
        return value
    array = numbers(name, value, np.float64)
    if array.ndim != 2:
        raise ValueError(f"{name}: a leaf map is 2-d, (n_samples, n_trees); got {array.ndim}-d "
                         f"with shape {array.shape}")
    if array.dtype.kind in "iu" and array.dtype != np.uint32:
        if array.size and (array.min() < 0 or array.max() > np.iinfo(np.uint32).max):
            raise ValueError(f"{name}: {array.dtype} values from {array.min()} to {array.max()} "
                             "do not all fit uint32 leaf numbers")
        return np.asfortranarray(array, dtype=np.uint32)
    if array.dtype.kind == "f" and array.dtype.itemsize in (4, 8):
        return np.asfortranarray(array)
    if array.dtype != np.uint32:
        return np.asfortranarray(array, dtype=np.float64)
    return np.asfortranarray(array)


_CLASS_NAMES = {np.dtype(np.float64): "double", np.dtype(np.float32): "single"}


@with_help("grove_proximity", """\
    Forest proximities: the share of trees in which two samples reach the same leaf.

    Parameters
    ----------
    a : array of shape (n_samples_a, n_trees)
        A leaf map, as axisgrove_leafmap, skewgrove_leafmap or Forest.leafmap return it
        (uint32, F-ordered: used in place). Other integer dtypes are converted where
        every value fits uint32 and refused (ValueError) otherwise; other classes are
        the module's TypeError.
    b : array of shape (n_samples_b, n_trees), or None
        A second map of the same forest; None: a against itself (symmetric, ones on the
        diagonal).
    dtype : np.float64 or np.float32
        The class of the result: the module's CLASS "double" or "single"; any other is
        the module's ValueError.
    n_jobs : int or None
        Threads, as for axisgrove_leafmap.

    Returns
    -------
    proximity : array of shape (n_samples_a, n_samples_b) of dtype
        proximity[i, j] is the count of trees in which sample i of a and sample j of b
        share a leaf, over n_trees, correctly rounded (F-ordered: the module's own
        output, not copied).
""")
def grove_proximity(a, b=None, *, dtype=np.float64, n_jobs=None):
    try:
        kind = np.dtype(dtype)
    except (TypeError, ValueError) as err:
        raise TypeError(f"dtype: {err}") from None
    second = None if b is None else leaf_map("b", b)
    return call("grove_proximity", 1, [leaf_map("a", a), second, _CLASS_NAMES.get(kind, kind.name)],
                n_jobs)[0]


@with_help("grove_neighbors", """\
    The k reference samples of highest forest proximity to each query.

    Parameters
    ----------
    q : array of shape (n_queries, n_trees)
        The queries' leaf map, converted as for grove_proximity.
    ref : array of shape (n_references, n_trees)
        The references' leaf map, of the same forest.
    k : number
        K, a whole number from 1 to n_references.
    n_jobs : int or None
        Threads, as for axisgrove_leafmap.

    Returns
    -------
    index : float64 array of shape (n_queries, k)
        The module's IDX: 1-based rows of ref, nearest first, ties to the lower row
        (F-ordered, not copied).
    proximity : float64 array of shape (n_queries, k)
        Their proximities, descending along each row.
""")
def grove_neighbors(q, ref, k, *, n_jobs=None):
    index, proximity = call("grove_neighbors", 2, [leaf_map("q", q), leaf_map("ref", ref),
                                                   scalar("k", k)], n_jobs)
    return index, proximity
