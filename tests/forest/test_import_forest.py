#!/usr/bin/python3
# SPDX-License-Identifier: BSD-3-Clause
"""Trains small scikit-learn and XGBoost models, converts them with import_forest and checks
in Octave that axisgrove_leafmap reaches exactly the models' own leaves (+1) for every
sample and tree: samples placed at the float neighbours of every threshold, samples holding
NaN and -Inf, and samples holding +Inf, which must miss the model's leaf exactly where the
conversion says it cannot route them (a guarded split on a row where the sample holds +Inf).
Runs with scikit-learn 1.2 (NaN goes right everywhere) and >= 1.3 (NaN routed per node),
and with XGBoost 1.7 and 3.

Needs OCTAVE_CLI (octave-cli) and TOOLBOX_DIR (the built modules) in the environment, and
forest/ on PYTHONPATH.
"""

import contextlib
import copy
import io
import json
import os
import re
import struct
import subprocess
import sys
import tempfile
import unittest
from unittest import mock

import joblib
import numpy as np
import threadpoolctl
import xgboost as xgb
from scipy.io import loadmat, savemat
from sklearn.ensemble import (AdaBoostClassifier, AdaBoostRegressor, BaggingClassifier,
                              BaggingRegressor, ExtraTreesClassifier, ExtraTreesRegressor,
                              GradientBoostingClassifier, GradientBoostingRegressor,
                              HistGradientBoostingClassifier, HistGradientBoostingRegressor,
                              IsolationForest, RandomForestClassifier, RandomForestRegressor,
                              RandomTreesEmbedding, VotingRegressor)
from sklearn.linear_model import LinearRegression
from sklearn.tree import (DecisionTreeClassifier, DecisionTreeRegressor, ExtraTreeClassifier,
                          ExtraTreeRegressor)
from sklearn.tree._tree import Tree

import import_forest

# AdaBoost's discrete algorithm, named where scikit-learn still offers another (it was
# dropped, with the parameter, once it was the only one).
SAMME = ({"algorithm": "SAMME"}
         if "algorithm" in AdaBoostClassifier().get_params() else {})

SEED = 7
FLOAT_INF = np.float32(np.inf)


def neighbours(value):
    """value and the float32 numbers just below and above it."""
    value = np.float32(value)
    return [np.nextafter(value, -FLOAT_INF), value, np.nextafter(value, FLOAT_INF)]


def training_data(rng, n=400, d=5):
    x = rng.normal(size=(n, d)).astype(np.float32)
    x[:, 3] = np.round(x[:, 3] * 4) / 4  # ties between samples, thresholds at midpoints
    y = (x[:, 0] + 0.5 * x[:, 1] * x[:, 2] > 0).astype(int) + (x[:, 3] > 0.5)
    return x, y


def probe_samples(rng, x, splits):
    """Random samples, then for every (feature, split value) three samples whose feature
    sits on the float neighbours of the value, so a threshold off by one ulp shows."""
    base = x[rng.integers(0, len(x), size=len(splits) * 3)]
    rows = [x[:50]]
    for i, (feature, value) in enumerate(splits):
        probe = base[3 * i:3 * i + 3].copy()
        probe[:, feature] = neighbours(value)
        rows.append(probe)
    return np.vstack(rows).astype(np.float32)


def special_samples(rng, x):
    """Samples holding NaN, -Inf or +Inf: one such value in each row in turn, several rows
    at once, and whole samples of one kind."""
    d = x.shape[1]
    rows = []
    for value in (np.nan, -np.inf, np.inf):
        for feature in range(d):
            probe = x[rng.integers(0, len(x), size=12)].copy()
            probe[:, feature] = value
            rows.append(probe)
        probe = x[rng.integers(0, len(x), size=20)].copy()
        probe[rng.random(probe.shape) < 0.4] = value
        rows.append(probe)
        rows.append(np.full((1, d), value, dtype=np.float32))
    mixed = x[rng.integers(0, len(x), size=30)].copy()
    mixed[rng.random(mixed.shape) < 0.3] = np.nan
    mixed[rng.random(mixed.shape) < 0.2] = np.inf
    rows.append(mixed)
    return np.vstack(rows).astype(np.float32)


def model_walk(left, right, feature, goes_left, nan_left, inf_astray, data):
    """Each sample's leaf (node id) in one model tree, walked by the model's own rule, and
    whether its path meets a node of inf_astray whose feature the sample holds as +Inf.
    goes_left(k, v): the model's test at node k for the non-NaN values v."""
    at = np.zeros(len(data), dtype=np.int64)
    astray = np.zeros(len(data), dtype=bool)
    while True:
        walking = np.flatnonzero(left[at] >= 0)
        if not len(walking):
            return at, astray
        k = at[walking]
        v = data[walking, feature[k]]
        astray[walking] |= inf_astray[k] & (v == np.inf)
        missing = np.isnan(v)
        to_left = np.where(missing, nan_left[k], goes_left(k, np.where(missing, 0, v)))
        at[walking] = np.where(to_left, left[k], right[k])


def guarded_nodes(nodes, count):
    """Model node ids whose converted right child is an appended guard."""
    internal = np.flatnonzero(nodes[0, :count] != 1)
    return internal[nodes[4, internal] > count]


def inf_astray_nodes(nodes, count, inf_left):
    """Where the forest must send +Inf another way than the model: +Inf, like NaN, fails
    every axis_node test, so it goes left only through a guard."""
    goes_left = np.zeros(count, dtype=bool)
    goes_left[guarded_nodes(nodes, count)] = True
    astray = np.zeros(count, dtype=bool)
    internal = nodes[0, :count] != 1
    astray[internal] = goes_left[internal] != inf_left[internal]
    return astray


def fitted_on_one_thread(model, x, y):
    """model.fit(x, y) on one OpenMP thread: histogram boosting's threads take seconds to
    start on a busy machine, for a fit of a millisecond."""
    with threadpoolctl.threadpool_limits(1):
        return model.fit(x, y)


def tree_inputs(model):
    """[(tree estimator, columns)]: the model's trees in the forest's order (gradient
    boosting's estimators_ row by row), each with the data columns that the model's own
    predictions give it (a bagged tree's estimators_features_), None for all of them."""
    estimators = getattr(model, "estimators_", [model])
    if isinstance(estimators, np.ndarray):
        estimators = list(estimators.ravel())
    return list(zip(estimators, getattr(model, "estimators_features_",
                                        [None] * len(estimators))))


def tree_data(data, columns):
    return data if columns is None else data[:, columns]


def model_apply(model, data):
    """The model's leaves (node ids), one column per tree in the forest's order: its own
    apply(), or each tree's apply() of its columns for the models that have none."""
    if hasattr(model, "apply"):
        return model.apply(data).reshape(len(data), -1)
    return np.column_stack([est.apply(tree_data(data, columns))
                            for est, columns in tree_inputs(model)])


def sklearn_splits(model):
    splits = []
    for est, columns in tree_inputs(model):
        t = est.tree_
        for k in np.flatnonzero(t.children_left >= 0):
            # the largest float32 <= the double threshold and its neighbours
            below = np.float32(t.threshold[k])
            if float(below) > t.threshold[k]:
                below = np.nextafter(below, -FLOAT_INF)
            splits.append((t.feature[k] if columns is None else columns[t.feature[k]], below))
    return splits


def xgboost_splits(booster):
    model = json.loads(bytes(booster.save_raw("json")))
    splits = []
    for tree in model["learner"]["gradient_booster"]["model"]["trees"]:
        for k, child in enumerate(tree["left_children"]):
            if child >= 0:
                splits.append((tree["split_indices"][k], np.float32(tree["split_conditions"][k])))
    return splits


def sklearn_reference(model, forest, data):
    """Leaves (+1) by each tree's own rule, and where +Inf may miss them, checked against
    scikit-learn's own apply on the samples it accepts."""
    leaves, astray = [], []
    for (est, columns), nodes in zip(tree_inputs(model), forest):
        t = est.tree_
        nan_left = getattr(t, "missing_go_to_left", np.zeros(t.node_count)).astype(bool)
        astray_at = inf_astray_nodes(nodes, t.node_count, t.threshold == np.inf)
        own_data = tree_data(data, columns)
        leaf, off = model_walk(t.children_left, t.children_right, t.feature,
                               lambda k, v: v.astype(np.float64) <= t.threshold[k],
                               nan_left, astray_at, own_data)
        np.testing.assert_array_equal(leaf, t.apply(own_data))
        leaves.append(leaf + 1)
        astray.append(off)
    leaves, astray = np.column_stack(leaves), np.column_stack(astray)
    accepted = np.isfinite(data).all(axis=1)
    own = model_apply(model, data[accepted]) + 1
    np.testing.assert_array_equal(own, leaves[accepted])
    try:
        own = model_apply(model, data) + 1
    except ValueError:  # infinite values, and NaN where the version refuses it
        pass
    else:
        np.testing.assert_array_equal(own, leaves)
    return leaves, astray


def xgboost_reference(booster, forest, data):
    """The same for a booster, checked against pred_leaf on the samples without +-Inf,
    which XGBoost refuses."""
    model = json.loads(bytes(booster.save_raw("json")))
    leaves, astray = [], []
    for tree, nodes in zip(model["learner"]["gradient_booster"]["model"]["trees"], forest):
        left = np.asarray(tree["left_children"])
        astray_at = inf_astray_nodes(nodes, len(left), np.zeros(len(left), dtype=bool))
        split = np.asarray(tree["split_conditions"], dtype=np.float32)
        leaf, off = model_walk(left, np.asarray(tree["right_children"]),
                               np.asarray(tree["split_indices"]), lambda k, v: v < split[k],
                               np.asarray(tree["default_left"], dtype=bool), astray_at, data)
        leaves.append(leaf + 1)
        astray.append(off)
    leaves, astray = np.column_stack(leaves), np.column_stack(astray)
    accepted = ~np.isinf(data).any(axis=1)
    own = booster.predict(xgb.DMatrix(data[accepted]), pred_leaf=True)
    np.testing.assert_array_equal(own.reshape(int(accepted.sum()), -1).astype(np.int64) + 1,
                                  leaves[accepted])
    return leaves, astray


def inf_astray_rows(forest, counts, inf_left):
    """The data rows tested where the forest sends +Inf astray: what the conversion must
    name. inf_left: per tree, where the model sends +Inf left."""
    return sorted({int(nodes[1, k]) for nodes, count, left in zip(forest, counts, inf_left)
                   for k in np.flatnonzero(inf_astray_nodes(nodes, count, left))})


class ThresholdRounding(unittest.TestCase):
    def test_left_sets_agree(self):
        # x <= threshold (double) exactly when stored > x (single), at and around each case
        table = [0.5, 0.1, -0.1, 0.0, -0.0, 1e-45, -1e-45, 1e-300, 16777217.0, 3.4028234e38,
                 3.5e38, -3.5e38, 2.5 + 2 ** -30]
        for threshold in table:
            stored = import_forest.sklearn_threshold(threshold)
            self.assertEqual(stored.dtype, np.float32)
            near = neighbours(threshold) + [np.float32(2 * threshold), FLOAT_INF, -FLOAT_INF]
            for x in near + [np.nextafter(v, FLOAT_INF) for v in near]:
                self.assertEqual(float(x) <= threshold, bool(stored > x),
                                 f"threshold {threshold!r}, x {x!r}, stored {stored!r}")

    def test_infinite_and_nan_thresholds(self):
        # +Inf, the split of the missing values from the rest, keeps every finite value left
        self.assertEqual(import_forest.sklearn_threshold(np.inf), FLOAT_INF)
        for threshold in [-np.inf, np.nan]:
            with self.assertRaises(import_forest.ConversionError):
                import_forest.sklearn_threshold(threshold)


class Refusals(unittest.TestCase):
    def setUp(self):
        self.x, self.y = training_data(np.random.default_rng(SEED), n=200)

    def test_categorical_split(self):
        x = np.random.default_rng(SEED).integers(0, 5, size=(200, 2)).astype(np.float32)
        data = xgb.DMatrix(x, label=(x[:, 0] % 2 == 0), feature_types=["c", "q"],
                           enable_categorical=True)
        booster = xgb.train({"tree_method": "hist", "max_depth": 2, "max_cat_to_onehot": 1},
                            data, 2)
        with self.assertRaisesRegex(import_forest.ConversionError, "categorical"):
            import_forest.axis_trees(booster, assume_no_missing=True)

    def test_unsupported_models(self):
        # other ensembles, and ensembles of other estimators; histogram boosting compares
        # float64 data with float64 thresholds, which no float32 lookup reproduces
        for model, message in [
                (VotingRegressor([("tree", DecisionTreeRegressor(max_depth=2))]),
                 "VotingRegressor is not a supported model"),
                (BaggingRegressor(LinearRegression(), n_estimators=2),
                 "BaggingRegressor over LinearRegression is not a supported model: .*trees"),
                (AdaBoostRegressor(LinearRegression(), n_estimators=2),
                 "AdaBoostRegressor over LinearRegression is not a supported model"),
                (HistGradientBoostingClassifier(max_iter=2),
                 "HistGradientBoostingClassifier is refused: .*float64 thresholds"),
                (HistGradientBoostingRegressor(max_iter=2, categorical_features=[3]),
                 "HistGradientBoostingRegressor is refused: .*bitsets")]:
            with self.subTest(type(model).__name__):
                fitted_on_one_thread(model, self.x, self.y)
                with self.assertRaisesRegex(import_forest.ConversionError, message):
                    import_forest.axis_trees(model)

def edited_sklearn(model, t, **fields):
    """A copy of the fitted model whose tree t has the node fields given as {node id: value}
    dicts (left_child, right_child, feature, threshold), as a hand-edited pickle has."""
    model = copy.deepcopy(model)
    estimator = tree_inputs(model)[t][0]
    state = estimator.tree_.__getstate__()
    nodes = state["nodes"].copy()
    for field, values in fields.items():
        for k, value in values.items():
            nodes[field][k] = value
    tree = Tree(*estimator.tree_.__reduce__()[1])
    tree.__setstate__(dict(state, nodes=nodes))
    estimator.tree_ = tree
    return model


def ubjson(value):
    """value in Universal Binary JSON, as XGBoost reads its .ubj models."""
    if isinstance(value, bool):
        return b"T" if value else b"F"
    if isinstance(value, int):
        return b"L" + struct.pack(">q", value)
    if isinstance(value, float):
        # XGBoost reads single-precision numbers only; too large ones become infinite
        return b"d" + struct.pack(">f", float(np.float32(value)))
    if isinstance(value, str):
        return b"S" + ubjson(len(value.encode())) + value.encode()
    if isinstance(value, list):
        return b"[" + b"".join(ubjson(v) for v in value) + b"]"
    return b"{" + b"".join(ubjson(len(k.encode())) + k.encode() + ubjson(v)
                           for k, v in value.items()) + b"}"


def edited_xgboost(model, t, **arrays):
    """A copy of the XGBoost JSON model whose tree t has the array entries given as
    {node id: value} dicts, or a whole list, replaced."""
    model = copy.deepcopy(model)
    tree = model["learner"]["gradient_booster"]["model"]["trees"][t]
    for name, values in arrays.items():
        if isinstance(values, list):
            tree[name] = values
        else:
            for k, value in values.items():
                tree[name][k] = value
    return model


class RefusedTreeState:
    """Pickles as a scikit-learn tree whose node array has the wrong layout, as a pickle of
    another version of the library may have: scikit-learn refuses to load it."""

    def __init__(self, model):
        self.tree = model.tree_

    def __reduce__(self):
        state = self.tree.__getstate__()
        return Tree, self.tree.__reduce__()[1], dict(state, nodes=np.zeros(3))


class MalformedInputs(unittest.TestCase):
    """Every input the command line must refuse, each with the one line it must print on
    standard error; nothing on standard output, status 1, and no output file left.

    Fixture trees: scikit-learn, a decision tree of depth 2 (node ids 0 -> 1, 4; 1 -> 2, 3;
    4 -> 5, 6) alone and as tree 1 of a forest of two; XGBoost, two trees of depth 2 of the
    same shape, written as JSON and, where XGBoost loads the edited model, as UBJ.
    """

    @classmethod
    def setUpClass(cls):
        rng = np.random.default_rng(SEED)
        x = rng.normal(size=(200, 3)).astype(np.float32)
        y = (x[:, 0] + x[:, 1] > 0).astype(int) + (x[:, 2] > 0)
        cls.tree = DecisionTreeClassifier(max_depth=2, random_state=SEED).fit(x, y)
        cls.forest = RandomForestClassifier(n_estimators=2, max_depth=2,
                                            random_state=SEED).fit(x, y)
        cls.boosting = GradientBoostingRegressor(n_estimators=2, max_depth=2,
                                                 random_state=SEED).fit(x, y)
        booster = xgb.train({"tree_method": "exact", "max_depth": 2, "seed": SEED,
                             "nthread": 1}, xgb.DMatrix(x, label=y), 2)
        cls.booster = json.loads(bytes(booster.save_raw("json")))
        for model in (cls.tree, cls.forest.estimators_[1]):
            np.testing.assert_array_equal(model.tree_.children_left, [1, 2, -1, -1, 5, -1, -1])
        for tree in cls.booster["learner"]["gradient_booster"]["model"]["trees"]:
            assert tree["left_children"] == [1, 3, 5, -1, -1, -1, -1], tree["left_children"]

    def test_each_refusal_is_one_line(self):
        tree, forest, booster = self.tree, self.forest, self.booster
        good_json = json.dumps(booster)
        sk_node = "tree 0 (forest tree 1), node id {} (forest node {})"
        rf_node = "tree 1 (forest tree 2), node id {} (forest node {})"
        xgb_node = "XGBoost tree 1 (forest tree 2), node id {} (forest node {})"
        outside = "{} child id {} is not a node of the tree (ids 1 ... 6, forest nodes 2 ... 7)"
        # (name, file suffix, contents: bytes, a model to pickle or an XGBoost JSON dict,
        #  expected text after "import_forest: FILE: ", a regular expression)
        table = [
            ("missing", ".json", None, "cannot read it: No such file or directory"),
            ("folder", ".joblib", "folder", "cannot read it: Is a directory"),
            ("empty pickle", ".joblib", b"", "the file is empty"),
            ("empty json", ".json", b"", "the file is empty"),
            ("empty ubj", ".ubj", b"", "the file is empty"),
            ("random bytes", ".joblib", bytes(range(7, 250)),
             re.escape("neither a pickle nor an XGBoost model (.json, .ubj, .model, .bin)")),
            ("a picture named json", ".json", b"\x89PNG\r\n\x1a\n\xff\x00",
             "not JSON text: byte 0 is not UTF-8, so it is no XGBoost JSON model"),
            ("an XGBoost model named as a pickle", ".joblib", good_json.encode(),
             "not a pickle but, by its first byte, a JSON or UBJ file: an XGBoost model needs "
             "the suffix .json or .ubj"),
            ("random bytes ubj", ".ubj", bytes(range(7, 250)),
             "not an XGBoost UBJ model: it does not begin with '{'"),
            ("truncated pickle", ".joblib", ("truncate", tree),
             "a damaged or truncated pickle, or one that this scikit-learn cannot load: .+"),
            ("pickle of a class this Python lacks", ".joblib",
             b"\x80\x04cno_such_module\nModel\n)\x81.",
             "Python cannot load the pickle: ModuleNotFoundError: No module named "
             "'no_such_module'"),
            ("tree state scikit-learn refuses", ".joblib", RefusedTreeState(tree),
             "a damaged or truncated pickle, or one that this scikit-learn cannot load: .+"),
            ("truncated json", ".json", good_json[:len(good_json) // 2].encode(),
             f"the JSON ends early, after {len(good_json) // 2} characters: a truncated file"),
            ("truncated ubj", ".ubj", ("truncate", booster),
             "the UBJ ends early, after \\d+ bytes: a truncated file"),
            ("a broken ubj", ".ubj", b"{L\x00\x00\x00\x00\x00\x00\x00\x07learner{q}}",
             "malformed UBJ: unknown type marker b'q' at byte 18"),
            ("hand-edited json", ".json", good_json.replace(",", " ", 1).encode(),
             "malformed JSON at line 1 column \\d+: Expecting ',' delimiter"),
            ("json of something else", ".json", b'{"weights": [1, 2]}',
             "not an XGBoost model: no learner with a gradient_booster and a num_feature"),
            ("arrays of different lengths", ".json",
             edited_xgboost(booster, 1, right_children=[2, 4, 6, -1, -1, -1]),
             re.escape("XGBoost tree 1 (forest tree 2): right_children has 6 entries, "
                       "left_children 7; a tree has one of each per node")),
            ("arrays of different lengths (UBJ)", ".ubj",
             edited_xgboost(booster, 1, right_children=[2, 4, 6, -1, -1, -1]),
             re.escape("XGBoost tree 1 (forest tree 2): right_children has 6 entries, "
                       "left_children 7; a tree has one of each per node")),
            ("xgboost's own refusal (UBJ)", ".ubj",
             edited_xgboost(booster, 1, tree_param={"num_nodes": "9", "num_deleted": "0",
                                                    "num_feature": "3", "size_leaf_vector": "0"}),
             "XGBoost cannot load it: .*9.*"),
            ("a non-number entry", ".json", edited_xgboost(booster, 1, split_conditions={1: "0.5"}),
             re.escape(xgb_node.format(1, 2) + ': split_conditions holds "0.5", not a number')),
            ("a fractional child", ".json", edited_xgboost(booster, 1, left_children={0: 1.5}),
             re.escape(xgb_node.format(0, 1) + ": left_children holds 1.5, not a whole number")),
            ("xgboost's own refusal", ".json",
             edited_xgboost(booster, 1, tree_param={"num_nodes": "9", "num_deleted": "0",
                                                    "num_feature": "3", "size_leaf_vector": "0"}),
             "XGBoost cannot load it: .*9.*"),
            ("not a model", ".joblib", {"trees": []},
             "dict is not a supported model: give a decision tree, extra tree, random forest, "
             "extra trees, random-trees embedding, gradient boosting, isolation forest, "
             "bagging or AdaBoost over sklearn.tree trees, or an XGBoost model"),
            ("unsupported model", ".joblib",
             VotingRegressor([("tree", DecisionTreeRegressor())]).fit(self.x3(),
                                                                     self.x3()[:, 0]),
             "VotingRegressor is not a supported model: .+"),
            ("histogram boosting", ".joblib",
             fitted_on_one_thread(HistGradientBoostingRegressor(max_iter=2), self.x3(),
                                  self.x3()[:, 0]),
             "HistGradientBoostingRegressor is refused: its splits compare float64 data with "
             "float64 thresholds, and categories with bitsets, which no lookup over "
             "single-precision data reproduces exactly"),
            ("bagging of another estimator", ".joblib",
             BaggingRegressor(LinearRegression(), n_estimators=2).fit(self.x3(),
                                                                     self.x3()[:, 0]),
             "BaggingRegressor over LinearRegression is not a supported model: bagging and "
             "boosting convert only over sklearn.tree trees"),
            ("unfitted boosting", ".joblib", GradientBoostingRegressor(),
             "the GradientBoostingRegressor was never fitted: it holds no trees"),
            ("a bagged tree's column beyond the model's", ".joblib",
             self.bagging_with_columns(1, [0, 3]),
             re.escape("tree 1 (forest tree 2): estimators_features_[1] is not a list of 2 "
                       "of the model's 3 columns")),
            ("a bagged tree's columns too few", ".joblib", self.bagging_with_columns(0, [2]),
             re.escape("tree 0 (forest tree 1): estimators_features_[0] is not a list of 2 "
                       "of the model's 3 columns")),
            ("a boosted tree's feature beyond the model's", ".joblib",
             edited_sklearn(self.boosting, 1, feature={0: 3}),
             re.escape("tree 1 (estimators_[1, 0], forest tree 2), node id 0 (forest node 1): "
                       "feature index 3 is not one of the model's 3 features (0 ... 2)")),
            ("unfitted forest", ".joblib", RandomForestClassifier(),
             "the RandomForestClassifier was never fitted: it holds no trees"),
            ("unfitted tree", ".joblib", DecisionTreeClassifier(),
             re.escape("tree 0 (forest tree 1): the DecisionTreeClassifier was never fitted: "
                       "it holds no tree")),
        ]
        # The tree faults, each in a scikit-learn tree, a forest's second tree, and an XGBoost
        # model's second tree as JSON and as UBJ: (fault, node fields, expected after the node).
        faults = [
            ("child beyond the nodes", {"left": {4: 7}}, (4, outside.format("left", 7))),
            ("negative child", {"right": {1: -3}}, (1, outside.format("right", -3))),
            ("child back to the root", {"right": {4: 0}},
             (4, "its right child is the root, a cycle")),
            ("child back to itself", {"left": {4: 4}},
             (4, "its left child, node id 4 (forest node 5), lies on the path from the root "
                 "to it: a cycle")),
            ("child back to an ancestor", {"left": {2: 1}, "right": {2: 3}, "feature": {2: 0}},
             (2, "its left child, node id 1 (forest node 2), lies on the path from the root "
                 "to it: a cycle")),
            ("shared child", {"right": {4: 2}},
             (4, "its right child, node id 2 (forest node 3), is a child of node id 1 "
                 "(forest node 2) too; a node has one parent")),
            ("both children one node", {"right": {1: 2}},
             (1, "both its children are node id 2 (forest node 3)")),
            ("orphaned subtree", {"left": {0: 2}},
             (1, "an internal node that no path from the root reaches")),
            ("negative feature", {"feature": {4: -1}},
             (4, "feature index -1 is not one of the model's 3 features (0 ... 2)")),
            ("feature beyond the model's", {"feature": {0: 3}},
             (0, "feature index 3 is not one of the model's 3 features (0 ... 2)")),
        ]
        sk_fields = {"left": "left_child", "right": "right_child", "feature": "feature"}
        xgb_arrays = {"left": "left_children", "right": "right_children",
                      "feature": "split_indices"}
        # XGBoost's node ids of the same places: its trees number breadth first.
        to_xgb = {0: 0, 1: 1, 2: 3, 3: 4, 4: 2, 5: 5, 6: 6}
        for fault, edits, (k, text) in faults:
            table.append((f"{fault} (scikit-learn tree)", ".joblib",
                          edited_sklearn(tree, 0, **{sk_fields[f]: e for f, e in edits.items()}),
                          re.escape(f"{sk_node.format(k, k + 1)}: {text}")))
            table.append((f"{fault} (scikit-learn forest)", ".joblib",
                          edited_sklearn(forest, 1, **{sk_fields[f]: e for f, e in edits.items()}),
                          re.escape(f"{rf_node.format(k, k + 1)}: {text}")))
        # The same faults at XGBoost's own node ids, through both of its formats.
        for fault, edits, (k, text) in faults:
            xgb_edits = {xgb_arrays[f]: {to_xgb[n]: (to_xgb[c] if f != "feature" and 0 <= c <= 6
                                                     else c) for n, c in e.items()}
                         for f, e in edits.items()}
            xgb_text = re.sub(r"node id (\d) \(forest node \d\)",
                              lambda m: "node id {0} (forest node {1})".format(
                                  to_xgb[int(m.group(1))], to_xgb[int(m.group(1))] + 1), text)
            model = edited_xgboost(booster, 1, **xgb_edits)
            expected = f"{xgb_node.format(to_xgb[k], to_xgb[k] + 1)}: {xgb_text}"
            table.append((f"{fault} (XGBoost JSON)", ".json", model, re.escape(expected)))
            table.append((f"{fault} (XGBoost UBJ)", ".ubj", model, re.escape(expected)))
        # Thresholds and sizes.
        table += [
            ("NaN threshold (scikit-learn)", ".joblib",
             edited_sklearn(forest, 1, threshold={4: np.nan}),
             re.escape(rf_node.format(4, 5) + ": threshold nan cannot be stored in an axis_node")),
            ("-Inf threshold (scikit-learn)", ".joblib",
             edited_sklearn(tree, 0, threshold={0: -np.inf}),
             re.escape(sk_node.format(0, 1) + ": threshold -inf cannot be stored in an axis_node")),
            ("infinite split (XGBoost JSON)", ".json",
             edited_xgboost(booster, 1, split_conditions={2: 1e39}),
             re.escape(xgb_node.format(2, 3) + ": split value inf is not finite")),
            ("infinite split (XGBoost UBJ)", ".ubj",
             edited_xgboost(booster, 1, split_conditions={2: -1e39}),
             re.escape(xgb_node.format(2, 3) + ": split value -inf is not finite")),
            ("too many nodes (scikit-learn)", ".joblib", ("limit", forest),
             re.escape("tree 0 (forest tree 1) has 7 nodes; node numbers stored as singles "
                       "hold at most 6")),
            ("too many nodes (XGBoost)", ".json", ("limit", booster),
             re.escape("XGBoost tree 0 (forest tree 1) has 7 nodes; node numbers stored as "
                       "singles hold at most 6")),
        ]
        names = [row[0] for row in table]
        self.assertEqual(len(names), len(set(names)))
        with tempfile.TemporaryDirectory() as work:
            for i, (name, suffix, contents, expected) in enumerate(table):
                with self.subTest(name):
                    path = os.path.join(work, f"case{i}{suffix}")
                    limit = import_forest.MAX_NODES
                    if isinstance(contents, tuple):
                        action, contents = contents
                        limit = 6 if action == "limit" else limit
                    else:
                        action = None
                    if contents == "folder":
                        os.mkdir(path)
                    elif isinstance(contents, bytes):
                        with open(path, "wb") as file:
                            file.write(contents)
                    elif isinstance(contents, dict) and suffix in (".json", ".ubj"):
                        with open(path, "wb") as file:
                            file.write(json.dumps(contents).encode() if suffix == ".json"
                                       else ubjson(contents))
                    elif contents is not None:
                        joblib.dump(contents, path)
                    if action == "truncate":
                        with open(path, "rb") as file:
                            data = file.read()
                        with open(path, "wb") as file:
                            file.write(data[:len(data) // 2])
                    before = set(os.listdir(work))
                    output = os.path.join(work, f"case{i}.mat")
                    err, out = io.StringIO(), io.StringIO()
                    with contextlib.redirect_stderr(err), contextlib.redirect_stdout(out), \
                            mock.patch.object(import_forest, "MAX_NODES", limit):
                        status = import_forest.main([path, output])
                    self.assertEqual(status, 1)
                    self.assertEqual(out.getvalue(), "")
                    lines = err.getvalue().splitlines()
                    self.assertEqual(len(lines), 1, err.getvalue())
                    self.assertRegex(lines[0], "^" + re.escape(f"import_forest: {path}: ")
                                     + f"(?:{expected})$")
                    self.assertEqual(set(os.listdir(work)), before)  # no output, no leftover

    def test_random_edits_are_refused_or_walkable(self):
        # Whatever a hand edit does to the children and features, the conversion refuses
        # it or writes a forest in which every path from the root ends at a leaf, through
        # children that exist and tests of the model's features only.
        rng = np.random.default_rng(SEED)
        written = refused = 0
        for case in range(200):
            edits = {}
            for _ in range(rng.integers(1, 3)):
                field = rng.choice(["left", "right", "feature"])
                value = int(rng.integers(-2, 9)) if field != "feature" else int(rng.integers(-2, 5))
                edits.setdefault(field, {})[int(rng.integers(0, 7))] = value
            if case % 2:
                fields = {"left": "left_child", "right": "right_child", "feature": "feature"}
                model = edited_sklearn(self.tree, 0, **{fields[f]: e for f, e in edits.items()})
            else:
                arrays = {"left": "left_children", "right": "right_children",
                          "feature": "split_indices"}
                edited = edited_xgboost(self.booster, 1,
                                        **{arrays[f]: e for f, e in edits.items()})
                try:
                    model = xgb.Booster({"nthread": 1},
                                        model_file=bytearray(json.dumps(edited).encode()))
                except xgb.core.XGBoostError:
                    continue  # XGBoost's own refusal; the table shows it becomes one line
            try:
                converted = import_forest.axis_trees(model)
            except import_forest.ConversionError:
                refused += 1
                continue
            written += 1
            for nodes in converted.trees:
                self.assert_walkable(nodes, 3, f"case {case}, edits {edits}")
        self.assertGreater(written, 20)
        self.assertGreater(refused, 50)

    def assert_walkable(self, nodes, n_features, where):
        """Every node the root reaches: a leaf, or a test of a feature 0 ... n_features-1
        with children 1 ... K; and no path comes back to a node on it."""
        count = nodes.shape[1]
        state = np.zeros(count, dtype=int)  # 0 not seen, 1 on the current path, 2 done
        stack = [(0, False)]
        while stack:
            k, leaving = stack.pop()
            if leaving:
                state[k] = 2
                continue
            self.assertNotEqual(state[k], 1, f"{where}: a cycle through node {k + 1}")
            if state[k] == 2 or nodes[0, k] == 1:
                continue
            state[k] = 1
            self.assertIn(int(nodes[1, k]), range(n_features), where)
            stack.append((k, True))
            for child in nodes[3:5, k]:
                self.assertIn(int(child), range(1, count + 1), where)
                stack.append((int(child) - 1, False))

    @staticmethod
    def x3():
        return np.random.default_rng(SEED).normal(size=(50, 3))

    @classmethod
    def bagging_with_columns(cls, t, columns):
        model = BaggingRegressor(n_estimators=2, max_features=2, random_state=SEED)
        model.fit(cls.x3(), cls.x3()[:, 0])
        model.estimators_features_[t] = np.asarray(columns)
        return model

    def test_command_line(self):
        # The real process: the one line and status 1 without --debug, the traceback with it;
        # an output that cannot be written is named as the file at fault.
        with tempfile.TemporaryDirectory() as work:
            model_file = os.path.join(work, "tree.joblib")
            joblib.dump(edited_sklearn(self.tree, 0, feature={0: -1}), model_file)
            good_file = os.path.join(work, "good.joblib")
            joblib.dump(self.tree, good_file)
            missing_folder = os.path.join(work, "no", "forest.mat")
            script = os.path.join(os.path.dirname(import_forest.__file__), "import_forest.py")
            for args, expected in [
                    ([model_file, os.path.join(work, "f.mat")],
                     f"import_forest: {model_file}: tree 0 (forest tree 1), node id 0 (forest "
                     "node 1): feature index -1 is not one of the model's 3 features (0 ... 2)"),
                    ([good_file, missing_folder],
                     f"import_forest: {missing_folder}: cannot write it: No such file or "
                     "directory"),
                    ([good_file, good_file],
                     f"import_forest: {good_file}: it is the model file itself: name another "
                     "file to write")]:
                run = subprocess.run([sys.executable, script] + args, capture_output=True,
                                     text=True)
                self.assertEqual((run.returncode, run.stdout, run.stderr),
                                 (1, "", expected + "\n"))
                debug = subprocess.run([sys.executable, script, "--debug"] + args,
                                       capture_output=True, text=True)
                self.assertEqual(debug.returncode, 1)
                self.assertIn("Traceback (most recent call last)", debug.stderr)
                self.assertEqual(debug.stderr.splitlines()[-1], expected)
            self.assertEqual(sorted(os.listdir(work)), ["good.joblib", "tree.joblib"])


class Guards(unittest.TestCase):
    def test_guards_follow_the_model_nodes_and_leaves_keep_their_numbers(self):
        # The exact method sends missing values left: every such split that NaN can reach
        # gets a guard, and --assume-no-missing gets none.
        x, y = training_data(np.random.default_rng(SEED), n=200)
        booster = xgb.train({"tree_method": "exact", "max_depth": 3, "seed": SEED,
                             "nthread": 1}, xgb.DMatrix(x, label=y), 3)
        compact = import_forest.axis_trees(booster, assume_no_missing=True)
        guarded = import_forest.axis_trees(booster)
        self.assertEqual(compact.guards, 0)
        self.assertGreater(guarded.guards, 0)
        self.assertEqual(guarded.guards, sum(g.shape[1] - c.shape[1]
                                             for c, g in zip(compact.trees, guarded.trees)))
        for c, g in zip(compact.trees, guarded.trees):
            count = c.shape[1]
            leaves = np.flatnonzero(c[0] == 1)
            np.testing.assert_array_equal(g[:, leaves], c[:, leaves])
            np.testing.assert_array_equal(g[:4, :count], c[:4, :count])
            for k in guarded_nodes(g, count):
                guard = g[:, int(g[4, k]) - 1]
                np.testing.assert_array_equal(guard, [0, c[1, k], np.inf, c[4, k], c[3, k]])
        counts = [c.shape[1] for c in compact.trees]
        self.assertEqual(guarded.inf_rows, inf_astray_rows(
            guarded.trees, counts, [np.zeros(count, dtype=bool) for count in counts]))
        self.assertIn("guard", guarded.numbering)
        self.assertNotIn("guard", compact.numbering)


class LeafMapsInOctave(unittest.TestCase):
    """Each case: the converted forest and, beside it, the probe data, the model's leaves,
    and where the conversion says +Inf may miss them."""

    def test_leaf_maps_equal_the_models(self):
        rng = np.random.default_rng(SEED)
        x, y = training_data(rng)
        # The same data with values missing, for the models that learn where NaN goes.
        x_missing = x.copy()
        x_missing[rng.random(x.shape) < 0.15] = np.nan
        with tempfile.TemporaryDirectory() as work:
            cases = []
            guards = {}

            def add_case(name, forest_file, data, expected, astray, extra={}):
                savemat(os.path.join(work, name + "_expected.mat"),
                        dict(extra, data=data.T.copy(), expected=expected.astype(np.uint32),
                             astray=astray))
                cases.append((name, forest_file))

            def convert(name, model, model_file, save, forest_file):
                """Through the command line for a model file, else through axis_trees; the
                forest, and the rows the conversion names as unroutable for +Inf."""
                if model_file is None:
                    converted = import_forest.axis_trees(model)
                    import_forest.write_mat(forest_file, *converted, name, converted.inf_rows,
                                            converted.apply_shape)
                    return converted.trees, converted.inf_rows
                save(model_file)
                out = io.StringIO()
                with contextlib.redirect_stdout(out):
                    self.assertEqual(import_forest.main([model_file, forest_file]), 0)
                written = loadmat(forest_file)
                trees = [np.asarray(t) for t in written["forest"][0]]
                rows = [int(r) for r in written["unroutable_inf_rows"].ravel()]
                # the command line says where +Inf cannot be routed, or that it can be
                routing = out.getvalue().splitlines()[-1]
                if rows:
                    self.assertIn("+Inf in data row (from 0) " + ", ".join(map(str, rows)),
                                  routing)
                else:
                    self.assertIn("every value, NaN and +-Inf included", routing)
                return trees, rows

            sklearn_models = {
                "decision_tree": DecisionTreeClassifier(random_state=SEED),
                "decision_tree_regressor": DecisionTreeRegressor(max_depth=6, random_state=SEED),
                "extra_tree": ExtraTreeClassifier(random_state=SEED),
                # an ordinary random forest, by default through the command line
                "random_forest": RandomForestClassifier(n_estimators=8, random_state=SEED),
                "random_forest_regressor": RandomForestRegressor(n_estimators=4, max_depth=5,
                                                                 random_state=SEED),
                "extra_trees": ExtraTreesRegressor(n_estimators=5, random_state=SEED),
                "extra_trees_classifier": ExtraTreesClassifier(n_estimators=3, random_state=SEED),
                "random_trees_embedding": RandomTreesEmbedding(n_estimators=4, max_depth=6,
                                                               random_state=SEED),
                "decision_tree_nan_trained": DecisionTreeClassifier(random_state=SEED),
                "random_forest_nan_trained": RandomForestClassifier(n_estimators=4,
                                                                    random_state=SEED),
                # gradient boosting through the command line, its file read back in Octave
                # into the shape of the model's apply(); two classes make one tree a stage
                "gradient_boosting_two_classes": GradientBoostingClassifier(
                    n_estimators=5, max_depth=3, random_state=SEED),
                "gradient_boosting_three_classes": GradientBoostingClassifier(
                    n_estimators=4, max_depth=3, random_state=SEED),
                "gradient_boosting_regressor_stopped_early": GradientBoostingRegressor(
                    n_estimators=300, n_iter_no_change=2, validation_fraction=0.3,
                    subsample=0.6, random_state=SEED),
                # trees that read columns of their own, repeats included
                "isolation_forest": IsolationForest(n_estimators=4, max_features=3,
                                                    random_state=SEED),
                "bagging_two_classes": BaggingClassifier(
                    DecisionTreeClassifier(), n_estimators=4, max_features=4,
                    bootstrap_features=True, random_state=SEED),
                "bagging_regressor": BaggingRegressor(ExtraTreeRegressor(), n_estimators=3,
                                                      max_features=0.8, random_state=SEED),
                "bagging_nan_trained": BaggingClassifier(n_estimators=3, max_features=3,
                                                         bootstrap_features=True,
                                                         random_state=SEED),
                "adaboost_three_classes": AdaBoostClassifier(
                    DecisionTreeClassifier(max_depth=3), n_estimators=4, random_state=SEED,
                    **SAMME),
                "adaboost_regressor": AdaBoostRegressor(n_estimators=4, random_state=SEED),
            }
            for name, model in sklearn_models.items():
                target = (y > 0).astype(int) if name.endswith("two_classes") else y
                if name.endswith("nan_trained"):
                    try:
                        model.fit(x_missing, target)
                    except ValueError:
                        continue  # this version learns no place for NaN
                else:
                    model.fit(x, target)
                data = np.vstack([probe_samples(rng, x, sklearn_splits(model)),
                                  special_samples(rng, x)])
                forest_file = os.path.join(work, name + ".mat")
                model_file = os.path.join(work, name + ".joblib") \
                    if name == "random_forest" or name.startswith("gradient_boosting") else None
                trees, rows = convert(name, model, model_file,
                                      lambda path: joblib.dump(model, path), forest_file)
                estimators = [est for est, _ in tree_inputs(model)]
                counts = [est.tree_.node_count for est in estimators]
                self.assertEqual(rows, inf_astray_rows(
                    trees, counts, [est.tree_.threshold == np.inf for est in estimators]))
                guards[name] = sum(t.shape[1] for t in trees) - sum(counts)
                leaves, astray = sklearn_reference(model, trees, data)
                extra = {}
                if name.startswith("gradient_boosting"):
                    accepted = np.isfinite(data).all(axis=1)
                    extra = {"apply": model.apply(data[accepted]),
                             "accepted": np.flatnonzero(accepted) + 1.0}
                add_case(name, forest_file, data, leaves, astray, extra)
            self.assertLess(sklearn_models["gradient_boosting_regressor_stopped_early"]
                            .estimators_.shape[0], 300)

            xgboost_models = {
                "xgboost_classifier": {"objective": "multi:softprob", "num_class": 3,
                                       "tree_method": "hist", "max_depth": 4},
                "xgboost_regressor": {"tree_method": "hist", "max_depth": 6,
                                      "num_parallel_tree": 2, "subsample": 0.8},
                "xgboost_exact": {"tree_method": "exact", "max_depth": 3},
                "xgboost_approx": {"tree_method": "approx", "max_depth": 4},
                "xgboost_hist_nan_trained": {"tree_method": "hist", "max_depth": 5},
                "xgboost_exact_nan_trained": {"tree_method": "exact", "max_depth": 5},
            }
            for name, params in xgboost_models.items():
                train = x_missing if name.endswith("nan_trained") else x
                booster = xgb.train(dict(params, seed=SEED, nthread=1),
                                    xgb.DMatrix(train, label=y), 4)
                data = np.vstack([probe_samples(rng, x, xgboost_splits(booster)),
                                  special_samples(rng, x)])
                forest_file = os.path.join(work, name + ".mat")
                model_file = os.path.join(work, name + ".json") \
                    if name in ("xgboost_regressor", "xgboost_exact") else None
                trees, rows = convert(name, booster, model_file, booster.save_model,
                                      forest_file)
                model = json.loads(bytes(booster.save_raw("json")))
                counts = [len(t["left_children"])
                          for t in model["learner"]["gradient_booster"]["model"]["trees"]]
                self.assertEqual(rows, inf_astray_rows(
                    trees, counts, [np.zeros(count, dtype=bool) for count in counts]))
                guards[name] = sum(t.shape[1] for t in trees) - sum(counts)
                leaves, astray = xgboost_reference(booster, trees, data)
                add_case(name, forest_file, data, leaves, astray)

            # XGBoost's exact method sends NaN left without missing values in training: a
            # default conversion must guard it. scikit-learn >= 1.3 does the same for the
            # larger child, so an ordinary random forest there has guards too.
            self.assertGreater(guards["xgboost_exact"], 0)
            if hasattr(sklearn_models["random_forest"].estimators_[0].tree_,
                       "missing_go_to_left"):
                self.assertGreater(guards["random_forest"], 0)

            # The leaves in the shape of gradient boosting's apply(), as the importer's
            # apply_shape says: the trees are estimators_ row by row.
            check = ["failed = 0;", "as_apply = @(got, s) permute (reshape (double (got) - 1, "
                     "[rows(got), fliplr(s)]), [1, numel(s)+1:-1:2]);"]
            for name, forest_file in cases:
                # Every sample and tree reaches the model's leaf, except where the path meets
                # a guarded node on a row the sample holds as +Inf: there it must miss it,
                # which shows the stated limit is the real one, no wider and no narrower.
                check.append(f"""
                  f = load ("{forest_file}"); e = load ("{os.path.join(work, name)}_expected.mat");
                  shape_ok = iscell (f.forest) && ischar (f.node_numbering) && all (cellfun (@(t) isa (t, "single") && rows (t) == 5, f.forest));
                  got = axisgrove_leafmap (e.data, numel (f.forest), f.forest);
                  same = got == e.expected;
                  ok = shape_ok && isequal (size (got), size (e.expected)) && isequal (same, ! e.astray);
                  if (isfield (f, "apply_shape") || isfield (e, "apply"))  # gradient boosting
                    ok = ok && isfield (f, "apply_shape") && isfield (e, "apply") && isequal (as_apply (got, f.apply_shape)(e.accepted, :, :), e.apply);
                  endif
                  printf ("%-41s %4d samples x %2d trees, %3d astray at +Inf: %s\\n", "{name}", rows (got), columns (got), nnz (e.astray), merge (ok, "same leaves", "DIFFERENT"));
                  failed += !ok;""")
            check.append("exit (failed > 0);")
            result = subprocess.run(
                [os.environ.get("OCTAVE_CLI", "octave-cli"), "--no-gui", "--no-history", "--norc",
                 "--eval", f"addpath ('{os.environ['TOOLBOX_DIR']}'); " + "\n".join(check)],
                capture_output=True, text=True)
            sys.stdout.write(result.stdout)
            sys.stderr.write(result.stderr)
            self.assertEqual(result.returncode, 0, "a converted forest answers differently")
            self.assertEqual(result.stdout.count("same leaves"), len(cases))


if __name__ == "__main__":
    # the table reaches past the largest float, and the probes hold NaN and Inf, on purpose
    np.seterr(over="ignore", invalid="ignore")
    unittest.main(verbosity=2)
