#!/usr/bin/python3
"""Converts trained scikit-learn trees and forests, and XGBoost models, into forests of
axis_node arrays for axisgrove_leafmap, written to an Octave-readable .mat file.

    /usr/bin/python3 forest/import_forest.py MODEL OUT.mat [--assume-no-missing]

MODEL is a pickled (or joblib-dumped) scikit-learn DecisionTree*, ExtraTree*,
RandomForest*, ExtraTrees* or RandomTreesEmbedding estimator, or an XGBoost model file (.json, .ubj, .model,
.bin, as written by Booster.save_model). Unpickling runs code from the file: convert only
models you trust. OUT.mat holds

    forest          1-by-T cell, tree t a 5-by-K single array, one axis_node per column:
                    leaf_flag, feature_index (from 0), threshold, left_child, right_child
    node_numbering  how node k of tree t relates to the model's own node ids
    source          the model's class

The conversion is exact: for every finite float32 sample, axisgrove_leafmap reaches the leaf
that the model itself reaches. Where a model's rule cannot be written as axis_nodes (values
missing going left, categorical splits, an infinite threshold) the tool refuses with
ConversionError instead of writing a forest that answers differently.

As a module (for tests and benchmarks):

    import import_forest
    trees, numbering = import_forest.axis_trees(model)
    import_forest.write_mat("forest.mat", trees, numbering, type(model).__name__)
"""

import argparse
import json
import sys

import numpy as np

# Node numbers are stored as singles, exact only up to 2^24.
MAX_NODES = 2 ** 24

SKLEARN_NUMBERING = ("node k of tree t is node k-1 of the model's tree t-1 (tree_ node ids "
                     "count from 0), so axisgrove_leafmap gives the model's apply() + 1")
XGBOOST_NUMBERING = ("node k of tree t is node k-1 of booster tree t-1 (node ids count from 0), "
                     "so axisgrove_leafmap gives predict(..., pred_leaf=True) + 1")


class ConversionError(ValueError):
    """The model holds a rule that axis_node trees cannot express."""


def sklearn_threshold(threshold):
    """The single-precision axis_node threshold for a scikit-learn split.

    scikit-learn sends a float32 value x left when x <= threshold, a double; an axis_node
    sends v left when its threshold > v. With t the largest float32 <= threshold,
    x <= threshold exactly when x <= t, that is when x < the next float32 above t.
    """
    threshold = float(threshold)
    if np.isnan(threshold) or np.isinf(threshold):
        raise ConversionError(f"threshold {threshold} cannot be stored in an axis_node")
    with np.errstate(over="ignore"):
        below = np.float32(threshold)
        if float(below) > threshold:
            below = np.nextafter(below, np.float32(-np.inf))
        return np.nextafter(below, np.float32(np.inf))


def _empty_nodes(count, where):
    if count < 1:
        raise ConversionError(f"{where} has no nodes")
    if count > MAX_NODES:
        raise ConversionError(f"{where} has {count} nodes; node numbers stored as singles "
                              f"hold at most {MAX_NODES}")
    nodes = np.zeros((5, count), dtype=np.float32)
    nodes[0, :] = 1  # every node a leaf until its split is written
    return nodes


def sklearn_tree_nodes(tree, where="tree", assume_no_missing=False):
    """axis_node array (5-by-K float32) of a fitted sklearn.tree._tree.Tree."""
    nodes = _empty_nodes(tree.node_count, where)
    left = tree.children_left
    right = tree.children_right
    # Recent scikit-learn versions route missing values per node; a node sending them
    # left has no axis_node form (NaN always goes right).
    missing_left = getattr(tree, "missing_go_to_left", None)
    for k in np.flatnonzero(left >= 0):
        if missing_left is not None and missing_left[k] and not assume_no_missing:
            raise ConversionError(
                f"{where}, node id {k}: missing values go to the left child, which an "
                "axis_node cannot express (NaN always goes right); pass "
                "assume_no_missing=True (--assume-no-missing) if the data never holds NaN")
        nodes[0, k] = 0
        nodes[1, k] = tree.feature[k]
        nodes[2, k] = sklearn_threshold(tree.threshold[k])
        nodes[3, k] = left[k] + 1
        nodes[4, k] = right[k] + 1
    return nodes


def _sklearn_estimators(model):
    from sklearn.ensemble import ExtraTreesClassifier, ExtraTreesRegressor
    from sklearn.ensemble import RandomForestClassifier, RandomForestRegressor
    from sklearn.ensemble import RandomTreesEmbedding
    from sklearn.tree import BaseDecisionTree

    if isinstance(model, BaseDecisionTree):
        return [model]
    forests = (RandomForestClassifier, RandomForestRegressor,
               ExtraTreesClassifier, ExtraTreesRegressor, RandomTreesEmbedding)
    if isinstance(model, forests):
        return list(model.estimators_)
    raise ConversionError(f"{type(model).__name__} is not a supported model: give a decision "
                          "tree, extra tree, random forest, extra trees or XGBoost model")


def _xgboost_trees(booster, assume_no_missing):
    model = json.loads(bytes(booster.save_raw("json")))
    booster_model = model["learner"]["gradient_booster"]
    kind = booster_model.get("name")
    if kind == "dart":
        booster_model = booster_model["gbtree"]
    elif kind != "gbtree":
        raise ConversionError(f"an XGBoost {kind} booster has no trees")
    trees = []
    for t, tree in enumerate(booster_model["model"]["trees"]):
        where = f"XGBoost tree {t}"
        left = tree["left_children"]
        nodes = _empty_nodes(len(left), where)
        for k, child in enumerate(left):
            if child < 0:
                continue
            if tree.get("split_type") and tree["split_type"][k] != 0:
                raise ConversionError(f"{where}, node id {k}: a categorical split, which an "
                                      "axis_node cannot express")
            if tree["default_left"][k] and not assume_no_missing:
                raise ConversionError(
                    f"{where}, node id {k}: missing values go to the left (yes) child, which "
                    "an axis_node cannot express (NaN always goes right); pass "
                    "assume_no_missing=True (--assume-no-missing) if the data never holds NaN")
            # XGBoost sends x to the left (yes) child when x < split, as an axis_node does.
            split = np.float32(tree["split_conditions"][k])
            if np.isinf(split):
                raise ConversionError(f"{where}, node id {k}: infinite split value")
            nodes[0, k] = 0
            nodes[1, k] = tree["split_indices"][k]
            nodes[2, k] = split
            nodes[3, k] = child + 1
            nodes[4, k] = tree["right_children"][k] + 1
        trees.append(nodes)
    return trees


def axis_trees(model, assume_no_missing=False):
    """(list of 5-by-K float32 axis_node arrays, node numbering note) for a fitted
    scikit-learn tree or forest, an xgboost.Booster or an XGBoost scikit-learn wrapper."""
    try:
        import xgboost
    except ImportError:
        xgboost = None
    if xgboost is not None:
        if isinstance(model, xgboost.XGBModel):
            model = model.get_booster()
        if isinstance(model, xgboost.Booster):
            return _xgboost_trees(model, assume_no_missing), XGBOOST_NUMBERING
    trees = [sklearn_tree_nodes(est.tree_, f"tree {t}", assume_no_missing)
             for t, est in enumerate(_sklearn_estimators(model))]
    return trees, SKLEARN_NUMBERING


def write_mat(path, trees, numbering, source=""):
    """Writes the forest as a 1-by-T cell of single arrays, with the numbering note."""
    from scipy.io import savemat

    forest = np.empty((1, len(trees)), dtype=object)
    for t, nodes in enumerate(trees):
        forest[0, t] = np.asarray(nodes, dtype=np.float32)
    savemat(path, {"forest": forest, "node_numbering": numbering, "source": source},
            do_compression=True)


def load_model(path):
    """An XGBoost Booster for an XGBoost model file, else the unpickled object."""
    if path.endswith((".json", ".ubj", ".model", ".bin")):
        import xgboost
        return xgboost.Booster(model_file=path)
    import joblib
    return joblib.load(path)


def main(argv=None):
    parser = argparse.ArgumentParser(
        description="Writes a scikit-learn or XGBoost forest as axis_node arrays to a .mat file.")
    parser.add_argument("model", help="pickled scikit-learn estimator or XGBoost model file")
    parser.add_argument("output", help=".mat file to write")
    parser.add_argument("--assume-no-missing", action="store_true",
                        help="convert splits that send missing values left; the forest then "
                             "answers like the model for every sample without NaN")
    args = parser.parse_args(argv)
    model = load_model(args.model)
    try:
        trees, numbering = axis_trees(model, args.assume_no_missing)
    except ConversionError as err:
        print(f"import_forest: {args.model}: {err}", file=sys.stderr)
        return 1
    write_mat(args.output, trees, numbering, type(model).__name__)
    print(f"{args.output}: {len(trees)} trees, {sum(t.shape[1] for t in trees)} nodes")
    return 0


if __name__ == "__main__":
    sys.exit(main())
