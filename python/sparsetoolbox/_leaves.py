# SPDX-License-Identifier: BSD-3-Clause
"""What a forest's leaf maps become in memory: the one-hot leaf embedding, and the
nearest neighbours by proximity in scikit-learn's form. Forest, ForestNeighbors and the
Dask layer's chunks all call these."""

import numpy as np

from ._functions import grove_neighbors


def leaf_columns(trees):
    """The embedding's columns of a forest's trees ((n_nodes, record) rows): each tree's
    leaves in node-number order, tree after tree. Returns (columns, starts, width):
    columns[starts[t] + k - 1] is the column of node k of tree t (-1 for an internal
    node), and width the number of leaves."""
    is_leaf = np.concatenate([t[:, 0] == 1.0 for t in trees] + [np.zeros(0, bool)])
    columns = np.where(is_leaf, np.cumsum(is_leaf) - 1, -1)
    starts = np.cumsum([0] + [len(t) for t in trees])[:-1]
    return columns, starts, int(np.count_nonzero(is_leaf))


def one_hot(leaves, columns, starts, width):
    """The one-hot embedding of a leaf map (n_samples, n_trees) of 1-based leaf numbers:
    a CSR matrix (n_samples, width) of float64 ones, one in each tree's columns per
    sample, its columns ascending in every row. The index arrays are int32 where they
    fit, as scipy makes them from the same arrays."""
    import scipy.sparse
    n, trees = leaves.shape
    indices = columns[leaves.astype(np.int64) + (starts - 1)]
    return scipy.sparse.csr_matrix((np.ones(n * trees), indices.ravel(),
                                    np.arange(n + 1) * trees), shape=(n, width))


def neighbors(queries, references, k, n_jobs, leave_out=False):
    """(distances, indices) of the k references of highest proximity to each query, in
    scikit-learn's form: float64 1 - proximity ascending, int64 0-based rows of
    references, ties to the lower row, both C-ordered (n_queries, k). leave_out: the
    queries are the references themselves, and each leaves itself out of its own
    neighbours."""
    index, proximity = grove_neighbors(queries, references, k + leave_out, n_jobs=n_jobs)
    if leave_out:
        # Each row drops its own sample; a row whose k + 1 nearest are all others (more
        # samples of proximity 1 of lower index than k) drops its last instead.
        keep = index != np.arange(1, len(index) + 1, dtype=np.float64)[:, None]
        keep[keep.all(axis=1), k] = False
        index, proximity = index[keep].reshape(-1, k), proximity[keep].reshape(-1, k)
    distances = np.ascontiguousarray(np.subtract(1.0, proximity))
    return distances, np.ascontiguousarray(np.subtract(index, 1).astype(np.int64))
