// Preloaded into a test process (LD_PRELOAD), it holds one datagram back: the
// next one that the UDP socket bound to a port the test names sends waits, for
// a time the test sets, before it leaves, as a send does that waits for room
// in a full socket buffer. Every other send is the next definition's,
// unchanged. Built as a shared library of its own, outside the support library.
#include <dlfcn.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>

#include <atomic>
#include <cerrno>

namespace
{

constexpr long long NANOSECONDS_PER_SECOND = 1000000000LL;

std::atomic<unsigned> held_port{0}; // 0: nothing to hold
std::atomic<long long> hold_ns{0};
std::atomic<long long> holds_begun{0};

template <typename Function>
Function next_definition(std::atomic<Function>& cache, const char* name)
{
    // The next definition after ours: libc's, or a sanitizer's interceptor
    // when its runtime was preloaded first.
    Function found = cache.load(std::memory_order_acquire);
    if (found == nullptr)
    {
        found = reinterpret_cast<Function>(::dlsym(RTLD_NEXT, name));
        cache.store(found, std::memory_order_release);
    }
    return found;
}

/// Holds the calling send back once, if `fd` is bound to the port named.
void hold_if_named(int fd)
{
    const unsigned port = held_port.load(std::memory_order_acquire);
    if (port == 0)
        return;
    sockaddr_in local{};
    socklen_t length = sizeof local;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0 || local.sin_family != AF_INET ||
        ntohs(local.sin_port) != port)
        return;
    unsigned expected = port;
    if (!held_port.compare_exchange_strong(expected, 0))
        return;
    holds_begun.fetch_add(1);
    const long long hold = hold_ns.load(std::memory_order_relaxed);
    // On the steady clock: the wall clock may be stepped meanwhile.
    timespec left{static_cast<time_t>(hold / NANOSECONDS_PER_SECOND), static_cast<long>(hold % NANOSECONDS_PER_SECOND)};
    while (::clock_nanosleep(CLOCK_MONOTONIC, 0, &left, &left) == EINTR)
    {
    }
}

/// The send of the next definition `name` on `fd`, held back first if named.
template <typename Function, typename... Arguments>
ssize_t held_then_sent(std::atomic<Function>& next, const char* name, int fd, Arguments... arguments)
{
    hold_if_named(fd);
    const Function found = next_definition(next, name);
    if (found == nullptr)
    {
        errno = ENOSYS;
        return -1;
    }
    return found(fd, arguments...);
}

typedef ssize_t (*sendto_function)(int, const void*, size_t, int, const sockaddr*, socklen_t);
typedef ssize_t (*sendmsg_function)(int, const msghdr*, int);

} // namespace

extern "C"
{

/// Holds the next datagram sent from the socket bound to local UDP `port` back
/// by `nanoseconds`; a test finds it with dlsym(RTLD_DEFAULT,
/// "varnel_send_shim_hold"), which is null when the shim is not loaded.
__attribute__((visibility("default"))) void varnel_send_shim_hold(long long port, long long nanoseconds)
{
    hold_ns.store(nanoseconds, std::memory_order_relaxed);
    held_port.store(static_cast<unsigned>(port), std::memory_order_release);
}

/// How many sends have been held so far, the one being held included.
__attribute__((visibility("default"))) long long varnel_send_shim_holds() { return holds_begun.load(); }

__attribute__((visibility("default"))) ssize_t sendto(int fd, const void* data, size_t size, int flags,
                                                      const sockaddr* to, socklen_t to_length)
{
    static std::atomic<sendto_function> next{nullptr};
    return held_then_sent(next, "sendto", fd, data, size, flags, to, to_length);
}

__attribute__((visibility("default"))) ssize_t sendmsg(int fd, const msghdr* message, int flags)
{
    static std::atomic<sendmsg_function> next{nullptr};
    return held_then_sent(next, "sendmsg", fd, message, flags);
}

} // extern "C"
