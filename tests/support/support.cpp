#include "support.hpp"

#include <debug.hpp>

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <stdexcept>

namespace test
{

std::string locked_buffer::str() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return text;
}

locked_buffer::int_type locked_buffer::overflow(int_type c)
{
    if (traits_type::eq_int_type(c, traits_type::eof()))
        return traits_type::not_eof(c);
    std::lock_guard<std::mutex> lock(mutex);
    text += traits_type::to_char_type(c);
    return c;
}

std::streamsize locked_buffer::xsputn(const char* s, std::streamsize n)
{
    std::lock_guard<std::mutex> lock(mutex);
    text.append(s, static_cast<std::size_t>(n));
    return n;
}

capture::capture(std::ostream& s) : stream(s), previous(s.rdbuf(&buffer)) {}

capture::~capture() { stream.rdbuf(previous); }

namespace
{
std::string read_and_close(std::FILE* file)
{
    std::string text;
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
    while (::waitpid(pid, &wait_status, 0) < 0)
        if (errno != EINTR)
            throw std::runtime_error("waitpid failed");
    child_result result;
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

std::vector<std::uint8_t> hex(const std::string& text)
{
    std::vector<std::uint8_t> out;
    std::istringstream in(text);
    unsigned value = 0;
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
        std::snprintf(piece, sizeof piece, "%02X ", b);
        out += piece;
    }
    if (!out.empty())
        out.pop_back();
    return out;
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
        if (end > i + 1 && text.compare(end, 2, " (") == 0)
        {
            out += '#';
            i = end - 1;
        }
    }
    return out;
}

} // namespace test
