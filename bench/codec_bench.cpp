// Encoding and decoding of every datapoint type, the 2-byte float on a
// spread of values, and the building of read and write frames.
#include "samples.hpp"
#include "targets.hpp"

#include <dpt.hpp>
#include <group.hpp>
#include <set.hpp>

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace
{

template <typename T>
typename T::major_type::data zero_record()
{
    return knx::data_point<T>().raw_data;
}

/**
 * Where decoded values go. Storing into it is all the harness adds: taking the
 * value back from memory, as DoNotOptimize does, would read a small record
 * over the byte stores that just wrote it and stall on store forwarding, a
 * cost of the harness and not of the codec.
 */
template <typename V>
V sink;

template <typename T>
void codec_set(benchmark::State& state)
{
    typename T::major_type::set_type value = bench::sample<T>();
    typename T::major_type::data record = zero_record<T>();
    for (auto _ : state)
    {
        benchmark::DoNotOptimize(value);
        T::major_type::set(value, record);
        benchmark::DoNotOptimize(record);
    }
}

template <typename T>
void codec_get(benchmark::State& state)
{
    typename T::major_type::data record = zero_record<T>();
    T::major_type::set(bench::sample<T>(), record);
    for (auto _ : state)
    {
        benchmark::DoNotOptimize(record);
        sink<typename T::major_type::set_type> = T::major_type::get(record);
        benchmark::ClobberMemory();
    }
}

template <typename T>
void frame_read(benchmark::State& state)
{
    const knx::group address(1, 1, 31);
    for (auto _ : state)
    {
        knx::set<T> frame(address);
        benchmark::DoNotOptimize(frame);
    }
}

template <typename T>
void frame_write(benchmark::State& state)
{
    const knx::group address(1, 1, 31);
    typename T::major_type::set_type value = bench::sample<T>();
    for (auto _ : state)
    {
        benchmark::DoNotOptimize(value);
        knx::set<T> frame(address, value);
        benchmark::DoNotOptimize(frame);
    }
}

template <typename T>
void register_type(const std::string& tag)
{
    // The 2-byte float has its own cases below, on many values.
    if (tag != "dpt_9_001")
    {
        benchmark::RegisterBenchmark(("codec_set/" + tag).c_str(), &codec_set<T>);
        benchmark::RegisterBenchmark(("codec_get/" + tag).c_str(), &codec_get<T>);
    }
    benchmark::RegisterBenchmark(("frame_read/" + tag).c_str(), &frame_read<T>);
    benchmark::RegisterBenchmark(("frame_write/" + tag).c_str(), &frame_write<T>);
}

// A size that is a power of two lets the loops wrap with a mask.
constexpr std::size_t SPREAD = 4096;

/// Temperatures, powers and counts of every magnitude the type holds, both
/// signs, with a few zeros, halves and non-numbers among them.
std::vector<float> spread_of_values()
{
    std::mt19937 random(20240601);
    std::uniform_real_distribution<float> magnitude(-2.0f, 5.83f);
    std::vector<float> values(SPREAD);
    for (std::size_t i = 0; i < SPREAD; ++i)
    {
        float value = std::pow(10.0f, magnitude(random));
        if (random() & 1)
            value = -value;
        if (i % 97 == 0)
            value = 0.0f;
        if (i % 211 == 0)
            value = NAN;
        if (i % 113 == 0)
            value = 0.005f;
        values[i] = value;
    }
    return values;
}

void dpt_9_encode_spread(benchmark::State& state)
{
    const std::vector<float> values = spread_of_values();
    knx::dpt_9::data record(0.0f);
    std::size_t i = 0;
    for (auto _ : state)
    {
        knx::dpt_9::set(values[i++ & (SPREAD - 1)], record);
        benchmark::DoNotOptimize(record);
    }
}

void dpt_9_decode_spread(benchmark::State& state)
{
    std::mt19937 random(20240602);
    std::vector<knx::dpt_9::data> records(SPREAD, knx::dpt_9::data(0.0f));
    for (knx::dpt_9::data& record : records)
        record.payload = static_cast<std::uint16_t>(random());
    std::size_t i = 0;
    for (auto _ : state)
    {
        float value = knx::dpt_9::get(records[i++ & (SPREAD - 1)]);
        benchmark::DoNotOptimize(value);
    }
}

void register_dpt_9()
{
    const struct
    {
        const char* name;
        float value;
    } cases[] = {
        {"0", 0.0f},         {"0.005", 0.005f},     {"1", 1.0f},     {"20.47", 20.47f},     {"20.48", 20.48f},
        {"21.5", 21.5f},     {"-30", -30.0f},       {"100", 100.0f}, {"-273.15", -273.15f}, {"1234.5", 1234.5f},
        {"65000", 65000.0f}, {"670700", 670700.0f}, {"1e6", 1e6f},   {"nan", NAN},
    };
    for (const auto& each : cases)
    {
        const float value = each.value;
        benchmark::RegisterBenchmark((std::string("dpt_9_encode/") + each.name).c_str(),
                                     [value](benchmark::State& state) {
                                         knx::dpt_9::data record(0.0f);
                                         float input = value;
                                         for (auto _ : state)
                                         {
                                             benchmark::DoNotOptimize(input);
                                             knx::dpt_9::set(input, record);
                                             benchmark::DoNotOptimize(record);
                                         }
                                     });
        benchmark::RegisterBenchmark((std::string("dpt_9_decode/") + each.name).c_str(),
                                     [value](benchmark::State& state) {
                                         knx::dpt_9::data record(value);
                                         for (auto _ : state)
                                         {
                                             benchmark::DoNotOptimize(record);
                                             float output = knx::dpt_9::get(record);
                                             benchmark::DoNotOptimize(output);
                                         }
                                     });
    }
    benchmark::RegisterBenchmark("dpt_9_encode/spread", &dpt_9_encode_spread);
    benchmark::RegisterBenchmark("dpt_9_decode/spread", &dpt_9_decode_spread);
}

} // namespace

int main(int argc, char** argv)
{
#define REGISTER_TYPE(tag) register_type<knx::tag>(#tag);
    KNX_DPT_TAGS(REGISTER_TYPE)
#undef REGISTER_TYPE
    register_dpt_9();

    bench::each_below("dpt_9_encode/", 20);
    bench::each_below("dpt_9_decode/", 20);
    bench::each_below("codec_set/", 10);
    bench::each_below("codec_get/", 10);
    bench::each_below("frame_write/", 50);
    return bench::run(argc, argv);
}
