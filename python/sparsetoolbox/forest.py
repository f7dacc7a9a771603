# SPDX-License-Identifier: BSD-3-Clause
"""Forest: the trees of a fitted scikit-learn or XGBoost model, of an importer's .mat file
or of node-record arrays, looked up by the forest modules."""

import functools
import re

import numpy as np

from . import _binding, _leaves
from ._core import matrix
from ._functions import UNUSUAL, grove_proximity, is_dask, leafmap, refuse

AXIS_RECORD = 5


class Forest:
    """A forest of axis-aligned (axisgrove_leafmap) or projection (skewgrove_leafmap)
    trees.

    Parameters
    ----------
    trees : sequence of arrays
        One array per tree, of shape (n_nodes, record) with one node record per row
        (record 5 for axis trees, n_features + 5 for projection trees), or a 1-d array
        of whole records: the transposes of the module's record-by-K matrices.
    kind : {"axis", "projection"}
    n_features : int or None
        The feature count the model was fitted with; apply() and leafmap() refuse
        other counts. None: taken from the records of a projection forest, not checked
        for an axis forest.

    Attributes
    ----------
    trees : list of float32 arrays of shape (n_nodes, record)
    source : str
        The model's class ("" for a forest made from arrays).
    conversion : the importer's Conversion, for a forest made from a model, else None.

    Examples
    --------
    >>> import numpy as np, sparsetoolbox
    >>> tree = np.array([[0, 0, 0.5, 2, 3], [1, 0, 0, 0, 0], [1, 0, 0, 0, 0]], np.float32)
    >>> forest = sparsetoolbox.Forest([tree])
    >>> forest.leafmap(np.array([[0.2], [0.7], [np.nan]], np.float32)).ravel().tolist()
    [2, 3, 3]
    """

    def __init__(self, trees, kind="axis", n_features=None, *, source="", conversion=None):
        if kind not in ("axis", "projection"):
            raise ValueError(f"kind must be 'axis' or 'projection', not {kind!r}")
        self.kind = kind
        self.source = source
        self.conversion = conversion
        held = []
        for t, tree in enumerate(trees):
            rows = np.asarray(tree)
            if rows.dtype.kind not in "biuf" or rows.ndim not in (1, 2):
                raise TypeError(f"trees: tree {t + 1} is not a numeric matrix of node records")
            held.append(np.ascontiguousarray(rows, dtype=np.float32))
        if n_features is None and kind == "projection" and held:
            if held[0].ndim != 2 or held[0].shape[1] < 6:
                raise ValueError("n_features: give it for a projection forest whose trees are "
                                 "not (n_nodes, n_features + 5) arrays")
            n_features = held[0].shape[1] - 5
        self.n_features = None if n_features is None else int(n_features)
        record = AXIS_RECORD if kind == "axis" else self.n_features + 5
        for t, rows in enumerate(held):
            if rows.ndim == 1 and rows.size % record == 0:
                held[t] = rows.reshape(-1, record)
            elif rows.ndim != 2 or rows.shape[1] != record:
                raise ValueError(f"trees: tree {t + 1} has shape {rows.shape}; a tree is "
                                 f"(n_nodes, {record}), one node record per row")
        self.trees = held
        self._cell = None
        self._output = "sklearn"
        self._apply_shape = None
        self._refusals = ()

    @property
    def n_trees(self):
        return len(self.trees)

    @property
    def module(self):
        return "axisgrove_leafmap" if self.kind == "axis" else "skewgrove_leafmap"

    def cell(self):
        """The trees as one host cell array, made at the first call and kept."""
        if self._cell is None:
            self._cell = _binding.Cell([t.T for t in self.trees])
        return self._cell

    def host_trees(self):
        """The trees as the module takes them: the host matrices, transposed views."""
        return [t.T for t in self.trees]

    # Pickles by its arrays: the host cell is made again where it is used.
    def __getstate__(self):
        state = dict(self.__dict__)
        state["_cell"] = None
        return state

    def __setstate__(self, state):
        self.__dict__.update(state)

    def __repr__(self):
        return (f"Forest({self.n_trees} {self.kind} trees, "
                f"{sum(len(t) for t in self.trees)} nodes"
                + (f", from {self.source}" if self.source else "") + ")")

    # --- making one ----------------------------------------------------------------

    @classmethod
    def from_model(cls, model, *, assume_no_missing=False):
        """The forest of a fitted scikit-learn tree model (every kind that
        import_forest.py converts: trees, forests, gradient boosting, isolation forests,
        bagging and AdaBoost over trees) or an XGBoost Booster or XGBModel, converted by
        import_forest.axis_trees: guards route NaN as the model does, leaves are the
        model's node ids + 1, and a bagged tree's nodes test the model's own columns.
        Raises import_forest.ConversionError (a ValueError) for a model the conversion
        refuses."""
        from . import import_forest
        converted = import_forest.axis_trees(model, assume_no_missing)
        n_features, output = _model_output(model)
        forest = cls([t.T for t in converted.trees], "axis", n_features,
                     source=type(model).__name__,
                     conversion=converted)
        forest._output = output
        forest._apply_shape = converted.apply_shape
        forest._refusals = _model_refusals(model, n_features)
        return forest

    @classmethod
    def load(cls, path):
        """The forest of an importer's .mat file (import_forest.py MODEL OUT.mat)."""
        from scipy.io import loadmat
        contents = loadmat(path)
        if "forest" not in contents:
            raise ValueError(f"{path}: holds no variable 'forest'; not a file of "
                             "import_forest.py")
        cell = contents["forest"]
        if cell.dtype != object:
            raise ValueError(f"{path}: 'forest' is not a cell array of trees")
        trees = [np.asarray(t, dtype=np.float32).T for t in cell.ravel(order="F")]
        if any(t.ndim != 2 or t.shape[1] != AXIS_RECORD for t in trees):
            raise ValueError(f"{path}: a tree of 'forest' is not a 5-by-K matrix")
        source = str(np.asarray(contents.get("source", [""])).ravel()[0]) \
            if np.asarray(contents.get("source", [""])).size else ""
        forest = cls(trees, "axis", source=source)
        forest._output = "xgboost" if source in ("Booster",) or source.startswith("XGB") \
            else "sklearn"
        if "apply_shape" in contents:  # gradient boosting: the shape of its apply(X)
            shape = np.asarray(contents["apply_shape"], dtype=np.float64).ravel()
            if not 1 <= shape.size <= 2 or not np.all(shape == np.round(shape)) \
                    or np.prod(shape) != len(trees):
                raise ValueError(f"{path}: 'apply_shape' {shape.tolist()} does not hold the "
                                 f"file's {len(trees)} trees")
            forest._apply_shape = tuple(int(n) for n in shape)
        return forest

    # --- lookups -------------------------------------------------------------------

    def _check_features(self, X):
        if self.n_features is None:
            return
        shape = X.shape if type(X) is np.ndarray else np.shape(X)
        if len(shape) == 2 and shape[1] != self.n_features:
            raise ValueError(f"X has {shape[1]} features, but this forest (from "
                             f"{self.source or 'arrays'}) is expecting {self.n_features} "
                             "features as input.")

    def leafmap(self, X, *, n_jobs=None):
        """The modules' 1-based leaf numbers: uint32 of shape (n_samples, n_trees), the
        module's output itself (F-ordered, not copied). X: (n_samples, n_features),
        converted to C-ordered float32 as scikit-learn does; a dask array gives a dask
        array."""
        self._check_features(X)
        if is_dask(X):
            from . import _dask
            return _dask.leafmap(self.module, X, self.n_trees, self.host_trees(), n_jobs)
        return leafmap(self.module, X, self.n_trees, self._cell or self.cell(), n_jobs)

    def apply(self, X, *, n_jobs=None):
        """What the model's own lookup gives: for scikit-learn, ``model.apply(X)`` (node
        ids from 0, int64, (n_samples,) for one tree, else (n_samples, n_estimators), in
        F order as scikit-learn gives them; gradient boosting: float64, (n_samples,
        n_estimators, K), (n_samples, n_estimators) for a regressor); for isolation
        forests, bagging and AdaBoost, which have no apply, column t is
        ``estimators_[t].apply(X[:, estimators_features_[t]])`` (``X`` itself for
        AdaBoost) in the same int64 F-ordered form; for XGBoost, ``predict(...,
        pred_leaf=True)`` (float32, (n_samples, n_trees))."""
        output = getattr(self, "_output", "sklearn")
        apply_shape = getattr(self, "_apply_shape", None)
        refusals = getattr(self, "_refusals", ())
        self._check_features(X)
        if is_dask(X):
            from . import _dask
            leaves = _dask.leafmap(self.module, X, self.n_trees, self.host_trees(), n_jobs,
                                   refusals)
        else:
            if refusals:
                X = matrix("X", X, np.float32)
                refuse(X, refusals)
            leaves = leafmap(self.module, X, self.n_trees, self._cell or self.cell(), n_jobs)
        # One pass from the module's leaves to the model's ids, in the module's F order,
        # which is also the order of scikit-learn's own apply() output.
        if output == "xgboost":
            return np.subtract(leaves, 1, dtype=np.float32)
        if apply_shape is not None:
            # The trees are estimators_ row by row: splitting the tree axis is a view.
            ids = np.subtract(leaves, 1, dtype=np.float64)
            return ids.reshape((ids.shape[0],) + apply_shape)
        ids = np.subtract(leaves, 1, dtype=np.int64)
        return ids[:, 0] if output == "sklearn_tree" else ids

    # --- similarity ----------------------------------------------------------------

    @functools.cached_property
    def _leaf_columns(self):
        return _leaves.leaf_columns(self.trees)

    def transform(self, X, *, n_jobs=None):
        """The one-hot leaf embedding: a scipy.sparse CSR matrix of shape (n_samples,
        n_leaves), float64 ones at each sample's leaf of every tree. Its columns are each
        tree's leaves in node-number order, tree after tree, so for a RandomTreesEmbedding
        it is ``model.transform(X)`` (shape, indptr, indices, data, and their dtypes). A
        dask array gives a dask array of CSR chunks, chunked along the samples as X is."""
        self._check_features(X)
        if is_dask(X):
            from . import _dask
            return _dask.transform(self.module, X, self.n_trees, self.host_trees(),
                                   self._leaf_columns, n_jobs)
        return _leaves.one_hot(self.leafmap(X, n_jobs=n_jobs), *self._leaf_columns)

    def proximity(self, X, Y=None, *, dtype=np.float64, n_jobs=None):
        """Forest proximities: P[i, j] is the share of trees in which sample i of X and
        sample j of Y (None: of X) reach the same leaf (grove_proximity of the two leaf
        maps), of shape (n_samples_X, n_samples_Y) and dtype float64 or float32. Dask
        arrays give a dask array chunked (X.chunks[0], Y.chunks[0])."""
        self._check_features(X)
        if Y is not None:
            self._check_features(Y)
            x_shape, y_shape = np.shape(X), np.shape(Y)
            if len(x_shape) == len(y_shape) == 2 and x_shape[1] != y_shape[1]:
                raise ValueError(f"Y has {y_shape[1]} features, but X has {x_shape[1]}")
        if is_dask(X) or is_dask(Y):
            from . import _dask
            return _dask.proximity(self.module, X, Y, self.n_trees, self.host_trees(), dtype,
                                   n_jobs)
        second = None if Y is None else self.leafmap(Y, n_jobs=n_jobs)
        return grove_proximity(self.leafmap(X, n_jobs=n_jobs), second, dtype=dtype,
                               n_jobs=n_jobs)


def _model_refusals(model, n_features):
    """((kind, message, columns), ...): the values among NaN, +Inf and -Inf that the
    model's own lookup refuses, found by asking it on one sample, with its message, and
    the columns where it looks for them (None: all; a bagged model's trees check only
    the columns they read)."""
    if not n_features:
        return ()
    columns = _read_columns(model, n_features)
    if columns is not None and not columns:
        return ()
    refusals = []
    for kind, (value, _) in UNUSUAL.items():
        probe = np.zeros((1, n_features), np.float32)
        probe[0, 0 if columns is None else columns[0]] = value
        try:
            _model_lookup(model, probe)
        except ValueError as err:
            # XGBoost's message starts with the time of day and ends in a native stack
            # trace; neither says anything of the input.
            message = str(err).split("\nStack trace:")[0]
            refusals.append((kind, re.sub(r"^\[\d\d:\d\d:\d\d\] ", "", message),
                             columns))
    return tuple(refusals)


def _read_columns(model, n_features):
    """The sorted columns that a bagged model's trees read, or None for all."""
    if type(model).__name__ == "Booster" or hasattr(model, "apply"):
        return None
    from . import import_forest
    trees = import_forest.sklearn_trees(model)
    if any(columns is None for _, columns in trees):
        return None
    read = tuple(sorted({int(c) for _, columns in trees for c in columns}))
    return None if len(read) == n_features else read


def _model_lookup(model, X):
    if type(model).__name__ == "Booster":
        import xgboost
        return model.predict(xgboost.DMatrix(X), pred_leaf=True)
    if hasattr(model, "apply"):
        return model.apply(X)
    # Isolation forests, bagging and AdaBoost: their trees, each on its columns.
    from . import import_forest
    return [est.apply(X if columns is None else X[:, columns])
            for est, columns in import_forest.sklearn_trees(model)]


def _model_output(model):
    """(feature count, the kind of apply() output) of a fitted model."""
    try:
        import xgboost
    except ImportError:
        xgboost = None
    if xgboost is not None and isinstance(model, (xgboost.XGBModel, xgboost.Booster)):
        booster = model.get_booster() if isinstance(model, xgboost.XGBModel) else model
        return booster.num_features(), "xgboost"
    from sklearn.tree import BaseDecisionTree
    n_features = getattr(model, "n_features_in_", None)
    return n_features, "sklearn_tree" if isinstance(model, BaseDecisionTree) else "sklearn"
