# SPDX-License-Identifier: BSD-3-Clause
# Forest: from every kind of fitted model the importer takes, apply() is the model's own
# lookup (values, shape, dtype, NaN routing); leafmap() is the module's output uncopied;
# the importer's files load; forests of node arrays, axis and projection, agree.
import pickle

import numpy as np
import pytest

import sparsetoolbox as st
from conftest import bits

sklearn = pytest.importorskip("sklearn")
from sklearn import ensemble, tree  # noqa: E402

# AdaBoost's discrete algorithm, named where scikit-learn still offers another (it was
# dropped, with the parameter, once it was the only one).
SAMME = ({"algorithm": "SAMME"}
         if "algorithm" in ensemble.AdaBoostClassifier().get_params() else {})


def training(rng, n=600, features=5, missing=0.0):
    X = rng.standard_normal((n, features)).astype(np.float32)
    y = (X[:, 0] + X[:, 1] ** 2 > 0.5).astype(int)
    if missing:
        X[rng.random(X.shape) < missing] = np.nan
    return X, y


def same_outcome(model_lookup, forest_lookup, X):
    """The model's lookup and the forest's give the same bits, or the same refusal."""
    try:
        expected = model_lookup(X)
    except ValueError as err:
        with pytest.raises(ValueError) as refused:
            forest_lookup(X)
        assert str(refused.value) and str(refused.value) in str(err)
        return
    assert bits(forest_lookup(X)) == bits(expected)


def with_unusual_values(X, value):
    """X as float64 with value in a few cells, and 1e39 (+Inf once cast to float32)."""
    X = np.array(X, np.float64)
    X[[3, 7, 7], [1, 0, 2]] = value
    X[5, 4] = 1e39
    return X


def accepts_missing(model, X):
    try:
        model.fit(X, (np.nan_to_num(X[:, 0]) > 0).astype(int))
        return True
    except ValueError:
        return False


SKLEARN_MODELS = {
    "DecisionTreeClassifier": lambda: tree.DecisionTreeClassifier(random_state=0),
    "DecisionTreeRegressor": lambda: tree.DecisionTreeRegressor(max_depth=8, random_state=0),
    "ExtraTreeClassifier": lambda: tree.ExtraTreeClassifier(random_state=0),
    "ExtraTreeRegressor": lambda: tree.ExtraTreeRegressor(random_state=0),
    "RandomForestClassifier": lambda: ensemble.RandomForestClassifier(12, random_state=0),
    "RandomForestRegressor": lambda: ensemble.RandomForestRegressor(6, max_depth=6, random_state=0),
    "ExtraTreesClassifier": lambda: ensemble.ExtraTreesClassifier(8, random_state=0),
    "ExtraTreesRegressor": lambda: ensemble.ExtraTreesRegressor(5, random_state=0),
    "RandomTreesEmbedding": lambda: ensemble.RandomTreesEmbedding(7, random_state=0),
}


@pytest.mark.parametrize("name", sorted(SKLEARN_MODELS))
def test_apply_is_the_scikit_learn_models_apply(rng, name):
    X, y = training(rng)
    model = SKLEARN_MODELS[name]()
    model.fit(X, y if "Classifier" in name else X[:, 0] - X[:, 2])
    forest = st.Forest.from_model(model)
    fresh = rng.standard_normal((300, 5)) * 2  # float64, cast as the model casts it
    for data in (X, fresh):
        expected = model.apply(data)
        got = forest.apply(data)
        assert bits(got) == bits(expected)
    # NaN, where this scikit-learn routes it (>= 1.3 for trees); elsewhere it is refused
    # NaN and infinities: routed as the model routes them, or refused with its message,
    # also when the refusal comes from a chunk of a dask array
    for value in (np.nan, np.inf, -np.inf):
        same_outcome(model.apply, forest.apply, with_unusual_values(fresh, value))
    da = pytest.importorskip("dask.array")
    unusual = with_unusual_values(fresh, np.nan)
    same_outcome(model.apply, lambda d: forest.apply(da.from_array(d, chunks=(64, 2))).compute(),
                 unusual)
    holey, _ = training(rng, missing=0.2)
    nan_model = SKLEARN_MODELS[name]()
    if accepts_missing(nan_model, holey):
        assert bits(st.Forest.from_model(nan_model).apply(holey)) == bits(nan_model.apply(holey))


def two_classes(X, y):
    return y


def three_classes(X, y):
    return y + (X[:, 2] > 0.8)


def continuous(X, y):
    return X[:, 0] - X[:, 2]


GRADIENT_BOOSTING = {
    "GradientBoostingClassifier, two classes": (lambda: ensemble.GradientBoostingClassifier(
        n_estimators=6, max_depth=3, random_state=0), two_classes),
    "GradientBoostingClassifier, three classes": (lambda: ensemble.GradientBoostingClassifier(
        n_estimators=4, max_depth=4, random_state=0), three_classes),
    "GradientBoostingRegressor": (lambda: ensemble.GradientBoostingRegressor(
        n_estimators=5, random_state=0), continuous),
    "GradientBoostingRegressor, stopped early": (lambda: ensemble.GradientBoostingRegressor(
        n_estimators=500, n_iter_no_change=2, validation_fraction=0.3, subsample=0.5,
        random_state=0), continuous),
}


@pytest.mark.parametrize("name", sorted(GRADIENT_BOOSTING))
def test_gradient_boosting_apply_is_the_models_apply(rng, name, tmp_path):
    # float64 of shape (n, E, K), (n, E) for a regressor, with (E, K) = estimators_.shape;
    # the forest's trees are estimators_ row by row, also through the importer's file
    from sparsetoolbox import import_forest
    make, target = GRADIENT_BOOSTING[name]
    X, y = training(rng)
    model = make().fit(X, target(X, y))
    E, K = model.estimators_.shape
    if "early" in name:
        assert E < model.n_estimators
    forest = st.Forest.from_model(model)
    assert forest.n_trees == E * K
    fresh = rng.standard_normal((300, 5)) * 2
    expected = model.apply(fresh)
    assert expected.shape == ((300, E, K) if "Classifier" in name else (300, E))
    assert bits(forest.apply(fresh)) == bits(expected)
    for value in (np.nan, np.inf, -np.inf):
        same_outcome(model.apply, forest.apply, with_unusual_values(fresh, value))
    da = pytest.importorskip("dask.array")
    assert bits(forest.apply(da.from_array(fresh, chunks=(64, 5))).compute()) == bits(expected)
    joblib = pytest.importorskip("joblib")
    joblib.dump(model, tmp_path / "model.joblib")
    import contextlib, io
    with contextlib.redirect_stdout(io.StringIO()):
        assert import_forest.main([str(tmp_path / "model.joblib"),
                                   str(tmp_path / "model.mat")]) == 0
    assert bits(st.Forest.load(tmp_path / "model.mat").apply(fresh)) == bits(expected)


def per_tree_apply(model, X):
    """Column t: estimators_[t].apply of the columns estimators_features_[t] of X, in that
    order (X itself for a model without them), as the model's own predictions feed its
    trees; the first refusal of a tree."""
    features = getattr(model, "estimators_features_", None)
    return np.column_stack([est.apply(X if features is None else X[:, features[t]])
                            for t, est in enumerate(model.estimators_)])


PER_TREE = {
    "IsolationForest": (lambda: ensemble.IsolationForest(
        n_estimators=5, max_samples=200, random_state=0), two_classes),
    "IsolationForest, 3 of 5 features": (lambda: ensemble.IsolationForest(
        n_estimators=4, max_features=3, random_state=0), two_classes),
    "BaggingClassifier, two classes, features drawn with repeats": (
        lambda: ensemble.BaggingClassifier(tree.DecisionTreeClassifier(max_depth=6),
                                           n_estimators=5, max_features=4,
                                           bootstrap_features=True, random_state=0),
        two_classes),
    "BaggingClassifier, three classes, of extra trees": (
        lambda: ensemble.BaggingClassifier(tree.ExtraTreeClassifier(), n_estimators=4,
                                           max_features=0.6, random_state=0), three_classes),
    "BaggingRegressor": (lambda: ensemble.BaggingRegressor(n_estimators=4, random_state=0),
                         continuous),
    "AdaBoostClassifier, two classes": (lambda: ensemble.AdaBoostClassifier(
        tree.DecisionTreeClassifier(max_depth=2), n_estimators=5, random_state=0),
        two_classes),
    "AdaBoostClassifier, three classes, SAMME": (lambda: ensemble.AdaBoostClassifier(
        n_estimators=6, random_state=0, **SAMME), three_classes),
    "AdaBoostRegressor": (lambda: ensemble.AdaBoostRegressor(n_estimators=5, random_state=0),
                          continuous),
}


@pytest.mark.parametrize("name", sorted(PER_TREE))
def test_ensembles_without_apply_give_each_trees_apply(rng, name):
    # int64 (n, len(estimators_)), F-ordered; NaN and the infinities as the trees take them
    make, target = PER_TREE[name]
    X, y = training(rng)
    noisy = y ^ (rng.random(len(y)) < 0.1)  # so that boosting does not stop at one tree
    model = make().fit(X, target(X, noisy))
    assert len(model.estimators_) > 1
    forest = st.Forest.from_model(model)
    fresh = rng.standard_normal((300, 5)) * 2
    got = forest.apply(fresh)
    assert got.flags.f_contiguous and got.shape == (300, len(model.estimators_))
    assert bits(got) == bits(per_tree_apply(model, fresh))
    for value in (np.nan, np.inf, -np.inf):
        same_outcome(lambda d: per_tree_apply(model, d), forest.apply,
                     with_unusual_values(fresh, value))
    holey, _ = training(rng, missing=0.2)
    nan_model = make()
    if accepts_missing(nan_model, holey):
        assert bits(st.Forest.from_model(nan_model).apply(holey)) == \
            bits(per_tree_apply(nan_model, holey))


def test_a_bagged_model_refuses_only_what_its_trees_read(rng):
    # The trees see their columns only: +Inf elsewhere passes, as in the model.
    X, y = training(rng)
    model = ensemble.BaggingRegressor(n_estimators=2, max_features=2, random_state=0)
    model.fit(X, X[:, 0] - X[:, 3])
    read = sorted({int(c) for columns in model.estimators_features_ for c in columns})
    unread = [c for c in range(5) if c not in read]
    forest = st.Forest.from_model(model)
    for column in (unread[0], read[0]):
        data = np.array(X[:40], np.float64)
        data[[2, 9], column] = np.inf
        same_outcome(lambda d: per_tree_apply(model, d), forest.apply, data)
    with pytest.raises(ValueError, match="infinity"):
        forest.apply(data)


def test_a_wrong_feature_count_is_refused_as_the_model_refuses_it(rng):
    X, y = training(rng)
    model = ensemble.RandomForestClassifier(3, random_state=0).fit(X, y)
    with pytest.raises(ValueError, match="4 features"):
        model.apply(X[:, :4])
    with pytest.raises(ValueError, match="4 features"):
        st.Forest.from_model(model).apply(X[:, :4])


def test_xgboost_models_give_pred_leaf_nan_included(rng):
    xgboost = pytest.importorskip("xgboost")
    X, y = training(rng, missing=0.15)
    for model in (xgboost.XGBClassifier(n_estimators=6, max_depth=5, tree_method="exact"),
                  xgboost.XGBRegressor(n_estimators=4, max_depth=6, tree_method="hist"),
                  xgboost.XGBClassifier(n_estimators=3, max_depth=3, num_class=3,
                                        objective="multi:softprob")):
        target = y if isinstance(model, xgboost.XGBClassifier) else np.nan_to_num(X[:, 3])
        if getattr(model, "objective", "") == "multi:softprob":
            target = (np.nan_to_num(X[:, 0]) > 0).astype(int) + (np.nan_to_num(X[:, 1]) > 1)
        model.fit(X, target)
        booster = model.get_booster()
        for fitted, lookup in ((model, model.apply), (booster, lambda d: booster.predict(
                xgboost.DMatrix(d), pred_leaf=True))):
            forest = st.Forest.from_model(fitted)
            for data in (X, with_unusual_values(X, np.inf), with_unusual_values(X, -np.inf)):
                same_outcome(lookup, forest.apply, data)


def test_leafmap_is_the_modules_output_uncopied(rng):
    X, y = training(rng)
    model = ensemble.RandomForestClassifier(4, random_state=0).fit(X, y)
    forest = st.Forest.from_model(model)
    leaves = forest.leafmap(X)
    assert leaves.dtype == np.uint32 and leaves.shape == (len(X), 4)
    assert type(leaves.base).__name__ == "PyCapsule"
    assert bits(leaves.astype(np.int64) - 1) == bits(model.apply(X))


def test_importer_files_load(rng, tmp_path):
    from sparsetoolbox import import_forest
    X, y = training(rng)
    model = ensemble.ExtraTreesClassifier(5, random_state=0).fit(X, y)
    converted = import_forest.axis_trees(model)
    path = tmp_path / "forest.mat"
    import_forest.write_mat(str(path), *converted, type(model).__name__, converted.inf_rows)
    loaded = st.Forest.load(path)
    assert loaded.source == "ExtraTreesClassifier" and loaded.n_trees == 5
    assert bits(loaded.apply(X)) == bits(model.apply(X))
    with pytest.raises(ValueError, match="forest"):
        from scipy.io import savemat
        savemat(tmp_path / "other.mat", {"x": 1})
        st.Forest.load(tmp_path / "other.mat")


@pytest.mark.parametrize("make, message", [
    (lambda: ensemble.RandomForestClassifier(), "was never fitted"),
    (lambda: ensemble.GradientBoostingClassifier(), "was never fitted"),
    (lambda: object(), "object is not a supported model"),
    # splits that a lookup over float32 data cannot reproduce: float64 thresholds on
    # float64 data, categorical bitsets
    (lambda: ensemble.HistGradientBoostingClassifier(max_iter=2).fit(*training(
        np.random.default_rng(0))), "HistGradientBoostingClassifier is refused: .*float64"),
    (lambda: ensemble.HistGradientBoostingRegressor(max_iter=2).fit(*training(
        np.random.default_rng(0))), "HistGradientBoostingRegressor is refused: .*bitsets"),
    (lambda: ensemble.VotingRegressor([("tree", tree.DecisionTreeRegressor())]).fit(
        *training(np.random.default_rng(0))), "VotingRegressor is not a supported model"),
    (lambda: ensemble.BaggingClassifier(
        __import__("sklearn.neighbors").neighbors.KNeighborsClassifier(), n_estimators=2).fit(
        *training(np.random.default_rng(0))),
     "BaggingClassifier over KNeighborsClassifier is not a supported model: .*trees"),
])
def test_the_conversion_refuses_what_it_cannot_express(make, message):
    from sparsetoolbox import import_forest
    threadpoolctl = pytest.importorskip("threadpoolctl")
    with threadpoolctl.threadpool_limits(1):  # histogram boosting's threads start slowly
        model = make()
    with pytest.raises(import_forest.ConversionError, match=message) as refused:
        st.Forest.from_model(model)
    assert isinstance(refused.value, ValueError) and "\n" not in str(refused.value)


def test_projection_forest_with_one_hot_weights_is_the_axis_forest(rng):
    X, y = training(rng)
    model = ensemble.RandomForestClassifier(5, max_depth=7, random_state=0).fit(X, y)
    axis = st.Forest.from_model(model)
    projection = []
    for nodes in axis.trees:
        p = np.zeros((len(nodes), 5 + 5), np.float32)
        p[:, 0] = nodes[:, 0]
        internal = nodes[:, 0] != 1
        p[internal, 1] = 1  # a projection split
        p[internal, 2 + nodes[internal, 1].astype(int)] = 1
        p[:, 7:10] = nodes[:, 2:5]
        projection.append(p)
    skew = st.Forest(projection, "projection")
    assert skew.n_features == 5
    assert bits(skew.leafmap(X)) == bits(axis.leafmap(X))


def test_a_forest_pickles_by_its_arrays(rng):
    X, y = training(rng)
    forest = st.Forest.from_model(ensemble.RandomForestClassifier(3, random_state=0).fit(X, y))
    expected = forest.apply(X)
    copy = pickle.loads(pickle.dumps(forest))
    assert bits(copy.apply(X)) == bits(expected)
