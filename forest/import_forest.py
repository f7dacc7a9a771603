#!/usr/bin/python3
# SPDX-License-Identifier: BSD-3-Clause
"""Converts trained scikit-learn trees, forests and tree ensembles, and XGBoost models,
into forests of axis_node arrays for axisgrove_leafmap, written to an Octave-readable .mat
file.

    /usr/bin/python3 forest/import_forest.py MODEL OUT.mat [--assume-no-missing] [--debug]

MODEL is a pickled (or joblib-dumped) scikit-learn DecisionTree*, ExtraTree*,
RandomForest*, ExtraTrees*, RandomTreesEmbedding, GradientBoosting* or IsolationForest
estimator, or Bagging* or AdaBoost* over sklearn.tree trees, or an XGBoost model file
(.json, .ubj, .model, .bin, as written by Booster.save_model). Unpickling runs code from
the file: convert only models you trust. OUT.mat holds

    forest          1-by-T cell, tree t a 5-by-K single array, one axis_node per column:
                    leaf_flag, feature_index (from 0), threshold, left_child, right_child
    node_numbering  how node k of tree t relates to the model's own node ids
    source          the model's class
    unroutable_inf_rows  the data rows (from 0) in which +Inf may miss the model's leaf
    apply_shape     gradient boosting only: estimators_.shape, [E K] ([E] for a regressor);
                    the trees are estimators_ row by row, and the model's apply(X) is
                    permute (reshape (leaves - 1, [N, fliplr(apply_shape)]),
                    [1, numel(apply_shape)+1:-1:2]) of the N-by-T leaves

A bagged tree (isolation forests, Bagging*) reads the columns estimators_features_[t] of
the data; its nodes are written with those columns as their feature rows, so that
axisgrove_leafmap takes the model's data as it is.

A model node that sends missing values (NaN) to its left child, as scikit-learn >= 1.3 does
for the child that held more training samples and XGBoost does for default_left, keeps its
split, and its right child becomes a guard appended after the model's nodes: the same
feature against +Inf, sending finite values on to the model's right child and NaN back to
the model's left child. Only samples that go right pass the extra node, and leaf numbers
stay the model's node ids + 1. Nodes that no NaN in their feature can reach (an earlier
split of the path on the same feature sent NaN elsewhere) keep the compact form.

No test "threshold > x" tells NaN from +Inf, so +Inf takes the forest's NaN side at every
split: at a guarded node, and at scikit-learn's split of the missing values from the rest
(threshold +Inf, NaN right), the model sends it the other way. The tool names the data rows
where that can happen; every other value, NaN and -Inf included, reaches the model's own
leaf. Neither scikit-learn's apply() nor XGBoost's DMatrix accepts infinite values, so every
sample the model itself accepts is routed exactly. --assume-no-missing writes no guards,
for data without NaN: NaN then goes right everywhere.

Where a model's rule cannot be written as axis_nodes (categorical splits, a NaN or -Inf
threshold; HistGradientBoosting*, whose float64 thresholds on float64 data and categorical
bitsets no single-precision lookup reproduces) the tool refuses with ConversionError
instead of writing a forest that answers differently. So it does for a malformed tree,
checked before anything is written: every internal node that the root reaches tests a
feature 0 ... F-1 of the model's F and has two children among the other nodes, no node is
reached twice (no cycle, no shared child), a node that no path reaches is a leaf (XGBoost
keeps the nodes that pruning deleted, as leaves), and a tree has 1 ... 2^24 nodes with its
guards. A forest it writes therefore reaches a leaf inside axisgrove_leafmap for every
sample of data with at least F rows. A file it cannot read, or that is no model, is
refused with ModelFileError. On the command line every refusal is one line "import_forest:
FILE: what is wrong" and exit status 1, and no output file is left; --debug shows the
traceback as well.

As a module (for tests and benchmarks):

    import import_forest
    converted = import_forest.axis_trees(model)     # unpacks as trees, numbering
    import_forest.write_mat("forest.mat", *converted, type(model).__name__,
                            converted.inf_rows, converted.apply_shape)
"""

import argparse
import contextlib
import json
import os
import re
import sys
import tempfile
import traceback

import numpy as np

# Node numbers are stored as singles, exact only up to 2^24.
MAX_NODES = 2 ** 24

SKLEARN_NUMBERING = ("node k of tree t is node k-1 of the model's tree t-1 (tree_ node ids "
                     "count from 0), so axisgrove_leafmap gives the model's apply() + 1")
XGBOOST_NUMBERING = ("node k of tree t is node k-1 of booster tree t-1 (node ids count from 0), "
                     "so axisgrove_leafmap gives predict(..., pred_leaf=True) + 1")
BOOSTING_NUMBERING = ("; the trees are estimators_ row by row: forest tree (i-1)*K + j is "
                      "estimators_[i-1, j-1], and apply_shape holds (E, K) = estimators_.shape "
                      "(E alone for a regressor), so that with leaves = axisgrove_leafmap (...) "
                      "of N samples, permute (reshape (leaves - 1, [N, fliplr(apply_shape)]), "
                      "[1, numel(apply_shape)+1:-1:2]) is the model's apply(X), N-by-E(-by-K)")
GUARD_NUMBERING = ("; nodes past the model's own are guards (threshold +Inf), each the right "
                   "child of a model node that sends NaN left: finite values go on to the "
                   "model's right child, NaN and +Inf to its left one")


class ConversionError(ValueError):
    """The model holds a rule that axis_node trees cannot express, or a malformed tree."""


class ModelFileError(ConversionError):
    """The model file cannot be read, or holds no model that the tool knows."""


class Conversion(tuple):
    """(trees, numbering): the 5-by-K float32 axis_node arrays and the numbering note, with

    guards             the number of guard nodes appended, over all trees;
    inf_splits         the number of splits where the forest sends +Inf the other way than
                       the model: +Inf takes the forest's NaN side, since no axis_node test
                       tells the two apart, and the model sends NaN and +Inf different ways;
    inf_rows           the sorted data rows (from 0) those splits test;
    assume_no_missing  whether the conversion wrote no guards;
    apply_shape        for gradient boosting, estimators_.shape ((E,) for a regressor):
                       the model's apply(X) is the leaves - 1 as float64 of shape
                       (n_samples, *apply_shape), the trees taken row by row; else None.

    A sample without +Inf in inf_rows reaches the model's own leaf, NaN included (without
    NaN, when assume_no_missing).
    """

    def __new__(cls, trees, numbering, guards=0, inf_splits=0, inf_rows=(),
                assume_no_missing=False, apply_shape=None):
        self = super().__new__(cls, (trees, numbering))
        self.guards = guards
        self.inf_splits = inf_splits
        self.inf_rows = sorted(inf_rows)
        self.assume_no_missing = assume_no_missing
        self.apply_shape = None if apply_shape is None else tuple(apply_shape)
        return self

    def __reduce__(self):  # a tuple subclass with fields of its own: pickled by them
        return (Conversion, (self.trees, self.numbering, self.guards, self.inf_splits,
                             self.inf_rows, self.assume_no_missing, self.apply_shape))

    @property
    def trees(self):
        return self[0]

    @property
    def numbering(self):
        return self[1]

    def limits(self):
        """What the forest cannot route, in one sentence."""
        parts = []
        if self.assume_no_missing:
            parts.append("no guards: NaN goes right at every split, so a sample holding NaN "
                         "may miss the model's leaf")
        elif self.guards:
            parts.append(f"{self.guards} guard nodes route NaN as the model does")
        if self.inf_rows:
            rows = ", ".join(str(r) for r in self.inf_rows)
            parts.append(f"+Inf in data row (from 0) {rows} may miss the model's leaf: at "
                         f"{self.inf_splits} splits it takes the side of NaN, which no "
                         "axis_node test tells from +Inf (the model itself refuses infinite "
                         "inputs)")
        if not parts:
            return "every value, NaN and +-Inf included, reaches the model's leaf"
        return "; ".join(parts + ["every other value reaches the model's leaf"])


def sklearn_threshold(threshold):
    """The single-precision axis_node threshold for a scikit-learn split.

    scikit-learn sends a float32 value x left when x <= threshold, a double; an axis_node
    sends v left when its threshold > v. With t the largest float32 <= threshold,
    x <= threshold exactly when x <= t, that is when x < the next float32 above t.
    """
    threshold = float(threshold)
    if threshold == np.inf:
        # Every value but NaN goes left: the split that separates the missing values.
        return np.float32(np.inf)
    if np.isnan(threshold) or np.isinf(threshold):
        raise ConversionError(f"threshold {threshold} cannot be stored in an axis_node")
    with np.errstate(over="ignore"):
        below = np.float32(threshold)
        if float(below) > threshold:
            below = np.nextafter(below, np.float32(-np.inf))
        return np.nextafter(below, np.float32(np.inf))


def _check_node_count(count, where):
    if count < 1:
        raise ConversionError(f"{where} has no nodes")
    if count > MAX_NODES:
        raise ConversionError(f"{where} has {count} nodes; node numbers stored as singles "
                              f"hold at most {MAX_NODES}")


def _node(k):
    """Node id k of the model, and the axis_node number it gets."""
    return f"node id {k} (forest node {k + 1})"


def check_tree(left, right, feature, n_features, where):
    """Refuses, naming the node, a tree that axisgrove_leafmap could not walk.

    left, right: child ids (from 0; -1 in left marks a leaf, as both libraries have it);
    feature: the tested data row; n_features: the model's feature count. Every internal node
    that the root reaches must test a row 0 ... n_features-1 and send its samples to two
    other nodes of the tree, and no node may be reached twice, so every path ends at a leaf
    and each leaf number means one path. A node that no path reaches must be a leaf: XGBoost
    keeps the nodes that pruning deleted as leaves, and they are written as leaves.
    """
    count = len(left)
    _check_node_count(count, where)
    left = np.asarray(left, dtype=np.int64)
    right = np.asarray(right, dtype=np.int64)
    feature = np.asarray(feature, dtype=np.int64)
    parent = np.full(count, -2, dtype=np.int64)  # -2: not reached; the root's is -1
    parent[0] = -1
    stack = [0]
    while stack:
        k = int(stack.pop())
        if left[k] == -1:
            continue
        if not 0 <= feature[k] < n_features:
            raise ConversionError(
                f"{where}, {_node(k)}: feature index {feature[k]} is not one of the "
                f"model's {n_features} features (0 ... {n_features - 1})")
        for side, child in (("left", int(left[k])), ("right", int(right[k]))):
            if child == 0:
                raise ConversionError(f"{where}, {_node(k)}: its {side} child is the root, "
                                      "a cycle")
            if not 0 < child < count:
                raise ConversionError(
                    f"{where}, {_node(k)}: {side} child id {child} is not a node of the tree "
                    f"(ids 1 ... {count - 1}, forest nodes 2 ... {count})")
            if parent[child] == k:
                raise ConversionError(f"{where}, {_node(k)}: both its children are "
                                      f"{_node(child)}")
            if parent[child] != -2:
                ancestor = k
                while ancestor not in (-1, child):
                    ancestor = int(parent[ancestor])
                if ancestor == child:
                    raise ConversionError(f"{where}, {_node(k)}: its {side} child, "
                                          f"{_node(child)}, lies on the path from the root "
                                          "to it: a cycle")
                raise ConversionError(
                    f"{where}, {_node(k)}: its {side} child, {_node(child)}, is a child of "
                    f"{_node(int(parent[child]))} too; a node has one parent")
            parent[child] = k
        # the left subtree first, so that of two faults the one met first in the model's
        # own depth-first order is named
        stack += [int(right[k]), int(left[k])]
    orphans = np.flatnonzero((parent == -2) & (left != -1))
    if len(orphans):
        raise ConversionError(f"{where}, {_node(int(orphans[0]))}: an internal node that no "
                              "path from the root reaches")


def _nodes_needing_guards(left, right, feature, nan_left):
    """Model node ids that a NaN in their own feature can reach and that send it left.

    A sample that reached a node through the side of an earlier split on the same feature
    that NaN does not take holds no NaN there (nor +Inf, had it gone left), so such a node
    keeps its compact form. Nodes no path reaches need nothing.
    """
    guarded = []
    stack = [(0, 0)]  # (node id, bit set of the features known not to be NaN)
    while stack:
        k, known = stack.pop()
        if left[k] < 0:
            continue
        bit = 1 << int(feature[k])
        if nan_left[k]:
            if not known & bit:
                guarded.append(k)
            stack.append((left[k], known))
            stack.append((right[k], known | bit))
        else:
            stack.append((left[k], known | bit))
            stack.append((right[k], known))
    return sorted(guarded)


def _axis_nodes(left, right, feature, threshold, nan_left, inf_left, where):
    """(5-by-K float32 axis_node array, guard count, ids of the splits that send +Inf astray)
    of one model tree.

    left, right: child ids (from 0, negative at leaves); feature: the tested data row;
    threshold: the float32 that an axis_node compares (threshold > x goes left); nan_left:
    whether the model sends NaN left, or None to write no guards; inf_left: whether the
    model sends +Inf left. Only internal nodes are appended, so the model's node ids keep
    their numbers (+1) and leaves stay where they are.
    """
    count = len(left)
    _check_node_count(count, where)
    guarded = [] if nan_left is None else _nodes_needing_guards(left, right, feature, nan_left)
    _check_node_count(count + len(guarded), where)
    nodes = np.zeros((5, count + len(guarded)), dtype=np.float32)
    nodes[0, :count] = 1  # every model node a leaf until its split is written
    internal = np.flatnonzero(np.asarray(left) >= 0)
    nodes[0, internal] = 0
    nodes[1, internal] = np.asarray(feature)[internal]
    nodes[2, internal] = np.asarray(threshold, dtype=np.float32)[internal]
    nodes[3, internal] = np.asarray(left)[internal] + 1
    nodes[4, internal] = np.asarray(right)[internal] + 1
    for guard, k in enumerate(guarded, start=count):
        # x < threshold still goes left at node k; the rest, NaN included, meets the guard.
        nodes[:, guard] = (0, feature[k], np.inf, right[k] + 1, left[k] + 1)
        nodes[4, k] = guard + 1
    # +Inf fails every test "threshold > x", as NaN does: it goes left only through a guard.
    inf_goes_left = np.zeros(count, dtype=bool)
    inf_goes_left[guarded] = True
    astray = internal[inf_goes_left[internal] != np.asarray(inf_left, dtype=bool)[internal]]
    return nodes, len(guarded), astray


def sklearn_tree_nodes(tree, where="tree", assume_no_missing=False, columns=None):
    """(axis_node array, guard count, guarded rows) of a fitted sklearn.tree._tree.Tree.

    columns: the model's data columns that the tree reads as its features 0, 1, ... (a
    bagged tree's estimators_features_), written as the nodes' feature rows; None where
    the tree reads the model's columns themselves."""
    left = tree.children_left
    check_tree(left, tree.children_right, tree.feature, tree.n_features, where)
    internal = left >= 0
    feature = tree.feature
    if columns is not None:
        feature = np.where(internal, np.asarray(columns)[np.where(internal, feature, 0)],
                           feature)
    threshold = np.zeros(len(left), dtype=np.float32)
    for k in np.flatnonzero(internal):
        try:
            threshold[k] = sklearn_threshold(tree.threshold[k])
        except ConversionError as err:
            raise ConversionError(f"{where}, {_node(k)}: {err}") from None
    # scikit-learn >= 1.3 routes NaN per node; before, NaN failed x <= threshold everywhere
    # and went right, as in an axis_node.
    nan_left = getattr(tree, "missing_go_to_left", None)
    if assume_no_missing or nan_left is None:
        nan_left = None
    else:
        nan_left = np.asarray(nan_left).astype(bool) & internal
    # x <= threshold holds for +Inf only at the split that separates the missing values.
    inf_left = tree.threshold == np.inf
    return _axis_nodes(left, tree.children_right, feature, threshold, nan_left, inf_left,
                       where)


SUPPORTED = ("give a decision tree, extra tree, random forest, extra trees, random-trees "
             "embedding, gradient boosting, isolation forest, bagging or AdaBoost over "
             "sklearn.tree trees, or an XGBoost model")


def _fitted_estimators(model):
    estimators = getattr(model, "estimators_", None)
    if estimators is None:
        raise ConversionError(f"the {type(model).__name__} was never fitted: it holds no "
                              "trees")
    return estimators


def sklearn_trees(model):
    """[(estimator, columns)]: the trees of a fitted scikit-learn model in the forest's
    order (gradient boosting: estimators_ row by row), each with the model's data columns
    that it reads as its features 0, 1, ... in that order, repeats included (bagging and
    isolation forests: estimators_features_), or None where it reads the model's own
    columns. ConversionError for a model that the conversion does not take."""
    from sklearn import ensemble
    from sklearn.tree import BaseDecisionTree

    name = type(model).__name__
    if isinstance(model, BaseDecisionTree):
        return [(model, None)]
    if isinstance(model, (ensemble.RandomForestClassifier, ensemble.RandomForestRegressor,
                          ensemble.ExtraTreesClassifier, ensemble.ExtraTreesRegressor,
                          ensemble.RandomTreesEmbedding)):
        return [(est, None) for est in _fitted_estimators(model)]
    if isinstance(model, (ensemble.GradientBoostingClassifier,
                          ensemble.GradientBoostingRegressor)):
        estimators = np.asarray(_fitted_estimators(model), dtype=object)
        if estimators.ndim != 2:
            raise ConversionError(f"the {name}'s estimators_ is not an array of trees by "
                                  "boosting stage and class")
        return [(est, None) for est in estimators.ravel()]
    if isinstance(model, (ensemble.HistGradientBoostingClassifier,
                          ensemble.HistGradientBoostingRegressor)):
        raise ConversionError(f"{name} is refused: its splits compare float64 data with "
                              "float64 thresholds, and categories with bitsets, which no "
                              "lookup over single-precision data reproduces exactly")
    bagged = isinstance(model, (ensemble.IsolationForest, ensemble.BaggingClassifier,
                                ensemble.BaggingRegressor))
    if not bagged and not isinstance(model, (ensemble.AdaBoostClassifier,
                                             ensemble.AdaBoostRegressor)):
        raise ConversionError(f"{name} is not a supported model: {SUPPORTED}")
    estimators = list(_fitted_estimators(model))
    for est in estimators:
        if not isinstance(est, BaseDecisionTree):
            raise ConversionError(f"{name} over {type(est).__name__} is not a supported "
                                  "model: bagging and boosting convert only over "
                                  "sklearn.tree trees")
    if not bagged:
        return [(est, None) for est in estimators]
    features = getattr(model, "estimators_features_", None)
    if features is None or len(features) != len(estimators):
        raise ConversionError(f"the {name} holds {len(estimators)} trees but not as many "
                              "estimators_features_")
    n_features = getattr(model, "n_features_in_", None)
    trees = []
    for t, (est, columns) in enumerate(zip(estimators, features)):
        columns = np.asarray(columns)
        tree = _fitted_tree(est, t)
        if columns.ndim != 1 or columns.dtype.kind not in "iu" \
                or len(columns) != tree.n_features \
                or (n_features is not None and len(columns)
                    and not 0 <= columns.min() <= columns.max() < n_features):
            raise ConversionError(f"tree {t} (forest tree {t + 1}): estimators_features_"
                                  f"[{t}] is not a list of {tree.n_features} of the model's "
                                  f"{n_features} columns")
        trees.append((est, columns.astype(np.int64)))
    return trees


def _tree_name(t, apply_shape):
    if apply_shape is None:
        return f"tree {t} (forest tree {t + 1})"
    i, j = divmod(t, apply_shape[1] if len(apply_shape) == 2 else 1)
    return f"tree {t} (estimators_[{i}, {j}], forest tree {t + 1})"


def sklearn_apply_shape(model):
    """estimators_.shape of gradient boosting, (E,) for a regressor, whose apply(X) is
    float64 of shape (n_samples, *apply_shape); None for the other models."""
    from sklearn import ensemble

    if isinstance(model, ensemble.GradientBoostingClassifier):
        return tuple(int(n) for n in np.shape(model.estimators_))
    if isinstance(model, ensemble.GradientBoostingRegressor):
        return (int(np.shape(model.estimators_)[0]),)
    return None


def _fitted_tree(estimator, t):
    tree = getattr(estimator, "tree_", None)
    if tree is None:
        raise ConversionError(f"tree {t} (forest tree {t + 1}): the {type(estimator).__name__} "
                              "was never fitted: it holds no tree")
    return tree


# The arrays of an XGBoost tree that the conversion reads, each one entry per node.
XGBOOST_NODE_ARRAYS = ("left_children", "right_children", "split_indices", "split_conditions",
                       "default_left")


def _number_array(tree, name, count, where, whole):
    values = tree.get(name)
    if not isinstance(values, list):
        raise ConversionError(f"{where}: no {name} array")
    if len(values) != count:
        raise ConversionError(f"{where}: {name} has {len(values)} entries, left_children "
                              f"{count}; a tree has one of each per node")
    for k, v in enumerate(values):
        if isinstance(v, bool) and name == "default_left":
            continue
        if isinstance(v, bool) or not isinstance(v, (int, float)) \
                or (whole and not float(v).is_integer()):
            kind = "a whole number" if whole else "a number"
            raise ConversionError(f"{where}, {_node(k)}: {name} holds {json.dumps(v)}, not {kind}")
    if whole:
        return np.asarray(values, dtype=np.float64).astype(np.int64)
    with np.errstate(over="ignore"):
        return np.asarray(values, dtype=np.float32)


def xgboost_tree_arrays(model):
    """[(where, left, right, feature, split, default_left, split_type)] of the trees of an
    XGBoost model as its JSON form holds them, and its feature count; refuses a model whose
    layout, arrays or tree structure are broken, before XGBoost or the conversion reads it.
    """
    try:
        learner = model["learner"]
        booster_model = learner["gradient_booster"]
        kind = booster_model.get("name")
        n_features = int(learner["learner_model_param"]["num_feature"])
    except (KeyError, TypeError, ValueError, AttributeError):
        raise ConversionError("not an XGBoost model: no learner with a gradient_booster and "
                              "a num_feature") from None
    if kind == "dart":
        booster_model = booster_model.get("gbtree", {})
    elif kind != "gbtree":
        raise ConversionError(f"an XGBoost {kind} booster has no trees")
    trees = booster_model.get("model", {}).get("trees") if isinstance(booster_model, dict) \
        else None
    if not isinstance(trees, list):
        raise ConversionError("not an XGBoost model: its booster holds no list of trees")
    arrays = []
    for t, tree in enumerate(trees):
        where = f"XGBoost tree {t} (forest tree {t + 1})"
        if not isinstance(tree, dict):
            raise ConversionError(f"{where}: not a tree but {json.dumps(tree)[:40]}")
        left = tree.get("left_children")
        if not isinstance(left, list):
            raise ConversionError(f"{where}: no left_children array")
        count = len(left)
        _check_node_count(count, where)
        left, right, feature = (_number_array(tree, name, count, where, True)
                                for name in XGBOOST_NODE_ARRAYS[:3])
        split = _number_array(tree, "split_conditions", count, where, False)
        default_left = _number_array(tree, "default_left", count, where, False) != 0
        split_type = tree.get("split_type") or None
        if split_type is not None:
            split_type = _number_array(tree, "split_type", count, where, True)
        check_tree(left, right, feature, n_features, where)
        arrays.append((where, left, right, feature, split, default_left, split_type))
    return arrays, n_features


def _xgboost_trees(booster, assume_no_missing):
    model = json.loads(bytes(booster.save_raw("json")))
    trees = []
    for where, left, right, feature, split, default_left, split_type in \
            xgboost_tree_arrays(model)[0]:
        for k in np.flatnonzero(left >= 0):
            if split_type is not None and split_type[k] != 0:
                raise ConversionError(f"{where}, {_node(k)}: a categorical split, which an "
                                      "axis_node cannot express")
        # XGBoost sends x to the left (yes) child when x < split, as an axis_node does, and
        # a missing value to the default side.
        unordered = np.flatnonzero((left >= 0) & ~np.isfinite(split))
        if len(unordered):
            k = unordered[0]
            raise ConversionError(f"{where}, {_node(k)}: split value {split[k]} is not finite")
        nan_left = None if assume_no_missing else default_left
        # +Inf < split fails for every finite split: +Inf always goes right.
        trees.append(_axis_nodes(left, right, feature, split, nan_left,
                                 np.zeros(len(left), dtype=bool), where))
    return trees


def axis_trees(model, assume_no_missing=False):
    """The Conversion (unpacking as trees, numbering) of a fitted scikit-learn tree model
    (see sklearn_trees), an xgboost.Booster or an XGBoost scikit-learn wrapper. assume_no_missing
    writes no guards: the forest then answers like the model only for data without NaN."""
    try:
        import xgboost
    except ImportError:
        xgboost = None
    if xgboost is not None and isinstance(model, xgboost.XGBModel):
        model = model.get_booster()
    apply_shape = None
    if xgboost is not None and isinstance(model, xgboost.Booster):
        converted, numbering = _xgboost_trees(model, assume_no_missing), XGBOOST_NUMBERING
    else:
        trees = sklearn_trees(model)
        apply_shape = sklearn_apply_shape(model)
        converted = [sklearn_tree_nodes(_fitted_tree(est, t), _tree_name(t, apply_shape),
                                        assume_no_missing, columns)
                     for t, (est, columns) in enumerate(trees)]
        numbering = SKLEARN_NUMBERING + (BOOSTING_NUMBERING if apply_shape else "")
    guards = sum(g for _, g, _ in converted)
    if guards:
        numbering += GUARD_NUMBERING
    rows = {int(nodes[1, k]) for nodes, _, astray in converted for k in astray}
    return Conversion([nodes for nodes, _, _ in converted], numbering, guards,
                      sum(len(astray) for _, _, astray in converted), rows, assume_no_missing,
                      apply_shape)


def write_mat(path, trees, numbering, source="", inf_rows=(), apply_shape=None):
    """Writes the forest as a 1-by-T cell of single arrays, with the numbering note, the
    data rows (from 0) in which +Inf may miss the model's leaf and, for gradient boosting,
    apply_shape (Conversion.apply_shape) as a row."""
    from scipy.io import savemat

    forest = np.empty((1, len(trees)), dtype=object)
    for t, nodes in enumerate(trees):
        forest[0, t] = np.asarray(nodes, dtype=np.float32)
    contents = {"forest": forest, "node_numbering": numbering, "source": source,
                "unroutable_inf_rows": np.asarray(sorted(inf_rows), dtype=np.float64)
                .reshape(1, -1)}
    if apply_shape is not None:
        contents["apply_shape"] = np.asarray(apply_shape, dtype=np.float64).reshape(1, -1)
    savemat(path, contents, do_compression=True)


# How the files that joblib writes begin: a pickle (protocol 2 and later), or one compressed
# by zlib, gzip, bz2, xz, lzma or lz4.
PICKLE_STARTS = (b"\x80", b"x", b"\x1f\x8b", b"BZh", b"\xfd7zXZ", b"]\x00\x00", b"\x04\x22\x4d\x18")
XGBOOST_SUFFIXES = (".json", ".ubj", ".model", ".bin")


# Universal Binary JSON, as XGBoost writes .ubj models: the big-endian number types by marker.
UBJ_NUMBERS = {b"i": ">i1", b"U": ">u1", b"I": ">i2", b"l": ">i4", b"L": ">i8", b"d": ">f4",
               b"D": ">f8"}


class _UbjEnd(Exception):
    pass


def read_ubjson(data):
    """The value of a Universal Binary JSON document as json.loads would give it: objects,
    arrays (typed and counted ones too), numbers, strings, booleans and null."""
    pos = 0

    def take(size):
        nonlocal pos
        if pos + size > len(data):
            raise _UbjEnd()
        pos += size
        return data[pos - size:pos]

    def number(marker):
        kind = UBJ_NUMBERS.get(marker)
        if kind is None:
            raise ValueError(f"unknown type marker {marker!r} at byte {pos - 1}")
        return np.frombuffer(take(int(kind[-1])), dtype=kind)[0].item()

    def length():
        size = number(take(1))
        if not isinstance(size, int) or size < 0:
            raise ValueError(f"length {size} before byte {pos}")
        return size

    def value(marker):
        if marker in (b"{", b"["):
            return container(marker == b"{")
        if marker in (b"S", b"H"):
            return take(length()).decode("utf-8")
        if marker == b"C":
            return take(1).decode("utf-8")
        constants = {b"T": True, b"F": False, b"Z": None}
        if marker in constants:
            return constants[marker]
        return number(marker)

    def container(keyed):
        nonlocal pos
        kind = count = None
        marker = take(1)
        if marker == b"$":
            kind = take(1)
            if take(1) != b"#":
                raise ValueError(f"a typed container without a count at byte {pos - 1}")
            marker = b"#"
        if marker == b"#":
            count = length()
        else:
            pos -= 1
        if not keyed and kind in UBJ_NUMBERS:  # the node arrays: one block of numbers
            size = int(UBJ_NUMBERS[kind][-1])
            return np.frombuffer(take(count * size), dtype=UBJ_NUMBERS[kind]).tolist()
        items = {} if keyed else []
        while count is None or len(items) < count:
            if count is None and data[pos:pos + 1] == (b"}" if keyed else b"]"):
                pos += 1
                break
            key = take(length()).decode("utf-8") if keyed else None
            item = value(kind if kind is not None else take(1))
            if keyed:
                items[key] = item
            else:
                items.append(item)
        return items

    try:
        document = value(take(1))
    except _UbjEnd:
        raise ModelFileError(f"the UBJ ends early, after {len(data)} bytes: a truncated "
                             "file") from None
    except (ValueError, UnicodeDecodeError) as err:
        raise ModelFileError(f"malformed UBJ: {err}") from None
    except RecursionError:
        raise ModelFileError("malformed UBJ: nested too deeply for a model") from None
    return document


def _library_message(err):
    """The first line of a library's error, without XGBoost's time and source position."""
    lines = str(err).strip().splitlines() or [type(err).__name__]
    return re.sub(r"^\[[\d:]+\] [^ ]+:\d+: ", "", lines[0]).rstrip(" :")


def _load_xgboost(path, data):
    if path.endswith(".json"):
        try:
            model = json.loads(data.decode("utf-8"))
        except UnicodeDecodeError as err:
            raise ModelFileError(f"not JSON text: byte {err.start} is not UTF-8, so it is no "
                                 "XGBoost JSON model") from None
        except json.JSONDecodeError as err:
            # A string left open runs to the end of the text.
            if err.pos >= len(err.doc.rstrip()) or err.msg.startswith("Unterminated string"):
                raise ModelFileError(f"the JSON ends early, after {len(err.doc)} characters: "
                                     "a truncated file") from None
            raise ModelFileError(f"malformed JSON at line {err.lineno} column {err.colno}: "
                                 f"{err.msg}") from None
        except RecursionError:
            raise ModelFileError("malformed JSON: nested too deeply for a model") from None
    elif path.endswith(".ubj"):
        if not data.startswith(b"{"):
            raise ModelFileError("not an XGBoost UBJ model: it does not begin with '{'")
        model = read_ubjson(data)
    if path.endswith((".json", ".ubj")):
        # The tool's own reading of the trees names the node at fault, which XGBoost's
        # checks do not (it takes a negative feature index for a deleted node).
        xgboost_tree_arrays(model)
    import xgboost
    try:
        return xgboost.Booster(model_file=path)
    except xgboost.core.XGBoostError as err:
        raise ModelFileError(f"XGBoost cannot load it: {_library_message(err)}") from None


def load_model(path):
    """An XGBoost Booster for an XGBoost model file (by its suffix), else the unpickled
    object; ModelFileError for a file that cannot be read or loaded."""
    try:
        with open(path, "rb") as file:
            data = file.read()
    except OSError as err:
        raise ModelFileError(f"cannot read it: {err.strerror}") from None
    if not data:
        raise ModelFileError("the file is empty")
    if path.endswith(XGBOOST_SUFFIXES):
        return _load_xgboost(path, data)
    import joblib
    try:
        return joblib.load(path)
    except Exception as err:  # unpickling raises whatever the bytes lead to
        if data.lstrip().startswith(b"{"):
            raise ModelFileError("not a pickle but, by its first byte, a JSON or UBJ file: an "
                                 "XGBoost model needs the suffix .json or .ubj") from None
        if not data.startswith(PICKLE_STARTS):
            raise ModelFileError("neither a pickle nor an XGBoost model (" +
                                 ", ".join(XGBOOST_SUFFIXES) + ")") from None
        if isinstance(err, ImportError):  # a class of a library that this Python lacks
            raise ModelFileError(f"Python cannot load the pickle: {type(err).__name__}: "
                                 f"{_library_message(err)}") from None
        # Cut bytes and a state that the library refuses (a pickle of another version of
        # it) end in errors of every kind.
        raise ModelFileError("a damaged or truncated pickle, or one that this scikit-learn "
                             f"cannot load: {type(err).__name__}: {_library_message(err)}") \
            from None


def write_mat_atomically(path, converted, source):
    """write_mat into a new file beside PATH that replaces PATH only once it is complete,
    so that a failure leaves no output, nor a half-written one."""
    folder = os.path.dirname(os.path.abspath(path))
    handle, temporary = tempfile.mkstemp(dir=folder, prefix=".import_forest-", suffix=".mat")
    os.close(handle)
    try:
        write_mat(temporary, *converted, source, converted.inf_rows, converted.apply_shape)
        umask = os.umask(0)
        os.umask(umask)
        os.chmod(temporary, 0o666 & ~umask)  # as an ordinary new file, not mkstemp's 0600
        os.replace(temporary, path)
    except BaseException:
        with contextlib.suppress(OSError):
            os.unlink(temporary)
        raise


USAGE_NOTE = """\
Splits that send missing values (NaN) left, as scikit-learn >= 1.3 does for about half of
them and XGBoost does where default_left is set (most splits of the exact method), get a
guard node appended as their right child, so that NaN reaches the model's own leaf. No
axis_node test tells NaN from +Inf: at a guarded split, and at scikit-learn's split of the
missing values from the rest (threshold +Inf), +Inf takes the other side than in the model.
The routing: line names the data rows where that can happen; every other value reaches the
model's leaf. Neither model accepts infinite inputs itself, so every sample the model
accepts is routed exactly."""


def main(argv=None):
    parser = argparse.ArgumentParser(
        description="Writes a scikit-learn or XGBoost forest or tree ensemble as axis_node "
                    "arrays to a .mat file.",
        epilog=USAGE_NOTE, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("model", help="pickled scikit-learn estimator or XGBoost model file")
    parser.add_argument("output", help=".mat file to write")
    parser.add_argument("--assume-no-missing", action="store_true",
                        help="write no guard nodes: NaN goes right at every split, so the "
                             "forest answers like the model only for data without NaN")
    parser.add_argument("--debug", action="store_true",
                        help="show the traceback of a refusal as well")
    args = parser.parse_args(argv)
    at_fault = args.model
    try:
        if os.path.exists(args.output) and os.path.exists(args.model) \
                and os.path.samefile(args.model, args.output):
            at_fault = args.output
            raise ModelFileError("it is the model file itself: name another file to write")
        model = load_model(args.model)
        converted = axis_trees(model, args.assume_no_missing)
        at_fault = args.output
        write_mat_atomically(args.output, converted, type(model).__name__)
    except Exception as err:
        if args.debug:
            traceback.print_exc()
        if isinstance(err, ConversionError):
            reason = str(err)
        elif isinstance(err, OSError) and at_fault == args.output:
            reason = f"cannot write it: {err.strerror or err}"
        else:
            reason = (f"cannot convert it: {type(err).__name__}: {_library_message(err)}"
                      + ("" if args.debug else " (--debug shows where)"))
        print(f"import_forest: {at_fault}: {reason}", file=sys.stderr)
        return 1
    trees, numbering = converted
    print(f"{args.output}: {len(trees)} trees, {sum(t.shape[1] for t in trees)} nodes"
          f" ({converted.guards} guards)")
    print(f"routing: {converted.limits()}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
