#!/usr/bin/python3
# SPDX-License-Identifier: BSD-3-Clause
"""A map of scikit-learn's handwritten digits by the proximities of a random forest
trained on them: the share of trees in which two images reach the same leaf. Classical
multidimensional scaling lays the distances sqrt(1 - proximity) out in two dimensions
(the proximities are inner products of the scaled one-hot leaf embedding, so these are
Euclidean distances up to a factor); each point is coloured by its digit. Shallow trees
give smooth proximities, and so a map in which the digits that look alike lie close. The proximities also give each image's outlyingness
within its class: its class size over the sum of its squared proximities to the other
images of its class, less the class's median and over its median absolute deviation.

    python examples/forest_proximity_map.py [--trees 500] [--depth 4]
        [--out forest_proximity_map.png]

Prints the time of each step and the most outlying images, and writes the picture (it
needs matplotlib: Debian's python3-matplotlib)."""

import argparse
import time

import numpy as np


def proximities(trees=500, depth=4, seed=0):
    """(P, X, y): the forest proximities of the digits (float64, 1797 x 1797), the
    images as float32 rows and their digits."""
    from sklearn.datasets import load_digits
    from sklearn.ensemble import RandomForestClassifier

    import sparsetoolbox as st

    X, y = load_digits(return_X_y=True)
    X = X.astype(np.float32)  # pixel values 0..16: exact in float32
    model = RandomForestClassifier(trees, max_depth=depth, random_state=seed,
                                   n_jobs=-1).fit(X, y)
    return st.Forest.from_model(model).proximity(X), X, y


def classical_mds(distances, dims=2):
    """Coordinates whose Euclidean distances best match `distances` (classical scaling:
    the top eigenvectors of the doubly centred squared distances)."""
    squared = distances ** 2
    centred = squared - squared.mean(axis=0) - squared.mean(axis=1)[:, None] + squared.mean()
    values, vectors = np.linalg.eigh(-0.5 * centred)
    top = np.argsort(values)[::-1][:dims]
    return vectors[:, top] * np.sqrt(np.maximum(values[top], 0))


def outlyingness(P, classes):
    """For each sample: n / sum of its squared proximities to the other samples of its
    class (n the class size), less the class's median, over its median absolute
    deviation. A sample that shares no leaf with its class gets +inf."""
    scores = np.empty(len(P))
    for c in np.unique(classes):
        members = np.flatnonzero(classes == c)
        within = P[np.ix_(members, members)] ** 2
        sums = within.sum(axis=1) - np.diag(within)
        with np.errstate(divide="ignore"):
            raw = len(members) / sums
        finite = raw[np.isfinite(raw)]
        median = np.median(finite)
        spread = np.median(np.abs(finite - median))
        scores[members] = (raw - median) / spread
    return scores


def picture(coordinates, classes, path):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    figure, axes = plt.subplots(figsize=(6.4, 6.0), dpi=100)
    colours = plt.get_cmap("tab10")
    for c in np.unique(classes):
        at = classes == c
        axes.scatter(coordinates[at, 0], coordinates[at, 1], s=6, color=colours(c),
                     label=str(c))
    axes.legend(title="digit", markerscale=2.5, fontsize="small", loc="best")
    axes.set_title("Digits by random-forest proximity (classical MDS of "
                   "sqrt(1 - proximity))", fontsize="medium")
    axes.set_xticks([])
    axes.set_yticks([])
    figure.tight_layout()
    figure.savefig(path)
    plt.close(figure)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--trees", type=int, default=500)
    parser.add_argument("--depth", type=int, default=4)
    parser.add_argument("--out", default="forest_proximity_map.png")
    args = parser.parse_args()

    started = time.perf_counter()
    P, X, y = proximities(args.trees, args.depth)
    print(f"forest of {args.trees} trees of depth {args.depth} and the {len(X)} x {len(X)} proximities: "
          f"{time.perf_counter() - started:.2f} s")
    started = time.perf_counter()
    coordinates = classical_mds(np.sqrt(1 - P))
    print(f"classical MDS to 2-D: {time.perf_counter() - started:.2f} s")
    scores = outlyingness(P, y)
    print("most outlying images within their digit:")
    for i in np.argsort(-scores)[:5]:
        print(f"  image {i:4d} (digit {y[i]}): outlyingness {scores[i]:.1f}")
    picture(coordinates, y, args.out)
    print(f"wrote {args.out}")


if __name__ == "__main__":
    main()
