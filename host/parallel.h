// SPDX-License-Identifier: BSD-3-Clause
// Work of one call split over threads: the calling thread and up to threads - 1 workers
// that live for that call alone. No host header is included and nothing here calls the
// host: the modules' cores use it with raw pointers, and what a caller can observe never
// depends on the thread count.
//
//   parallel::options opt{parallel::threads_for(work, per_thread), poll};
//   parallel::run(items, opt, [&](std::size_t item, int worker) { ... });
//
// Items are handed out in increasing order, one at a time, to whichever thread is free.
// When an item fails (its body throws), no item above it is started; the items below it
// run to their end, and run() then rethrows the failure of the lowest failed item, the
// one that a single thread would have met first. The calling thread asks poll() between
// its items, and while it waits for the workers' last items; when it answers true, no
// further item is started and run() throws interrupted once every thread has stopped.
//
// Items whose length cannot be known beforehand take a third argument, a checkpoint, and
// call its check() between parts of their work: on the calling thread it asks poll(), on
// a worker it asks whether the calling thread has been told to stop; either way it throws
// interrupted then, so that no item keeps the call waiting.
//   parallel::run(items, opt, [&](std::size_t item, int worker, const parallel::checkpoint& c) {
//       for (each part) { ...; c.check(); } });
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <type_traits>
#include <vector>

namespace parallel {

// Whether the host has an interrupt pending (Ctrl-C); asked on the calling thread only.
using interrupt_poll = bool (*)();

struct options {
    int threads = 1;               // the calling thread included; 1 runs everything on it
    interrupt_poll poll = nullptr; // none: the work cannot be interrupted
};

// The call was stopped because the host had an interrupt pending.
class interrupted : public std::exception {
public:
    const char* what() const noexcept override { return "interrupted"; }
};

// The CPUs this process may run on: its affinity mask, asked at each call, and a
// container's CPU quota where one is set, read at the first call. At least 1.
int cpus_available();

// The threads a call may use, read anew at each call: cpus_available(), capped by
// TOOLBOX_THREADS or, when that is not set, by OMP_NUM_THREADS (its first number).
// TOOLBOX_THREADS=1 keeps every call on the calling thread.
int thread_limit();

// From this call on, thread_limit() takes OMP_NUM_THREADS as `value` (nullptr: not set)
// instead of reading it at each call; TOOLBOX_THREADS is still read at each call. For a
// host process in which other libraries set OMP_NUM_THREADS for processes of their own
// (a Python session that has started a Dask cluster): its binding gives the value that
// the process started with, which is what an OpenMP runtime would read.
void hold_omp_num_threads(const char* value);

// The threads worth starting for a call of `work` units, when a thread should have at
// least `per_thread` of them to pay for its start: between 1 and thread_limit().
int threads_for(double work, double per_thread);

// For as long as it lives, the calls that this thread makes take `threads` as their
// limit instead of TOOLBOX_THREADS and OMP_NUM_THREADS, still capped by cpus_available();
// 0 or less leaves the environment's limit. A binding gives its callers' per-call
// thread count (scikit-learn's n_jobs) this way.
class scoped_thread_cap {
public:
    explicit scoped_thread_cap(int threads);
    ~scoped_thread_cap();
    scoped_thread_cap(const scoped_thread_cap&) = delete;
    scoped_thread_cap& operator=(const scoped_thread_cap&) = delete;

private:
    int outer_;
};

namespace detail {
struct shared_state;
}

// What an item asks between parts of its work (see the top of this file).
class checkpoint {
public:
    checkpoint(detail::shared_state& state, interrupt_poll poll, int worker)
        : state_(state), poll_(poll), worker_(worker)
    {
    }
    // Whether the call is being stopped; on the calling thread this asks the host.
    bool stop_requested() const;
    void check() const
    {
        if (stop_requested())
            throw interrupted();
    }
    int worker() const { return worker_; }

private:
    detail::shared_state& state_;
    interrupt_poll poll_;
    int worker_;
};

namespace detail {

struct shared_state {
    std::atomic<std::size_t> next{0};
    // Items from this one on are not started: the lowest failed item, or all after a stop.
    std::atomic<std::size_t> limit;
    // Set by the calling thread when poll() has answered true.
    std::atomic<bool> stopping{false};
    // Workers still in their loop, and the wake-up of the calling thread when the last ends.
    int running = 0;
    std::mutex running_lock;
    std::condition_variable all_ended;
    std::mutex failure_lock;
    std::size_t failed_item;
    std::exception_ptr failure;

    explicit shared_state(std::size_t items) : limit(items), failed_item(items) {}

    void fail(std::size_t item, std::exception_ptr error)
    {
        std::lock_guard<std::mutex> hold(failure_lock);
        if (item < failed_item) {
            failed_item = item;
            failure = std::move(error);
        }
        std::size_t seen = limit.load();
        while (item < seen && !limit.compare_exchange_weak(seen, item)) {
        }
    }

    // The next item to work on, or false when there is none.
    bool take(std::size_t& item)
    {
        item = next.fetch_add(1);
        return item < limit.load();
    }
};

template <class Work>
void call_item(Work& work, std::size_t item, const checkpoint& at)
{
    if constexpr (std::is_invocable_v<Work&, std::size_t, int, const checkpoint&>)
        work(item, at.worker(), at);
    else
        work(item, at.worker());
}

template <class Work>
void work_loop(shared_state& state, Work& work, int worker)
{
    const checkpoint at(state, nullptr, worker);
    std::size_t item;
    while (state.take(item)) {
        try {
            call_item(work, item, at);
        } catch (...) {
            state.fail(item, std::current_exception());
        }
    }
    std::lock_guard<std::mutex> hold(state.running_lock);
    if (--state.running == 0)
        state.all_ended.notify_one();
}

} // namespace detail

inline bool checkpoint::stop_requested() const
{
    if (worker_ != 0 || state_.stopping.load(std::memory_order_relaxed))
        return state_.stopping.load(std::memory_order_relaxed);
    if (poll_ && poll_()) {
        state_.stopping.store(true);
        state_.limit.store(0);
        return true;
    }
    return false;
}

// Calls work(item, worker) once for every item in 0 ... items-1, with worker in
// 0 ... threads-1 naming the thread (0 is the calling thread), so that each thread can keep
// scratch of its own. Returns when every item is done; see the top of this file for
// failures and interrupts.
template <class Work>
void run(std::size_t items, const options& opt, Work&& work)
{
    detail::shared_state state(items);
    const std::size_t wanted = static_cast<std::size_t>(std::max(opt.threads, 1));
    const int threads = static_cast<int>(std::min(wanted, std::max<std::size_t>(items, 1)));

    std::vector<std::thread> workers;
    struct join_all {
        std::vector<std::thread>& threads;
        ~join_all()
        {
            for (auto& t : threads)
                t.join();
        }
    } joined{workers};
    try {
        workers.reserve(static_cast<std::size_t>(threads - 1));
        for (int w = 1; w < threads; ++w) {
            {
                std::lock_guard<std::mutex> hold(state.running_lock);
                ++state.running;
            }
            try {
                workers.emplace_back([&state, &work, w] { detail::work_loop(state, work, w); });
            } catch (...) {
                std::lock_guard<std::mutex> hold(state.running_lock);
                --state.running;
                throw;
            }
        }
    } catch (...) {
        // Fewer threads than asked for: the ones started and this one do all the work.
    }

    const checkpoint at(state, opt.poll, 0);
    std::size_t item;
    for (;;) {
        if (at.stop_requested())
            break;
        if (!state.take(item))
            break;
        try {
            detail::call_item(work, item, at);
        } catch (...) {
            state.fail(item, std::current_exception());
        }
    }
    // The workers' last items may still be long: the host is asked on, every millisecond.
    if (opt.poll) {
        std::unique_lock<std::mutex> hold(state.running_lock);
        while (state.running > 0 &&
               !state.all_ended.wait_for(hold, std::chrono::milliseconds(1), [&] { return state.running == 0; })) {
            if (!state.stopping.load()) {
                hold.unlock();
                at.stop_requested();
                hold.lock();
            }
        }
    }
    for (auto& t : workers)
        t.join();
    workers.clear();

    if (state.stopping.load())
        throw interrupted();
    if (state.failure)
        std::rethrow_exception(state.failure);
}

} // namespace parallel
