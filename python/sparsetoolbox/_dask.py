# SPDX-License-Identifier: BSD-3-Clause
"""The calls on dask arrays. This layer sits above the in-memory calls (_functions) and
below what the package exports (_api, Forest), which import it when a dask array is met;
it imports nothing above it.

The core is mapped over the chunks of samples (or signals), one task a chunk, each one
in-memory call, so that the result has the bits of one call over the whole array for any
chunking and any number of workers (every row's result depends on that row alone).
Chunks along the features are merged first. A forest, a basis or a Gram matrix enters
the graph once, as one key of plain arrays that every task names; with a distributed
client it is also sent to every worker as the graph is made (_broadcast). Refusals that no
sample causes are raised when the dask array is made. A failing chunk raises its own
error, with its samples numbered in the whole array; where several chunks fail, the
error is that of the first failure the scheduler meets. The result's dtype, chunks and
meta are set, so nothing is computed before it is asked for."""

import operator
import pickle
import re
import sys

import cloudpickle
import dask
import dask.array as da
import numpy as np
from dask.base import tokenize
from dask.highlevelgraph import HighLevelGraph, MaterializedLayer

from . import _core, _dask_task, _functions, _leaves

# Every task runs _dask_task.run, held in the task as its pickle by value and loaded by
# the standard library's pickle.loads: a worker (or a scheduler that unpickles the graph)
# without the package can still read the task, and the worker fails it with a clear error.
cloudpickle.register_pickle_by_value(_dask_task)
_RUN = (pickle.loads, cloudpickle.dumps(_dask_task.run))


def _rows(x, name):
    if x.ndim != 2:
        raise ValueError(f"{name}: expected a 2-d array, got {x.ndim}-d with shape {x.shape}")
    return x.rechunk({1: -1}) if x.numblocks[1] != 1 else x


def _once(value):
    """value as one graph key, of plain arrays and numbers only. With a distributed
    client as the scheduler, the value is also put on every worker now, under that key,
    once per client (see _broadcast)."""
    key = dask.delayed(value, pure=True, traverse=False)
    _broadcast(key.key, value)
    return key


# The values put on the workers of each client, the latest last: (client id, key) ->
# the future that keeps them there.
_BROADCAST = {}
_BROADCAST_KEPT = 8


def _broadcast(key, value):
    """Puts value on every worker of the current distributed client under its graph key,
    unless it is there already. Every chunk's task needs the forest (and the fitted
    leaf map, 40 MB for 10^5 references): left to the graph, the key is computed on one
    worker, the scheduler then keeps the chunks there (they are cheaper to move than the
    key) and the other workers fetch the key from that one while its single thread also
    runs chunks. Sent before the graph, every worker holds it, and the chunks run where
    their samples are. The value is sent to the cluster once per client; the scheduler
    drops the copies that no task waits for, so each graph restores them. The graph
    keeps the value itself: a worker lost with its copy, or a value dropped from the
    cache, is computed from the graph again."""
    client = _current_client()
    if client is None:
        return
    for held in [h for h, future in _BROADCAST.items() if future.client.status != "running"]:
        del _BROADCAST[held]
    held = (client.id, key)
    future = _BROADCAST.pop(held, None)
    if future is None:
        future = client.scatter({key: value}, hash=False)[key]
    # The scheduler keeps one copy of a value that no task waits for. Each round doubles
    # the copies, every worker that holds one sending it once.
    workers = len(client.scheduler_info()["workers"])
    copies = len(client.who_has([future]).get(key, ()))
    while 0 < copies < workers:
        copies = min(2 * copies, workers)
        client.replicate([future], n=copies)
    _BROADCAST[held] = future  # the latest last
    while len(_BROADCAST) > _BROADCAST_KEPT:
        del _BROADCAST[next(iter(_BROADCAST))]


def _current_client():
    """The distributed client that computes dask collections here, or None (none was
    started, it is asynchronous, or this runs within a worker's task)."""
    distributed = sys.modules.get("distributed")
    if distributed is None:
        return None
    try:
        distributed.get_worker()
        return None
    except ValueError:
        pass
    try:
        client = distributed.default_client()
    except ValueError:
        return None
    return None if client.asynchronous or client.status != "running" else client


_SAMPLE = re.compile(r"reached by sample (\d+)")


def in_whole_array(err, start):
    """A chunk's error with its samples numbered in the whole array, the chunk's first
    row being `start` (the modules number the samples of their call from 1)."""
    if not start or not isinstance(err, _core.ToolboxError) or not _SAMPLE.search(err.text):
        return err
    text = _SAMPLE.sub(lambda m: f"reached by sample {int(m[1]) + start}", err.text)
    return type(err)(err.identifier, text)


def leafmap_block(block, module, n_trees, trees, n_jobs, refusals=()):
    if refusals:
        _functions.refuse(block, refusals)
    return np.asarray(_functions.leafmap(module, block, n_trees, list(trees[0]), n_jobs))


def _mapped(function, arrays, constants, meta, columns, outputs=1):
    """The dask array of `function` (a name in this module) over the row chunks of
    `arrays` (dask arrays of the same row chunks and one column chunk each), each call
    given the chunks' blocks and then `constants` (graph keys or plain values), its
    result `columns` wide and like `meta`: one task a chunk, as map_blocks makes. A
    failing chunk raises its own error, its samples numbered in the whole array. With
    outputs > 1 the call returns that many results, each a dask array of its own (the
    tuple of them), taken from the chunk's one call."""
    token = tokenize(function, *arrays, *constants)
    name = f"sparsetoolbox-{function}-{token}"
    keys = [getattr(c, "key", c) for c in constants]
    rows = arrays[0].chunks[0]
    starts = np.concatenate([[0], np.cumsum(rows)[:-1]]).astype(int).tolist()
    graph = {(name, i, 0)[:2 if outputs > 1 else 3]:
             (operator.call, _RUN, function, start, *[(a.name, i, 0) for a in arrays], *keys)
             for i, start in enumerate(starts)}
    collections = list(arrays) + [c for c in constants if hasattr(c, "__dask_graph__")]
    layers = HighLevelGraph.from_collections(name, graph, dependencies=collections)
    if outputs == 1:
        return da.Array(layers, name, chunks=(rows, (columns,)), meta=meta)
    results = []
    for o in range(outputs):
        part = f"{name}-{o}"
        graph = {(part, i, 0): (operator.getitem, (name, i), o) for i in range(len(rows))}
        parts = HighLevelGraph({**layers.layers, part: MaterializedLayer(graph)},
                               {**layers.dependencies, part: {name}})
        results.append(da.Array(parts, part, chunks=(rows, (columns,)), meta=meta[o]))
    return tuple(results)


def _forest(module, data, n_trees, forest, n_jobs):
    """(the samples as float32 rows, the trees as one graph key): a Forest's calls on a
    dask array, with the refusals that no sample causes raised now, as the call on no
    sample gives them."""
    x = _rows(data, "data")
    if x.dtype != np.float32:
        x = x.astype(np.float32)
    # The trees as the module takes them (host matrices, F-ordered float32), each pickled
    # once, by its values. Held in a 1-tuple: a graph value that is a tuple beginning with
    # an array would be taken apart by Dask's optimisations.
    trees = (tuple(_core.tree_values(f"tree {t + 1} of forest", tree)
                   for t, tree in enumerate(_functions.tree_list("forest", forest))),)
    empty = leafmap_block(np.empty((0, x.shape[1]), np.float32), module, n_trees, trees, n_jobs)
    return x, _once(trees), empty


def leafmap(module, data, n_trees, forest, n_jobs, refusals=()):
    """forest: a sequence of trees (a Forest's host_trees()); refusals: the values that
    the model of a Forest refuses (Forest.apply)."""
    x, trees, empty = _forest(module, data, n_trees, forest, n_jobs)
    return _mapped("leafmap_block", [x], [module, n_trees, trees, n_jobs, refusals], empty,
                   empty.shape[1])


def transform_block(block, module, n_trees, trees, columns, n_jobs):
    return _leaves.one_hot(leafmap_block(block, module, n_trees, trees, n_jobs), *columns[0])


def transform(module, data, n_trees, forest, columns, n_jobs):
    """Forest.transform: columns is the forest's (columns, starts, width)."""
    import scipy.sparse
    x, trees, _ = _forest(module, data, n_trees, forest, n_jobs)
    return _mapped("transform_block", [x], [module, n_trees, trees, _once((columns,)), n_jobs],
                   scipy.sparse.csr_matrix((0, 0)), columns[2])


def kneighbors_block(block, module, n_trees, trees, references, k, n_jobs):
    leaves = leafmap_block(block, module, n_trees, trees, n_jobs)
    return _leaves.neighbors(leaves, references, k, n_jobs)


def kneighbors(module, data, n_trees, forest, references, k, n_jobs):
    """ForestNeighbors.kneighbors: (distances, indices), two dask arrays chunked as the
    queries; references (the fitted leaf map) enter the graph once."""
    x, trees, _ = _forest(module, data, n_trees, forest, n_jobs)
    meta = (np.empty((0, 0)), np.empty((0, 0), np.int64))
    return _mapped("kneighbors_block", [x], [module, n_trees, trees, _once(references), k,
                                             n_jobs], meta, k, outputs=2)


def proximity_block(a, b, dtype, n_jobs):
    return _functions.grove_proximity(a, b, dtype=dtype, n_jobs=n_jobs)


def proximity(module, X, Y, n_trees, forest, dtype, n_jobs):
    """Forest.proximity: a dask array of blocks (i, j), each the proximities of row chunk
    i of X and row chunk j of Y. Without Y, the blocks below the diagonal are the
    transposes of those above it (the same bits: a pair's count is the same either
    way)."""
    dtype = np.dtype(dtype).name  # a plain name in the graph; the module refuses others
    lx = leafmap(module, da.asarray(X), n_trees, forest, n_jobs)
    ly = lx if Y is None else leafmap(module, da.asarray(Y), n_trees, forest, n_jobs)
    empty = proximity_block(np.empty((0, n_trees), np.uint32), None, dtype, n_jobs)
    token = tokenize(lx, ly, Y is None, dtype, n_jobs)
    name = f"sparsetoolbox-proximity-{token}"
    graph = {}
    for i in range(lx.numblocks[0]):
        for j in range(ly.numblocks[0]):
            if Y is None and i > j:
                graph[(name, i, j)] = (np.transpose, (name, j, i))
            else:
                other = None if Y is None and i == j else (ly.name, j, 0)
                graph[(name, i, j)] = (operator.call, _RUN, "proximity_block", 0,
                                       (lx.name, i, 0), other, dtype, n_jobs)
    layers = HighLevelGraph.from_collections(name, graph, dependencies=[lx, ly])
    return da.Array(layers, name, chunks=(lx.chunks[0], ly.chunks[0]), meta=empty)


def coefsolve_block(block, start, basis, parameters, n_jobs):
    """parameters: (positional, named), coefsolve's arguments after start."""
    return _functions.coefsolve(basis, block, start, *parameters[0], n_jobs=n_jobs,
                                **parameters[1])


def coefsolve(basis, signals, start, parameters, n_jobs):
    a = np.ascontiguousarray(np.asarray(basis, dtype=np.float64))
    x = _rows(da.asarray(signals), "signals")
    m = a.shape[0] if a.ndim == 2 else 0
    empty = coefsolve_block(np.empty((0, x.shape[1])), None if start is None else
                            np.empty((0, m)), a, parameters, n_jobs)
    constants = [_once(a), _once(parameters), n_jobs]
    if start is None:  # each call starts from its own zeros, as the in-memory call does
        return _mapped("coefsolve_block", [x], [None] + constants, empty, empty.shape[1])
    s0 = _rows(da.asarray(start), "start").rechunk({0: x.chunks[0]})
    return _mapped("coefsolve_block", [x, s0], constants, empty, empty.shape[1])


def bulkpivot_block(block, gram, gram_diag, parameters, n_jobs):
    return _functions.bulkPivotSolveRidge(block, gram, gram_diag, *parameters, n_jobs=n_jobs)


def bulkpivot(rhs, gram, gram_diag, parameters, n_jobs):
    r = _rows(rhs, "rhs")
    g = np.asfortranarray(np.asarray(gram, dtype=np.float32))
    d = np.ascontiguousarray(np.asarray(gram_diag, dtype=np.float32).reshape(-1))
    empty = bulkpivot_block(np.empty((0, r.shape[1]), np.float32), g, d, parameters, n_jobs)
    return _mapped("bulkpivot_block", [r], [_once(g), _once(d), _once(parameters), n_jobs],
                   empty, r.shape[1])
