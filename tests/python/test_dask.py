# SPDX-License-Identifier: BSD-3-Clause
# Dask arrays in, dask arrays out: the bits of one in-memory call for any chunking and on
# clusters of 1, 2 and 3 worker processes, a worker killed mid-computation, a worker
# that cannot import the package, a forest that enters the graph once, and TLS.
import datetime
import os
import pickle
import signal
import subprocess
import sys
import time

import numpy as np
import pytest

import sparsetoolbox as st
from conftest import bits

dask = pytest.importorskip("dask")
da = pytest.importorskip("dask.array")
distributed = pytest.importorskip("distributed")
sklearn = pytest.importorskip("sklearn")
from sklearn.ensemble import RandomForestClassifier  # noqa: E402


@pytest.fixture(scope="module")
def case():
    rng = np.random.default_rng(5)
    X = rng.standard_normal((3000, 6)).astype(np.float32)
    X[rng.random(X.shape) < 0.05] = np.nan
    y = (np.nan_to_num(X[:, 0]) > 0).astype(int)
    model = RandomForestClassifier(8, max_depth=10, random_state=0).fit(np.nan_to_num(X), y)
    basis = rng.standard_normal((24, 16))
    signals = rng.standard_normal((90, 16))
    return st.Forest.from_model(model), X, basis, signals


def calls(case):
    """(name, in-memory result, function of a dask array of the data)."""
    forest, X, basis, signals = case
    gram = (basis @ basis.T).astype(np.float32)
    rhs = (signals @ basis.T).astype(np.float32)
    finite = np.nan_to_num(X)  # this scikit-learn's forests may refuse NaN
    return [
        ("leafmap", forest.leafmap(X), X, lambda d: forest.leafmap(d)),
        ("apply", forest.apply(finite), finite, lambda d: forest.apply(d)),
        ("axisgrove", st.axisgrove_leafmap(X, 8, [t.T for t in forest.trees]), X,
         lambda d: st.axisgrove_leafmap(d, 8, [t.T for t in forest.trees])),
        ("coefsolve", st.coefsolve(basis, signals, None, 0, 50.0, 2.2, 0.316, 0.1), signals,
         lambda d: st.coefsolve(basis, d, None, 0, 50.0, 2.2, 0.316, 0.1)),
        ("bulkpivot", st.bulkPivotSolveRidge(rhs, gram, np.diag(gram), 0.05, 24, 0.001), rhs,
         lambda d: st.bulkPivotSolveRidge(d, gram, np.diag(gram), 0.05, 24, 0.001)),
    ]


@pytest.mark.parametrize("rows, cols", [(11, 1), (7, 2), (1000, -1), (-1, 3)])
def test_any_chunking_gives_the_bits_of_one_call(case, rows, cols):
    for name, expected, data, function in calls(case):
        chunks = (rows if rows > 0 else data.shape[0], cols if cols > 0 else data.shape[1])
        result = function(da.from_array(data, chunks=chunks))
        assert isinstance(result, da.Array), name
        assert result.dtype == expected.dtype and result.shape == expected.shape, name
        assert bits(result.compute(scheduler="threads")) == bits(expected), name


def similarity_calls(case):
    """(name, in-memory result, function of dask arrays of X and Y, the chunks it must
    have): transform, proximity with and without Y, and the neighbours."""
    forest, X, _, _ = case
    X, Y = X[:700], X[2000:2300]
    knn = st.ForestNeighbors(forest, n_neighbors=6).fit(X[:500])
    return X, Y, [
        ("transform", forest.transform(X), lambda x, y: forest.transform(x),
         lambda x, y: (x.chunks[0], (forest.transform(X[:1]).shape[1],))),
        ("proximity", forest.proximity(X, Y), lambda x, y: forest.proximity(x, y),
         lambda x, y: (x.chunks[0], y.chunks[0])),
        ("proximity alone", forest.proximity(X, dtype=np.float32),
         lambda x, y: forest.proximity(x, dtype=np.float32), lambda x, y: (x.chunks[0],) * 2),
        ("kneighbors", knn.kneighbors(X), lambda x, y: knn.kneighbors(x),
         lambda x, y: (x.chunks[0], (6,))),
    ]


def outcome(result):
    """The bits of an array, a CSR matrix or a pair of arrays."""
    if isinstance(result, tuple):
        return tuple(outcome(r) for r in result)
    if hasattr(result, "indptr"):
        return (result.format, result.shape) + tuple(bits(getattr(result, part))
                                                     for part in ("indptr", "indices", "data"))
    return bits(result)


@pytest.mark.parametrize("rows, cols", [(11, 1), (7, 2), (1000, -1), (-1, 3)])
def test_similarity_gives_the_bits_of_one_call_for_any_chunking(case, rows, cols):
    X, Y, cases = similarity_calls(case)
    x = da.from_array(X, chunks=(rows if rows > 0 else len(X), cols if cols > 0 else 6))
    y = da.from_array(Y, chunks=(rows + 3 if rows > 0 else len(Y), -1))
    for name, expected, function, chunks in cases:
        result = function(x, y)
        for part in result if isinstance(result, tuple) else (result,):
            assert isinstance(part, da.Array) and part.chunks == chunks(x, y), name
        got = dask.compute(*result, scheduler="threads") if isinstance(result, tuple) else \
            result.compute(scheduler="threads")
        assert outcome(got) == outcome(expected), name


@pytest.mark.parametrize("workers", [1, 3])
def test_similarity_on_clusters_gives_the_bits_of_one_call(case, workers):
    X, Y, cases = similarity_calls(case)
    x, y = da.from_array(X, chunks=(90, -1)), da.from_array(Y, chunks=(64, -1))
    with distributed.LocalCluster(n_workers=workers, threads_per_worker=1, processes=True,
                                  dashboard_address=None) as cluster, \
            distributed.Client(cluster) as client:
        for name, expected, function, _ in cases:
            result = function(x, y)
            pair = isinstance(result, tuple)
            got = client.gather(client.compute(list(result) if pair else result))
            assert outcome(tuple(got) if pair else got) == outcome(expected), name


# A node that only samples beyond 0.5 in feature 1 reach is broken.
BROKEN = np.array([[0, 0, 0.0, 2, 3], [1, 0, 0, 0, 0], [0, 1, 0.5, 4, 9], [1, 0, 0, 0, 0]],
                  np.float32)


def _broken_at(rows, n=900):
    data = np.full((n, 2), -1.0, np.float32)
    data[rows, :] = 1.0
    return data


def _error_of(call):
    with pytest.raises(ValueError) as caught:
        call()
    assert caught.value.identifier == "axisgrove_leafmap:badTree"
    return str(caught.value)


@pytest.mark.parametrize("chunks", [300, 100, 7, 900])
def test_a_failing_chunk_names_its_samples_as_one_call_over_the_array(chunks):
    # one call over the array says "reached by sample 701"; so must the chunk from 600
    data = _broken_at([700, 703])  # one chunk in each chunking
    whole = _error_of(lambda: st.axisgrove_leafmap(data, 1, [BROKEN.T]))
    assert "reached by sample 701)" in whole
    lazy = st.axisgrove_leafmap(da.from_array(data, chunks=(chunks, 2)), 1, [BROKEN.T])
    for scheduler in ("threads", "sync"):
        assert _error_of(lambda: lazy.compute(scheduler=scheduler)) == whole
    failing = 700 // chunks
    assert _error_of(lambda: lazy.blocks[failing].compute()) == whole
    if failing > 0:  # a chunk before it gives its bits
        assert bits(lazy.blocks[failing - 1].compute()) == bits(
            st.axisgrove_leafmap(data[(failing - 1) * chunks:failing * chunks], 1, [BROKEN.T]))


def test_of_two_failing_chunks_the_error_is_one_of_theirs():
    # faults in chunks 3 and 6: whichever the scheduler meets first, as one call over the
    # array would name it
    data = _broken_at([350, 360, 620])
    first = _error_of(lambda: st.axisgrove_leafmap(data, 1, [BROKEN.T]))
    second = _error_of(lambda: st.axisgrove_leafmap(_broken_at([620]), 1, [BROKEN.T]))
    lazy = st.axisgrove_leafmap(da.from_array(data, chunks=(100, 2)), 1, [BROKEN.T])
    for scheduler in ("threads", "sync"):
        assert _error_of(lambda: lazy.compute(scheduler=scheduler)) in (first, second)
    # refusals that no sample causes come when the array is made
    with pytest.raises(ValueError, match="badTreeCount"):
        st.axisgrove_leafmap(da.from_array(data, chunks=(100, 2)), -1, [BROKEN.T])


def test_a_forest_enters_the_graph_once(case):
    forest, X, _, _ = case
    big = np.zeros((100_000, 6), np.float32)
    sizes = {}
    for chunks in (10, 1000):
        data = da.zeros(big.shape, dtype=np.float32, chunks=(len(big) // chunks, 6))
        graph = dict(forest.leafmap(data).__dask_graph__())
        sizes[chunks] = len(pickle.dumps(graph))
        trees = [v for v in graph.values() if isinstance(v, tuple) and len(v) == 1 and
                 isinstance(v[0], tuple) and all(isinstance(t, np.ndarray) for t in v[0])]
        assert len(trees) == 1
    # 990 more chunks cost their task tuples, not a copy of the forest each
    per_chunk = (sizes[1000] - sizes[10]) / 990
    assert per_chunk < len(pickle.dumps(forest)) / 10, (sizes, len(pickle.dumps(forest)))


def test_the_fitted_leaves_are_on_every_worker_before_the_graph_and_in_it(case):
    """With a client, the references (and the forest) are sent to every worker as the
    graph is made, so that no chunk waits for them on one worker; dropped from the
    workers, they come from the graph again. (The scheduler's memory manager, which
    drops copies that no task waits for, is off, so that the copies stay to be seen.)"""
    forest, X, _, _ = case
    knn = st.ForestNeighbors(forest, n_neighbors=6).fit(X[:500])
    expected = outcome(knn.kneighbors(X[500:1200]))
    with dask.config.set({"distributed.scheduler.active-memory-manager.start": False}), \
            distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                     dashboard_address=None) as cluster, \
            distributed.Client(cluster) as client:
        lazy = knn.kneighbors(da.from_array(X[500:1200], chunks=(100, -1)))
        graph = dict(lazy[0].__dask_graph__())
        key, = [k for k, v in graph.items() if v is knn._fit_leaves]
        assert all(key in held for held in client.has_what().values())
        assert outcome(tuple(client.gather(client.compute(list(lazy))))) == expected
        from sparsetoolbox import _dask
        _dask._BROADCAST.clear()
        deadline = time.monotonic() + 60
        while client.who_has([key]).get(key):
            assert time.monotonic() < deadline, "the references stayed on the workers"
            time.sleep(0.02)
        assert outcome(tuple(client.gather(client.compute(list(lazy))))) == expected


@pytest.mark.parametrize("workers", [1, 2, 3])
def test_clusters_of_processes_give_the_bits_of_one_call(case, workers):
    with distributed.LocalCluster(n_workers=workers, threads_per_worker=1, processes=True,
                                  dashboard_address=None) as cluster, \
            distributed.Client(cluster) as client:
        for name, expected, data, function in calls(case):
            result = function(da.from_array(data, chunks=(len(data) // 7 + 1, -1)))
            assert bits(client.compute(result).result()) == bits(expected), name


def _signal_then_wait(block, marker):
    """The first time: says which worker process holds the block, then waits to be
    killed (at most a minute); on the retry, passes the block on."""
    if not os.path.exists(marker):
        with open(marker + ".tmp", "w") as f:
            f.write(str(os.getpid()))
        os.replace(marker + ".tmp", marker)
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            time.sleep(0.01)
    return block


def test_a_worker_killed_mid_computation_changes_no_bit(case, tmp_path):
    forest, X, _, _ = case
    expected = forest.leafmap(X)
    marker = str(tmp_path / "started")
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                  dashboard_address=None) as cluster, \
            distributed.Client(cluster) as client:
        data = da.from_array(X, chunks=(500, -1))
        first = data.blocks[0].map_blocks(_signal_then_wait, marker, dtype=data.dtype,
                                          meta=np.empty((0, 0), np.float32))
        data = da.concatenate([first, data[500:]])
        future = client.compute(forest.leafmap(data))
        deadline = time.monotonic() + 120
        while not os.path.exists(marker):
            assert time.monotonic() < deadline, "no task started"
            time.sleep(0.01)
        os.kill(int(open(marker).read()), signal.SIGKILL)
        assert bits(future.result(timeout=120)) == bits(expected)


def test_a_worker_that_cannot_import_the_package_gives_a_clear_error(case, tmp_path):
    forest, X, _, _ = case
    fake = tmp_path / "fake" / "sparsetoolbox"
    fake.mkdir(parents=True)
    (fake / "__init__.py").write_text("raise ModuleNotFoundError(\"No module named "
                                      "'sparsetoolbox'\")\n")
    with distributed.LocalCluster(n_workers=0, processes=True, dashboard_address=None) as \
            cluster, distributed.Client(cluster) as client:
        env = dict(os.environ, PYTHONPATH=str(fake.parent))
        worker = subprocess.Popen([sys.executable, "-m", "distributed.cli.dask_worker",
                                   cluster.scheduler_address, "--nthreads", "1", "--no-nanny",
                                   "--no-dashboard"], env=env, stdout=subprocess.DEVNULL,
                                  stderr=subprocess.DEVNULL)
        try:
            client.wait_for_workers(1, timeout=60)
            future = client.compute(forest.leafmap(da.from_array(X, chunks=(1000, -1))))
            with pytest.raises(Exception) as caught:
                future.result(timeout=120)
            assert "sparsetoolbox cannot be imported on the Dask worker" in str(caught.value)
        finally:
            worker.kill()
            worker.wait()


def _certificates(folder, name="cluster"):
    from cryptography import x509
    from cryptography.hazmat.primitives import hashes, serialization
    from cryptography.hazmat.primitives.asymmetric import ec
    from cryptography.x509.oid import NameOID

    now = datetime.datetime.now(datetime.timezone.utc)
    key = ec.generate_private_key(ec.SECP256R1())
    name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "test cluster")])
    cert = (x509.CertificateBuilder().subject_name(name).issuer_name(name)
            .public_key(key.public_key()).serial_number(x509.random_serial_number())
            .not_valid_before(now - datetime.timedelta(minutes=5))
            .not_valid_after(now + datetime.timedelta(hours=1))
            .add_extension(x509.BasicConstraints(ca=True, path_length=None), critical=True)
            .add_extension(x509.SubjectAlternativeName([x509.DNSName("localhost")]),
                           critical=False)
            .sign(key, hashes.SHA256()))
    path = folder / f"{name}.pem"
    path.write_bytes(key.private_bytes(serialization.Encoding.PEM,
                                       serialization.PrivateFormat.PKCS8,
                                       serialization.NoEncryption()) +
                     cert.public_bytes(serialization.Encoding.PEM))
    return str(path)


def test_a_tls_cluster_refuses_a_client_without_a_certificate(case, tmp_path):
    forest, X, _, _ = case
    pem = _certificates(tmp_path)
    security = distributed.security.Security(
        tls_ca_file=pem, tls_scheduler_cert=pem, tls_worker_cert=pem, tls_client_cert=pem,
        require_encryption=True)
    with distributed.LocalCluster(n_workers=1, threads_per_worker=1, processes=True,
                                  protocol="tls://", security=security,
                                  dashboard_address=None) as cluster:
        with distributed.Client(cluster.scheduler_address, security=security) as client:
            result = client.compute(forest.leafmap(da.from_array(X, chunks=(1000, -1))))
            assert bits(result.result()) == bits(forest.leafmap(X))
        # a certificate of its own making is no certificate of the cluster's
        stranger = _certificates(tmp_path, "stranger")
        outside = distributed.security.Security(tls_ca_file=pem, tls_client_cert=stranger,
                                                require_encryption=True)
        with pytest.raises((OSError, TimeoutError)):
            distributed.Client(cluster.scheduler_address, security=outside, timeout=5)


@pytest.mark.parametrize("workers", [1, 3])
def test_the_cluster_example_learns_the_in_memory_loops_basis(workers):
    import importlib.util
    from pathlib import Path
    path = Path(__file__).resolve().parents[2] / "examples" / "dask_learn_basis.py"
    spec = importlib.util.spec_from_file_location("dask_learn_basis", path)
    example = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(example)
    X = example.patches(2000)
    here, _ = example.learn(X, 4, components=32, batch=40, chunk=10)
    with distributed.LocalCluster(n_workers=workers, threads_per_worker=1, processes=True,
                                  dashboard_address=None) as cluster, \
            distributed.Client(cluster) as client:
        there, figures = example.learn(X, 4, map=example.cluster_map(client), components=32,
                                       batch=40, chunk=10)
    assert bits(there) == bits(here)
    assert 0 < figures["residual"] < 1
