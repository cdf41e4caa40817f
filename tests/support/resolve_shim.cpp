// Preloaded into a test process (LD_PRELOAD), it holds every getaddrinfo call
// of that process back for a time the test sets at run time, so that a test
// can have a connection's resolve still pending when it wants; the lookup
// itself is then the next definition's, unchanged. Built as a shared library
// of its own, outside the support library.
#include <dlfcn.h>
#include <netdb.h>
#include <time.h>

#include <atomic>
#include <cerrno>

namespace
{

constexpr long long NANOSECONDS_PER_SECOND = 1000000000LL;

std::atomic<long long> hold_ns{0};

typedef int (*getaddrinfo_function)(const char*, const char*, const addrinfo*, addrinfo**);

/// The next definition after ours: libc's, or a sanitizer's interceptor when
/// its runtime was preloaded first.
getaddrinfo_function next_getaddrinfo()
{
    static std::atomic<getaddrinfo_function> next{nullptr};
    getaddrinfo_function found = next.load(std::memory_order_acquire);
    if (found == nullptr)
    {
        found = reinterpret_cast<getaddrinfo_function>(::dlsym(RTLD_NEXT, "getaddrinfo"));
        next.store(found, std::memory_order_release);
    }
    return found;
}

} // namespace

extern "C"
{

/// Holds every getaddrinfo call that begins from now on back by `nanoseconds`
/// (0: none); a test finds it with dlsym(RTLD_DEFAULT,
/// "varnel_resolve_shim_hold"), which is null when the shim is not loaded.
__attribute__((visibility("default"))) void varnel_resolve_shim_hold(long long nanoseconds)
{
    hold_ns.store(nanoseconds, std::memory_order_relaxed);
}

__attribute__((visibility("default"))) int getaddrinfo(const char* node, const char* service, const addrinfo* hints,
                                                       addrinfo** result)
{
    const long long hold = hold_ns.load(std::memory_order_relaxed);
    if (hold > 0)
    {
        // On the steady clock: the wall clock may be stepped meanwhile.
        timespec left{static_cast<time_t>(hold / NANOSECONDS_PER_SECOND),
                      static_cast<long>(hold % NANOSECONDS_PER_SECOND)};
        while (::clock_nanosleep(CLOCK_MONOTONIC, 0, &left, &left) == EINTR)
        {
        }
    }
    const getaddrinfo_function next = next_getaddrinfo();
    if (next == nullptr)
        return EAI_SYSTEM;
    return next(node, service, hints, result);
}

} // extern "C"
