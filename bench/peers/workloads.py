# SPDX-License-Identifier: BSD-3-Clause
"""The benchmark workloads that the Octave comparison (compare_peers.py) and the Python
benchmarks (bench/python) share, and the coefsolve peers at equal energy: one definition
of each, so that F1 and S1 are the same problems everywhere."""

import os

import numpy as np
import scipy.optimize

f32 = np.float32


def unit_columns(rng, rows, cols):
    a = rng.standard_normal((rows, cols))
    return a / np.linalg.norm(a, axis=0)


def sparse_signals(rng, basis, count, atoms, noise):
    codes = np.zeros((basis.shape[1], count))
    for j in range(count):
        codes[rng.choice(basis.shape[1], atoms, replace=False), j] = rng.standard_normal(atoms)
    return basis @ codes + noise * rng.standard_normal((basis.shape[0], count))


def f1_model(queries=100000):
    """F1's forest, RandomForestClassifier(n_estimators=100, random_state=0) trained on
    make_classification(20000, 32 features, 16 informative, random_state=0), and its
    float32 queries from random_state=1: (model, queries, (x, y))."""
    from sklearn.datasets import make_classification
    from sklearn.ensemble import RandomForestClassifier

    x, y = make_classification(n_samples=20000, n_features=32, n_informative=16, random_state=0)
    model = RandomForestClassifier(n_estimators=100, random_state=0, n_jobs=-1).fit(x, y)
    model.set_params(n_jobs=1)
    samples, _ = make_classification(n_samples=queries, n_features=32, n_informative=16,
                                     random_state=1)
    return model, samples.astype(f32), (x, y)


def s1_workload(count=200):
    rng = np.random.default_rng(4)
    basis = unit_columns(rng, 256, 512)
    signals = sparse_signals(rng, basis, count, 10, 0.1)
    return basis, signals, 100.0, 2.2, 0.316


# The solver's workloads: name, basis rows and columns, signals, atoms per signal, penalty
# choice; lambda 100, beta 2.2, sigma 0.316, epsilon 0.5, tolerance 0.01, zero start.
COEF_WORKLOADS = [("S1", 256, 512, 200, 10, 0), ("S2", 64, 128, 1000, 5, 2), ("S3", 256, 1024, 1000, 10, 1)]
COEF_EPSILON = 0.5


def coef_workload(name, rows, cols, count, atoms):
    if name == "S1":
        return s1_workload(count)[:2]
    rng = np.random.default_rng({"S2": 5, "S3": 6}[name])
    basis = unit_columns(rng, rows, cols)
    return basis, sparse_signals(rng, basis, count, atoms, 0.1)


def coef_penalty(choice, eps=COEF_EPSILON):
    """P and P' of a penalty choice, elementwise."""
    if choice == 0:
        return (lambda u: np.log(u * u + 1)), (lambda u: 2 * u / (u * u + 1))
    if choice == 1:
        return ((lambda u: np.where(np.abs(u) < eps, u * u / (2 * eps), np.abs(u) - eps / 2)),
                (lambda u: np.where(np.abs(u) < eps, u / eps, np.sign(u))))
    return (lambda u: np.sqrt(u * u + eps)), (lambda u: u / np.sqrt(u * u + eps))


def coef_energies(codes, basis, signals, lam, beta, sigma, choice):
    """The solver's energy of every column, in double."""
    penalty, _ = coef_penalty(choice)
    r = basis @ codes - signals
    return lam / 2 * ((r * r).sum(0) - (signals * signals).sum(0)) + beta * penalty(codes / sigma).sum(0)


def coef_lbfgs(basis, signals, lam, beta, sigma, choice, maxiter):
    """The expert's solve: the energy is a sum over the columns, so one L-BFGS runs over
    all M*N coefficients at once, its gradient lam (A'A S - A'X) + beta/sigma P'(S/sigma)
    one matrix product. Only the iteration cap stops it."""
    penalty, slope = coef_penalty(choice)
    gram = basis.T @ basis
    atx = basis.T @ signals
    m, n = basis.shape[1], signals.shape[1]

    def energy(flat):
        s = flat.reshape(m, n)
        gs = gram @ s
        u = s / sigma
        e = lam / 2 * ((s * gs).sum() - 2 * (s * atx).sum()) + beta * penalty(u).sum()
        return e, (lam * (gs - atx) + beta / sigma * slope(u)).ravel()

    result = scipy.optimize.minimize(energy, np.zeros(m * n), jac=True, method="L-BFGS-B",
                                     options={"maxiter": maxiter, "ftol": 0.0, "gtol": 0.0})
    return result.x.reshape(m, n)


def coef_cg_columns(basis, signals, lam, beta, sigma, choice):
    """The naive solve: SciPy's CG per column, 10 iterations, the analytic gradient."""
    penalty, slope = coef_penalty(choice)
    out = np.zeros((basis.shape[1], signals.shape[1]))
    for j in range(signals.shape[1]):
        x = signals[:, j]

        def energy(s):
            r = basis @ s - x
            return lam / 2 * (r @ r - x @ x) + beta * penalty(s / sigma).sum()

        def gradient(s):
            return lam * (basis.T @ (basis @ s - x)) + beta / sigma * slope(s / sigma)

        out[:, j] = scipy.optimize.minimize(energy, np.zeros(basis.shape[1]), jac=gradient, method="CG",
                                            options={"maxiter": 10}).x
    return out


def iterations_to_reach(solve, energy_of, target, most=400):
    """The least iteration cap at which solve(cap) reaches a mean energy at or below
    target: doubled until it does, then halved down; None when `most` does not."""
    reached = {}

    def reaches(cap):
        if cap not in reached:
            reached[cap] = energy_of(solve(cap)) <= target
        return reached[cap]

    high = 1
    while not reaches(high):
        if high >= most:
            return None
        high = min(2 * high, most)
    low = high // 2  # does not reach, or 0
    while high - low > 1:
        mid = (low + high) // 2
        if reaches(mid):
            high = mid
        else:
            low = mid
    return high


def f1_booster(training, threads):
    """XGBoost's forest on F1's training data (100 trees of depth 14), its prediction on
    `threads` threads."""
    import xgboost

    x, y = training
    booster = xgboost.XGBClassifier(n_estimators=100, max_depth=14, tree_method="hist",
                                    random_state=0, n_jobs=threads).fit(x, y).get_booster()
    booster.set_param({"nthread": threads})
    return booster


def cpu_name():
    """The processor, as benchmark figures name it: model, family, CPUs and vector level."""
    import os

    info = {}
    with open("/proc/cpuinfo") as lines:
        for line in lines:
            key, _, value = line.partition(":")
            info.setdefault(key.strip(), value.strip())
            if not line.strip():
                break
    level = "AVX-512" if "avx512f" in info.get("flags", "").split() else \
        "AVX2" if "avx2" in info.get("flags", "").split() else "no AVX2"
    return (f"{info.get('model name', 'unknown CPU')} (family {info.get('cpu family', '?')}), "
            f"{os.cpu_count()} CPUs, {level}")


def dense_projection_forest(d, trees=50, depth=9, queries=100000):
    """Dense projection trees of D features, as F2's but with no zero weight: `trees`
    complete trees of `depth` levels of splits (2^depth leaves) in breadth-first order,
    weights N(0,1), each threshold 0.3 N(0,1) times the norm of its weights (the
    projection of an N(0,1) sample has that spread); N(0,1) float32 queries.
    (trees as (D+5)-by-K float32 arrays, queries, depth)."""
    rng = np.random.default_rng(1000 + d)
    internal = 2 ** depth - 1
    forest = []
    for _ in range(trees):
        nodes = np.zeros((d + 5, 2 ** (depth + 1) - 1), dtype=f32)
        weights = rng.standard_normal((d, internal)).astype(f32)
        weights[weights == 0] = 1
        nodes[0, internal:] = 1
        nodes[1, :internal] = 1
        nodes[2:d + 2, :internal] = weights
        nodes[d + 2, :internal] = (0.3 * rng.standard_normal(internal) * np.sqrt((weights.astype(np.float64) ** 2).sum(0))).astype(f32)
        nodes[d + 3, :internal] = 2 * np.arange(internal) + 2  # 1-based children
        nodes[d + 4, :internal] = 2 * np.arange(internal) + 3
        forest.append(nodes)
    return forest, rng.standard_normal((queries, d)).astype(f32), depth


def boosted_shapes():
    """Boosted models and a random-trees embedding as people fit them: (name, model, peer
    label, peer call, the expected leaves from the peer's result, queries) for each. The
    boosted models are fitted on 10,000 samples and queried on 100,000 others; the embedding
    is fitted on its 100,000 queries, which grows its trees nearly complete."""
    import xgboost
    from sklearn.datasets import make_classification
    from sklearn.ensemble import GradientBoostingClassifier, RandomTreesEmbedding

    x, y = make_classification(n_samples=10000, n_features=32, n_informative=16, random_state=12)
    queries, _ = make_classification(n_samples=100000, n_features=32, n_informative=16, random_state=13)
    queries = queries.astype(f32)
    wide_x, wide_y = make_classification(n_samples=10000, n_features=200, n_informative=40, random_state=14)
    wide_queries, _ = make_classification(n_samples=100000, n_features=200, n_informative=40, random_state=15)
    wide_queries = wide_queries.astype(f32)

    def sklearn_boosted(depth, trees):
        model = GradientBoostingClassifier(n_estimators=trees, max_depth=depth, random_state=0).fit(x, y)
        return (f"scikit-learn gradient boosting, depth {depth}", model, "scikit-learn apply, n_jobs=1",
                lambda: model.apply(queries), lambda leaves: leaves.reshape(leaves.shape[0], -1) + 1, queries)

    def xgboost_boosted(depth, trees, data, q):
        model = xgboost.XGBClassifier(n_estimators=trees, max_depth=depth, tree_method="hist", random_state=0,
                                      n_jobs=os.cpu_count()).fit(*data)
        booster = model.get_booster()
        booster.set_param({"nthread": 1})
        matrix = xgboost.DMatrix(q, nthread=1)  # made beforehand, as a server keeps it
        return (f"XGBoost, depth {depth}", booster, "XGBoost pred_leaf, nthread=1",
                lambda: booster.predict(matrix, pred_leaf=True), lambda leaves: leaves.astype(np.int64) + 1, q)

    embedding = RandomTreesEmbedding(n_estimators=100, max_depth=10, random_state=0, n_jobs=1).fit(queries)
    return [
        sklearn_boosted(6, 300),
        sklearn_boosted(8, 100),
        xgboost_boosted(6, 300, (x, y), queries),
        xgboost_boosted(8, 300, (x, y), queries),
        xgboost_boosted(6, 500, (wide_x, wide_y), wide_queries),
        ("random-trees embedding, depth 10", embedding, "scikit-learn apply, n_jobs=1",
         lambda: embedding.apply(queries), lambda leaves: leaves + 1, queries),
    ]
