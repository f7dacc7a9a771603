// SPDX-License-Identifier: BSD-3-Clause
#include "grove_similarity.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace grove {
namespace {

// The options of one phase of estimated `work` nanoseconds (see grove_similarity.h).
parallel::options phase(const parallel::options& opt, double work, double per_thread)
{
    parallel::options chosen = opt;
    if (per_thread > 0.0) {
        const double worth = std::floor(work / per_thread);
        chosen.threads = worth < 1.0 ? 1 : worth < opt.threads ? static_cast<int>(worth) : opt.threads;
    }
    chosen.threads = std::max(chosen.threads, 1);
    return chosen;
}

// Estimated nanoseconds: of grouping one leaf of a map, of counting one shared leaf, of
// writing one output value.
constexpr double group_cost = 5.0;
constexpr double count_cost = 1.0;
constexpr double write_cost = 0.5;

// Leaf numbers of grown trees are node numbers, at most about twice the training samples;
// up to this bound a tree's samples are grouped by a counting sort over a table indexed by
// leaf, above it (leaf numbers that leave wide gaps) by sorting.
std::size_t counting_limit(std::size_t references, std::size_t queries)
{
    return 2 * (references + queries) + 1024;
}

// Output columns per item: wide enough that a symmetric call mirrors whole tiles of this
// many columns, narrow enough that the items of a call spread over its threads.
constexpr std::size_t tile = 64;
// Queries per item of the neighbour search.
constexpr std::size_t query_block = 128;

bool add(std::size_t& total, std::size_t more)
{
    if (more > std::numeric_limits<std::size_t>::max() - total)
        return false;
    total += more;
    return true;
}

bool product(std::size_t a, std::size_t b, std::size_t& out)
{
    if (a != 0 && b > std::numeric_limits<std::size_t>::max() / a)
        return false;
    out = a * b;
    return true;
}

// The quotient table: entry c is c / trees in the output's precision.
template <class Value>
std::vector<Value> quotients(std::size_t trees)
{
    std::vector<Value> table(trees + 1);
    const auto t = static_cast<std::uint32_t>(trees);
    for (std::size_t c = 0; c <= trees; ++c) {
        if constexpr (sizeof(Value) == sizeof(double))
            table[c] = static_cast<double>(c) / static_cast<double>(t);
        else
            table[c] = single_quotient(static_cast<std::uint32_t>(c), t);
    }
    return table;
}

// --- dense proximities ------------------------------------------------------------------

template <class Count, class Value>
struct dense_call {
    const leaf_groups& groups;
    const std::vector<Value>& table;
    Value* out;
    std::size_t rows; // N: the references, the rows of the output
    std::size_t columns;
    bool symmetric;

    // Counts of column j, rows from `from` on, into count (all zero before).
    void count_column(std::size_t j, std::size_t from, Count* count) const
    {
        const std::size_t trees = groups.trees();
        for (std::size_t t = 0; t < trees; ++t) {
            const std::uint32_t* order = groups.order(t);
            const std::uint32_t first = groups.first(j, t);
            std::uint32_t k = groups.last(j, t);
            if (from == 0) {
                for (std::uint32_t p = first; p < k; ++p)
                    ++count[order[p]];
            } else {
                // A group is ascending: only its tail reaches the rows from `from` on.
                while (k > first && order[k - 1] >= from)
                    ++count[order[--k]];
            }
        }
    }

    // Column j, rows from `from` on, written as the quotients of its counts.
    void write_column(std::size_t j, std::size_t from, const Count* count) const
    {
        Value* col = out + j * rows;
        const Value* q = table.data();
        for (std::size_t i = from; i < rows; ++i)
            col[i] = q[count[i]];
    }

    // The upper part of the rows [j0, j1) (the entries above the diagonal), mirrored from
    // the counts of the columns [j0, j1) (column j at block + (j - j0) * rows), which are
    // still at hand: row segments of j1 - j0 values, column after column.
    void mirror(std::size_t j0, std::size_t j1, const Count* block) const
    {
        const Value* q = table.data();
        for (std::size_t c = j0 + 1; c < rows; ++c) {
            Value* dst = out + c * rows;
            const std::size_t r1 = std::min(j1, c);
            for (std::size_t r = j0; r < r1; ++r)
                dst[r] = q[block[(r - j0) * rows + c]];
        }
    }

    void run(const parallel::options& opt) const
    {
        const std::size_t items = (columns + tile - 1) / tile;
        // Per thread: a column's counters, or for a symmetric call a tile of columns'.
        const std::size_t held = symmetric ? tile * rows : rows;
        std::vector<std::vector<Count>> counts(static_cast<std::size_t>(std::max(opt.threads, 1)));
        parallel::run(items, opt,
                      [&](std::size_t item, int worker, const parallel::checkpoint& at) {
                          std::vector<Count>& store = counts[static_cast<std::size_t>(worker)];
                          if (store.size() != held)
                              store.assign(held, 0);
                          const std::size_t j0 = item * tile;
                          const std::size_t j1 = std::min(columns, j0 + tile);
                          for (std::size_t j = j0; j < j1; ++j) {
                              Count* count = store.data() + (symmetric ? (j - j0) * rows : 0);
                              const std::size_t from = symmetric ? j : 0;
                              count_column(j, from, count);
                              write_column(j, from, count);
                              if (!symmetric)
                                  std::fill(count, count + rows, Count{0});
                              at.check();
                          }
                          if (symmetric) {
                              mirror(j0, j1, store.data());
                              for (std::size_t j = j0; j < j1; ++j)
                                  std::fill(store.data() + (j - j0) * rows + j, store.data() + (j - j0 + 1) * rows,
                                            Count{0});
                          }
                      });
    }
};

template <class Count>
void dense(const leaf_groups& groups, std::size_t columns, bool symmetric, precision values,
           void* out, const parallel::options& opt)
{
    const std::size_t rows = groups.references();
    if (values == precision::double_values) {
        const std::vector<double> table = quotients<double>(groups.trees());
        dense_call<Count, double>{groups, table, static_cast<double*>(out), rows, columns, symmetric}
            .run(opt);
    } else {
        const std::vector<float> table = quotients<float>(groups.trees());
        dense_call<Count, float>{groups, table, static_cast<float*>(out), rows, columns, symmetric}
            .run(opt);
    }
}

// --- nearest neighbours -----------------------------------------------------------------

struct neighbor_scratch {
    std::vector<std::uint32_t> touched;
    std::vector<std::uint32_t> histogram;
    std::vector<std::uint32_t> tied;
    std::vector<std::uint32_t> chosen;
};

// The references in an order that keeps those of one leaf near each other: by their
// leaves in the first few trees (a stable counting sort per tree, the last key first;
// trees of wide leaf numbers are passed over). A query's counters of the references in
// one group then share cache lines, in every tree the more its partition resembles
// theirs. Entry p is the reference at place p.
std::vector<std::uint32_t> locality_order(const leaf_map& references)
{
    constexpr std::size_t keys = 4;
    const std::size_t m = references.samples;
    std::vector<std::uint32_t> at(m), next(m), table;
    for (std::size_t p = 0; p < m; ++p)
        at[p] = static_cast<std::uint32_t>(p);
    for (std::size_t t = std::min(keys, references.trees); t-- > 0;) {
        const std::uint32_t* leaves = references.leaves + t * m;
        const std::uint32_t largest = m == 0 ? 0 : *std::max_element(leaves, leaves + m);
        if (largest > counting_limit(m, 0))
            continue;
        table.assign(static_cast<std::size_t>(largest) + 2, 0);
        for (std::size_t p = 0; p < m; ++p)
            ++table[leaves[at[p]] + 1];
        for (std::size_t l = 1; l <= largest + std::size_t{1}; ++l)
            table[l] += table[l - 1];
        for (std::size_t p = 0; p < m; ++p)
            next[table[leaves[at[p]]]++] = at[p];
        at.swap(next);
    }
    return at;
}

template <class Count>
void nearest(const leaf_groups& groups, const std::vector<std::uint32_t>& reference_at,
             std::size_t queries, std::size_t k, double* index, double* prox, const parallel::options& opt)
{
    // Counters are kept by place (see locality_order); ties and outputs go by reference.
    const std::uint32_t* at_place = reference_at.data();
    std::vector<std::uint32_t> place_of(reference_at.size());
    for (std::size_t p = 0; p < reference_at.size(); ++p)
        place_of[reference_at[p]] = static_cast<std::uint32_t>(p);
    const std::size_t m = groups.references();
    const std::size_t trees = groups.trees();
    const std::vector<double> table = quotients<double>(trees);
    const std::size_t threads = static_cast<std::size_t>(std::max(opt.threads, 1));
    std::vector<std::vector<Count>> counts(threads);
    std::vector<neighbor_scratch> scratch(threads);
    const std::size_t items = (queries + query_block - 1) / query_block;
    parallel::run(items, opt, [&](std::size_t item, int worker, const parallel::checkpoint& at) {
        std::vector<Count>& count_store = counts[static_cast<std::size_t>(worker)];
        neighbor_scratch& s = scratch[static_cast<std::size_t>(worker)];
        if (count_store.size() != m) {
            count_store.assign(m, 0);
            s.histogram.assign(trees + 1, 0);
        }
        Count* count = count_store.data();
        const std::size_t q1 = std::min(queries, (item + 1) * query_block);
        for (std::size_t q = item * query_block; q < q1; ++q) {
            s.touched.clear();
            for (std::size_t t = 0; t < trees; ++t) {
                const std::uint32_t* order = groups.order(t);
                const std::uint32_t last = groups.last(q, t);
                for (std::uint32_t p = groups.first(q, t); p < last; ++p) {
                    const std::uint32_t r = order[p];
                    if (count[r]++ == 0)
                        s.touched.push_back(r);
                }
            }
            // The least count that the k best reach: every reference above it is taken,
            // and of those at it the lowest indices.
            s.chosen.clear();
            s.tied.clear();
            if (s.touched.size() <= k) {
                s.chosen = s.touched;
            } else {
                for (std::uint32_t r : s.touched)
                    ++s.histogram[count[r]];
                std::size_t above = 0;
                std::size_t least = trees;
                while (above + s.histogram[least] < k) {
                    above += s.histogram[least];
                    --least;
                }
                for (std::uint32_t r : s.touched) {
                    --s.histogram[count[r]];
                    if (count[r] > least)
                        s.chosen.push_back(r);
                    else if (count[r] == least)
                        s.tied.push_back(r);
                }
                const std::size_t need = k - s.chosen.size();
                std::nth_element(s.tied.begin(), s.tied.begin() + static_cast<std::ptrdiff_t>(need - 1),
                                 s.tied.end(),
                                 [at_place](std::uint32_t x, std::uint32_t y) { return at_place[x] < at_place[y]; });
                s.chosen.insert(s.chosen.end(), s.tied.begin(),
                                s.tied.begin() + static_cast<std::ptrdiff_t>(need));
            }
            std::sort(s.chosen.begin(), s.chosen.end(), [count, at_place](std::uint32_t x, std::uint32_t y) {
                return count[x] != count[y] ? count[x] > count[y] : at_place[x] < at_place[y];
            });
            std::size_t place = 0;
            for (std::uint32_t r : s.chosen) {
                index[q + place * queries] = static_cast<double>(at_place[r]) + 1.0;
                if (prox != nullptr)
                    prox[q + place * queries] = table[count[r]];
                ++place;
            }
            // Fewer touched than k: the untouched references, proximity 0, lowest first.
            for (std::uint32_t r = 0; place < k; ++r) {
                if (count[place_of[r]] != 0)
                    continue;
                index[q + place * queries] = static_cast<double>(r) + 1.0;
                if (prox != nullptr)
                    prox[q + place * queries] = 0.0;
                ++place;
            }
            for (std::uint32_t r : s.touched)
                count[r] = 0;
            at.check();
        }
    });
}

// body(Count{}) with the narrowest counter that holds every count from 0 to trees.
template <class Body>
void with_counter(std::size_t trees, Body&& body)
{
    if (trees <= 0xff)
        body(std::uint8_t{});
    else if (trees <= 0xffff)
        body(std::uint16_t{});
    else
        body(std::uint32_t{});
}

} // namespace

bool find_zero_leaf(const leaf_map& map, std::size_t& sample, std::size_t& tree)
{
    const std::size_t total = map.samples * map.trees;
    const std::uint32_t* end = map.leaves + total;
    const std::uint32_t* at = std::find(map.leaves, end, 0u);
    if (at == end)
        return false;
    const auto place = static_cast<std::size_t>(at - map.leaves);
    sample = place % map.samples;
    tree = place / map.samples;
    return true;
}

float single_quotient(std::uint32_t count, std::uint32_t trees)
{
    if (trees < (1u << 24))
        return static_cast<float>(count) / static_cast<float>(trees);
    // The double quotient q is count / trees rounded once; rounding q to single gives the
    // correctly rounded single unless q fell exactly on the midpoint of two singles, where
    // the exact quotient decides.
    const double q = static_cast<double>(count) / static_cast<double>(trees);
    const float f = static_cast<float>(q);
    if (static_cast<double>(f) == q)
        return f;
    const float below = static_cast<double>(f) < q ? f : std::nextafter(f, 0.0f);
    const float above = static_cast<double>(f) < q ? std::nextafter(f, 2.0f) : f;
    const double mid = (static_cast<double>(below) + static_cast<double>(above)) / 2.0;
    if (q != mid)
        return f;
    // mid = whole * 2^-shift with whole < 2^26; count / trees against it, exactly:
    // count * 2^shift against whole * trees.
    int exponent = 0;
    const double fraction = std::frexp(mid, &exponent);
    const auto whole = static_cast<std::uint64_t>(std::ldexp(fraction, 26));
    const int shift = 26 - exponent;
    const std::uint64_t scaled = whole * trees;
    int order; // sign of count * 2^shift - scaled
    if (shift >= 64) {
        order = 1;
    } else {
        const std::uint64_t high = scaled >> shift;
        const std::uint64_t rest = scaled & ((std::uint64_t{1} << shift) - 1);
        order = count > high ? 1 : count < high ? -1 : rest != 0 ? -1 : 0;
    }
    if (order > 0)
        return above;
    if (order < 0)
        return below;
    std::uint32_t bits;
    std::memcpy(&bits, &below, sizeof bits);
    return (bits & 1u) == 0 ? below : above;
}

leaf_groups::leaf_groups(const leaf_map& references, const leaf_map& queries,
                         const parallel::options& all, double per_thread, const std::uint32_t* reference_at)
    : references_(references.samples), trees_(references.trees),
      order_(references.samples * references.trees), span_(2 * queries.samples * references.trees)
{
    const std::size_t m = references.samples;
    const std::size_t n = queries.samples;
    const std::size_t limit = counting_limit(m, n);
    const parallel::options opt =
        phase(all, group_cost * static_cast<double>(m + n) * static_cast<double>(trees_), per_thread);
    struct scratch {
        std::vector<std::uint32_t> table;
        std::vector<std::uint64_t> pairs;
    };
    std::vector<scratch> thread_scratch(static_cast<std::size_t>(std::max(opt.threads, 1)));
    parallel::run(trees_, opt, [&](std::size_t t, int worker) {
        scratch& s = thread_scratch[static_cast<std::size_t>(worker)];
        const std::uint32_t* ref = references.leaves + t * m;
        const std::uint32_t* query = queries.leaves + t * n;
        std::uint32_t* order = order_.data() + t * m;
        std::uint32_t* span = span_.data();
        const std::uint32_t largest = m == 0 ? 0 : *std::max_element(ref, ref + m);
        if (largest <= limit) {
            // After the placement table[l] is the end of leaf l's group and table[l - 1]
            // its start (no leaf is 0).
            s.table.assign(static_cast<std::size_t>(largest) + 2, 0);
            std::uint32_t* table = s.table.data();
            for (std::size_t r = 0; r < m; ++r)
                ++table[ref[r] + 1];
            for (std::size_t l = 1; l <= largest + std::size_t{1}; ++l)
                table[l] += table[l - 1];
            for (std::size_t p = 0; p < m; ++p)
                order[table[ref[reference_at != nullptr ? reference_at[p] : p]]++] = static_cast<std::uint32_t>(p);
            for (std::size_t q = 0; q < n; ++q) {
                const std::uint32_t leaf = query[q];
                std::uint32_t* at = span + 2 * (q * trees_ + t);
                if (leaf > largest) {
                    at[0] = at[1] = 0;
                } else {
                    at[0] = table[leaf - 1];
                    at[1] = table[leaf];
                }
            }
        } else {
            s.pairs.resize(m);
            for (std::size_t p = 0; p < m; ++p)
                s.pairs[p] = (std::uint64_t{ref[reference_at != nullptr ? reference_at[p] : p]} << 32) | p;
            std::sort(s.pairs.begin(), s.pairs.end());
            for (std::size_t r = 0; r < m; ++r)
                order[r] = static_cast<std::uint32_t>(s.pairs[r]);
            for (std::size_t q = 0; q < n; ++q) {
                const std::uint64_t key = std::uint64_t{query[q]} << 32;
                const auto from = std::lower_bound(s.pairs.begin(), s.pairs.end(), key);
                const auto to = std::upper_bound(from, s.pairs.end(), key | 0xffffffffu);
                std::uint32_t* at = span + 2 * (q * trees_ + t);
                at[0] = static_cast<std::uint32_t>(from - s.pairs.begin());
                at[1] = static_cast<std::uint32_t>(to - s.pairs.begin());
            }
        }
    });
}

bool work_bytes(std::size_t n, std::size_t m, std::size_t t, int threads, std::size_t& bytes)
{
    const std::size_t p = static_cast<std::size_t>(std::max(threads, 1));
    std::size_t order, span, per_thread, all_threads, places, table;
    bytes = 0;
    // The groups and spans; per thread the counting table or the sorted pairs, the
    // counters (a tile's for one map) and the touched list, the quotients; for the
    // neighbours the references' order by leaves, its inverse and its scratch.
    return product(m, t, order) && product(order, 4, order) && product(n, t, span) &&
           product(span, 8, span) && add(bytes, order) && add(bytes, span) &&
           product(counting_limit(m, n) + 2, 4, per_thread) && product(m, 20 + 4 * tile, places) &&
           add(per_thread, places) && product(t + 1, 8, table) && add(per_thread, table) &&
           product(per_thread, p, all_threads) && add(bytes, all_threads) &&
           product(m, 12, places) && add(bytes, places);
}

std::size_t leaf_groups::shared_total() const
{
    std::size_t total = 0;
    for (std::size_t i = 0; i < span_.size(); i += 2)
        total += span_[i + 1] - span_[i];
    return total;
}

void proximity(const leaf_map& a, const leaf_map* b, precision values, void* out,
               const parallel::options& all, double per_thread)
{
    const leaf_map& columns = b != nullptr ? *b : a;
    if (a.samples == 0 || columns.samples == 0)
        return;
    const leaf_groups groups(a, columns, all, per_thread);
    const bool symmetric = b == nullptr;
    const double values_out = static_cast<double>(a.samples) * static_cast<double>(columns.samples);
    const double shared = static_cast<double>(groups.shared_total());
    const parallel::options opt =
        phase(all, count_cost * (symmetric ? shared / 2 : shared) + write_cost * values_out, per_thread);
    with_counter(a.trees, [&](auto zero) {
        dense<decltype(zero)>(groups, columns.samples, symmetric, values, out, opt);
    });
}

void neighbors(const leaf_map& queries, const leaf_map& references, std::size_t k, double* index,
               double* prox, const parallel::options& all, double per_thread)
{
    if (queries.samples == 0 || k == 0)
        return;
    const std::vector<std::uint32_t> reference_at = locality_order(references);
    const leaf_groups groups(references, queries, all, per_thread, reference_at.data());
    const double shared = static_cast<double>(groups.shared_total());
    const parallel::options opt = phase(
        all, 2.0 * count_cost * shared + 20.0 * static_cast<double>(queries.samples * k), per_thread);
    with_counter(references.trees, [&](auto zero) {
        nearest<decltype(zero)>(groups, reference_at, queries.samples, k, index, prox, opt);
    });
}

} // namespace grove
