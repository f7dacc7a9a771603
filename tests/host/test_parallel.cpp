// SPDX-License-Identifier: BSD-3-Clause
// The work runner that every module splits its calls with: every item once, the failure
// that one thread would meet first, interrupts asked on the calling thread, and the
// thread count as the environment caps it.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "parallel.h"
#include "../environment.h"

namespace {

const int thread_counts[] = {1, 2, 3, 8};

TEST(Parallel, EveryItemRunsOnceOnANamedThread)
{
    for (int threads : thread_counts) {
        for (std::size_t items : {0u, 1u, 2u, 7u, 1000u}) {
            std::vector<std::atomic<int>> seen(items);
            std::vector<int> worker_of(items, -1);
            parallel::run(items, {threads, nullptr}, [&](std::size_t item, int worker) {
                ++seen[item];
                worker_of[item] = worker;
            });
            for (std::size_t i = 0; i < items; ++i) {
                EXPECT_EQ(seen[i].load(), 1) << threads << " threads, item " << i;
                EXPECT_GE(worker_of[i], 0);
                EXPECT_LT(worker_of[i], threads);
            }
        }
    }
}

// Items fail at 40 and 700 of 1000; one thread would meet 40 first, and nothing above
// the lowest failure starts once it is known.
TEST(Parallel, TheLowestFailureIsTheOneReported)
{
    for (int threads : thread_counts) {
        std::atomic<std::size_t> highest_started{0};
        std::vector<std::atomic<int>> done(1000);
        try {
            parallel::run(1000, {threads, nullptr}, [&](std::size_t item, int) {
                std::size_t seen = highest_started.load();
                while (item > seen && !highest_started.compare_exchange_weak(seen, item)) {
                }
                if (item == 40 || item == 700)
                    throw std::runtime_error("item " + std::to_string(item));
                ++done[item];
            });
            ADD_FAILURE() << "no failure reported";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "item 40") << threads << " threads";
        }
        for (std::size_t i = 0; i < 40; ++i)
            EXPECT_EQ(done[i].load(), 1) << "item " << i << " below the failure must run";
        if (threads == 1) {
            EXPECT_EQ(highest_started.load(), 40u);
        }
    }
}

// Two failures in flight at once, the higher or the lower one recorded first, so that a
// runner keeping the highest, the first or the last failure it records is caught. The
// calling thread fails first; its failure is recorded before it next asks poll(), and
// only then do the items held on the other threads go on. Higher first: the calling
// thread waits until every other thread holds an item, so that its second item is the
// last one, above theirs, and the lowest of theirs fails after it. Lower first: the other
// threads hold only items taken after the calling thread's first, and all of them fail
// after it. Every wait is for a thread that the runner has started and that holds an
// item, or for the calling thread; with one thread nothing waits.
struct failure_race {
    std::mutex lock;
    std::condition_variable changed;
    std::size_t first_on_caller = SIZE_MAX; // the calling thread's first item
    std::vector<std::size_t> held;          // items that the other threads hold
    bool caller_failed = false;
    bool caller_failure_recorded = false;
};
failure_race* race = nullptr;

bool note_recorded_failure()
{
    std::lock_guard<std::mutex> hold(race->lock);
    if (race->caller_failed) {
        race->caller_failure_recorded = true;
        race->changed.notify_all();
    }
    return false;
}

[[noreturn]] void fail_item(std::size_t item) { throw std::runtime_error("item " + std::to_string(item)); }

TEST(Parallel, TheLowestOfFailuresInFlightTogetherIsReported)
{
    for (bool higher_first : {true, false}) {
        for (int threads : thread_counts) {
            failure_race state;
            race = &state;
            const std::size_t others = static_cast<std::size_t>(threads - 1);
            const std::size_t items = others + 2;
            std::string reported;
            try {
                parallel::run(items, {threads, &note_recorded_failure}, [&](std::size_t item, int worker) {
                    std::unique_lock<std::mutex> hold(state.lock);
                    if (worker != 0) {
                        if (!higher_first) {
                            // Only items taken after the calling thread's are held.
                            state.changed.wait(hold, [&] { return state.first_on_caller != SIZE_MAX; });
                            if (item < state.first_on_caller)
                                return;
                        }
                        state.held.push_back(item);
                        state.changed.notify_all();
                        state.changed.wait(hold, [&] { return state.caller_failure_recorded; });
                        if (!higher_first || item == *std::min_element(state.held.begin(), state.held.end()))
                            fail_item(item);
                        return;
                    }
                    if (state.first_on_caller == SIZE_MAX) {
                        state.first_on_caller = item;
                        state.changed.notify_all();
                    }
                    if (higher_first) {
                        state.changed.wait(hold, [&] { return state.held.size() == others; });
                        if (item + 1 < items)
                            return;
                    } else {
                        state.changed.wait(hold, [&] { return others == 0 || !state.held.empty(); });
                    }
                    state.caller_failed = true;
                    fail_item(item);
                });
                ADD_FAILURE() << "no failure reported";
            } catch (const std::runtime_error& e) {
                reported = e.what();
            }
            race = nullptr;
            std::size_t lowest = higher_first ? items - 1 : state.first_on_caller;
            if (higher_first && !state.held.empty())
                lowest = *std::min_element(state.held.begin(), state.held.end());
            EXPECT_EQ(reported, "item " + std::to_string(lowest))
                << threads << " threads, " << (higher_first ? "higher" : "lower") << " failure recorded first";
            if (threads > 1) {
                EXPECT_FALSE(state.held.empty()) << "the failures were not in flight together";
            }
        }
    }
}

std::atomic<int> polls{0};
std::thread::id caller;
std::atomic<bool> polled_off_caller{false};

bool interrupt_on_third_poll()
{
    if (std::this_thread::get_id() != caller)
        polled_off_caller = true;
    return ++polls >= 3;
}

TEST(Parallel, AnInterruptStopsTheCallOnTheCallingThread)
{
    caller = std::this_thread::get_id();
    for (int threads : thread_counts) {
        polls = 0;
        polled_off_caller = false;
        std::atomic<int> items_run{0};
        EXPECT_THROW(parallel::run(100000, {threads, &interrupt_on_third_poll},
                                   [&](std::size_t, int worker) {
                                       if (worker == 0) {
                                           EXPECT_EQ(std::this_thread::get_id(), caller);
                                       }
                                       // Workers wait for the interrupt: started before
                                       // the calling thread polls, they could otherwise do
                                       // every item first (under wine they do).
                                       while (worker != 0 && polls.load() < 3)
                                           std::this_thread::yield();
                                       ++items_run;
                                   }),
                     parallel::interrupted);
        EXPECT_FALSE(polled_off_caller.load());
        // Workers let go at the third poll may each finish an item or two more before
        // they see the stop.
        EXPECT_LT(items_run.load(), 100000) << threads << " threads";
        if (threads == 1) {
            EXPECT_EQ(items_run.load(), 2);
        }
    }
}

// Items that ask their checkpoint: one that would never end is stopped, on a worker too,
// while the calling thread has no item left and waits.
TEST(Parallel, ACheckpointStopsALongItemOnAnyThread)
{
    caller = std::this_thread::get_id();
    for (int threads : thread_counts) {
        polls = 0;
        polled_off_caller = false;
        EXPECT_THROW(parallel::run(threads, {threads, &interrupt_on_third_poll},
                                   [&](std::size_t, int, const parallel::checkpoint& at) {
                                       for (;;) {
                                           at.check();
                                           std::this_thread::yield();
                                       }
                                   }),
                     parallel::interrupted)
            << threads << " threads";
        EXPECT_FALSE(polled_off_caller.load());
    }
}

// An interrupt wins over a failure met on the way.
TEST(Parallel, AnInterruptIsReportedOverAFailure)
{
    caller = std::this_thread::get_id();
    polls = 1; // the poll after the failed item answers yes
    EXPECT_THROW(parallel::run(10, {1, &interrupt_on_third_poll},
                               [](std::size_t item, int) {
                                   if (item == 0)
                                       throw std::runtime_error("first");
                               }),
                 parallel::interrupted);
}

TEST(Parallel, TheEnvironmentCapsTheThreads)
{
    test_support::scoped_environment toolbox("TOOLBOX_THREADS", nullptr);
    test_support::scoped_environment omp("OMP_NUM_THREADS", nullptr);
    const int cpus = parallel::cpus_available();
    ASSERT_GE(cpus, 1);
    const int over = cpus + 5;
    const std::string over_text = std::to_string(over);
    struct row {
        const char* toolbox;
        const char* omp;
        int expected;
    };
    const row rows[] = {
        {nullptr, nullptr, cpus},
        {"1", nullptr, 1},
        {"1", "4", 1},              // TOOLBOX_THREADS comes first
        {nullptr, "1", 1},
        {nullptr, "1,4", 1},        // the first level of a nested list
        {over_text.c_str(), nullptr, cpus}, // never more than the CPUs
        {"0", "1", 1},              // no count: the next setting holds
        {"many", nullptr, cpus},
        {"-3", nullptr, cpus},
    };
    for (const row& r : rows) {
        toolbox.set(r.toolbox);
        omp.set(r.omp);
        EXPECT_EQ(parallel::thread_limit(), r.expected)
            << "TOOLBOX_THREADS=" << (r.toolbox ? r.toolbox : "(unset)")
            << " OMP_NUM_THREADS=" << (r.omp ? r.omp : "(unset)");
    }
    toolbox.set(nullptr);
    omp.set(nullptr);
    EXPECT_EQ(parallel::threads_for(0.0, 100.0), 1);
    EXPECT_EQ(parallel::threads_for(99.0, 100.0), 1);
    EXPECT_EQ(parallel::threads_for(250.0, 100.0), std::min(2, cpus));
    EXPECT_EQ(parallel::threads_for(1e12, 100.0), cpus);
}

// A thread's own cap (a binding's n_jobs) comes before the environment, for that
// thread alone and while it lives; the CPUs still bound it.
TEST(Parallel, AThreadsCapComesFirst)
{
    test_support::scoped_environment toolbox("TOOLBOX_THREADS", "1");
    const int cpus = parallel::cpus_available();
    {
        parallel::scoped_thread_cap cap(2);
        EXPECT_EQ(parallel::thread_limit(), std::min(2, cpus));
        int other = 0;
        std::thread([&other] { other = parallel::thread_limit(); }).join();
        EXPECT_EQ(other, 1);
        {
            parallel::scoped_thread_cap inner(cpus + 5);
            EXPECT_EQ(parallel::thread_limit(), cpus);
            parallel::scoped_thread_cap none(0); // the environment's limit again
            EXPECT_EQ(parallel::thread_limit(), 1);
        }
        EXPECT_EQ(parallel::thread_limit(), std::min(2, cpus));
    }
    EXPECT_EQ(parallel::thread_limit(), 1);
}

// Run by CTest under `taskset -c 0` with EXPECTED_CPUS=1: the affinity mask is what
// counts, not the machine's CPUs.
TEST(Parallel, TheAffinityMaskBoundsTheCpus)
{
    const char* expected = std::getenv("EXPECTED_CPUS");
    if (expected == nullptr)
        GTEST_SKIP() << "run with EXPECTED_CPUS under a CPU mask";
    EXPECT_EQ(parallel::cpus_available(), std::atoi(expected));
}

} // namespace
