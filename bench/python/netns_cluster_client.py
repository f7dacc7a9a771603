# SPDX-License-Identifier: BSD-3-Clause
"""The client of bench/python/netns_cluster.sh, run in a network namespace of its own: it
connects to the scheduler's address, says where every process of the cluster runs (pid,
network namespace, IPv4 addresses), then computes a forest lookup and a coefsolve on dask
arrays and compares their bits with the same calls in memory here. Prints the times and,
for each computation, the tasks each worker ran. Exits 1 if a result differs by a bit.

    python bench/python/netns_cluster_client.py SCHEDULER --workers N --root-netns NETNS"""

import argparse
import collections
import importlib
import os
import socket
import sys
import time

import numpy as np
import psutil


def whereabouts():
    """This process: its pid, its network namespace and its IPv4 addresses (but loopback)."""
    addresses = sorted(a.address for nic in psutil.net_if_addrs().values() for a in nic
                       if a.family == socket.AF_INET and not a.address.startswith("127."))
    return {"pid": os.getpid(), "netns": os.readlink("/proc/self/ns/net"),
            "ipv4": addresses}


def scheduler_whereabouts(dask_scheduler):
    return dict(whereabouts(), address=dask_scheduler.address)


def worker_whereabouts(dask_worker):
    return dict(whereabouts(), name=dask_worker.name)


def same_bits(a, b):
    a, b = np.ascontiguousarray(a), np.ascontiguousarray(b)
    return a.dtype == b.dtype and a.shape == b.shape and a.tobytes() == b.tobytes()


def on_cluster(client, lazy, names):
    """Computes `lazy` on the cluster: (result, seconds of the compute and of the gather,
    {worker name: (core calls, their seconds of computing, all tasks)} from the task
    stream). A core call is a task of the package's whose name ends in "-run"."""
    from distributed import get_task_stream, wait
    with get_task_stream(client) as stream:
        start = time.perf_counter()
        future = client.compute(lazy)
        wait(future)
        computed = time.perf_counter()
        result = future.result()
        gathered = time.perf_counter()
    calls, busy, tasks = collections.Counter(), collections.Counter(), collections.Counter()
    for task in stream.data:
        worker = names.get(task["worker"], task["worker"])
        tasks[worker] += 1
        key = task["key"][0] if isinstance(task["key"], tuple) else task["key"]
        if "-run" in key:
            calls[worker] += 1
            busy[worker] += sum(s["stop"] - s["start"] for s in task["startstops"]
                                if s["action"] == "compute")
    spread = {w: (calls[w], busy[w], tasks[w]) for w in sorted(tasks)}
    return result, computed - start, gathered - computed, spread


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("scheduler")
    parser.add_argument("--workers", type=int, required=True)
    parser.add_argument("--root-netns", required=True,
                        help="the network namespace of the machine's own processes")
    parser.add_argument("--samples", type=int, default=200_000)
    parser.add_argument("--signals", type=int, default=20_000)
    args = parser.parse_args()

    import dask.array as da
    from distributed import Client, wait
    from sklearn.ensemble import RandomForestClassifier

    import sparsetoolbox as st

    with Client(args.scheduler, timeout="30s") as client:
        client.wait_for_workers(args.workers, timeout=60)
        scheduler = client.run_on_scheduler(scheduler_whereabouts)
        workers = client.run(worker_whereabouts)
        places = [("root namespace", {"netns": args.root_netns, "ipv4": []}),
                  ("client", whereabouts()), (f"scheduler {scheduler['address']}", scheduler)]
        places += [(f"worker {w['name']} {address}", w) for address, w in sorted(workers.items())]
        print("processes (pid, network namespace, IPv4 addresses):")
        for label, place in places:
            print(f"  {label:40} {place.get('pid', '-'):>8} {place['netns']} "
                  f"{' '.join(place['ipv4']) or '-'}")
        spaces = [place["netns"] for _, place in places]
        print(f"  every process in a namespace of its own: "
              f"{'yes' if len(set(spaces)) == len(spaces) else 'no'}")
        names = {address: w["name"] for address, w in workers.items()}
        # A worker's first chunk would otherwise include importing the package's Dask part
        # and with it dask.array (half a second), which is no part of a computation's time.
        start = time.perf_counter()
        client.run(importlib.import_module, "sparsetoolbox._dask")
        print(f"  sparsetoolbox._dask imported on every worker in "
              f"{time.perf_counter() - start:.2f} s")

        rng = np.random.default_rng(20261221)
        X = rng.standard_normal((args.samples, 32)).astype(np.float32)
        y = (X[:, 0] + 0.5 * X[:, 1] * X[:, 2] + 0.3 * rng.standard_normal(len(X)) > 0)
        start = time.perf_counter()
        model = RandomForestClassifier(20, max_depth=14, random_state=0, n_jobs=-1).fit(X, y)
        forest = st.Forest.from_model(model)
        print(f"\nforest: 20 trees of depth <= 14 fitted on {len(X):,} x 32 here in "
              f"{time.perf_counter() - start:.1f} s")
        basis = rng.standard_normal((128, 64))
        basis /= np.linalg.norm(basis, axis=1, keepdims=True)
        codes = rng.standard_normal((args.signals, 128)) * (rng.random((args.signals, 128)) < 0.05)
        signals = codes @ basis + 0.05 * rng.standard_normal((args.signals, 64))
        solve = (None, 0, 50.0, 2.2, 0.316, 0.01)

        cases = [
            ("leafmap", X, 20_000, forest.leafmap),
            ("coefsolve", signals, 2_000, lambda s: st.coefsolve(basis, s, *solve)),
        ]
        equal = True
        cpus = len(os.sched_getaffinity(0))
        for name, data, chunk, function in cases:
            start = time.perf_counter()
            expected = function(data)
            here = time.perf_counter() - start
            # sent to the workers before the clock starts, so that the compute is timed alone
            start = time.perf_counter()
            chunks = client.persist(da.from_array(data, chunks=(chunk, -1)))
            wait(chunks)
            sent = time.perf_counter() - start
            result, computed, gathered, spread = on_cluster(client, function(chunks), names)
            same = same_bits(result, expected)
            equal &= same
            print(f"\n{name}: {data.shape[0]:,} x {data.shape[1]} in chunks of {chunk:,} -> "
                  f"{result.dtype} {result.shape[0]:,} x {result.shape[1]}")
            print(f"  in memory here ({cpus} CPUs) {here:.3f} s; on the cluster: send "
                  f"{sent:.3f} s, compute {computed:.3f} s, gather {gathered:.3f} s")
            print(f"  bits equal to the in-memory call: {'yes' if same else 'no'}")
            for worker, (calls, busy, tasks) in spread.items():
                print(f"  {worker}: {calls} core calls ({busy:.3f} s computing), {tasks} tasks")
            found = sum(calls for calls, _, _ in spread.values())
            if found != chunks.numblocks[0]:
                print(f"  (the task stream shows {found} core calls for "
                      f"{chunks.numblocks[0]} chunks: have the task names changed?)")
        executed = client.run(lambda dask_worker: dask_worker.state.executed_count)
        print("\ntasks executed per worker since it started: " +
              ", ".join(f"{names[a]} {n}" for a, n in sorted(executed.items())))
    print(f"\nall results bit-identical to the in-memory calls: {'yes' if equal else 'no'}")
    return 0 if equal else 1


if __name__ == "__main__":
    sys.exit(main())
