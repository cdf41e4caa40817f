// Shared by the fuzz targets: the libFuzzer entry points and a sink for the
// library's standard output and error lines, which would only slow a run.
#ifndef VARNEL_FUZZ_HPP
#define VARNEL_FUZZ_HPP

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <streambuf>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv);

namespace fuzz
{

/// Swallows every character; overflow never fails, so no stream goes bad.
class null_buffer : public std::streambuf
{
protected:
    int_type overflow(int_type c) override { return traits_type::not_eof(c); }
    std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
};

/// Sends std::cout and std::cerr to a null buffer for the rest of the process.
inline void silence_streams()
{
    static null_buffer sink;
    std::cout.rdbuf(&sink);
    std::cerr.rdbuf(&sink);
}

/// A broken invariant: abort so that libFuzzer keeps the input as a crash.
inline void check(bool holds, const char* what)
{
    if (!holds)
    {
        std::fputs(what, stderr);
        std::fputc('\n', stderr);
        std::abort();
    }
}

} // namespace fuzz

#endif
