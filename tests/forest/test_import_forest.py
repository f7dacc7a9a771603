#!/usr/bin/python3
"""Trains small scikit-learn and XGBoost models, converts them with import_forest and checks
in Octave that axisgrove_leafmap reaches exactly the models' own leaves (+1) for every
sample and tree, samples placed at the float neighbours of every threshold included.

Needs OCTAVE_CLI (octave-cli) and TOOLBOX_DIR (the built modules) in the environment, and
forest/ on PYTHONPATH.
"""

import json
import os
import subprocess
import sys
import tempfile
import unittest

import joblib
import numpy as np
import xgboost as xgb
from scipy.io import savemat
from sklearn.ensemble import (ExtraTreesClassifier, ExtraTreesRegressor,
                              GradientBoostingRegressor, RandomForestClassifier,
                              RandomForestRegressor, RandomTreesEmbedding)
from sklearn.tree import DecisionTreeClassifier, DecisionTreeRegressor, ExtraTreeClassifier

import import_forest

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


def sklearn_splits(model):
    estimators = getattr(model, "estimators_", [model])
    splits = []
    for est in estimators:
        t = est.tree_
        for k in np.flatnonzero(t.children_left >= 0):
            # the largest float32 <= the double threshold and its neighbours
            below = np.float32(t.threshold[k])
            if float(below) > t.threshold[k]:
                below = np.nextafter(below, -FLOAT_INF)
            splits.append((t.feature[k], below))
    return splits


def xgboost_splits(booster):
    model = json.loads(bytes(booster.save_raw("json")))
    splits = []
    for tree in model["learner"]["gradient_booster"]["model"]["trees"]:
        for k, child in enumerate(tree["left_children"]):
            if child >= 0:
                splits.append((tree["split_indices"][k], np.float32(tree["split_conditions"][k])))
    return splits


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

    def test_unstorable_thresholds_are_refused(self):
        for threshold in [np.inf, -np.inf, np.nan]:
            with self.assertRaises(import_forest.ConversionError):
                import_forest.sklearn_threshold(threshold)


class Refusals(unittest.TestCase):
    def setUp(self):
        self.x, self.y = training_data(np.random.default_rng(SEED), n=200)

    def test_missing_values_going_left(self):
        # the exact method sends missing values left; converting would change NaN answers
        booster = xgb.train({"tree_method": "exact", "max_depth": 2, "seed": SEED},
                            xgb.DMatrix(self.x, label=self.y), 2)
        with self.assertRaisesRegex(import_forest.ConversionError, "missing values go to the left"):
            import_forest.axis_trees(booster)

    def test_categorical_split(self):
        x = np.random.default_rng(SEED).integers(0, 5, size=(200, 2)).astype(np.float32)
        data = xgb.DMatrix(x, label=(x[:, 0] % 2 == 0), feature_types=["c", "q"],
                           enable_categorical=True)
        booster = xgb.train({"tree_method": "hist", "max_depth": 2, "max_cat_to_onehot": 1},
                            data, 2)
        with self.assertRaisesRegex(import_forest.ConversionError, "categorical"):
            import_forest.axis_trees(booster, assume_no_missing=True)

    def test_unsupported_model(self):
        model = GradientBoostingRegressor(n_estimators=2).fit(self.x, self.y)
        with self.assertRaisesRegex(import_forest.ConversionError, "not a supported model"):
            import_forest.axis_trees(model)


class LeafMapsInOctave(unittest.TestCase):
    """Each case: the converted forest and, beside it, the probe data and the peer's leaves."""

    def test_leaf_maps_equal_the_models(self):
        rng = np.random.default_rng(SEED)
        x, y = training_data(rng)
        with tempfile.TemporaryDirectory() as work:
            cases = []

            def add_case(name, forest_file, data, expected):
                savemat(os.path.join(work, name + "_expected.mat"),
                        {"data": data.T.copy(), "expected": expected.astype(np.uint32)})
                cases.append((name, forest_file))

            sklearn_models = {
                "decision_tree": DecisionTreeClassifier(random_state=SEED),
                "decision_tree_regressor": DecisionTreeRegressor(max_depth=6, random_state=SEED),
                "extra_tree": ExtraTreeClassifier(random_state=SEED),
                "random_forest": RandomForestClassifier(n_estimators=8, random_state=SEED),
                "random_forest_regressor": RandomForestRegressor(n_estimators=4, max_depth=5,
                                                                 random_state=SEED),
                "extra_trees": ExtraTreesRegressor(n_estimators=5, random_state=SEED),
                "extra_trees_classifier": ExtraTreesClassifier(n_estimators=3, random_state=SEED),
                "random_trees_embedding": RandomTreesEmbedding(n_estimators=4, max_depth=6,
                                                               random_state=SEED),
            }
            for name, model in sklearn_models.items():
                model.fit(x, y)
                data = probe_samples(rng, x, sklearn_splits(model))
                leaves = model.apply(data).reshape(len(data), -1) + 1
                forest_file = os.path.join(work, name + ".mat")
                if name == "random_forest":
                    # through the command line, from a pickle, as users do it
                    pickle = os.path.join(work, name + ".joblib")
                    joblib.dump(model, pickle)
                    self.assertEqual(import_forest.main([pickle, forest_file]), 0)
                else:
                    trees, numbering = import_forest.axis_trees(model)
                    import_forest.write_mat(forest_file, trees, numbering, name)
                add_case(name, forest_file, data, leaves)

            xgboost_models = {
                "xgboost_classifier": ({"objective": "multi:softprob", "num_class": 3,
                                        "tree_method": "hist", "max_depth": 4}, False),
                "xgboost_regressor": ({"tree_method": "hist", "max_depth": 6,
                                       "num_parallel_tree": 2, "subsample": 0.8}, False),
                "xgboost_exact": ({"tree_method": "exact", "max_depth": 3}, True),
            }
            for name, (params, assume_no_missing) in xgboost_models.items():
                booster = xgb.train(dict(params, seed=SEED), xgb.DMatrix(x, label=y), 4)
                data = probe_samples(rng, x, xgboost_splits(booster))
                leaves = booster.predict(xgb.DMatrix(data), pred_leaf=True)
                leaves = leaves.reshape(len(data), -1).astype(np.int64) + 1
                forest_file = os.path.join(work, name + ".mat")
                if name == "xgboost_regressor":
                    model_file = os.path.join(work, name + ".json")
                    booster.save_model(model_file)
                    self.assertEqual(import_forest.main([model_file, forest_file]), 0)
                else:
                    trees, numbering = import_forest.axis_trees(booster, assume_no_missing)
                    import_forest.write_mat(forest_file, trees, numbering, name)
                add_case(name, forest_file, data, leaves)

            check = ["failed = 0;"]
            for name, forest_file in cases:
                check.append(f"""
                  f = load ("{forest_file}"); e = load ("{os.path.join(work, name)}_expected.mat");
                  shape_ok = iscell (f.forest) && ischar (f.node_numbering) && all (cellfun (@(t) isa (t, "single") && rows (t) == 5, f.forest));
                  got = axisgrove_leafmap (e.data, numel (f.forest), f.forest);
                  ok = shape_ok && isequal (got, e.expected);
                  printf ("%-26s %4d samples x %2d trees: %s\\n", "{name}", rows (got), columns (got), merge (ok, "same leaves", "DIFFERENT"));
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
    np.seterr(over="ignore")  # the table reaches past the largest float on purpose
    unittest.main(verbosity=2)
