# SPDX-License-Identifier: BSD-3-Clause
"""The sparse coders as scikit-learn estimators: SparseCoder codes over a given basis,
BasisLearner learns one with the demo's loop (sparsetoolbox.learning) and then codes."""

import numpy as np
from sklearn.base import BaseEstimator, TransformerMixin
from sklearn.utils.validation import check_is_fitted

from . import learning
from ._api import bulkPivotSolveRidge, coefsolve
from ._functions import is_dask

PENALTIES = {"log": 0, "abs": 1, "root": 2}


class _Coding(TransformerMixin, BaseEstimator):
    """transform() of both estimators: codes of X over components_."""

    def _store(self, arguments):
        """Keeps __init__'s arguments as they are, under their own names (scikit-learn's
        rule: no validation before fit)."""
        for name, value in arguments.items():
            if name not in ("self", "__class__"):
                setattr(self, name, value)

    def _check_X(self, X, reset):
        if is_dask(X):
            if X.ndim != 2:
                raise ValueError(f"X: expected a 2-d array, got {X.ndim}-d")
            if not reset and X.shape[1] != self.n_features_in_:
                raise ValueError(f"X has {X.shape[1]} features, but {type(self).__name__} "
                                 f"is expecting {self.n_features_in_} features as input.")
            return X
        return self._validate_data(X, reset=reset, dtype=np.float64)

    def transform(self, X):
        """Codes of shape (n_samples, n_components), float64: coefsolve's (solver "cg")
        or bulkPivotSolveRidge's widened (solver "greedy"). A dask array gives a dask
        array."""
        check_is_fitted(self, "components_")
        X = self._check_X(X, reset=False)
        if self.solver == "cg":
            return coefsolve(self.components_, X, None, PENALTIES[self.penalty], self.lam,
                             self.beta, self.sigma, self.tol, epsilon=self.epsilon,
                             n_jobs=self.n_jobs)
        if self.solver != "greedy":
            raise ValueError(f"solver must be 'cg' or 'greedy', not {self.solver!r}")
        # The demo's inputs: G = single(A'A), rhs = single(A'X), from double products.
        gram = (self.components_ @ self.components_.T).astype(np.float32)
        rhs = X @ self.components_.T
        rhs = rhs.astype(np.float32)
        max_iter = self.max_iter if self.max_iter is not None else self.components_.shape[0]
        codes = bulkPivotSolveRidge(rhs, np.asfortranarray(gram), np.diag(gram).copy(),
                                    self.l1_weight, max_iter, self.ridge_weight,
                                    n_jobs=self.n_jobs)
        return codes.astype(np.float64)

    def _check_params(self):
        if self.penalty not in PENALTIES:
            raise ValueError(f"penalty must be one of {sorted(PENALTIES)}, not {self.penalty!r}")
        if self.solver not in ("cg", "greedy"):
            raise ValueError(f"solver must be 'cg' or 'greedy', not {self.solver!r}")


class SparseCoder(_Coding):
    """Sparse codes over a fixed basis, by coefsolve (solver "cg": energy
    lam/2 |A s - x|^2 + beta sum P(s/sigma), P the penalty) or bulkPivotSolveRidge
    (solver "greedy": L1 and ridge penalties on the Gram form).

    Parameters
    ----------
    dictionary : array of shape (n_components, n_features)
        The basis, one function per row. None: fit() takes the identity over X's
        features (an estimator needs no argument to be made).
    solver : {"cg", "greedy"}
    penalty : {"log", "abs", "root"}
        coefsolve's penalty 0, 1, 2.
    lam, beta, sigma, tol, epsilon : float
        coefsolve's inputs 5, 6, 7, 8 and 12.
    l1_weight, ridge_weight : float; max_iter : int or None
        bulkPivotSolveRidge's inputs 7, 9 and 8 (None: n_components).
    n_jobs : int or None
        Threads of each call, as scikit-learn's n_jobs.

    Attributes
    ----------
    components_ : float64 array of shape (n_components, n_features)
    n_features_in_ : int

    Examples
    --------
    >>> import numpy as np, sparsetoolbox
    >>> coder = sparsetoolbox.SparseCoder(np.eye(3), lam=10.0, beta=0.1, sigma=1.0)
    >>> coder.fit_transform(np.array([[1.0, 0.0, 0.0]])).round(1).tolist()
    [[1.0, 0.0, 0.0]]
    """

    def __init__(self, dictionary=None, *, solver="cg", penalty="log", lam=50.0, beta=2.2,
                 sigma=0.316, tol=0.1, epsilon=0.5, l1_weight=0.05, ridge_weight=0.001,
                 max_iter=None, n_jobs=None):
        self._store(locals())

    def fit(self, X, y=None):
        """Checks the parameters and X; learns nothing."""
        self._check_params()
        X = self._check_X(X, reset=True)
        if self.dictionary is None:
            self.components_ = np.eye(X.shape[1])
        else:
            self.components_ = np.array(self.dictionary, dtype=np.float64, order="C", ndmin=2)
            if self.components_.shape[1] != X.shape[1]:
                raise ValueError(f"X has {X.shape[1]} features, but the dictionary has "
                                 f"{self.components_.shape[1]}")
        return self


class BasisLearner(_Coding):
    """Learns a basis of n_components unit-norm functions with the demo's loop, then
    codes like SparseCoder.

    Parameters
    ----------
    n_components : int
    rounds, batch_size : int
        Learning rounds and signals per round (the demo: 4000 and 100).
    chunk_size : int or None
        Signals per chunk of a batch, whose partial updates are added in chunk order
        (None: the whole batch).
    eta : float
        Learning rate (the demo: 10).
    random_state : int or None
        Seeds the initial basis and the batches (numpy's default_rng).
    solver, penalty, lam, beta, sigma, tol, epsilon, l1_weight, ridge_weight, max_iter,
    n_jobs : as for SparseCoder; learning always codes with coefsolve's log penalty.

    Attributes
    ----------
    components_ : float64 array of shape (n_components, n_features)
    n_features_in_ : int
    figures_ : dict
        The last round's relative residual and mean |code|.
    n_iter_ : int
        The rounds run.
    """

    def __init__(self, n_components=128, *, rounds=100, batch_size=100, chunk_size=None,
                 eta=10.0, random_state=None, solver="cg", penalty="log", lam=50.0, beta=2.2,
                 sigma=0.316, tol=0.01, epsilon=0.5, l1_weight=0.05, ridge_weight=0.001,
                 max_iter=None, n_jobs=None):
        self._store(locals())

    def fit(self, X, y=None):
        """Runs the learning loop on rows of X drawn at random."""
        self._check_params()
        for name in ("n_components", "rounds", "batch_size"):
            value = getattr(self, name)
            if not isinstance(value, (int, np.integer)) or value < 1:
                raise ValueError(f"{name} must be a positive whole number, not {value!r}")
        X = self._check_X(X, reset=True)
        if is_dask(X):
            X = X.compute()
        seed = np.random.default_rng(self.random_state).integers(2 ** 63)
        basis = learning.initial_basis(self.n_components, X.shape[1], seed)
        self.components_, self.figures_ = learning.learn(
            X, basis, self.rounds, self.batch_size, self.chunk_size, self.lam, self.beta,
            self.sigma, self.tol, self.eta, seed + 1)
        self.n_iter_ = self.rounds
        return self
