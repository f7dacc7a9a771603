// SPDX-License-Identifier: BSD-3-Clause
// The forests and samples that the forest benchmarks time, made the same way by every one
// of them from fixed seeds: uniform samples of 32 features in the unit cube, axis trees
// grown on them, and complete projection trees.
#pragma once

#include <cstddef>
#include <random>
#include <utility>
#include <vector>

namespace bench_forests {

constexpr int dimension = 32;

// n samples, one per column of d values.
inline std::vector<float> make_data(int n, unsigned seed, int d = dimension)
{
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    std::vector<float> data(static_cast<std::size_t>(d) * static_cast<std::size_t>(n));
    for (float& v : data)
        v = u(rng);
    return data;
}

// Grows an axis tree on members of the samples x: a random feature, split halfway between
// two random members, until depth 20 or a single member. Returns the node's position.
inline std::size_t grow(std::vector<float>& nodes, std::mt19937& rng, const std::vector<float>& x,
                        std::vector<int> members, int depth)
{
    const std::size_t at = nodes.size() / 5;
    nodes.insert(nodes.end(), {1.0f, 0.0f, 0.0f, 0.0f, 0.0f});
    if (depth == 20 || members.size() < 2)
        return at;
    const int f = std::uniform_int_distribution<int>(0, dimension - 1)(rng);
    std::uniform_int_distribution<std::size_t> pick(0, members.size() - 1);
    auto coord = [&](int s) {
        return x[static_cast<std::size_t>(s) * dimension + static_cast<std::size_t>(f)];
    };
    const float cut = (coord(members[pick(rng)]) + coord(members[pick(rng)])) / 2.0f;
    std::vector<int> below, rest;
    for (int s : members)
        (cut > coord(s) ? below : rest).push_back(s);
    if (below.empty() || rest.empty())
        return at;
    members = {};
    const std::size_t l = grow(nodes, rng, x, std::move(below), depth + 1);
    const std::size_t r = grow(nodes, rng, x, std::move(rest), depth + 1);
    float* node = &nodes[at * 5];
    node[0] = 0.0f;
    node[1] = static_cast<float>(f);
    node[2] = cut;
    node[3] = static_cast<float>(l + 1);
    node[4] = static_cast<float>(r + 1);
    return at;
}

// 100 axis trees, each grown on 20,000 random samples of x.
inline std::vector<std::vector<float>> make_axis_forest(const std::vector<float>& x)
{
    const int samples = static_cast<int>(x.size() / dimension);
    std::mt19937 rng(7u);
    std::uniform_int_distribution<int> sample(0, samples - 1);
    std::vector<std::vector<float>> forest;
    for (int t = 0; t < 100; ++t) {
        std::vector<int> members(20000);
        for (int& m : members)
            m = sample(rng);
        std::vector<float> nodes;
        grow(nodes, rng, x, std::move(members), 0);
        forest.push_back(std::move(nodes));
    }
    return forest;
}

// 50 complete trees of depth 10 in heap order: node k has children 2k and 2k + 1; random
// weights, of which about zero_share are set to zero, and thresholds near the projection
// of the middle of the data cube; d features.
inline std::vector<std::vector<float>> make_projection_forest(float zero_share = 0.0f,
                                                              std::size_t d = dimension)
{
    std::mt19937 rng(11u);
    std::normal_distribution<float> normal(0.0f, 1.0f);
    std::uniform_real_distribution<float> share(0.0f, 1.0f);
    const std::size_t length = d + 5;
    std::vector<std::vector<float>> forest;
    for (int t = 0; t < 50; ++t) {
        std::vector<float> nodes(2047 * length, 0.0f);
        for (std::size_t k = 1; k <= 2047; ++k) {
            float* node = &nodes[(k - 1) * length];
            if (k >= 1024) {
                node[0] = 1.0f;
                continue;
            }
            node[1] = 1.0f;
            float middle = 0.0f;
            for (std::size_t j = 0; j < d; ++j) {
                node[2 + j] = normal(rng);
                if (share(rng) < zero_share)
                    node[2 + j] = 0.0f;
                middle += 0.5f * node[2 + j];
            }
            node[d + 2] = middle + 0.3f * normal(rng);
            node[d + 3] = static_cast<float>(2 * k);
            node[d + 4] = static_cast<float>(2 * k + 1);
        }
        forest.push_back(std::move(nodes));
    }
    return forest;
}

} // namespace bench_forests
