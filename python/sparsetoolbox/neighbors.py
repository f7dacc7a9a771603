# SPDX-License-Identifier: BSD-3-Clause
"""ForestNeighbors: nearest neighbours by forest proximity, as a scikit-learn estimator."""

import numpy as np
from sklearn.base import BaseEstimator
from sklearn.utils.validation import check_is_fitted

from . import _leaves
from ._functions import is_dask


class ForestNeighbors(BaseEstimator):
    """The samples of highest forest proximity (the share of trees in which two samples
    reach the same leaf), with scikit-learn's NearestNeighbors interface.

    The distance is 1 - proximity in float64, so ``dist == 1 - forest.proximity(X,
    X_fit)[i, ind]`` bit for bit. The references' leaves are grouped tree by tree, and
    no query is compared with a reference that shares no leaf with it: the N-by-M
    proximities are never formed (grove_neighbors).

    Parameters
    ----------
    forest : Forest
        The forest whose leaves define the proximity.
    n_neighbors : int
        The neighbours kneighbors() gives by default.
    n_jobs : int or None
        Threads of each call, as scikit-learn's n_jobs.

    Attributes
    ----------
    n_samples_fit_ : int
        The references: the samples given to fit().
    n_features_in_ : int

    Examples
    --------
    >>> import numpy as np, sparsetoolbox
    >>> tree = np.array([[0, 0, 0.5, 2, 3], [1, 0, 0, 0, 0], [1, 0, 0, 0, 0]], np.float32)
    >>> knn = sparsetoolbox.ForestNeighbors(sparsetoolbox.Forest([tree]), n_neighbors=2)
    >>> dist, ind = knn.fit(np.array([[0.9], [0.1], [0.7]])).kneighbors(np.array([[0.8]]))
    >>> dist.tolist(), ind.tolist()
    ([[0.0, 0.0]], [[0, 2]])
    """

    def __init__(self, forest=None, n_neighbors=5, *, n_jobs=None):
        self.forest = forest
        self.n_neighbors = n_neighbors
        self.n_jobs = n_jobs

    def fit(self, X, y=None):
        """Takes X (n_samples, n_features) as the references: their leaf map is kept.
        A dask array is computed first."""
        if self.forest is None or not hasattr(self.forest, "leafmap"):
            raise TypeError(f"forest must be a sparsetoolbox.Forest, not "
                            f"{type(self.forest).__name__}")
        if is_dask(X):
            X = X.compute()
        self._fit_leaves = self.forest.leafmap(X, n_jobs=self.n_jobs)
        self.n_samples_fit_ = self._fit_leaves.shape[0]
        self.n_features_in_ = np.shape(X)[1]
        return self

    def kneighbors(self, X=None, n_neighbors=None, return_distance=True):
        """The n_neighbors references nearest each sample of X, nearest first, ties to
        the lower index: ``(distances, indices)``, float64 and int64 of shape
        (n_queries, n_neighbors), or the indices alone without return_distance. X None:
        the references themselves, each left out of its own neighbours, as
        NearestNeighbors does. A dask array gives a pair of dask arrays chunked along
        the samples as X is, the references entering the graph once."""
        check_is_fitted(self, "n_samples_fit_")
        k = self.n_neighbors if n_neighbors is None else n_neighbors
        if isinstance(k, (bool, np.bool_)) or not isinstance(k, (int, np.integer)):
            raise TypeError(f"n_neighbors does not take {type(k).__name__} value, enter "
                            "integer value")
        k = int(k)
        if k < 1:
            raise ValueError(f"Expected n_neighbors > 0. Got {k}")
        others = self.n_samples_fit_ - (X is None)
        if k > others:
            raise ValueError(f"Expected n_neighbors {'<' if X is None else '<='} "
                             f"n_samples_fit, but n_neighbors = {k}, n_samples_fit = "
                             f"{self.n_samples_fit_}")
        forest = self.forest
        if X is not None and len(np.shape(X)) == 2 and np.shape(X)[1] != self.n_features_in_:
            raise ValueError(f"X has {np.shape(X)[1]} features, but ForestNeighbors is "
                             f"expecting {self.n_features_in_} features as input.")
        if X is None:
            result = _leaves.neighbors(self._fit_leaves, self._fit_leaves, k, self.n_jobs,
                                       leave_out=True)
        elif is_dask(X):
            forest._check_features(X)
            from . import _dask
            result = _dask.kneighbors(forest.module, X, forest.n_trees, forest.host_trees(),
                                      self._fit_leaves, k, self.n_jobs)
        else:
            result = _leaves.neighbors(forest.leafmap(X, n_jobs=self.n_jobs),
                                       self._fit_leaves, k, self.n_jobs)
        return result if return_distance else result[1]
