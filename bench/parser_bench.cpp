// The parser on an incoming L_DATA_IND, with pending calls of which one
// matches, and the heap allocations it makes per datagram. std::cout, which
// gets the telegram line, goes to /dev/null (see targets.cpp).
#include "targets.hpp"

#include <config.hpp>
#include <data_point.hpp>
#include <message.hpp>
#include <parser.hpp>

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <string>

namespace
{

std::atomic<std::size_t> allocations{0};

void* counted(std::size_t size)
{
    allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* block = std::malloc(size == 0 ? 1 : size))
        return block;
    throw std::bad_alloc();
}

} // namespace

// Every allocation of the process passes here, the library's included.
void* operator new(std::size_t size) { return counted(size); }
void* operator new[](std::size_t size) { return counted(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept
{
    try
    {
        return counted(size);
    }
    catch (...)
    {
        return nullptr;
    }
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept { return operator new(size, tag); }
void operator delete(void* block) noexcept { std::free(block); }
void operator delete[](void* block) noexcept { std::free(block); }
void operator delete(void* block, std::size_t) noexcept { std::free(block); }
void operator delete[](void* block, std::size_t) noexcept { std::free(block); }

namespace
{

const std::uint16_t LISTENED = 0x091F; // 1/1/31

/// An L_DATA_IND (GroupValueResponse) of 21.5 as a 2-byte float to 1/1/31.
const unsigned char telegram[] = {0x06, 0x10, 0x04, 0x20, 0x00, 0x17, 0x04, 0x07, 0x2A, 0x00, 0x29, 0x00,
                                  0xBC, 0xE0, 0x11, 0x01, 0x09, 0x1F, 0x03, 0x00, 0x40, 0x0C, 0x33};

knx::config configuration()
{
    char program[] = "parser_bench";
    char* argv[] = {program, nullptr};
    return knx::config(1, argv);
}

void record_allocations(benchmark::State& state, std::size_t before)
{
    const std::size_t made = allocations.load(std::memory_order_relaxed) - before;
    state.counters["allocs_per_parse"] = static_cast<double>(made) / static_cast<double>(state.iterations());
}

void parse_l_data_ind(benchmark::State& state)
{
    const auto pending = static_cast<std::size_t>(state.range(0));
    knx::parser parser(configuration());
    // Connected on the telegram's channel, 7.
    parser.parse(boost::asio::const_buffers_1(&parser.get_connection_request(), sizeof(knx::connection_request)), true);
    const unsigned char accepted[] = {0x06, 0x10, 0x02, 0x06, 0x00, 0x14, 0x07, 0x00, 0x08, 0x01,
                                      0x7F, 0x00, 0x00, 0x01, 0x0E, 0x57, 0x04, 0x04, 0x11, 0x01};
    parser.parse(boost::asio::const_buffers_1(accepted, sizeof accepted), false);
    std::size_t delivered = 0;
    for (std::size_t i = 0; i < pending; ++i)
    {
        knx::group address;
        const bool last = i + 1 == pending;
        // The others listen to groups from 2/0/0 on, never to 1/1/31.
        address.set_by_binary_3(last ? LISTENED : static_cast<unsigned short>(0x1000 + i));
        parser.register_call<knx::dpt_9_001>(knx::call<knx::dpt_9_001>(address, [&delivered, last](float&) {
            if (last)
                ++delivered;
        }));
    }

    // Each telegram carries the gateway's next counter, as a gateway sends them.
    unsigned char stamped[sizeof telegram];
    std::memcpy(stamped, telegram, sizeof telegram);
    stamped[8] = 0;
    const boost::asio::const_buffers_1 datagram(stamped, sizeof stamped);
    const std::size_t before = allocations.load(std::memory_order_relaxed);
    for (auto _ : state)
    {
        parser.parse(datagram, false);
        ++stamped[8];
        benchmark::DoNotOptimize(parser.is_reply_tunneling_ack_set());
    }
    record_allocations(state, before);
    if (pending != 0 && delivered != static_cast<std::size_t>(state.iterations()))
        state.SkipWithError("the listener missed telegrams");
}

/// What the telegram line of that datagram needs: the source and group texts,
/// the length in decimal and the value in words.
void telegram_texts(benchmark::State& state)
{
    const knx::l_data* link = reinterpret_cast<const knx::l_data*>(telegram + 12);
    const std::size_t before = allocations.load(std::memory_order_relaxed);
    for (auto _ : state)
    {
        knx::data_point<knx::dpt_9_001> value;
        std::memcpy(static_cast<void*>(&value), telegram + 20, sizeof value);
        std::string source = link->get_source();
        std::string destination = link->get_destination().get_name();
        std::string length = std::to_string(telegram[18] & 0x0F);
        std::string description = value.describe();
        benchmark::DoNotOptimize(source);
        benchmark::DoNotOptimize(destination);
        benchmark::DoNotOptimize(length);
        benchmark::DoNotOptimize(description);
    }
    record_allocations(state, before);
}

} // namespace

BENCHMARK(parse_l_data_ind)->ArgName("pending")->Arg(0)->Arg(1)->Arg(100)->Arg(10000);
BENCHMARK(telegram_texts);

int main(int argc, char** argv)
{
    bench::below({"parse_l_data_ind/pending:1", ""}, 2000, "ns");
    for (const char* run : {"parse_l_data_ind/pending:0", "parse_l_data_ind/pending:1", "parse_l_data_ind/pending:100",
                            "parse_l_data_ind/pending:10000"})
        bench::equal({run, "allocs_per_parse"}, {"telegram_texts", "allocs_per_parse"}, "allocs");
    return bench::run(argc, argv);
}
