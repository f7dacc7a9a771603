# SPDX-License-Identifier: BSD-3-Clause
# The coders as scikit-learn estimators: parameters, Pipeline, the estimator checks that
# apply, and the learner's loop.
import numpy as np
import pytest

sklearn = pytest.importorskip("sklearn")
from sklearn.base import clone  # noqa: E402
from sklearn.pipeline import make_pipeline  # noqa: E402
from sklearn.preprocessing import StandardScaler  # noqa: E402
from sklearn.utils.estimator_checks import check_estimator  # noqa: E402

import sparsetoolbox as st  # noqa: E402
from conftest import bits  # noqa: E402

# Checks that do not apply, and why:
NOT_APPLICABLE = {
    "SparseCoder": {
        # fit learns nothing; max_iter bounds the moves of bulkPivotSolveRidge within
        # each transform, not iterations of fitting, so there is no n_iter_
        "check_transformer_n_iter",
    },
    "BasisLearner": set(),
}


@pytest.mark.parametrize("estimator", [
    st.SparseCoder(),
    st.SparseCoder(solver="greedy"),
    st.BasisLearner(n_components=4, rounds=3, batch_size=10, random_state=0),
], ids=["coder-cg", "coder-greedy", "learner"])
def test_scikit_learn_estimator_checks(estimator):
    failures = []
    for est, check in check_estimator(estimator, generate_only=True):
        name = getattr(check, "func", check).__name__
        if name in NOT_APPLICABLE[type(estimator).__name__]:
            continue
        try:
            check(est)
        except Exception as err:  # noqa: BLE001 - every failing check is listed
            failures.append(f"{name}: {type(err).__name__}: {err}"[:300])
    assert not failures, "\n".join(failures)


def test_coder_transform_is_the_modules_call(rng):
    basis = rng.standard_normal((10, 6))
    X = rng.standard_normal((40, 6))
    coder = st.SparseCoder(basis, lam=50.0, beta=2.2, sigma=0.316, tol=0.1).fit(X)
    assert bits(coder.transform(X)) == bits(st.coefsolve(basis, X, None, 0, 50.0, 2.2, 0.316,
                                                         0.1))
    greedy = st.SparseCoder(basis, solver="greedy", l1_weight=0.05).fit(X)
    gram = (basis @ basis.T).astype(np.float32)
    expected = st.bulkPivotSolveRidge((X @ basis.T).astype(np.float32), gram, np.diag(gram),
                                      0.05, 10, 0.001)
    assert bits(greedy.transform(X)) == bits(expected.astype(np.float64))
    with pytest.raises(ValueError, match="features"):
        coder.transform(X[:, :5])


def test_parameters_and_pipeline(rng):
    coder = st.SparseCoder(np.eye(4), beta=0.5)
    assert coder.get_params()["beta"] == 0.5
    coder.set_params(beta=1.5, n_jobs=2)
    assert clone(coder).get_params()["beta"] == 1.5
    X = rng.standard_normal((30, 4))
    pipe = make_pipeline(StandardScaler(), coder).fit(X)
    assert pipe.transform(X).shape == (30, 4)
    with pytest.raises(ValueError, match="penalty"):
        st.SparseCoder(penalty="cube").fit(X)


def test_learner_runs_the_demo_loop(rng):
    # an overcomplete basis of unit-norm functions that codes its data better than at
    # the start, the same bits for the same seed, and chunked batches
    X = rng.standard_normal((400, 16)) @ rng.standard_normal((16, 16))
    X /= X.std()
    learner = st.BasisLearner(n_components=24, rounds=30, batch_size=40, chunk_size=10,
                              random_state=3, lam=50.0, beta=2.2, sigma=0.316)
    learner.fit(X)
    assert learner.components_.shape == (24, 16)
    assert np.allclose((learner.components_ ** 2).sum(axis=1), 1.0)
    again = clone(learner).fit(X)
    assert bits(again.components_) == bits(learner.components_)
    assert learner.figures_["residual"] < 1.0
    assert learner.transform(X[:5]).shape == (5, 24)
