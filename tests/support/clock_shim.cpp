// Preloaded into a test process (LD_PRELOAD), it moves that process's wall
// clock by an offset the test changes at run time, so that a test can step
// the wall clock without touching the machine's. CLOCK_REALTIME and its
// coarse variant, gettimeofday and time follow the offset; every other clock,
// CLOCK_MONOTONIC above all, is left alone. Not part of the support library:
// it is built as a shared library of its own.
#include <dlfcn.h>
#include <sys/time.h>
#include <time.h>

#include <atomic>

namespace
{

constexpr long long NANOSECONDS_PER_SECOND = 1000000000LL;

std::atomic<long long> offset_ns{0};

typedef int (*clock_gettime_function)(clockid_t, timespec*);

/// The next definition after ours: libc's, or a sanitizer's interceptor when
/// its runtime was preloaded first.
clock_gettime_function next_clock_gettime()
{
    // Looked up lazily: another library's constructor may read the clock
    // before ours would run.
    static std::atomic<clock_gettime_function> next{nullptr};
    clock_gettime_function found = next.load(std::memory_order_acquire);
    if (found == nullptr)
    {
        found = reinterpret_cast<clock_gettime_function>(::dlsym(RTLD_NEXT, "clock_gettime"));
        next.store(found, std::memory_order_release);
    }
    return found;
}

void shift(timespec& at)
{
    long long total = at.tv_sec * NANOSECONDS_PER_SECOND + at.tv_nsec + offset_ns.load(std::memory_order_relaxed);
    long long seconds = total / NANOSECONDS_PER_SECOND;
    long long rest = total % NANOSECONDS_PER_SECOND;
    if (rest < 0)
    {
        rest += NANOSECONDS_PER_SECOND;
        --seconds;
    }
    at.tv_sec = static_cast<time_t>(seconds);
    at.tv_nsec = static_cast<long>(rest);
}

} // namespace

extern "C"
{

/// Moves the wall clock by `nanoseconds` (negative: back); a test finds it
/// with dlsym(RTLD_DEFAULT, "varnel_clock_shim_step"), which is null when the
/// shim is not loaded.
__attribute__((visibility("default"))) void varnel_clock_shim_step(long long nanoseconds)
{
    offset_ns.fetch_add(nanoseconds, std::memory_order_relaxed);
}

__attribute__((visibility("default"))) int clock_gettime(clockid_t id, timespec* at) noexcept
{
    const clock_gettime_function next = next_clock_gettime();
    if (next == nullptr)
        return -1;
    const int result = next(id, at);
    if (result == 0 && (id == CLOCK_REALTIME || id == CLOCK_REALTIME_COARSE))
        shift(*at);
    return result;
}

__attribute__((visibility("default"))) int gettimeofday(timeval* __restrict at, void* __restrict) noexcept
{
    timespec now;
    const int result = clock_gettime(CLOCK_REALTIME, &now);
    if (result == 0)
    {
        at->tv_sec = now.tv_sec;
        at->tv_usec = static_cast<suseconds_t>(now.tv_nsec / 1000);
    }
    return result;
}

__attribute__((visibility("default"))) time_t time(time_t* at) noexcept
{
    timespec now;
    if (clock_gettime(CLOCK_REALTIME, &now) != 0)
        return static_cast<time_t>(-1);
    if (at != nullptr)
        *at = now.tv_sec;
    return now.tv_sec;
}

} // extern "C"
