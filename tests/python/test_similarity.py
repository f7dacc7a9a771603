# SPDX-License-Identifier: BSD-3-Clause
# Forest.transform, Forest.proximity and ForestNeighbors against their definitions, worked
# out here from the leaf maps sample by sample, on axis and projection forests with many
# ties; transform against scikit-learn's RandomTreesEmbedding.transform; the refusals.
import numpy as np
import pytest

import sparsetoolbox as st
from conftest import bits

sklearn = pytest.importorskip("sklearn")
from sklearn import ensemble  # noqa: E402


def projection_tree(rng, depth, features):
    """A complete projection tree: node k splits at 0 on a random projection and has
    children 2k and 2k + 1; the last 2**depth nodes are leaves."""
    nodes = np.zeros((2 ** (depth + 1) - 1, features + 5), np.float32)
    inner = np.arange(1, 2 ** depth)
    nodes[inner - 1, 1] = 1  # a projection split
    nodes[inner - 1, 2:2 + features] = rng.standard_normal((len(inner), features))
    nodes[inner - 1, features + 3] = 2 * inner
    nodes[inner - 1, features + 4] = 2 * inner + 1
    nodes[2 ** depth - 1:, 0] = 1
    return nodes


def forests(rng):
    """(name, forest, X, Y): a random forest, and a projection forest, both of few
    leaves (many ties); X holds repeated samples."""
    X = rng.standard_normal((120, 4)).astype(np.float32)
    X[60:70] = X[0]  # eleven samples alike: more ties of proximity 1 than neighbours
    y = (X[:, 0] + X[:, 1] > 0).astype(int)
    model = ensemble.RandomForestClassifier(9, max_depth=3, random_state=0).fit(X, y)
    projection = st.Forest([projection_tree(rng, 3, 4) for _ in range(7)], "projection")
    Y = rng.standard_normal((35, 4)).astype(np.float32)
    return [("axis", st.Forest.from_model(model), X, Y), ("projection", projection, X, Y)]


def counts(forest, A, B):
    la, lb = forest.leafmap(A), forest.leafmap(B)
    return (la[:, None, :] == lb[None, :, :]).sum(axis=2)


def embedding(forest, X):
    """The one-hot embedding, dense: each tree's leaves in node-number order."""
    leaves = forest.leafmap(X)
    blocks = []
    for t, nodes in enumerate(forest.trees):
        numbers = np.flatnonzero(nodes[:, 0] == 1) + 1
        blocks.append(leaves[:, t][:, None] == numbers[None, :])
    return np.hstack(blocks).astype(np.float64)


@pytest.mark.parametrize("kind", ["axis", "projection"])
def test_transform_proximity_and_neighbors_are_their_definitions(rng, kind):
    _, forest, X, Y = next(f for f in forests(rng) if f[0] == kind)
    T = forest.n_trees
    E = forest.transform(X)
    assert E.format == "csr" and E.has_sorted_indices and E.dtype == np.float64
    assert bits(E.toarray()) == bits(embedding(forest, X))
    for dtype in (np.float64, np.float32):
        assert bits(forest.proximity(X, Y, dtype=dtype)) == \
            bits(counts(forest, X, Y).astype(dtype) / dtype(T))
        alone = forest.proximity(X, dtype=dtype)
        assert bits(alone) == bits(counts(forest, X, X).astype(dtype) / dtype(T))
    # the embedding's inner products are the shared-leaf counts
    assert bits((E @ forest.transform(Y).T).toarray()) == \
        bits(counts(forest, X, Y).astype(np.float64))

    knn = st.ForestNeighbors(forest, n_neighbors=12).fit(X)
    shared = counts(forest, Y, X)
    order = np.lexsort((np.broadcast_to(np.arange(len(X)), shared.shape), -shared), axis=1)
    for k in (1, 12, len(X)):
        dist, ind = knn.kneighbors(Y, n_neighbors=k)
        assert ind.dtype == np.int64 and ind.flags.c_contiguous and dist.flags.c_contiguous
        assert bits(ind) == bits(order[:, :k])
        expected = 1 - forest.proximity(Y, X)[np.arange(len(Y))[:, None], ind]
        assert bits(dist) == bits(expected)
        assert bits(knn.kneighbors(Y, k, return_distance=False)) == bits(ind)


def test_neighbors_of_the_fitted_samples_leave_each_out(rng):
    _, forest, X, _ = forests(rng)[0]
    knn = st.ForestNeighbors(forest, n_neighbors=4).fit(X)
    shared = counts(forest, X, X)
    others = np.where(np.eye(len(X), dtype=bool), -1, shared)  # itself below every other
    order = np.lexsort((np.broadcast_to(np.arange(len(X)), shared.shape), -others), axis=1)
    for k in (4, len(X) - 1):
        dist, ind = knn.kneighbors(n_neighbors=k)
        assert bits(ind) == bits(order[:, :k])
        assert not (ind == np.arange(len(X))[:, None]).any()
        # sample 69, like 0 and 60..68, has ten others at distance 0, all of lower index
        assert ind[69, :4].tolist() == [0, 60, 61, 62] and dist[69, 3] == 0
        assert bits(dist) == bits(1 - forest.proximity(X)[np.arange(len(X))[:, None], ind])


@pytest.mark.parametrize("query, k, error", [
    ("Y", 0, "Expected n_neighbors > 0. Got 0"),
    ("Y", -2, "Expected n_neighbors > 0"),
    ("Y", 121, "Expected n_neighbors <= n_samples_fit, but n_neighbors = 121"),
    (None, 120, "Expected n_neighbors < n_samples_fit, but n_neighbors = 120"),
])
def test_neighbor_counts_out_of_range_are_value_errors(rng, query, k, error):
    _, forest, X, Y = forests(rng)[0]
    knn = st.ForestNeighbors(forest).fit(X)
    with pytest.raises(ValueError, match=error):
        knn.kneighbors(Y if query else None, n_neighbors=k)
    assert knn.kneighbors(Y, n_neighbors=120)[1].shape == (35, 120)
    with pytest.raises(TypeError):
        knn.kneighbors(Y, n_neighbors=2.0)


def test_other_feature_counts_are_refused(rng):
    _, forest, X, Y = forests(rng)[1]  # a projection forest knows its feature count
    with pytest.raises(ValueError, match="features"):
        forest.proximity(X, Y[:, :3])
    knn = st.ForestNeighbors(forest).fit(X)
    with pytest.raises(ValueError, match="expecting 4 features"):
        knn.kneighbors(Y[:, :3])


@pytest.mark.parametrize("parameters", [{}, {"n_estimators": 1, "max_depth": 2},
                                        {"n_estimators": 30, "max_depth": 7}])
def test_transform_is_the_random_trees_embeddings(rng, parameters):
    X = rng.standard_normal((400, 6))
    model = ensemble.RandomTreesEmbedding(random_state=0, **parameters).fit(X)
    forest = st.Forest.from_model(model)
    for data in (X, rng.standard_normal((150, 6)) * 3):
        expected, got = model.transform(data), forest.transform(data)
        assert type(got) is type(expected) and got.shape == expected.shape
        for part in ("indptr", "indices", "data"):
            assert bits(getattr(got, part)) == bits(getattr(expected, part)), part


def test_the_proximity_map_example_finds_a_planted_outlier(rng):
    import importlib.util
    from pathlib import Path
    path = Path(__file__).resolve().parents[2] / "examples" / "forest_proximity_map.py"
    spec = importlib.util.spec_from_file_location("forest_proximity_map", path)
    example = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(example)
    X, y, leaves, P = example.digits_proximities(trees=40)
    assert P.shape == (1797, 1797) and bits(P) == bits(P.T)
    # an image of a 0 labelled 1 lies far from the 1s: the most outlying of them
    labels = y.copy()
    planted = np.flatnonzero(y == 0)[0]
    labels[planted] = 1
    scores = example.outlyingness(P, labels)
    assert np.argmax(np.where(labels == 1, scores, -np.inf)) == planted
