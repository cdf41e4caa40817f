#include "group.hpp"

#include "debug.hpp"

#include <algorithm>
#include <cstddef>
#include <initializer_list>
#include <utility>

namespace knx
{

namespace
{

/// Appends the decimal digits of `value` at `out`; returns the end.
char* put_decimal(char* out, unsigned value)
{
    char digits[5];
    std::size_t count = 0;
    do
    {
        digits[count++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    while (count != 0)
        *out++ = digits[--count];
    return out;
}

/// Builds the text of up to three numbers joined by '/' without a stream,
/// since every telegram that passes the parser rebuilds a group.
std::string join(std::initializer_list<unsigned> parts)
{
    char text[3 * 5 + 2];
    char* end = text;
    for (unsigned part : parts)
    {
        if (end != text)
            *end++ = '/';
        end = put_decimal(end, part);
    }
    return std::string(text, end);
}

/**
 * Reads the numbers between the slashes of a text made of digits and at most
 * two slashes. Refuses an empty part and a number beyond 16 bits, so that
 * "1//2", "/1/2", "1/2/" and "1/65536/2" leave the group as it was instead of
 * being half applied.
 */
bool read_parts(const std::string& text, unsigned short* numbers)
{
    unsigned value = 0;
    bool digits = false;
    for (std::size_t i = 0; i <= text.size(); ++i)
    {
        if (i == text.size() || text[i] == '/')
        {
            if (!digits)
                return false;
            *numbers++ = static_cast<unsigned short>(value);
            value = 0;
            digits = false;
        }
        else
        {
            value = value * 10 + unsigned(text[i] - '0');
            digits = true;
            if (value > 0xFFFF)
                return false;
        }
    }
    return true;
}

} // namespace

group::group() : name("0/0/0"), binary(0) {}

group::group(unsigned char main, unsigned char middle, unsigned char sub) : group()
{
    set_by_number(main, middle, sub);
}

group::group(unsigned char main, unsigned char sub) : group() { set_by_number(main, sub); }

group::group(std::string text) : group() { set_by_name(std::move(text)); }

void group::set_by_number(unsigned short main, unsigned short middle, unsigned short sub)
{
    binary = static_cast<std::uint16_t>((main << 11) | ((middle & 7) << 8) | (sub & 0xFF));
    name = join({unsigned(binary >> 11), unsigned((binary >> 8) & 7), unsigned(binary & 0xFF)});
}

void group::set_by_number(unsigned short main, unsigned short sub)
{
    binary = static_cast<std::uint16_t>((main << 11) | (sub & 0x7FF));
    name = join({unsigned(binary >> 11), unsigned(binary & 0x7FF)});
}

void group::set_by_binary_2(unsigned short value) { set_by_number(value >> 11, value & 0x7FF); }

void group::set_by_binary_3(unsigned short value) { set_by_number(value >> 11, (value >> 8) & 7, value & 0xFF); }

void group::set_by_name(std::string text)
{
    const bool characters_valid = text.find_first_not_of("0123456789/") == std::string::npos;
    const auto slashes = std::count(text.begin(), text.end(), '/');
    if (characters_valid && slashes != 1 && slashes != 2)
    {
        // This report shows the separators as blanks.
        std::replace(text.begin(), text.end(), '/', ' ');
        KNX_ERROR("invalid destination : " << text);
        return;
    }
    unsigned short numbers[3];
    if (!characters_valid || !read_parts(text, numbers))
    {
        KNX_ERROR("invalid destination : " << text);
        return;
    }
    if (slashes == 2)
        set_by_number(numbers[0], numbers[1], numbers[2]);
    else
        set_by_number(numbers[0], numbers[1]);
}

} // namespace knx
