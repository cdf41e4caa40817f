/*
 * Implements the codec of every datapoint major type: each set packs a host value into the wire
 * record, and each get unpacks it. Multi-byte fields are held big-endian, through byte swaps that
 * do nothing on a big-endian host. Several single-byte codecs mask in only their own bits and keep
 * the rest of the byte, while some wider ones rewrite the whole record. The file also defines the
 * named constants, reads the local clock for dpt_10_001, and renders values as text in a stream
 * fixed to the classic locale. It ends with the explicit instantiations of dpt::describe that
 * data_point::describe calls.
 */
#include "dpt.hpp"

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/endian/conversion.hpp>
#include <boost/math/special_functions/fpclassify.hpp>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <iomanip>
#include <limits>
#include <locale>
#include <sstream>

namespace knx
{

namespace
{

// The codecs use these rather than the exported functions: a call through the
// library's symbol table could not be inlined.
inline std::uint16_t swap_16(std::uint16_t value)
{
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    // On a little-endian host the two bytes are reversed so the record holds big-endian order; a
    // big-endian host already matches the wire.
    return __builtin_bswap16(value);
#else
    return value;
#endif
}

// Swapping is its own inverse, so both set and get go through the same helper.
inline std::uint32_t swap_32(std::uint32_t value)
{
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    return __builtin_bswap32(value);
#else
    return value;
#endif
}

// Caps a field at its largest legal value instead of masking it: an hour of 30 becomes 23, where
// masking with 0x1F would keep 30.
inline unsigned clamp_to(unsigned value, unsigned top) { return value > top ? top : value; }

/// 2^-exponent, exactly, for the exponents of the 2-byte float and one more.
inline float inverse_power_of_two(int exponent)
{
    // Indexed by exponent 0 to 16: the 4-bit exponent field reaches 15, and the mantissa carry in
    // dpt_9::set can add one more, so callers must stay in that range.
    static const float inverses[] = {1.0f,     0x1p-1f,  0x1p-2f,  0x1p-3f,  0x1p-4f,  0x1p-5f,
                                     0x1p-6f,  0x1p-7f,  0x1p-8f,  0x1p-9f,  0x1p-10f, 0x1p-11f,
                                     0x1p-12f, 0x1p-13f, 0x1p-14f, 0x1p-15f, 0x1p-16f};
    return inverses[exponent];
}

// The single-precision numbers nearest 670760.96 and -671088.64, the ends of
// the 2-byte float's range.
const float largest_2_byte_float = 670760.9375f;
const float smallest_2_byte_float = -671088.625f;

} // namespace

// Exported forms of the inline swaps; each pair performs the same operation because a swap undoes
// itself.
unsigned short host_to_big_endian_16(unsigned short value) { return swap_16(value); }
unsigned int host_to_big_endian_32(unsigned int value) { return swap_32(value); }
unsigned short big_endian_to_host_16(unsigned short value) { return swap_16(value); }
unsigned int big_endian_to_host_32(unsigned int value) { return swap_32(value); }

// ---- codecs

void dpt_1::set(set_type value, data& record) { record = (record & 0xFE) | (value ? 0x01 : 0x00); }

// Only bit 0 carries the value; set keeps the upper seven bits of the record byte, so a bit
// already there survives.
dpt_1::set_type dpt_1::get(const data& record) { return (record & 0x01) != 0; }

// Bit 1 is the control flag and bit 0 the value, with the upper six bits kept; for example, (true,
// false) ORs in 0x02.
void dpt_2::set(set_type value, data& record)
{
    record = (record & 0xFC) | (value.first ? 0x02 : 0x00) | (value.second ? 0x01 : 0x00);
}

dpt_2::set_type dpt_2::get(const data& record) { return set_type((record & 0x02) != 0, (record & 0x01) != 0); }

// Bit 3 is the direction and bits 2 to 0 are the step code, while the upper nibble is kept; a code
// of 9 is masked to 1.
void dpt_3::set(set_type value, data& record)
{
    record = (record & 0xF0) | (value.first ? 0x08 : 0x00) | (value.second & 0x07);
}

dpt_3::set_type dpt_3::get(const data& record)
{
    return set_type((record & 0x08) != 0, static_cast<unsigned char>(record & 0x07));
}

// These one-byte payloads are assigned as they are, without the byte swap the wider payloads need.
void dpt_4::set(set_type value, data& record) { record.payload = value; }
dpt_4::set_type dpt_4::get(const data& record) { return record.payload; }

void dpt_5::set(set_type value, data& record) { record.payload = value; }
dpt_5::set_type dpt_5::get(const data& record) { return record.payload; }

void dpt_6::set(set_type value, data& record) { record.payload = value; }
dpt_6::set_type dpt_6::get(const data& record) { return record.payload; }

// The 16-bit payload is held big-endian on the wire.
void dpt_7::set(set_type value, data& record) { record.payload = swap_16(value); }
dpt_7::set_type dpt_7::get(const data& record) { return swap_16(record.payload); }

// The signed value is swapped as its unsigned bit pattern, so -1 goes out as 0xFFFF, and get casts
// back to recover the sign.
void dpt_8::set(set_type value, data& record) { record.payload = swap_16(static_cast<std::uint16_t>(value)); }
dpt_8::set_type dpt_8::get(const data& record) { return static_cast<short>(swap_16(record.payload)); }

// The APCI and payload are zeroed first, so the encoding is applied to a clean record.
dpt_9::data::data(float value) : apci(0), payload(0) { dpt_9::set(value, *this); }

void dpt_9::set(set_type value, data& record)
{
    std::uint16_t word;
    // Special words come first: NaN or infinity gives 0x7FFF, the invalid-data code; zero gives 0;
    // too large gives 0x7FFE, the largest finite encoding; too small gives 0xF800, mantissa -2048
    // with exponent 15.
    if (boost::math::isnan(value) || boost::math::isinf(value))
        word = 0x7FFF;
    else if (value == 0.0f)
        word = 0x0000;
    else if (value > largest_2_byte_float)
        word = 0x7FFE;
    else if (value < smallest_2_byte_float)
        word = 0xF800;
    else
    {
        // The mantissa counts hundredths. As a trace, 21.5 scales to 2150, log2 is about 11.07, k
        // becomes 12 and the exponent 1. The mantissa rounds 2150 × 0.5 to 1075, and the word is
        // 0x0C33.
        const float scaled = value * 100.0f;
        // The ceiling of the logarithm, computed in integers: equal to std::ceil
        // for every finite float, and never a call into the maths library.
        const float logarithm = log2f(std::fabs(scaled));
        // Truncation goes toward zero, and the bump then yields the ceiling on both signs: 11.07
        // becomes 11 and then 12, while -1.5 becomes -1, already the ceiling.
        int k = static_cast<int>(logarithm);
        if (static_cast<float>(k) < logarithm)
            ++k;
        // A magnitude up to 2^11 needs no shift. Above that, the shift of k - 11 brings the
        // magnitude to at most 2048, the 11-bit limit plus the one carry case handled next.
        int exponent = k >= 11 ? k - 11 : 0;
        // Scaling by an exact power of two gives what dividing by powf(2, e)
        // gives, bit for bit; rounding as boost::math::iround does (both proved
        // in tests/dpt_test.cpp) skips its range checks, which the magnitudes
        // here, below 4096, never need.
        auto mantissa = static_cast<std::int16_t>(round_half_away_from_zero(scaled * inverse_power_of_two(exponent)));
        // Rounding can carry a mantissa just below 2048 up to 2048, one more than
        // 12 bits hold; -2048 is valid.
        if (mantissa == 2048)
        {
            // For example, 2047.6 has k of 11 and exponent 0, but it rounds to 2048; with exponent
            // 1 it becomes round(1023.8), which is 1024.
            ++exponent;
            mantissa = static_cast<std::int16_t>(round_half_away_from_zero(scaled * inverse_power_of_two(exponent)));
        }
        // Masking with 0x87FF keeps the sign bit and the low 11 bits of the two's-complement
        // mantissa, and the exponent fills bits 11 to 14. A mantissa of -100 (0xFF9C) with
        // exponent 0 becomes 0x879C.
        word = static_cast<std::uint16_t>((static_cast<std::uint16_t>(mantissa) & 0x87FF) | ((exponent & 0x0F) << 11));
        // The largest mantissa with the largest exponent is the invalid-data code;
        // a finite value must not become it.
        if (word == 0x7FFF)
            word = 0x7FFE;
    }
    // The word is stored big-endian.
    record.payload = swap_16(word);
}

dpt_9::set_type dpt_9::get(const data& record)
{
    const std::uint16_t word = swap_16(record.payload);
    // The invalid-data code reads back as not-a-number instead of as a value.
    if (word == 0x7FFF)
        return nanf("");
    const int exponent = (word >> 11) & 0x0F;
    // A set sign bit ORs ones into bits 11 to 14, so the 16-bit word reads as the negative
    // two's-complement mantissa; 0x879C gives back -100.
    const auto mantissa = static_cast<std::int16_t>((word & 0x8000) ? (word | 0x7800) : (word & 0x07FF));
    // This reverses set, giving mantissa × 0.01 × 2^exponent: 0x0C33 decodes to 1075 × 0.01 × 2,
    // which is 21.5.
    return (static_cast<float>(mantissa) * 0.01f) * powf(2.0f, exponent);
}

void dpt_10::set(set_type value, data& record)
{
    // The word's top byte, the record's first byte in memory, is kept. Day takes bits 21 to 23 and
    // hour bits 16 to 20. Minute takes bits 8 to 13, and second bits 0 to 5. Day 1 at 14:30:05
    // packs the low three bytes as 0x2E1E05.
    const std::uint32_t kept = swap_32(record) & 0xFF000000u;
    const std::uint32_t word = kept | ((value.day & 0x07u) << 21) | (clamp_to(value.hour, 23) << 16) |
                               (clamp_to(value.minute, 59) << 8) | clamp_to(value.second, 59);
    record = swap_32(word);
}

// Fields are only masked, not clamped, so a received hour can read up to 31 and a minute or second
// up to 63.
dpt_10::set_type dpt_10::get(const data& record)
{
    const std::uint32_t word = swap_32(record);
    time value;
    value.day = (word >> 21) & 0x07;
    value.hour = (word >> 16) & 0x1F;
    value.minute = (word >> 8) & 0x3F;
    value.second = word & 0x3F;
    return value;
}

void dpt_11::set(set_type value, data& record)
{
    // Unlike dpt_10, nothing of the old record is kept, so its first byte is written as zero.
    const std::uint32_t word = (clamp_to(value.day, 31) << 16) | (clamp_to(value.month, 12) << 8) |
                               clamp_to(value.year, 99);
    record = swap_32(word);
}

dpt_11::set_type dpt_11::get(const data& record)
{
    // The word's day (bits 16 to 20) moves to byte 0 and the month (bits 8 to 11) stays in byte 1.
    // The year (bits 0 to 6) moves to byte 2. Day 5, month 3, year 7 thus gives 0x00050307, then
    // fields 0x070305, laid out in memory as 05 03 07.
    const std::uint32_t word = swap_32(record);
    // Assembled in a register and copied in once: three byte stores read back
    // as one word would stall on store forwarding. Day, month and year are the
    // word's first three bytes in memory on either byte order.
    const std::uint32_t fields =
        boost::endian::native_to_little(((word >> 16) & 0x1F) | (word & 0x0F00) | ((word & 0x7F) << 16));
    static_assert(offsetof(date, day) == 0 && offsetof(date, month) == 1 && offsetof(date, year) == 2, "date layout");
    date value;
    // Exactly three bytes are copied; the layout assert above guarantees they land in day, month
    // and year.
    std::memcpy(static_cast<void*>(&value), &fields, 3);
    return value;
}

// Both 32-bit payloads are held big-endian.
void dpt_12::set(set_type value, data& record) { record.payload = swap_32(value); }
dpt_12::set_type dpt_12::get(const data& record) { return swap_32(record.payload); }

void dpt_13::set(set_type value, data& record) { record.payload = swap_32(value); }
dpt_13::set_type dpt_13::get(const data& record) { return swap_32(record.payload); }

void dpt_14::set(set_type value, data& record)
{
    // The value's float bit pattern is swapped to big-endian and written to bytes 1 to 4, so the
    // record's first byte is left untouched.
    const float number = static_cast<float>(value);
    std::uint32_t bits;
    std::memcpy(&bits, &number, sizeof bits);
    bits = swap_32(bits);
    // Byte-wise, so that no swapped pattern is ever loaded as a float.
    std::memcpy(reinterpret_cast<unsigned char*>(&record) + 1, &bits, sizeof bits);
}

dpt_14::set_type dpt_14::get(const data& record)
{
    std::uint32_t bits;
    std::memcpy(&bits, reinterpret_cast<const unsigned char*>(&record) + 1, sizeof bits);
    bits = swap_32(bits);
    float number;
    std::memcpy(&number, &bits, sizeof number);
    // !(number > 0) also catches not-a-number.
    if (!(number > 0.0f))
        return 0;
    // 4294967296 is 2^32. Values at or above it saturate to the type's maximum, zero, negatives
    // and NaN give 0, and the rest truncate toward zero.
    if (number >= 4294967296.0f)
        return std::numeric_limits<set_type>::max();
    return static_cast<set_type>(number);
}

void dpt_15::set(set_type value, data& record)
{
    // Six 4-bit digits fill three bytes, digit_6 in the high nibble of the first; each digit is
    // masked, so values above 15 lose their high bits.
    record.payload[0] = static_cast<std::uint8_t>(((value.digit_6 & 0x0F) << 4) | (value.digit_5 & 0x0F));
    record.payload[1] = static_cast<std::uint8_t>(((value.digit_4 & 0x0F) << 4) | (value.digit_3 & 0x0F));
    record.payload[2] = static_cast<std::uint8_t>(((value.digit_2 & 0x0F) << 4) | (value.digit_1 & 0x0F));
    // The fourth byte holds the four flags in bits 7 to 4 and the index in the low nibble.
    record.payload[3] =
        static_cast<std::uint8_t>((value.error << 7) | (value.permission << 6) | (value.direction << 5) |
                                  (value.encryption << 4) | (value.index & 0x0F));
}

dpt_15::set_type dpt_15::get(const data& record)
{
    set_data value;
    value.digit_6 = record.payload[0] >> 4;
    value.digit_5 = record.payload[0] & 0x0F;
    value.digit_4 = record.payload[1] >> 4;
    value.digit_3 = record.payload[1] & 0x0F;
    value.digit_2 = record.payload[2] >> 4;
    value.digit_1 = record.payload[2] & 0x0F;
    value.error = (record.payload[3] & 0x80) != 0;
    value.permission = (record.payload[3] & 0x40) != 0;
    value.direction = (record.payload[3] & 0x20) != 0;
    value.encryption = (record.payload[3] & 0x10) != 0;
    value.index = record.payload[3] & 0x0F;
    return value;
}

void dpt_16::set(set_type value, data& record)
{
    // The buffer is zero-filled first, so a short string is padded with NULs; a longer one is cut
    // at the buffer's size.
    std::memset(record.text, 0, sizeof record.text);
    std::memcpy(record.text, value.data(), std::min(value.size(), sizeof record.text));
}

// The whole buffer is returned, trailing NULs included, so the string's length always equals the
// buffer size.
dpt_16::set_type dpt_16::get(const data& record) { return std::string(record.text, sizeof record.text); }

// Only six bits are kept: 70 is stored as 6.
void dpt_17::set(set_type value, data& record) { record.payload = value & 0x3F; }
dpt_17::set_type dpt_17::get(const data& record) { return record.payload; }

void dpt_18::set(set_type value, data& record)
{
    // The scene takes bits 0 to 5 and learn bit 7; bit 6 is always written as zero.
    record.payload = static_cast<std::uint8_t>((value.scene & 0x3F) | (value.learn ? 0x80 : 0x00));
}

dpt_18::set_type dpt_18::get(const data& record)
{
    set_data value;
    value.learn = (record.payload & 0x80) != 0;
    value.scene = record.payload & 0x3F;
    return value;
}

void dpt_19::set(set_type value, data& record)
{
    // The first word holds the full year byte, the month, and the day. Its last byte packs
    // day_of_week into bits 5 to 7 and hour into bits 0 to 4.
    const std::uint32_t first = (std::uint32_t(value.year) << 24) | ((value.month & 0x0Fu) << 16) |
                                ((value.day & 0x1Fu) << 8) | ((value.day_of_week & 0x07u) << 5) | (value.hour & 0x1Fu);
    // The second word holds the minute and second in its first two bytes, then nine flags from bit
    // 15 down to bit 7; every other bit stays zero.
    std::uint32_t second = (std::uint32_t(value.minute & 0x3F) << 24) | ((value.second & 0x3Fu) << 16);
    if (value.fault)
        second |= 0x8000;
    if (value.working_day)
        second |= 0x4000;
    if (value.no_working_day)
        second |= 0x2000;
    if (value.no_year)
        second |= 0x1000;
    if (value.no_date)
        second |= 0x0800;
    if (value.no_day_of_week)
        second |= 0x0400;
    if (value.no_time)
        second |= 0x0200;
    if (value.summer_time)
        second |= 0x0100;
    if (value.clock_quality)
        second |= 0x0080;
    record.first_word = swap_32(first);
    record.second_word = swap_32(second);
}

dpt_19::set_type dpt_19::get(const data& record)
{
    const std::uint32_t first = swap_32(record.first_word);
    const std::uint32_t second = swap_32(record.second_word);
    set_data value;
    value.year = first >> 24;
    value.month = (first >> 16) & 0x0F;
    value.day = (first >> 8) & 0x1F;
    value.day_of_week = (first >> 5) & 0x07;
    value.hour = first & 0x1F;
    value.minute = (second >> 24) & 0x3F;
    value.second = (second >> 16) & 0x3F;
    value.fault = (second & 0x8000) != 0;
    value.working_day = (second & 0x4000) != 0;
    value.no_working_day = (second & 0x2000) != 0;
    value.no_year = (second & 0x1000) != 0;
    value.no_date = (second & 0x0800) != 0;
    value.no_day_of_week = (second & 0x0400) != 0;
    value.no_time = (second & 0x0200) != 0;
    value.summer_time = (second & 0x0100) != 0;
    value.clock_quality = (second & 0x0080) != 0;
    return value;
}

// The record is one big-endian word whose second byte holds the value; set rewrites both bytes,
// and get keeps only the low eight bits.
void dpt_20::set(set_type value, data& record) { record = swap_16(value); }
dpt_20::set_type dpt_20::get(const data& record) { return swap_16(record) & 0xFF; }

void dpt_21::set(set_type value, data& record)
{
    // The five status flags take bits 0 to 4 in declaration order; bits 5 to 7 are written as
    // zero.
    record.payload = static_cast<std::uint8_t>(value.out_of_service | (value.fault << 1) | (value.overridden << 2) |
                                               (value.in_alarm << 3) | (value.alarm_unacknowledged << 4));
}

dpt_21::set_type dpt_21::get(const data& record)
{
    set_data value;
    value.out_of_service = (record.payload & 0x01) != 0;
    value.fault = (record.payload & 0x02) != 0;
    value.overridden = (record.payload & 0x04) != 0;
    value.in_alarm = (record.payload & 0x08) != 0;
    value.alarm_unacknowledged = (record.payload & 0x10) != 0;
    return value;
}

void dpt_26::set(set_type value, data& record)
{
    // Unlike dpt_18, the flag sits in bit 6, and bit 7 is written as zero.
    record.payload = static_cast<std::uint8_t>((value.scene & 0x3F) | (value.active ? 0x40 : 0x00));
}

dpt_26::set_type dpt_26::get(const data& record)
{
    set_data value;
    value.scene = record.payload & 0x3F;
    value.active = (record.payload & 0x40) != 0;
    return value;
}

// The value is stored whole, its apci member included, so the record's first byte is replaced too.
void dpt_219::set(set_type value, data& record) { record = value; }
dpt_219::set_type dpt_219::get(const data& record)
{
    // Member by member: a whole-record copy of these seven bytes goes through
    // overlapping stack stores that stall on store forwarding.
    set_type value;
    // Every member is copied, apci included, so the result matches the record byte for byte.
    value.apci = record.apci;
    value.log_number = record.log_number;
    value.alarm_priority = record.alarm_priority;
    value.application_area = record.application_area;
    value.error_class = record.error_class;
    value.attributes = record.attributes;
    value.alarm_status_attributes = record.alarm_status_attributes;
    return value;
}

// The value type is the record itself, copied whole both ways.
void dpt_232::set(set_type value, data& record) { record = value; }
dpt_232::set_type dpt_232::get(const data& record) { return record; }

// ---- constants and clock

const bool dpt_1_001::ON = true;
const bool dpt_1_001::OFF = false;

// Pairs of (control, value), encoded by dpt_2::set as 0x00, 0x02 and 0x03.
const dpt_2::set_type dpt_2_001::NO_CONTROL(false, false);
const dpt_2::set_type dpt_2_001::CONTROL_VALUE_ZERO(true, false);
const dpt_2::set_type dpt_2_001::CONTROL_VALUE_ONE(true, true);

namespace detail
{
dpt_10::time time_of_day(const std::tm& local)
{
    dpt_10::time value;
    // std::tm counts Sunday as 0, but the wire numbers the days 1 to 7, so Sunday becomes 7 and
    // Monday stays 1.
    value.day = static_cast<unsigned char>(local.tm_wday == 0 ? 7 : local.tm_wday);
    value.hour = static_cast<unsigned char>(local.tm_hour);
    value.minute = static_cast<unsigned char>(local.tm_min);
    value.second = static_cast<unsigned char>(local.tm_sec);
    return value;
}
} // namespace detail

dpt_10::time dpt_10_001::now()
{
    // The local wall clock is read at one-second resolution.
    return detail::time_of_day(boost::posix_time::to_tm(boost::posix_time::second_clock::local_time()));
}

// ---- descriptions

namespace
{
/// Writes the pieces into a fresh stream in its default state. The stream
/// takes the global locale, which a client may have changed, so it is given
/// the classic one: no digit grouping, a point before the decimals.
template <typename... Pieces>
std::string words(const Pieces&... pieces)
{
    std::ostringstream out;
    out.imbue(std::locale::classic());
    (out << ... << pieces);
    return out.str();
}
} // namespace

std::string dpt_1_001::describe(const major_type::set_type& value) { return value ? "on" : "off"; }

std::string dpt_2_001::describe(const major_type::set_type& value)
{
    if (!value.first)
        return "no control";
    return value.second ? "control value 1" : "control value 0";
}

std::string dpt_3_007::describe(const major_type::set_type& value)
{
    const char* direction = value.first ? "increase " : "decrease ";
    const int code = value.second & 0x07;
    if (code == 0)
        return words(direction, "break");
    // Step code n stands for 2^(n-1) intervals: code 1 gives 1 and code 7 gives "increase 64
    // intervals".
    return words(direction, powf(2.0f, static_cast<float>(code - 1)), " intervals");
}

// The casts to unsigned or int make character-sized values print as numbers; 65 prints as "ascii
// 65", not as a letter.
std::string dpt_4_001::describe(const major_type::set_type& value) { return words("ascii ", unsigned(value)); }

std::string dpt_5_001::describe(const major_type::set_type& value) { return words(unsigned(value), "%"); }

std::string dpt_6_001::describe(const major_type::set_type& value) { return words(int(value), "%"); }

std::string dpt_7_001::describe(const major_type::set_type& value) { return words(value, " pulses"); }

std::string dpt_8_001::describe(const major_type::set_type& value) { return words(value, " pulses"); }

std::string dpt_9_001::describe(const major_type::set_type& value)
{
    // The literal is split so that the C is not taken as a further hex digit of the escape.
    return words(value, "\xC2\xB0"
                        "C");
}

std::string dpt_10_001::describe(const major_type::set_type& value)
{
    // setw applies only to the next insertion, so it is repeated before each field, while setfill
    // persists. Day 1 at 9:05:03 prints "1 09:05:03 Uhr".
    const auto two = std::setw(2);
    return words(unsigned(value.day), " ", std::setfill('0'), two, unsigned(value.hour), ":", two,
                 unsigned(value.minute), ":", two, unsigned(value.second), " Uhr");
}

std::string dpt_11_001::describe(const major_type::set_type& value)
{
    // Fields print unpadded in stored form, so year 7, month 3, day 5 gives "7-3-5".
    return words(unsigned(value.year), "-", unsigned(value.month), "-", unsigned(value.day));
}

std::string dpt_12_001::describe(const major_type::set_type& value) { return words(value); }

std::string dpt_13_001::describe(const major_type::set_type& value) { return words(value); }

std::string dpt_14_000::describe(const major_type::set_type& value) { return words(value, "m/s"); }

std::string dpt_15_000::describe(const major_type::set_type&) { return words("*** TODO ***"); }

std::string dpt_16_000::describe(const major_type::set_type& value)
{
    // At most 14 characters are shown; NUL padding from get stays between the markers.
    return words("text >>", value.substr(0, 14), "<<");
}

std::string dpt_17_001::describe(const major_type::set_type& value) { return words(unsigned(value)); }

std::string dpt_18_001::describe(const major_type::set_type& value)
{
    return words(value.learn ? "learn " : "activate ", unsigned(value.scene));
}

std::string dpt_19_001::describe(const major_type::set_type& value)
{
    return words(unsigned(value.year), "/", unsigned(value.month), "/", unsigned(value.day), " ", unsigned(value.hour),
                 ":", unsigned(value.minute), ":", unsigned(value.second));
}

std::string dpt_20_011::describe(const major_type::set_type& value) { return words(unsigned(value)); }

std::string dpt_21_001::describe(const major_type::set_type& value)
{
    // The fresh stream lacks boolalpha, so each flag prints as 1 or 0, each followed by a space.
    return words(value.out_of_service, " ", value.fault, " ", value.overridden, " ", value.in_alarm, " ",
                 value.alarm_unacknowledged, " ");
}

std::string dpt_26_001::describe(const major_type::set_type& value)
{
    return words(value.active ? "active " : "inactive ", unsigned(value.scene));
}

std::string dpt_219_001::describe(const major_type::set_type& value)
{
    return words(" log_number ", unsigned(value.log_number), " alarm_priority ", unsigned(value.alarm_priority),
                 " application_area ", unsigned(value.application_area), " error_class ", unsigned(value.error_class),
                 " attributes ", unsigned(value.attributes), " alarm_status_attributes ",
                 unsigned(value.alarm_status_attributes));
}

std::string dpt_232_600::describe(const major_type::set_type& value)
{
    return words(" r ", unsigned(value.r), " g ", unsigned(value.g), " b ", unsigned(value.b));
}

namespace dpt
{
// These are the instantiations the header's data_point::describe links against, one for each tag.
#define KNX_DPT_DESCRIBE(tag) template std::string describe<tag>(const tag::major_type::set_type&);
KNX_DPT_TAGS(KNX_DPT_DESCRIBE)
#undef KNX_DPT_DESCRIBE
} // namespace dpt

std::ostream& operator<<(std::ostream& stream, const dpt_10::time& value)
{
    // Unlike dpt_10_001::describe, fields print unpadded, and the caller's stream keeps its own
    // locale and format state.
    return stream << unsigned(value.day) << " " << unsigned(value.hour) << ":" << unsigned(value.minute) << ":"
                  << unsigned(value.second);
}

} // namespace knx
