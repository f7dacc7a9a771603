# SPDX-License-Identifier: BSD-3-Clause
# Calls from several Python threads at once, thread counts from n_jobs and the
# environment, and Ctrl-C: the bits of one call on one thread throughout.
import os
import signal
import subprocess
import sys
import textwrap
import threading
import time

import numpy as np
import pytest

import sparsetoolbox as st
from conftest import bits


def forest_case(rng, trees=20, nodes=255, features=8, samples=20_000):
    """Random complete axis trees (leaves at the bottom level) and data."""
    forest = []
    internal = nodes // 2
    for _ in range(trees):
        t = np.zeros((nodes, 5), np.float32)
        t[internal:, 0] = 1
        k = np.arange(internal)
        t[:internal, 1] = rng.integers(0, features, internal)
        t[:internal, 2] = rng.standard_normal(internal)
        t[:internal, 3] = 2 * k + 2
        t[:internal, 4] = 2 * k + 3
        forest.append(t)
    return st.Forest(forest), rng.standard_normal((samples, features)).astype(np.float32)


def coder_case(rng, signals=200):
    return rng.standard_normal((64, 32)), rng.standard_normal((signals, 32))


def test_calls_from_several_threads_give_their_one_call_bits(rng):
    forest, data = forest_case(rng)
    basis, signals = coder_case(rng)
    rhs = rng.standard_normal((500, 64)).astype(np.float32)
    gram = (basis @ basis.T).astype(np.float32)
    jobs = [
        lambda: forest.leafmap(data, n_jobs=2),
        lambda: st.coefsolve(basis, signals, None, 0, 50.0, 2.2, 0.316, 0.1, n_jobs=2),
        lambda: st.bulkPivotSolveRidge(rhs, gram, np.diag(gram), 0.05, 64, 0.001, n_jobs=2),
    ]
    expected = [bits(job()) for job in jobs]
    results = {}

    def run(worker):
        for round_number in range(4):
            k = (worker + round_number) % len(jobs)
            results[worker, round_number] = (k, bits(jobs[k]()))

    threads = [threading.Thread(target=run, args=(w,)) for w in range(6)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert len(results) == 24
    assert all(got == expected[k] for k, got in results.values())


def test_the_lock_is_released_while_a_core_works(rng):
    # a second thread runs Python code while a long call is under way
    basis, signals = coder_case(rng, signals=3000)
    ticks = []
    done = threading.Event()

    def tick():
        while not done.is_set():
            ticks.append(time.perf_counter())
            time.sleep(0.001)

    ticker = threading.Thread(target=tick)
    ticker.start()
    started = time.perf_counter()
    st.coefsolve(basis, signals, None, 0, 50.0, 2.2, 0.316, 0.1, n_jobs=1)
    ended = time.perf_counter()
    done.set()
    ticker.join()
    during = [t for t in ticks if started < t < ended]
    assert len(during) >= 2, f"the call took {ended - started:.3f} s"


@pytest.mark.parametrize("environment, n_jobs, expected", [
    ({"TOOLBOX_THREADS": "3"}, None, 3),
    ({"OMP_NUM_THREADS": "2"}, None, 2),
    ({"TOOLBOX_THREADS": "2", "OMP_NUM_THREADS": "4"}, None, 2),
    ({"TOOLBOX_THREADS": "1"}, 3, 3),
    ({}, -1, "all"),
], ids=["toolbox", "omp", "toolbox-first", "n_jobs-over-environment", "all"])
def test_thread_limits(environment, n_jobs, expected):
    # read where the cores read it: parallel::thread_limit on the calling thread
    code = textwrap.dedent(f"""
        import sparsetoolbox, sparsetoolbox._core as core, sparsetoolbox._binding as b
        limit = b.call_thread_limit(core.threads({n_jobs!r}))
        print(limit, b.cpus_available())
    """)
    env = {k: v for k, v in os.environ.items() if k not in ("TOOLBOX_THREADS", "OMP_NUM_THREADS")}
    env.update(environment)
    out = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True,
                         check=True).stdout.split()
    limit, cpus = int(out[0]), int(out[1])
    assert limit == (cpus if expected == "all" else min(expected, cpus))


AFTER_A_CLUSTER = textwrap.dedent("""
    import os, sys
    import distributed
    if sys.argv[1] == "before":
        import sparsetoolbox._core as core, sparsetoolbox._binding as b

    def in_worker():
        import sparsetoolbox._core as core, sparsetoolbox._binding as b
        return b.call_thread_limit(core.threads(None))

    with distributed.LocalCluster(n_workers=1, threads_per_worker=1, processes=True,
                                  dashboard_address=None) as cluster:
        with distributed.Client(cluster) as client:
            worker = client.submit(in_worker).result()
    if sys.argv[1] == "after":
        import sparsetoolbox._core as core, sparsetoolbox._binding as b
    outside = b.call_thread_limit(core.threads(None))
    os.environ["TOOLBOX_THREADS"] = "3"
    capped = b.call_thread_limit(core.threads(None))
    print(worker, outside, capped, b.cpus_available(), os.environ.get("OMP_NUM_THREADS"))
""")


# A LocalCluster of processes sets OMP_NUM_THREADS=1 in the process that starts it and
# leaves it so; outside a worker, n_jobs=None still means every CPU, or the count of the
# user's own OMP_NUM_THREADS from before the process started. TOOLBOX_THREADS set later
# still counts.
@pytest.mark.parametrize("imported, environment, expected", [
    ("before", {}, "all"),
    ("after", {}, "all"),
    ("after", {"OMP_NUM_THREADS": "2"}, 2),
])
def test_a_dask_cluster_leaves_the_thread_count_as_it_was(imported, environment, expected):
    env = {k: v for k, v in os.environ.items() if k not in ("TOOLBOX_THREADS", "OMP_NUM_THREADS")}
    env.update(environment)
    out = subprocess.run([sys.executable, "-c", AFTER_A_CLUSTER, imported], env=env,
                         capture_output=True, text=True, check=True).stdout.split()
    worker, outside, capped, cpus = (int(v) for v in out[:4])
    assert worker == 1
    assert outside == (cpus if expected == "all" else min(expected, cpus)), out
    assert capped == min(3, cpus)


def test_bits_do_not_depend_on_n_jobs(rng):
    forest, data = forest_case(rng)
    basis, signals = coder_case(rng)
    for job in (lambda n: forest.leafmap(data, n_jobs=n),
                lambda n: st.coefsolve(basis, signals, None, 0, 50.0, 2.2, 0.316, 0.1,
                                       n_jobs=n)):
        assert len({bits(job(n)) for n in (1, 2, 3, -1)}) == 1


INTERRUPTED_CHILD = textwrap.dedent("""
    import signal, sys, time
    # Ctrl-C as in an interactive session, also when this test runs where SIGINT is
    # ignored (a background job of a shell, as CI's rows are).
    signal.signal(signal.SIGINT, signal.default_int_handler)
    import numpy as np
    import sparsetoolbox as st
    rng = np.random.default_rng(7)
    basis = rng.standard_normal((256, 512))
    small = rng.standard_normal((20, 512))
    before = st.coefsolve(basis, small, None, 0, 50.0, 2.2, 0.316, 0.1, n_jobs=2)
    started = time.perf_counter()
    st.coefsolve(basis, small, None, 0, 50.0, 2.2, 0.316, 0.1, n_jobs=2)
    per_signal = (time.perf_counter() - started) / len(small)
    big = rng.standard_normal((int(120 / per_signal) + 1, 512))   # about two minutes
    print("expected", 120, flush=True)
    try:
        st.coefsolve(basis, big, None, 0, 50.0, 2.2, 0.316, 0.1, n_jobs=2)
        print("finished", flush=True)
    except KeyboardInterrupt:
        print("interrupted", flush=True)
    after = st.coefsolve(basis, small, None, 0, 50.0, 2.2, 0.316, 0.1, n_jobs=2)
    print("same" if after.tobytes() == before.tobytes() else "different", flush=True)
""")


def test_ctrl_c_raises_keyboard_interrupt_long_before_the_call_ends():
    child = subprocess.Popen([sys.executable, "-c", INTERRUPTED_CHILD], stdout=subprocess.PIPE,
                             text=True)
    try:
        line = child.stdout.readline().split()
        assert line[0] == "expected", line
        expected = float(line[1])
        time.sleep(0.2)  # inside the long call, most likely; before it works as well
        sent = time.perf_counter()
        child.send_signal(signal.SIGINT)
        answer = child.stdout.readline().strip()
        latency = time.perf_counter() - sent
        assert answer == "interrupted"
        # the bound of the margin rule: a tenth of what the call would have taken
        assert latency < expected / 10, latency
        assert child.stdout.readline().strip() == "same"
    finally:
        child.kill()
        child.wait()
