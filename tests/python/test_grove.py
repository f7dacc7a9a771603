# SPDX-License-Identifier: BSD-3-Clause
# grove_proximity and grove_neighbors through the Python layer: the definition computed
# pair by pair here, bit for bit, on leaf maps of every shape that matters and on a
# trained forest; the conversions of other integer maps; the modules' refusals as their
# Python classes; the same bits at every thread count.
import numpy as np
import pytest

import sparsetoolbox as st
from conftest import bits


def shared_counts(a, b):
    return (a[:, None, :] == b[None, :, :]).sum(axis=2)


def expected_proximity(a, b, dtype):
    counts = shared_counts(a, b)
    return counts.astype(dtype) / dtype(a.shape[1])


def expected_neighbors(q, ref, k):
    counts = shared_counts(q, ref)
    # by count descending, then by reference ascending
    order = np.lexsort((np.broadcast_to(np.arange(ref.shape[0]), counts.shape), -counts), axis=1)[:, :k]
    return (order + 1).astype(np.float64), np.take_along_axis(counts, order, 1) / ref.shape[1]


def leaf_map(rng, samples, trees, leaves):
    return np.asfortranarray(rng.integers(1, leaves + 1, size=(samples, trees)), dtype=np.uint32)


# (queries, references, trees, leaves per tree): ties everywhere with few leaves, T = 1,
# empty maps on either side, leaf numbers far apart (the grouping by sorting).
SHAPES = [(7, 9, 3, 2), (12, 5, 1, 3), (0, 6, 4, 2), (6, 0, 4, 2), (40, 33, 17, 5), (3, 1, 2, 1)]


@pytest.mark.parametrize("n, m, t, leaves", SHAPES)
@pytest.mark.parametrize("dtype", [np.float64, np.float32])
def test_proximity_is_the_share_of_trees_with_one_leaf(rng, n, m, t, leaves, dtype):
    a, b = leaf_map(rng, n, t, leaves), leaf_map(rng, m, t, leaves)
    got = st.grove_proximity(a, b, dtype=dtype)
    assert bits(got) == bits(expected_proximity(a, b, dtype))
    alone = st.grove_proximity(a, dtype=dtype)
    assert bits(alone) == bits(expected_proximity(a, a, dtype))
    assert bits(alone) == bits(alone.T) and np.all(np.diag(alone) == 1)


def test_wide_leaf_numbers_and_trees_of_any_count(rng):
    # leaf numbers near the top of uint32 and a quotient count / T for every count
    t = 37
    a = leaf_map(rng, 30, t, 2)
    a[::3] += np.uint32(4_000_000_000)
    b = a[::-1].copy(order="F")
    assert bits(st.grove_proximity(a, b)) == bits(expected_proximity(a, b, np.float64))
    assert bits(st.grove_proximity(a, b, dtype=np.float32)) == \
        bits(expected_proximity(a, b, np.float32))


@pytest.mark.parametrize("n, m, t, leaves", [s for s in SHAPES if s[1] > 0])
def test_neighbors_are_the_highest_proximities_ties_to_the_lower_index(rng, n, m, t, leaves):
    q, ref = leaf_map(rng, n, t, leaves), leaf_map(rng, m, t, leaves)
    for k in sorted({1, min(3, m), m}):
        index, proximity = st.grove_neighbors(q, ref, k)
        want_index, want_proximity = expected_neighbors(q, ref, k)
        assert index.shape == (n, k) and index.dtype == np.float64
        assert bits(index) == bits(want_index) and bits(proximity) == bits(want_proximity)


def test_untouched_references_fill_a_row_from_the_lowest_index():
    # the query shares a leaf with reference 4 alone: then 1, 2, 3, 5 at proximity 0
    ref = np.array([[2, 2], [3, 3], [2, 3], [1, 9], [3, 2]], np.uint32)
    index, proximity = st.grove_neighbors(np.array([[1, 1]], np.uint32), ref, 5)
    assert index.tolist() == [[4, 1, 2, 3, 5]]
    assert proximity.tolist() == [[0.5, 0, 0, 0, 0]]


def test_no_references_give_empty_rows():
    index, proximity = st.grove_neighbors(np.ones((3, 2), np.uint32), np.ones((0, 2), np.uint32), 0)
    assert index.shape == proximity.shape == (3, 0)


def test_a_trained_forest(rng):
    ensemble = pytest.importorskip("sklearn.ensemble")
    x = rng.standard_normal((300, 4)).astype(np.float32)
    model = ensemble.RandomForestClassifier(n_estimators=7, max_depth=4, random_state=0)
    model.fit(x, x[:, 0] + x[:, 1] > 0)
    forest = st.Forest.from_model(model)
    a, b = forest.leafmap(x[:200]), forest.leafmap(x[200:])
    assert bits(st.grove_proximity(a, b)) == bits(expected_proximity(a, b, np.float64))
    index, proximity = st.grove_neighbors(b, a, 5)
    assert bits(index) == bits(expected_neighbors(b, a, 5)[0])


@pytest.mark.parametrize("convert", [
    lambda a: a.astype(np.int64), lambda a: a.astype(np.uint8), lambda a: np.ascontiguousarray(a),
    lambda a: a.tolist(), lambda a: a.astype(np.int16)[:, ::-1][:, ::-1]],
    ids=["int64", "uint8", "C-ordered", "list", "strided-int16"])
def test_other_integer_maps_are_converted(rng, convert):
    a, b = leaf_map(rng, 9, 4, 3), leaf_map(rng, 5, 4, 3)
    assert bits(st.grove_proximity(convert(a), convert(b))) == bits(st.grove_proximity(a, b))
    assert bits(st.grove_neighbors(convert(b), convert(a), 4)[0]) == \
        bits(st.grove_neighbors(b, a, 4)[0])


def test_a_map_from_axisgrove_leafmap_is_used_in_place():
    a = np.ones((4, 3), np.uint32, order="F")
    assert st._functions.leaf_map("a", a) is a


ONES = np.ones((3, 2), np.uint32)


@pytest.mark.parametrize("call, kind, identifier", [
    (lambda: st.grove_proximity(ONES.astype(np.float64)), TypeError, "grove_proximity:notUint32"),
    (lambda: st.grove_proximity(ONES, ONES.astype(bool)), TypeError, "grove_proximity:notUint32"),
    (lambda: st.grove_proximity(ONES, ONES[:, :1]), ValueError, "grove_proximity:badTreeCount"),
    (lambda: st.grove_proximity(ONES[:, :0]), ValueError, "grove_proximity:badTreeCount"),
    (lambda: st.grove_proximity(ONES - ONES), ValueError, "grove_proximity:badLeaf"),
    (lambda: st.grove_proximity(ONES, dtype=np.int32), ValueError, "grove_proximity:badClass"),
    (lambda: st.grove_proximity(np.ones((1_000_000, 1), np.uint32)), MemoryError,
     "grove_proximity:outOfMemory"),
    (lambda: st.grove_neighbors(ONES, ONES.astype(np.float32), 1), TypeError, "grove_neighbors:notUint32"),
    (lambda: st.grove_neighbors(ONES, ONES[:, :1], 1), ValueError, "grove_neighbors:badTreeCount"),
    (lambda: st.grove_neighbors(ONES, ONES * 0, 1), ValueError, "grove_neighbors:badLeaf"),
    (lambda: st.grove_neighbors(ONES, ONES, 0), ValueError, "grove_neighbors:badK"),
    (lambda: st.grove_neighbors(ONES, ONES, 4), ValueError, "grove_neighbors:badK"),
    (lambda: st.grove_neighbors(ONES, ONES, 1.5), ValueError, "grove_neighbors:badK"),
    (lambda: st.grove_neighbors(ONES, ONES, [1, 2]), TypeError, "grove_neighbors:notScalar"),
])
def test_refusals_arrive_as_python_exceptions(call, kind, identifier):
    with pytest.raises(kind) as caught:
        call()
    assert caught.value.identifier == identifier


@pytest.mark.parametrize("value", [-1, 2 ** 32])
def test_integers_that_do_not_fit_uint32_are_refused(value):
    a = np.ones((2, 3), np.int64)
    a[1, 2] = value
    with pytest.raises(ValueError, match="do not all fit uint32"):
        st.grove_proximity(a)
    with pytest.raises(ValueError, match="2-d"):
        st.grove_neighbors(np.ones(3, np.uint32), ONES, 1)


def test_bits_do_not_depend_on_n_jobs(rng):
    a, b = leaf_map(rng, 1500, 30, 40), leaf_map(rng, 700, 30, 40)
    one = st.grove_proximity(a, b, n_jobs=1)
    assert bits(st.grove_proximity(a, b, n_jobs=5)) == bits(one)
    assert bits(st.grove_proximity(a, n_jobs=1)) == bits(st.grove_proximity(a, n_jobs=5))
    nearest = st.grove_neighbors(b, a, 10, n_jobs=1)
    again = st.grove_neighbors(b, a, 10, n_jobs=5)
    assert bits(nearest[0]) == bits(again[0]) and bits(nearest[1]) == bits(again[1])


@pytest.mark.parametrize("function, module", [(st.grove_proximity, "grove_proximity"),
                                              (st.grove_neighbors, "grove_neighbors")])
def test_docstrings_hold_the_modules_help(function, module):
    doc = function.__doc__
    assert "Parameters" in doc and f"help {module}" in doc
    assert all(line.strip() in doc for line in st._core.help_text(module).splitlines())
