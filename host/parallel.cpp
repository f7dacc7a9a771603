// SPDX-License-Identifier: BSD-3-Clause
#include "parallel.h"

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#if defined(_WIN32)
#include <windows.h>
#elif defined(__linux__)
#include <sched.h>
#endif

namespace parallel {
namespace {

// A positive whole number at the start of text ("4", "4,2" as OMP_NUM_THREADS lists
// nested levels); 0 when there is none.
long leading_count(const char* text)
{
    if (text == nullptr)
        return 0;
    // strtol reports overflow only through errno, so it is cleared first; a number too large for
    // long then counts as no number.
    errno = 0;
    char* end = nullptr;
    const long value = std::strtol(text, &end, 10);
    if (end == text || errno != 0 || value <= 0)
        return 0;
    return value;
}

#if defined(__linux__)
int affinity_cpus()
{
    // The mask may be wider than CPU_SETSIZE on large machines: grow until it fits.
    for (int size = 1024; size <= (1 << 20); size *= 2) {
        cpu_set_t* set = CPU_ALLOC(static_cast<std::size_t>(size));
        if (set == nullptr)
            return 0;
        const std::size_t bytes = CPU_ALLOC_SIZE(static_cast<std::size_t>(size));
        CPU_ZERO_S(bytes, set);
        const int got = sched_getaffinity(0, bytes, set);
        const int count = got == 0 ? CPU_COUNT_S(bytes, set) : 0;
        CPU_FREE(set);
        if (got == 0)
            return count;
        // EINVAL is the answer to a mask that is too small, so only that error leads to another
        // round with twice the size.
        if (errno != EINVAL)
            return 0;
    }
    return 0;
}

// The CPUs a cgroup's quota pays for, rounded up; 0 when no quota is set. cgroup v2 says
// "QUOTA PERIOD" (or "max PERIOD") in cpu.max; v1 keeps the two in separate files.
int quota_cpus()
{
    double quota = 0.0, period = 0.0;
    if (std::FILE* f = std::fopen("/sys/fs/cgroup/cpu.max", "r")) {
        char word[32] = {};
        if (std::fscanf(f, "%31s %lf", word, &period) == 2 && std::strcmp(word, "max") != 0)
            quota = std::strtod(word, nullptr);
        std::fclose(f);
    } else if (std::FILE* q = std::fopen("/sys/fs/cgroup/cpu/cpu.cfs_quota_us", "r")) {
        if (std::fscanf(q, "%lf", &quota) != 1)
            quota = 0.0;
        std::fclose(q);
        if (std::FILE* p = std::fopen("/sys/fs/cgroup/cpu/cpu.cfs_period_us", "r")) {
            if (std::fscanf(p, "%lf", &period) != 1)
                period = 0.0;
            std::fclose(p);
        }
    }
    // Written as negations so that NaN is refused too; the -1 that cgroup v1 gives for an
    // unlimited quota also ends here.
    if (!(quota > 0.0) || !(period > 0.0))
        return 0;
    const double cpus = std::ceil(quota / period);
    // A quota of 150000 over a period of 100000 gives 1.5, hence 2 CPUs. The upper bound is
    // applied before the cast, which would be undefined for a value beyond int.
    return cpus < 1.0 ? 1 : cpus > 1e6 ? 1000000 : static_cast<int>(cpus);
}
#endif

} // namespace

int cpus_available()
{
    int cpus = 0;
#if defined(_WIN32)
    DWORD_PTR process = 0, system = 0;
    if (GetProcessAffinityMask(GetCurrentProcess(), &process, &system) && process != 0) {
        for (; process != 0; process &= process - 1)
            ++cpus;
    }
#elif defined(__linux__)
    cpus = affinity_cpus();
    // The quota is read from files once per process: their path lookups cost more than
    // a small call's whole walk. The affinity mask is one system call, asked each time.
    static const int quota = quota_cpus();
    if (quota > 0 && (cpus == 0 || quota < cpus))
        cpus = quota;
#endif
    if (cpus <= 0)
        cpus = static_cast<int>(std::thread::hardware_concurrency());
    return cpus > 0 ? cpus : 1;
}

namespace {
thread_local int caller_cap = 0;
// OMP_NUM_THREADS's count as hold_omp_num_threads() gave it; -1: read at each call.
std::atomic<long> held_omp_count{-1};
}

void hold_omp_num_threads(const char* value) { held_omp_count.store(leading_count(value)); }

// Saves the cap in force before replacing it, so nested scopes restore in reverse order. A count
// of zero or less lifts an outer cap for the scope's duration.
scoped_thread_cap::scoped_thread_cap(int threads) : outer_(caller_cap)
{
    caller_cap = threads > 0 ? threads : 0;
}

scoped_thread_cap::~scoped_thread_cap() { caller_cap = outer_; }

int thread_limit()
{
    if (caller_cap == 1)
        return 1; // whatever the CPUs: a call of one thread asks nothing of the system
    if (caller_cap > 0) {
        const int cpus = cpus_available();
        return caller_cap < cpus ? caller_cap : cpus;
    }
    long cap = leading_count(std::getenv("TOOLBOX_THREADS"));
    if (cap == 0) {
        const long held = held_omp_count.load(std::memory_order_relaxed);
        cap = held >= 0 ? held : leading_count(std::getenv("OMP_NUM_THREADS"));
    }
    const int cpus = cpus_available();
    return cap > 0 && cap < cpus ? static_cast<int>(cap) : cpus;
}

int threads_for(double work, double per_thread)
{
    const int limit = thread_limit();
    if (!(work > 0.0) || !(per_thread > 0.0))
        return 1;
    const double worth = std::floor(work / per_thread);
    if (worth < 1.0)
        return 1;
    // With work 1000 and per_thread 300, worth is 3: a limit of 8 gives 3 threads, a limit of 2
    // gives 2. Comparing as doubles keeps a huge quotient from being cast to int.
    return worth < static_cast<double>(limit) ? static_cast<int>(worth) : limit;
}

} // namespace parallel
