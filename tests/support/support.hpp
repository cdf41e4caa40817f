// Helpers shared by the tests.
#ifndef VARNEL_TEST_SUPPORT_HPP
#define VARNEL_TEST_SUPPORT_HPP

#include <gtest/gtest.h>

#include <boost/asio/error.hpp>
#include <boost/function.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <functional>
#include <iosfwd>
#include <locale>
#include <mutex>
#include <sstream>
#include <streambuf>
#include <string>
#include <vector>

namespace test
{

/// What a capture does with what its stream is given.
enum class output
{
    keep,    ///< holds it for text()
    discard, ///< drops it, without growing (a long run prints a line a telegram)
    pass     ///< leaves the stream alone: its text goes where it went before
};

/// A string buffer that several threads may write at once: it keeps no put
/// area, so every character reaches overflow or xsputn, which take its lock.
class locked_buffer : public std::streambuf
{
public:
    explicit locked_buffer(bool keep = true) : keep(keep) {}
    std::string str() const;

protected:
    int_type overflow(int_type c) override;
    std::streamsize xsputn(const char* s, std::streamsize n) override;

private:
    const bool keep;
    mutable std::mutex mutex;
    std::string text;
};

/**
 * Points a stream at another buffer for the lifetime of the object (none: the
 * stream is left alone). Threads may write the stream meanwhile, but the
 * switch itself must not overlap a write: build it before such a thread
 * starts and destroy it after the thread has ended. Redirections of one
 * stream must end in the reverse order of their start; one that does not is
 * a test failure, not a stream left pointing at a buffer gone.
 */
class redirect
{
public:
    redirect(std::ostream& stream, std::streambuf* buffer);
    ~redirect();
    redirect(const redirect&) = delete;
    redirect& operator=(const redirect&) = delete;

private:
    std::ostream& stream;
    std::streambuf* const own;
    std::streambuf* const previous;
};

/// A stream's output kept in a string (or dropped, or passed on, as `what`
/// says) for the lifetime of the object, under redirect's rules.
class capture
{
public:
    explicit capture(std::ostream& stream, output what = output::keep);
    capture(const capture&) = delete;
    capture& operator=(const capture&) = delete;
    /// What the stream was given; empty unless kept.
    std::string text() const { return buffer.str(); }

private:
    locked_buffer buffer; // before `redirection`, which points the stream at it
    redirect redirection;
};

/// How long a test waits for what must come: generous, since a loaded machine
/// may hold a thread back for a second or more, and only a failing test waits
/// it out. Never a bound on how fast something is.
constexpr std::chrono::seconds patience{10};

/// What an upper bound on a duration allows beyond the library's own time, in
/// seconds: a loaded machine may hold a thread back for a second or so. A
/// lower bound needs none: measured from before the library's timer started,
/// it is the timer's own length.
constexpr double slack = 1.5;

/// Waits until `done` holds, looking every 5 ms; false at the deadline.
bool eventually(const std::function<bool()>& done, std::chrono::steady_clock::time_point deadline);
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds timeout = patience);

/// Waits until `capture` holds `text`; false at the deadline.
bool wait_for_text(const capture& capture, const std::string& text, std::chrono::milliseconds timeout = patience);

/// A private directory under /tmp, removed with everything in it.
class temp_dir
{
public:
    temp_dir();
    ~temp_dir();
    temp_dir(const temp_dir&) = delete;
    temp_dir& operator=(const temp_dir&) = delete;
    const std::string& path() const { return own_path; }
    std::string file(const std::string& name) const { return own_path + "/" + name; }

private:
    std::string own_path;
};

/// The whole content of a file, empty when it does not exist.
std::string read_file(const std::string& path);

/// The lines of a file, none when it does not exist.
std::vector<std::string> read_lines(const std::string& path);

/// What a function run in a forked child left behind.
struct child_result
{
    int status = -1; ///< exit status, or 128 + the signal number that ended it
    std::string out;
    std::string err;
};

/**
 * Runs `body` in a forked child whose standard output and error go to files
 * of their own, so the caller can tell the two apart; the child ends with the
 * status `body` returns unless it exits by itself. Changes the child makes to
 * its process (environment, mounts) never reach the test. Call it while no
 * other thread of the test runs.
 */
child_result run_in_child(const std::function<int()>& body);

/// The status a run_in_child body returns when the machine cannot give it
/// what it needs; the parent then skips with the child's standard error.
const int child_skipped = 77;

/// Writes "what: <errno text>" to standard error and returns child_skipped.
int skip_because(const char* what);

/**
 * Moves the calling thread, and the threads and processes it starts from then
 * on, into a new network namespace whose only interface is loopback, up.
 * Nothing sent there can leave the machine, a name lookup included. With
 * `default_route`, loopback also carries a documentation address
 * (198.51.100.1) and the default route, for programs that look for their own
 * address on the way to the rest of the network; without it such a send fails
 * at once. Without CAP_SYS_ADMIN a user namespace of its own holds it, where
 * the kernel grants one. Returns an empty text, or why no namespace can be
 * made (the process then stays where it was); throws std::runtime_error when
 * one was entered but cannot be set up. Call it while the process has one
 * thread: a user namespace is refused to a process with more.
 */
std::string enter_loopback_namespace(bool default_route);

/// An argument vector as a program's main receives it: the program name, the
/// given words, then a null pointer.
class command_line
{
public:
    explicit command_line(const std::vector<std::string>& words, const std::string& program = "test")
        : storage(1, program)
    {
        storage.insert(storage.end(), words.begin(), words.end());
        for (std::string& word : storage)
            pointers.push_back(&word[0]);
        pointers.push_back(nullptr);
    }
    command_line(const command_line&) = delete;
    command_line& operator=(const command_line&) = delete;

    int argc() const { return static_cast<int>(storage.size()); }
    char** argv() { return pointers.data(); }

private:
    std::vector<std::string> storage;
    std::vector<char*> pointers;
};

/// Values as listeners received them on the worker, for a waiting test.
template <typename Value>
class inbox
{
public:
    boost::function<void(Value&)> callback()
    {
        return [this](Value& value) { add(value); };
    }

    void add(const Value& value)
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            values.push_back(value);
        }
        arrived.notify_all();
    }

    bool wait_for_size(std::size_t n, std::chrono::milliseconds timeout)
    {
        std::unique_lock<std::mutex> lock(mutex);
        return arrived.wait_for(lock, timeout, [&] { return values.size() >= n; });
    }

    std::vector<Value> taken() const
    {
        std::lock_guard<std::mutex> lock(mutex);
        return values;
    }

private:
    mutable std::mutex mutex;
    std::condition_variable arrived;
    std::vector<Value> values;
};

/// Whether `operation` throws the system error not_connected.
template <typename Operation>
bool refused_as_not_connected(Operation operation)
{
    try
    {
        operation();
    }
    catch (const boost::system::system_error& e)
    {
        return e.code() == boost::asio::error::not_connected;
    }
    return false;
}

/// The bytes of any object, for comparing wire images.
template <typename T>
std::vector<std::uint8_t> bytes_of(const T& value)
{
    const auto* p = reinterpret_cast<const std::uint8_t*>(&value);
    return std::vector<std::uint8_t>(p, p + sizeof(T));
}

/// Parses "06 10 04 20" into bytes.
std::vector<std::uint8_t> hex(const std::string& text);

/// A record laid over received bytes ("06 10 ..."), as the parser views a datagram.
template <typename T>
T over(const std::string& bytes)
{
    const std::vector<std::uint8_t> raw = hex(bytes);
    EXPECT_EQ(raw.size(), sizeof(T));
    T value;
    std::memcpy(static_cast<void*>(&value), raw.data(), std::min(raw.size(), sizeof(T)));
    return value;
}

/// What the stream's output operator writes for `value`.
template <typename T>
std::string printed(const T& value)
{
    std::ostringstream out;
    out << value;
    return out.str();
}

/// A string buffer that writes "|" where the stream is flushed.
class flush_marking_buffer : public std::stringbuf
{
protected:
    int sync() override
    {
        sputc('|');
        return 0;
    }
};

/// What a flush_marking_buffer holds after `text` was written with a flush
/// right after each line end and nowhere else.
std::string with_flush_marks(const std::string& text);

/// Expects that printing `value` flushes the stream right after each line
/// end and nowhere else.
template <typename T>
void expect_flush_at_each_line_end(const T& value)
{
    flush_marking_buffer buffer;
    std::ostream out(&buffer);
    out << value;
    EXPECT_EQ(buffer.str(), with_flush_marks(printed(value)));
}

/// Formats bytes as "06 10 04 20", for readable failure messages.
std::string to_hex(const std::vector<std::uint8_t>& bytes);

/// An expected error report, with "#" where the site's line number stands.
std::string report(const std::string& file, const std::string& function, const std::string& message);

/// A captured text with every report's line number replaced by "#", so that it
/// can be compared with report().
std::string without_line_numbers(const std::string& text);

/// Groups digits in threes with '.' and writes ',' before the decimals, as
/// many national locales do.
struct grouping_punctuation : std::numpunct<char>
{
    char do_decimal_point() const override { return ','; }
    char do_thousands_sep() const override { return '.'; }
    std::string do_grouping() const override { return "\3"; }
};

/// Makes that locale the global one for the lifetime of the object.
class grouping_global_locale
{
public:
    grouping_global_locale()
        : previous(std::locale::global(std::locale(std::locale::classic(), new grouping_punctuation)))
    {
    }
    ~grouping_global_locale() { std::locale::global(previous); }
    grouping_global_locale(const grouping_global_locale&) = delete;
    grouping_global_locale& operator=(const grouping_global_locale&) = delete;

private:
    std::locale previous;
};

} // namespace test

#endif
