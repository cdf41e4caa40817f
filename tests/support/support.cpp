/*
 * Collects output and waits for it in ways that several threads can share. A locked_buffer takes
 * every write under its lock, a redirect points a stream at such a buffer, and a capture owns both
 * in that order. run_in_child forks, sends the child's standard output and error into temporary
 * files, and reads them back after waitpid. enter_loopback_namespace unshares the network
 * namespace, falling back to a user namespace when refused, and then configures loopback through
 * ioctl on a datagram socket. The hex, flush-mark and report helpers build texts that tests
 * compare with what they capture.
 */
#include "support.hpp"

#include <debug.hpp>

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <net/route.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <stdexcept>
#include <thread>

namespace test
{

std::string locked_buffer::str() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return text;
}

// With no put area, every single character arrives here; end-of-file is answered with a non-eof
// value, which the stream takes as success, and when nothing is kept c is still returned so the
// stream never sets badbit.
locked_buffer::int_type locked_buffer::overflow(int_type c)
{
    if (traits_type::eq_int_type(c, traits_type::eof()))
        return traits_type::not_eof(c);
    if (keep)
    {
        std::lock_guard<std::mutex> lock(mutex);
        text += traits_type::to_char_type(c);
    }
    return c;
}

// Reports all n characters as written even when discarding, so a writer never sees a short write.
std::streamsize locked_buffer::xsputn(const char* s, std::streamsize n)
{
    if (keep)
    {
        std::lock_guard<std::mutex> lock(mutex);
        text.append(s, static_cast<std::size_t>(n));
    }
    return n;
}

// previous stays null when no buffer is given, and the destructor uses own being null to know that
// nothing was switched.
redirect::redirect(std::ostream& s, std::streambuf* buffer)
    : stream(s), own(buffer), previous(buffer ? s.rdbuf(buffer) : nullptr)
{
}

redirect::~redirect()
{
    if (own == nullptr)
        return;
    // A later redirection still in place means this one ends out of order; the failure is
    // reported, yet previous is restored anyway.
    if (stream.rdbuf() != own)
        ADD_FAILURE() << "a redirection of the stream ended after one that began later";
    stream.rdbuf(previous);
}

// buffer is constructed before redirection by member order; pass hands redirect a null buffer so
// the stream is untouched, while discard points it at a buffer that drops what it gets.
capture::capture(std::ostream& stream, output what)
    : buffer(what == output::keep), redirection(stream, what == output::pass ? nullptr : &buffer)
{
}

bool eventually(const std::function<bool()>& done, std::chrono::steady_clock::time_point deadline)
{
    // done is tested before the deadline on every round, so it is always tried at least once, even
    // with a deadline already past.
    for (;; std::this_thread::sleep_for(std::chrono::milliseconds(5)))
    {
        if (done())
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
    }
}

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds timeout)
{
    return eventually(done, std::chrono::steady_clock::now() + timeout);
}

bool wait_for_text(const capture& capture, const std::string& text, std::chrono::milliseconds timeout)
{
    return eventually([&] { return capture.text().find(text) != std::string::npos; }, timeout);
}

temp_dir::temp_dir()
{
    char pattern[] = "/tmp/varnel-test-XXXXXX";
    // mkdtemp overwrites the XXXXXX in pattern with the name it created, which is why the array is
    // copied into own_path only afterwards.
    if (!::mkdtemp(pattern))
        throw std::runtime_error("mkdtemp failed");
    own_path = pattern;
}

temp_dir::~temp_dir()
{
    // The error_code overload keeps the destructor from throwing when removal fails.
    std::error_code ignored;
    std::filesystem::remove_all(own_path, ignored);
}

std::string read_file(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    // A file that failed to open yields no characters, so the result is empty.
    text << file.rdbuf();
    return text.str();
}

std::vector<std::string> read_lines(const std::string& path)
{
    std::vector<std::string> lines;
    std::ifstream file(path);
    for (std::string line; std::getline(file, line);)
        lines.push_back(line);
    return lines;
}

namespace
{
std::string read_and_close(std::FILE* file)
{
    std::string text;
    // The child wrote through a descriptor that shares this file's offset, so reading starts only
    // after rewinding to the beginning.
    std::rewind(file);
    char piece[512];
    for (std::size_t n; (n = std::fread(piece, 1, sizeof piece, file)) > 0;)
        text.append(piece, n);
    std::fclose(file);
    return text;
}
} // namespace

child_result run_in_child(const std::function<int()>& body)
{
    std::FILE* out = std::tmpfile();
    std::FILE* err = std::tmpfile();
    if (out == nullptr || err == nullptr)
        throw std::runtime_error("tmpfile failed");
    // Whatever the test has buffered so far would otherwise be written twice,
    // and the second time into the child's files.
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0)
        throw std::runtime_error("fork failed");
    if (pid == 0)
    {
        ::dup2(fileno(out), 1);
        ::dup2(fileno(err), 2);
        // Stays 1 when body throws, so an exception always ends the child with a failing status.
        int status = 1;
        try
        {
            status = body();
        }
        catch (const std::exception& e)
        {
            std::cerr << "threw: " << e.what();
        }
        std::cout.flush();
        std::cerr.flush();
        std::fflush(nullptr);
        // Leaves the test framework's exit handlers to the parent.
        ::_exit(status);
    }
    int wait_status = 0;
    // A wait interrupted by a signal is retried; any other error throws.
    while (::waitpid(pid, &wait_status, 0) < 0)
        if (errno != EINTR)
            throw std::runtime_error("waitpid failed");
    child_result result;
    // A child killed by signal 9, for example, gives 128 + 9 = 137.
    result.status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 128 + WTERMSIG(wait_status);
    result.out = read_and_close(out);
    result.err = read_and_close(err);
    return result;
}

int skip_because(const char* what)
{
    std::cerr << what << ": " << std::strerror(errno);
    return child_skipped;
}

namespace
{

std::string failed(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

/// True when loopback is the namespace's only interface.
bool only_loopback()
{
    struct if_nameindex* interfaces = ::if_nameindex();
    if (interfaces == nullptr)
        return false;
    bool only_lo = true;
    // The list ends at an entry with index 0; any name other than lo makes the result false.
    for (const struct if_nameindex* i = interfaces; i->if_index != 0; ++i)
        only_lo = only_lo && std::string(i->if_name) == "lo";
    ::if_freenameindex(interfaces);
    return only_lo;
}

bool write_file(const char* path, const std::string& text)
{
    const int fd = ::open(path, O_WRONLY);
    if (fd < 0)
        return false;
    // A short write counts as a failure.
    const bool whole = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    return whole;
}

sockaddr ipv4(std::uint32_t address)
{
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_addr.s_addr = htonl(address);
    sockaddr out;
    // sockaddr and sockaddr_in have the same size here, and the ifreq and rtentry fields filled
    // from this are typed sockaddr.
    std::memcpy(&out, &in, sizeof out);
    return out;
}

} // namespace

std::string enter_loopback_namespace(bool default_route)
{
    if (::unshare(CLONE_NEWNET) != 0)
    {
        // Without CAP_SYS_ADMIN a user namespace of its own, where the kernel
        // grants one, owns the network namespace and the right to set it up;
        // the ids stay the same.
        const std::string refused = failed("unshare(CLONE_NEWNET)");
        const std::string uid = std::to_string(::geteuid());
        const std::string gid = std::to_string(::getegid());
        if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0)
            return refused + "; " + failed("unshare(CLONE_NEWUSER | CLONE_NEWNET)");
        // Maps only the process's own ids onto themselves; setgroups must be denied before gid_map
        // is written, or the kernel refuses the unprivileged mapping.
        if (!write_file("/proc/self/uid_map", uid + " " + uid + " 1") || !write_file("/proc/self/setgroups", "deny") ||
            !write_file("/proc/self/gid_map", gid + " " + gid + " 1"))
            throw std::runtime_error(failed("mapping the ids into the user namespace"));
    }
    // The process has left the host's network: from here on a failure is a
    // fault of this set-up, never a reason to go back.
    if (!only_loopback())
        throw std::runtime_error("the new network namespace holds more than loopback");

    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0)
        throw std::runtime_error(failed("socket"));
    std::string error;
    // After the first failure the later requests are skipped, so error keeps the text of the step
    // that failed first.
    const auto control = [&](unsigned long request, void* argument, const char* what) {
        if (error.empty() && ::ioctl(fd, request, argument) != 0)
            error = failed(what);
    };
    // A new namespace starts with loopback down.
    ifreq flags{};
    // Copies at most IFNAMSIZ - 1 characters, so the zeroed last byte always ends the name.
    std::strncpy(flags.ifr_name, "lo", IFNAMSIZ - 1);
    // The flags are read first so that setting IFF_UP keeps the interface's other flags.
    control(SIOCGIFFLAGS, &flags, "SIOCGIFFLAGS lo");
    flags.ifr_flags = static_cast<short>(flags.ifr_flags | IFF_UP);
    control(SIOCSIFFLAGS, &flags, "SIOCSIFFLAGS lo");
    if (default_route)
    {
        ifreq alias{};
        std::strncpy(alias.ifr_name, "lo:1", IFNAMSIZ - 1);
        alias.ifr_addr = ipv4(0xC6336401); // 198.51.100.1
        control(SIOCSIFADDR, &alias, "SIOCSIFADDR lo:1");
        char device[] = "lo";
        rtentry route{};
        // A zero destination and mask make this the default route, sent out through lo.
        route.rt_dst = ipv4(0);
        route.rt_genmask = ipv4(0);
        route.rt_flags = RTF_UP;
        route.rt_dev = device;
        control(SIOCADDRT, &route, "SIOCADDRT default dev lo");
    }
    ::close(fd);
    // The socket is already closed when the first failure is thrown.
    if (!error.empty())
        throw std::runtime_error(error);
    return std::string();
}

std::vector<std::uint8_t> hex(const std::string& text)
{
    std::vector<std::uint8_t> out;
    std::istringstream in(text);
    unsigned value = 0;
    // Reads hexadecimal tokens separated by whitespace, stopping at the first one that does not
    // parse; values above 255 are truncated, so "1FF" gives 0xFF.
    while (in >> std::hex >> value)
        out.push_back(static_cast<std::uint8_t>(value));
    return out;
}

std::string to_hex(const std::vector<std::uint8_t>& bytes)
{
    std::string out;
    char piece[4];
    for (std::uint8_t b : bytes)
    {
        // Four bytes hold two digits, a space and the terminating zero; the last space is removed
        // after the loop.
        std::snprintf(piece, sizeof piece, "%02X ", b);
        out += piece;
    }
    if (!out.empty())
        out.pop_back();
    return out;
}

std::string with_flush_marks(const std::string& text)
{
    std::string marked;
    for (char c : text)
        marked += c == '\n' ? std::string("\n|") : std::string(1, c);
    return marked;
}

std::string report(const std::string& file, const std::string& function, const std::string& message)
{
    // The line number varies with the source; callers compare around it.
    return knx::COLOR_ERROR + file + ":" + "#" + " (" + function + ") ERROR >> " + knx::COLOR_RESET + message + "\n";
}

std::string without_line_numbers(const std::string& text)
{
    // Replaces every ":<digits> (" with ":# (".
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i)
    {
        out += text[i];
        if (text[i] != ':')
            continue;
        std::size_t end = i + 1;
        while (end < text.size() && text[end] >= '0' && text[end] <= '9')
            ++end;
        // In "x.cpp:42 (f)" the digits 42 are followed by " (", so the output gets "#"; ":12x" and
        // ": (" stay unchanged.
        if (end > i + 1 && text.compare(end, 2, " (") == 0)
        {
            out += '#';
            // Moves i to the last digit, so the loop's ++i goes on at the space.
            i = end - 1;
        }
    }
    return out;
}

} // namespace test
