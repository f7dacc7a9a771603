// SPDX-License-Identifier: BSD-3-Clause
// The driver of the solver (cgf of cgf.h): it spreads the columns over the workers,
// each of which runs up to eight minimisations in lockstep, serving the lanes that wait
// for the same product together, and writes the console text in column order whoever
// solves a column.
#include "cgf.h"

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <memory>
#include <mutex>
#include <vector>

#include "cgf_parts.h"
#include "minimizer.h"
#include "tarvikutil.h"

namespace coefsolve {

using cgf_parts::fill_atxs;
using cgf_parts::lanes;
using cgf_parts::offset;

namespace {

// The console text of a call, written in column order whoever solves a column: a
// column's counter once every earlier column's lines are written and it has begun, its
// result line once it is done too. On one thread this is the order of the loop itself.
class console_lines {
public:
    console_lines(int N, bool lines, bool progress)
        : lines_(lines), progress_(progress), columns_(lines || progress ? static_cast<std::size_t>(N) : 0)
    {
    }

    void begun(int i)
    {
        if (columns_.empty())
            return;
        std::lock_guard<std::mutex> hold(lock_);
        columns_[static_cast<std::size_t>(i)].begun = true;
        if (i == next_)
            write_counter();
    }

    void done(int i, float fret, int iter, int fcount, int gcount)
    {
        if (columns_.empty())
            return;
        std::lock_guard<std::mutex> hold(lock_);
        columns_[static_cast<std::size_t>(i)] = {true, true, fret, iter, fcount, gcount};
        while (next_ < static_cast<int>(columns_.size()) && columns_[static_cast<std::size_t>(next_)].done) {
            write_counter();
            const column& c = columns_[static_cast<std::size_t>(next_)];
            if (lines_) {
                std::printf("\nfret=%f  niters=%d  fcount=%d  gcount=%d\n", static_cast<double>(c.fret), c.iter,
                            c.fcount, c.gcount);
                std::fflush(stdout);
            }
            ++next_;
            counter_written_ = false;
        }
        if (next_ < static_cast<int>(columns_.size()) && columns_[static_cast<std::size_t>(next_)].begun)
            write_counter();
    }

    // The report of the failure that ended the call, after the lines of every column
    // before the failing one, which the runner has let finish.
    void failed(const fatal_error& e)
    {
        std::lock_guard<std::mutex> hold(lock_);
        write_report(e);
    }

private:
    struct column {
        bool begun;
        bool done;
        float fret;
        int iter, fcount, gcount;
    };

    void write_counter()
    {
        if (progress_ && !counter_written_) {
            std::fprintf(stderr, "\r%d", next_ + 1);
            std::fflush(stderr);
        }
        counter_written_ = true;
    }

    const bool lines_;
    const bool progress_;
    std::mutex lock_;
    std::vector<column> columns_; // none when nothing is written
    int next_ = 0;                // the first column whose result line is not written
    bool counter_written_ = false; // whether next_'s counter is
};

// One column in flight: its unit-offset coefficients and its minimisation.
struct lane {
    explicit lane(int M) : p(M), run(M) {}
    unit_vector p;
    cg_run run;
    int column = -1; // none
    cg_run::need next = cg_run::done;
    int iter = 0;
    float fret = 0.0f;
};

// What one thread of a call owns besides its contexts (one per lane): its lanes, and its
// share of the totals (whole numbers, so their sum does not depend on how the columns
// were shared).
struct alignas(64) worker {
    worker(int M, int count)
    {
        for (int l = 0; l < count; l++)
            lanes.push_back(std::make_unique<lane>(M));
    }
    std::vector<std::unique_ptr<lane>> lanes;
    double iterations = 0.0;
    double fcounts = 0.0;
    double gcounts = 0.0;
};

// Gives back the work arrays on every way out of cgf.
struct work_arrays {
    problem& shared;
    std::vector<context>& contexts;
    work_arrays(const work_arrays&) = delete;
    work_arrays& operator=(const work_arrays&) = delete;
    ~work_arrays() { free_global_arrays(shared, contexts.data(), static_cast<int>(contexts.size())); }
};

} // namespace

namespace {

// What a batch's columns are solved with: the inputs and outputs of cgf.
struct batch_io {
    const double* start;
    const double* signals;
    double* out;
    float ftol;
    console_lines* console;
    parallel::interrupt_poll poll; // asked on the calling thread before each column
};

// Solves columns first ... last - 1 on one worker, as many side by side as it has lanes:
// each lane runs its own column's minimisation, and the lanes that wait for a gradient,
// and then those that wait for a line set-up, are served by one product each. A lane
// whose column ends takes the next column. Every column makes the calls, and gets the
// bits, of a minimisation of its own.
//
// A fatal error of a column ends the columns after it; those before it run to their end,
// and the error of the lowest failing column is thrown, as on a loop over the columns.
// On the calling thread the host is asked for an interrupt before each column but the
// first (the runner asks before that one): when it has one, the columns begun run to
// their end and parallel::interrupted is thrown.
void solve_columns(int first, int last, const batch_io& io, worker& mine, context* contexts, bool calling)
{
    const problem& p = *contexts[0].shared;
    const int L = p.L, M = p.M;
    const int count = static_cast<int>(mine.lanes.size());
    int next_column = first;
    int failed = last; // the lowest failing column, or last
    fatal_error failure("");
    bool stopped = false;

    auto fail = [&](lane& l, const fatal_error& e) {
        if (l.column < failed) {
            failed = l.column;
            failure = e;
        }
        l.column = -1;
    };
    // The lanes at the given need, in column order (a lane takes its columns in
    // increasing order, and the first lane that waits is the lowest column).
    lane* waiting[lanes];
    context* waiting_context[lanes];
    float* points[lanes];
    float* vectors[lanes];
    float values[lanes];
    auto gather = [&](cg_run::need need) {
        int n = 0;
        for (int l = 0; l < count; l++) {
            lane& ln = *mine.lanes[static_cast<std::size_t>(l)];
            if (ln.column >= 0 && ln.column < failed && ln.next == need) {
                waiting[n] = &ln;
                waiting_context[n] = &contexts[l];
                points[n] = ln.p.get();
                vectors[n] = ln.run.direction();
                n++;
            }
        }
        // In column order, so that a failure met by all of them is the lowest column's.
        for (int a = 1; a < n; a++)
            for (int b = a; b > 0 && waiting[b]->column < waiting[b - 1]->column; b--) {
                std::swap(waiting[b], waiting[b - 1]);
                std::swap(waiting_context[b], waiting_context[b - 1]);
                std::swap(points[b], points[b - 1]);
                std::swap(vectors[b], vectors[b - 1]);
            }
        return n;
    };

    for (;;) {
        // Idle lanes take the next columns.
        int taken = 0;
        for (int l = 0; l < count && next_column < failed && !stopped; l++) {
            lane& ln = *mine.lanes[static_cast<std::size_t>(l)];
            if (ln.column >= 0)
                continue;
            if (calling && io.poll && next_column > first && io.poll()) {
                stopped = true;
                break;
            }
            const int i = next_column++;
            context& c = contexts[l];
            ln.column = i;
            io.console->begun(i);
            const double* signal = io.signals + offset(i, L);
            for (int k = 0; k < L; k++)
                c.x[k] = signal[k];
            const double* from = io.start + offset(i, M);
            for (int j = 0; j < M; j++)
                ln.p[j + 1] = static_cast<float>(from[j]);
            c.gcount = 0;
            c.fcount = 0;
            ln.iter = 0;
            ln.fret = 0.0f;
            ln.next = ln.run.start(ln.p.get(), io.ftol, c.ITMAX, &ln.iter, &ln.fret);
            waiting_context[taken++] = &c;
        }
        fill_atxs(waiting_context, taken);

        bool active = false;
        int n = gather(cg_run::gradient);
        if (n > 0) {
            active = true;
            try {
                dfuncs(waiting_context, points, vectors, n);
                for (int r = 0; r < n; r++)
                    waiting[r]->next = waiting[r]->run.gradient_given();
            } catch (const fatal_error& e) {
                fail(*waiting[0], e);
            }
        }
        n = gather(cg_run::setup);
        if (n > 0) {
            active = true;
            try {
                init_f1dims(waiting_context, points, vectors, n, values);
            } catch (const fatal_error& e) {
                fail(*waiting[0], e);
                n = 0;
            }
            for (int r = 0; r < n; r++) {
                try {
                    waiting[r]->next = waiting[r]->run.setup_given(values[r], f1dim, waiting_context[r]);
                } catch (const fatal_error& e) {
                    fail(*waiting[r], e);
                }
            }
        }
        // The columns that have ended.
        for (int l = 0; l < count; l++) {
            lane& ln = *mine.lanes[static_cast<std::size_t>(l)];
            if (ln.column < 0)
                continue;
            if (ln.column > failed) {
                ln.column = -1;
                continue;
            }
            if (ln.next != cg_run::done) {
                active = true;
                continue;
            }
            const context& c = contexts[l];
            mine.iterations += ln.iter;
            mine.fcounts += c.fcount;
            mine.gcounts += c.gcount;
            double* result = io.out + offset(ln.column, M);
            for (int j = 0; j < M; j++)
                result[j] = ln.p[j + 1];
            io.console->done(ln.column, ln.fret, ln.iter, c.fcount, c.gcount);
            ln.column = -1;
            if (next_column < failed && !stopped)
                active = true; // a column to take
        }
        if (!active)
            break;
    }
    if (failed < last)
        throw failure;
    if (stopped)
        throw parallel::interrupted();
}

} // namespace

void cgf(const parameters& given, double* out, double* iterations, double* fcounts, double* gcounts,
         const double* start, const double* signals, int N, double tolerance, int /*unused*/, int progress,
         const parallel::options& threads)
{
    *iterations = 0.0;
    *fcounts = 0.0;
    *gcounts = 0.0;
    const int M = given.M;
    // The columns a worker takes at a time: enough for its lanes to stay busy, few enough
    // that every thread gets some and an interrupt is seen soon; as many workers as the
    // runner will use.
    const int requested = std::max(threads.threads, 1);
    const int per_worker = std::min(lanes, std::max(N, 1));
    const int chunk = std::max(per_worker, std::min(16 * lanes, (N + 2 * requested - 1) / (2 * requested)));
    const int chunks = (N + chunk - 1) / chunk;
    const int count = std::min(requested, std::max(chunks, 1));
    parallel::options spread = threads;
    spread.threads = count;

    problem shared;
    static_cast<parameters&>(shared) = given;
    std::vector<context> contexts(static_cast<std::size_t>(count) * static_cast<std::size_t>(per_worker));
    std::vector<std::unique_ptr<worker>> workers;
    console_lines console(N, given.outflag != 0, progress != 0);
    try {
        work_arrays release_on_exit{shared, contexts};
        init_global_arrays(shared, contexts.data(), static_cast<int>(contexts.size()));
        for (context& c : contexts)
            c.ITMAX = 10;
        for (int w = 0; w < count; w++)
            workers.push_back(std::make_unique<worker>(M, per_worker));
        const batch_io io{start, signals, out, static_cast<float>(tolerance), &console, threads.poll};

        parallel::run(static_cast<std::size_t>(chunks), spread, [&](std::size_t item, int w) {
            const int first = static_cast<int>(item) * chunk;
            solve_columns(first, std::min(N, first + chunk), io, *workers[static_cast<std::size_t>(w)],
                          contexts.data() + static_cast<std::size_t>(w) * static_cast<std::size_t>(per_worker),
                          w == 0);
        });
    } catch (const fatal_error& e) {
        console.failed(e);
        throw;
    }
    for (const auto& mine : workers) {
        *iterations += mine->iterations;
        *fcounts += mine->fcounts;
        *gcounts += mine->gcounts;
    }
}

} // namespace coefsolve
