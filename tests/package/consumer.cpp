// A program outside the project that encodes a value through the installed
// library, reaching its headers as <varnel/...>.
#include <varnel/connection.hpp>
#include <varnel/data_point.hpp>

#include <cstdio>
#include <cstring>
#include <type_traits>

static_assert(!std::is_copy_constructible<knx::connection>::value, "one connection, never copied");

int main()
{
    knx::data_point<knx::dpt_9_001> temperature(21.5f);
    const unsigned char expected[] = {0x00, 0x0C, 0x33};
    if (sizeof temperature != 3 || std::memcmp(&temperature, expected, 3) != 0)
    {
        std::puts("consumer: unexpected encoding");
        return 1;
    }
    std::printf("consumer: %s\n", temperature.describe().c_str());
    return 0;
}
