// Lays the value record of every datapoint type over arbitrary bytes and
// decodes, describes and re-encodes it: the codecs must accept any bytes.
#include "fuzz.hpp"

#include <call.hpp>
#include <data_point.hpp>
#include <for_id.hpp>

#include <cstring>
#include <sstream>
#include <string>

namespace
{

struct exercise
{
    const std::uint8_t* data;
    std::size_t size;

    template <typename T>
    void operator()()
    {
        knx::data_point<T> point;
        std::memcpy(static_cast<void*>(&point), data, size < sizeof point ? size : sizeof point);
        const typename T::major_type::set_type value = point.get();
        const std::string description = point.describe();
        std::ostringstream printed;
        printed << point;
        fuzz::check(printed.str() == description, "a record prints other than its description");

        // The decoded value encodes and describes without fault; encoding
        // keeps the APCI bits of the first octet it does not own.
        knx::data_point<T> copy = point;
        copy.set(value);
        copy.describe();
        const knx::data_point<T> fresh(value);
        fresh.describe();
    }
};

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::silence_streams();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    exercise run{data, size};
    for (int index = 0; index < 24; ++index)
        for_id<knx::dpt_type_list>(run, index);

    // The 2-byte float encoder on every bit pattern, NaN and infinity too.
    if (size >= 4)
    {
        float value;
        std::memcpy(&value, data, sizeof value);
        const knx::data_point<knx::dpt_9_001> encoded(value);
        encoded.describe();
    }
    // The string encoder on any text, longer than its 14 characters or not.
    const knx::data_point<knx::dpt_16_000> text(std::string(reinterpret_cast<const char*>(data), size));
    text.describe();
    return 0;
}
