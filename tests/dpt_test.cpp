/*
 * Checks the KNX datapoint codecs. Each dpt_N's set writes a value into a raw record laid over
 * wire bytes, and its get reads the value back; the tests compare those bytes as hex text. record
 * builds a record from hex, encode runs set over a chosen starting record so the bits set keeps
 * are visible, and decode runs get on bytes as received. The two-byte float is checked over every
 * 16-bit word and against a reference encoder over a wide spread of floats, and
 * round_half_away_from_zero is checked against boost::math::iround. Further tests cover byte
 * order, describe texts, locale independence, printing and the local time of day.
 */
#include <dpt.hpp>

#include "support.hpp"

#include <boost/math/special_functions/fpclassify.hpp>
#include <boost/math/special_functions/round.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iostream>
#include <limits>
#include <locale>
#include <sstream>
#include <string>

namespace
{

/// A record of major type M laid over the bytes of `text`, as received.
template <typename M>
typename M::data record(const std::string& text)
{
    // The hex text must hold exactly one byte for each byte of the record. A mismatch is reported
    // through EXPECT_EQ, and the test goes on.
    const std::vector<std::uint8_t> bytes = test::hex(text);
    EXPECT_EQ(bytes.size(), sizeof(typename M::data)) << text;
    // Some records have no default constructor; the bytes are the whole value.
    union holder
    {
        // The empty constructor constructs no member, so no constructor of M::data runs. The
        // record's contents come only from the memcpy below.
        holder() {}
        typename M::data value;
    } h;
    // The first byte is the record's leading octet; the dpt_219 and dpt_232 checks read it back as
    // apci.
    std::memcpy(&h.value, bytes.data(), sizeof h.value);
    return h.value;
}

/// The bytes of the record after `set` of `value` over the record `before`.
template <typename M>
std::string encode(typename M::set_type value, const std::string& before)
{
    // Starting from before rather than from zero shows which bits set leaves alone. For example,
    // dpt_1 true over 80 gives 81: the top bits are kept and only bit 0 is set.
    typename M::data target = record<M>(before);
    M::set(value, target);
    return test::to_hex(test::bytes_of(target));
}

template <typename M>
typename M::set_type decode(const std::string& bytes)
{
    // Reads the value straight from the given bytes with no set beforehand, so get's own masking
    // of stray bits is what the tests see.
    return M::get(record<M>(bytes));
}

// Each field is cast to unsigned char without checks. Out-of-range values such as hour 25
// therefore reach set unchanged, and the tests can see its clamping.
knx::dpt_10::time time_of(int day, int hour, int minute, int second)
{
    knx::dpt_10::time t;
    t.day = static_cast<unsigned char>(day);
    t.hour = static_cast<unsigned char>(hour);
    t.minute = static_cast<unsigned char>(minute);
    t.second = static_cast<unsigned char>(second);
    return t;
}

// The year is the byte as stored; 99 is encoded as 63 hex.
knx::dpt_11::date date_of(int day, int month, int year)
{
    knx::dpt_11::date d;
    d.day = static_cast<unsigned char>(day);
    d.month = static_cast<unsigned char>(month);
    d.year = static_cast<unsigned char>(year);
    return d;
}

// Digits 1 to 6 are fixed, so their packing always shows as the bytes 12 34 56 ahead of the flag
// octet.
knx::dpt_15::set_data access(bool error, bool permission, bool direction, bool encryption, int index)
{
    knx::dpt_15::set_data a{
        1, 2, 3, 4, 5, 6, error, permission, direction, encryption, static_cast<unsigned char>(index)};
    return a;
}

// Only year, day of week and clock quality vary. Month 06, day 0E, minute 05 and second 03
// therefore stay the same in every image.
knx::dpt_19::set_data date_time(int year, int day_of_week, bool clock_quality)
{
    knx::dpt_19::set_data v{};
    v.year = static_cast<unsigned char>(year);
    v.month = 6;
    v.day = 14;
    v.day_of_week = static_cast<unsigned char>(day_of_week);
    v.hour = 8;
    v.minute = 5;
    v.second = 3;
    v.clock_quality = clock_quality;
    return v;
}

// A named pair of computed and expected texts, so a failing table row reports its case name.
struct image
{
    const char* what;
    std::string actual;
    std::string expected;
};

TEST(dpt, byte_order_puts_the_most_significant_byte_first)
{
    // The stored bytes are 12 then 34 in memory whatever the host's order, and the reverse
    // conversions give back the host values.
    const unsigned short s = knx::host_to_big_endian_16(0x1234);
    const unsigned int i = knx::host_to_big_endian_32(0x12345678);
    EXPECT_EQ(test::to_hex(test::bytes_of(s)), "12 34");
    EXPECT_EQ(test::to_hex(test::bytes_of(i)), "12 34 56 78");
    EXPECT_EQ(knx::big_endian_to_host_16(s), 0x1234);
    EXPECT_EQ(knx::big_endian_to_host_32(i), 0x12345678u);
}

TEST(dpt, encodings_match_the_wire_images)
{
    // Worked examples: dimming {true, 5} over A0 gives AD, because the high nibble A stays, bit 3
    // is set for true and 5 fills the low three bits. Time of day 1 12:30:45 gives 2C for the day
    // in bits 7 to 5 plus hour 12, then 1E and 2D. The largest unsigned for dpt_14 becomes 4F 80
    // 00 00, the float that is 2^32, since no float holds 2^32 - 1. Access index 0x1F is masked to
    // 4 bits, giving CF with error and permission set.
    const image images[] = {
        {"switch on keeps the apci bits", encode<knx::dpt_1>(true, "80"), "81"},
        {"switch off keeps the apci bits", encode<knx::dpt_1>(false, "FF"), "FE"},
        {"no control", encode<knx::dpt_2>(knx::dpt_2_001::NO_CONTROL, "C0"), "C0"},
        {"control value zero", encode<knx::dpt_2>(knx::dpt_2_001::CONTROL_VALUE_ZERO, "C1"), "C2"},
        {"control value one", encode<knx::dpt_2>(knx::dpt_2_001::CONTROL_VALUE_ONE, "00"), "03"},
        {"dimming step 5 keeps the high nibble", encode<knx::dpt_3>({true, 5}, "A0"), "AD"},
        {"dimming step 7", encode<knx::dpt_3>({true, 7}, "00"), "0F"},
        {"dimming clears bit 2 and masks the code", encode<knx::dpt_3>({false, 0xF9}, "8F"), "81"},
        {"character", encode<knx::dpt_4>('A', "80 00"), "80 41"},
        {"percentage is the raw octet", encode<knx::dpt_5>(255, "00 00"), "00 FF"},
        {"signed percentage", encode<knx::dpt_6>(-1, "00 00"), "00 FF"},
        {"pulses", encode<knx::dpt_7>(0x1234, "80 00 00"), "80 12 34"},
        {"pulse difference", encode<knx::dpt_8>(-2, "00 00 00"), "00 FF FE"},
        {"time of day keeps the first octet", encode<knx::dpt_10>(time_of(1, 12, 30, 45), "80 FF FF FF"),
         "80 2C 1E 2D"},
        {"time of day clamps hour and minute", encode<knx::dpt_10>(time_of(0, 25, 75, 60), "00 00 00 00"),
         "00 17 3B 3B"},
        {"time of day masks the day", encode<knx::dpt_10>(time_of(9, 0, 0, 0), "00 00 00 00"), "00 20 00 00"},
        {"date clears the first octet", encode<knx::dpt_11>(date_of(31, 12, 99), "80 00 00 00"), "00 1F 0C 63"},
        {"date clamps", encode<knx::dpt_11>(date_of(40, 13, 120), "00 00 00 00"), "00 1F 0C 63"},
        {"date lets month 0 pass", encode<knx::dpt_11>(date_of(1, 0, 0), "00 00 00 00"), "00 01 00 00"},
        {"unsigned counter", encode<knx::dpt_12>(1, "80 FF FF FF FF"), "80 00 00 00 01"},
        {"counter", encode<knx::dpt_13>(1, "00 00 00 00 00"), "00 00 00 00 01"},
        {"quantity is the float of the value", encode<knx::dpt_14>(3, "A5 00 00 00 00"), "A5 40 40 00 00"},
        {"quantity of the largest value", encode<knx::dpt_14>(4294967295u, "00 00 00 00 00"), "00 4F 80 00 00"},
        {"access data", encode<knx::dpt_15>(access(false, false, false, true, 3), "00 00 00 00 00"), "00 12 34 56 13"},
        {"access direction", encode<knx::dpt_15>(access(false, false, true, false, 0), "00 00 00 00 00"),
         "00 12 34 56 20"},
        {"access error, permission, index masked",
         encode<knx::dpt_15>(access(true, true, false, false, 0x1F), "00 00 00 00 00"), "00 12 34 56 CF"},
        {"text is NUL-filled", encode<knx::dpt_16>("abc", "80 FF FF FF FF FF FF FF FF FF FF FF FF FF FF"),
         "80 61 62 63 00 00 00 00 00 00 00 00 00 00 00"},
        {"text keeps 14 characters",
         encode<knx::dpt_16>("abcdefghijklmnopqrst", "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"),
         "00 61 62 63 64 65 66 67 68 69 6A 6B 6C 6D 6E"},
        {"text copies inner NULs",
         encode<knx::dpt_16>(std::string("a\0b", 3), "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"),
         "00 61 00 62 00 00 00 00 00 00 00 00 00 00 00"},
        {"scene number is masked", encode<knx::dpt_17>(0xFF, "80 00"), "80 3F"},
        {"scene control", encode<knx::dpt_18>({true, 5}, "00 00"), "00 85"},
        {"scene control masks the scene", encode<knx::dpt_18>({false, 0xFF}, "00 FF"), "00 3F"},
        {"date and time", encode<knx::dpt_19>(date_time(115, 5, false), "80 00 00 00 00 00 00 00 00"),
         "80 73 06 0E A8 05 03 00 00"},
        {"date and time, raw year and clock quality",
         encode<knx::dpt_19>(date_time(255, 0, true), "00 00 00 00 00 00 00 00 00"), "00 FF 06 0E 08 05 03 00 80"},
        {"one-byte enumeration clears the first octet", encode<knx::dpt_20>(7, "80 00"), "00 07"},
        {"status bits", encode<knx::dpt_21>({true, false, false, true, false}, "80 E0"), "80 09"},
        {"status bits, all", encode<knx::dpt_21>({true, true, true, true, true}, "00 00"), "00 1F"},
        {"scene information", encode<knx::dpt_26>({5, true}, "00 00"), "00 45"},
        {"scene information masks the scene", encode<knx::dpt_26>({0xFF, false}, "00 00"), "00 3F"},
        {"alarm information copies the first octet",
         encode<knx::dpt_219>({0x40, 1, 2, 3, 4, 5, 6}, "80 00 00 00 00 00 00"), "40 01 02 03 04 05 06"},
        {"colour copies the first octet", encode<knx::dpt_232>({0x00, 255, 128, 0}, "80 00 00 00"), "00 FF 80 00"},
    };
    for (const image& i : images)
        EXPECT_EQ(i.actual, i.expected) << i.what;
}

TEST(dpt, access_flags_each_have_their_own_bit)
{
    // Error alone gives 80 in the last octet and permission alone gives 40, so the two flags use
    // separate bits.
    knx::dpt_15::set_data a = access(false, false, false, false, 0);
    a.error = true;
    EXPECT_EQ(encode<knx::dpt_15>(a, "00 00 00 00 00"), "00 12 34 56 80");
    a = access(false, true, false, false, 0);
    EXPECT_EQ(encode<knx::dpt_15>(a, "00 00 00 00 00"), "00 12 34 56 40");
}

TEST(dpt, date_and_time_flags_each_have_their_own_bit)
{
    // Member pointers let one loop set each flag alone, listed from the highest bit down.
    bool knx::dpt_19::set_data::*const flags[] = {
        &knx::dpt_19::set_data::fault,   &knx::dpt_19::set_data::working_day, &knx::dpt_19::set_data::no_working_day,
        &knx::dpt_19::set_data::no_year, &knx::dpt_19::set_data::no_date,     &knx::dpt_19::set_data::no_day_of_week,
        &knx::dpt_19::set_data::no_time, &knx::dpt_19::set_data::summer_time, &knx::dpt_19::set_data::clock_quality};
    // The last two bytes are read as a big-endian word. fault is 0x8000 and each later flag is one
    // bit lower, so the ninth flag, clock_quality, is 0x0080.
    int expected = 0x8000;
    for (auto flag : flags)
    {
        knx::dpt_19::set_data v{};
        v.*flag = true;
        knx::dpt_19::data r = record<knx::dpt_19>("00 00 00 00 00 00 00 00 00");
        knx::dpt_19::set(v, r);
        const std::vector<std::uint8_t> bytes = test::bytes_of(r);
        EXPECT_EQ((bytes[7] << 8) | bytes[8], expected) << test::to_hex(bytes);
        // get must read back the same flag alone, so set and get agree on every bit.
        EXPECT_TRUE(knx::dpt_19::get(r).*flag);
        expected >>= 1;
    }
}

TEST(dpt, decoding_reads_the_bytes_as_they_stand)
{
    EXPECT_TRUE(decode<knx::dpt_1>("81"));
    EXPECT_FALSE(decode<knx::dpt_1>("FE"));
    EXPECT_EQ(decode<knx::dpt_2>("C2"), knx::dpt_2_001::CONTROL_VALUE_ZERO);
    EXPECT_EQ(decode<knx::dpt_3>("0F"), (knx::dpt_3::set_type{true, 7}));
    // F5 decodes as {false, 5}: bit 3 is clear and the low three bits give 5, while the high
    // nibble is ignored.
    EXPECT_EQ(decode<knx::dpt_3>("F5"), (knx::dpt_3::set_type{false, 5}));
    EXPECT_EQ(decode<knx::dpt_6>("00 FF"), -1);
    // 00 80 00 decodes as the most negative 16-bit value, so the two bytes after the first are
    // read as a signed big-endian number.
    EXPECT_EQ(decode<knx::dpt_8>("00 80 00"), -32768);
    EXPECT_EQ(decode<knx::dpt_7>("00 FF FE"), 0xFFFE);
    EXPECT_EQ(decode<knx::dpt_12>("00 FF FF FF FF"), 4294967295u);
    EXPECT_EQ(decode<knx::dpt_13>("00 FF FF FF FF"), 4294967295u);
    EXPECT_EQ(decode<knx::dpt_17>("00 C5"), 0xC5);
    // The first octet 80 is ignored; only the second carries the value 7.
    EXPECT_EQ(decode<knx::dpt_20>("80 07"), 7);

    const knx::dpt_10::time t = decode<knx::dpt_10>("80 FF 7F 7F"); // hour 31, minute and second 63: not clamped
    EXPECT_EQ(std::vector<int>({t.day, t.hour, t.minute, t.second}), std::vector<int>({7, 31, 63, 63}));
    // All ones gives day 31, month 15 and year 127. Each field is only masked to its width of 5, 4
    // and 7 bits, and is not clamped as set clamps it.
    const knx::dpt_11::date d = decode<knx::dpt_11>("FF FF FF FF");
    EXPECT_EQ(std::vector<int>({d.day, d.month, d.year}), std::vector<int>({31, 15, 127}));

    // B3 sets bits 7, 5 and 4 for error, direction and encryption, and its low nibble 3 gives the
    // index. Permission's bit 6 is clear.
    const knx::dpt_15::set_data a = decode<knx::dpt_15>("00 12 34 56 B3");
    EXPECT_EQ(std::vector<int>({a.digit_6, a.digit_5, a.digit_4, a.digit_3, a.digit_2, a.digit_1, a.index}),
              std::vector<int>({1, 2, 3, 4, 5, 6, 3}));
    EXPECT_EQ(std::vector<bool>({a.error, a.permission, a.direction, a.encryption}),
              std::vector<bool>({true, false, true, true}));

    // Text decodes to all 14 characters with the trailing NULs kept; it is not cut at the first
    // NUL.
    EXPECT_EQ(decode<knx::dpt_16>("00 61 62 63 00 00 00 00 00 00 00 00 00 00 00"),
              std::string("abc") + std::string(11, '\0'));

    const knx::dpt_18::set_data s = decode<knx::dpt_18>("00 C5");
    EXPECT_TRUE(s.learn);
    EXPECT_EQ(s.scene, 5);
    // EA is 1110 1010: bits 1 and 3 give fault and in_alarm, and bits 7 to 5 are ignored.
    const knx::dpt_21::set_data b = decode<knx::dpt_21>("00 EA");
    EXPECT_EQ(std::vector<bool>({b.out_of_service, b.fault, b.overridden, b.in_alarm, b.alarm_unacknowledged}),
              std::vector<bool>({false, true, false, true, false}));
    // C5 gives active from bit 6 and scene 5 from the low bits; bit 7 is ignored.
    const knx::dpt_26::set_data i = decode<knx::dpt_26>("00 C5");
    EXPECT_TRUE(i.active);
    EXPECT_EQ(i.scene, 5);

    const knx::dpt_219::data alarm = decode<knx::dpt_219>("80 01 02 03 04 05 06");
    EXPECT_EQ(test::to_hex(test::bytes_of(alarm)), "80 01 02 03 04 05 06");
    const knx::dpt_232::data colour = decode<knx::dpt_232>("81 01 02 03");
    EXPECT_EQ(alarm.apci, 0x80);
    EXPECT_EQ(colour.apci, 0x81);
    EXPECT_EQ(colour.b, 3);
}

/// The decoded members of the flag types, in member order.
std::string fields(const knx::dpt_18::set_data& v)
{
    // std::to_string prints each bool as 0 or 1, so a decoded flag shows as a digit.
    return "learn " + std::to_string(v.learn) + " scene " + std::to_string(v.scene);
}

std::string fields(const knx::dpt_21::set_data& v)
{
    // Members are joined in declaration order, so one set bit shows as its position, for example
    // 01000 for fault alone.
    return std::to_string(v.out_of_service) + std::to_string(v.fault) + std::to_string(v.overridden) +
           std::to_string(v.in_alarm) + std::to_string(v.alarm_unacknowledged);
}

std::string fields(const knx::dpt_26::set_data& v)
{
    return "scene " + std::to_string(v.scene) + " active " + std::to_string(v.active);
}

TEST(dpt, flag_decoders_read_each_bit_alone)
{
    const image images[] = {
        {"out of service is bit 0", fields(decode<knx::dpt_21>("00 01")), "10000"},
        {"fault is bit 1", fields(decode<knx::dpt_21>("00 02")), "01000"},
        {"overridden is bit 2", fields(decode<knx::dpt_21>("00 04")), "00100"},
        {"in alarm is bit 3", fields(decode<knx::dpt_21>("00 08")), "00010"},
        {"alarm unacknowledged is bit 4", fields(decode<knx::dpt_21>("00 10")), "00001"},
        {"status bits 7-5 and the first octet are ignored", fields(decode<knx::dpt_21>("FF E0")), "00000"},
        {"learn is bit 7", fields(decode<knx::dpt_18>("00 80")), "learn 1 scene 0"},
        {"scene control bit 6 is neither learn nor scene", fields(decode<knx::dpt_18>("00 40")), "learn 0 scene 0"},
        {"scene control scene is bits 5-0", fields(decode<knx::dpt_18>("FF 3F")), "learn 0 scene 63"},
        {"active is bit 6", fields(decode<knx::dpt_26>("00 40")), "scene 0 active 1"},
        {"scene information bit 7 is neither active nor scene", fields(decode<knx::dpt_26>("00 80")),
         "scene 0 active 0"},
        {"scene information scene is bits 5-0", fields(decode<knx::dpt_26>("FF 3F")), "scene 63 active 0"},
    };
    for (const image& i : images)
        EXPECT_EQ(i.actual, i.expected) << i.what;
}

TEST(dpt, date_and_time_decodes_every_field_with_its_mask)
{
    // Each byte carries its field under high bits that the mask drops: F6 gives month 6, EE gives
    // day 14, C5 gives minute 5 and C3 gives second 3. A8 splits into day of week 5 in bits 7 to 5
    // and hour 8.
    const knx::dpt_19::set_data v = decode<knx::dpt_19>("00 FF F6 EE A8 C5 C3 00 00");
    EXPECT_EQ(std::vector<int>({v.year, v.month, v.day, v.day_of_week, v.hour, v.minute, v.second}),
              std::vector<int>({255, 6, 14, 5, 8, 5, 3}));
}

TEST(dpt, quantity_gives_the_integer_back_and_saturates)
{
    // Every value here is a float exactly, including 2^24, 2^31 and the largest float below 2^32,
    // so set then get returns it unchanged.
    for (unsigned value : {0u, 1u, 3u, 16777216u, 2147483648u, 4294967040u})
    {
        knx::dpt_14::data r;
        knx::dpt_14::set(value, r);
        EXPECT_EQ(knx::dpt_14::get(r), value) << test::to_hex(test::bytes_of(r));
    }
    EXPECT_EQ(decode<knx::dpt_14>("00 40 6C CC CD"), 3u) << "3.7 truncates";
    EXPECT_EQ(decode<knx::dpt_14>("00 BF 80 00 00"), 0u) << "negative";
    EXPECT_EQ(decode<knx::dpt_14>("00 7F C0 00 00"), 0u) << "not a number";
    EXPECT_EQ(decode<knx::dpt_14>("00 4F 80 00 00"), 4294967295u) << "2^32";
    EXPECT_EQ(decode<knx::dpt_14>("00 7F 80 00 00"), 4294967295u) << "infinity";
}

// bytes holds only the two payload bytes; each test prepends the first octet itself.
struct float_case
{
    float value;
    const char* bytes; // b1 b2
};

TEST(dpt, two_byte_float_encodes_and_keeps_the_first_octet)
{
    const float inf = std::numeric_limits<float>::infinity();
    // Worked example: 21.5 scales to 2150, which needs exponent 1 and mantissa 1075 (0x433), so
    // the word is 0C 33. NaN and both infinities give 7F FF, values above the range give 7F FE,
    // values below it give F8 00, and -20.48 gives mantissa -2048 at exponent 0.
    const float_case cases[] = {
        {21.5f, "0C 33"},        {-30.0f, "8A 24"},       {20.48f, "0C 00"},    {100.0f, "1C E2"}, {0.0f, "00 00"},
        {-0.0f, "00 00"},        {0.005f, "00 01"},       {-0.005f, "87 FF"},   {0.004f, "00 00"}, {nanf(""), "7F FF"},
        {inf, "7F FF"},          {-inf, "7F FF"},         {670700.0f, "7F FE"}, {1e6f, "7F FE"},   {-1e6f, "F8 00"},
        {670760.9375f, "7F FE"}, {-671088.625f, "F8 00"}, {-20.48f, "80 00"},   {0.01f, "00 01"},
    };
    // Encoded over A5 so the test can see that set keeps the first octet.
    for (const float_case& c : cases)
        EXPECT_EQ(encode<knx::dpt_9>(c.value, "A5 00 00"), std::string("A5 ") + c.bytes) << c.value;
}

TEST(dpt, two_byte_float_decodes)
{
    // 7F FE is exponent 15 with mantissa 2046, so 2046 × 0.01 × 2^15 gives 670433.25f. F8 00 has
    // mantissa -2048 at exponent 15. 08 00 decodes to 0, like 00 00.
    const float_case cases[] = {
        {670433.25f, "7F FE"}, {-671088.625f, "F8 00"}, {-0.01f, "87 FF"}, {0.0f, "08 00"},
        {21.5f, "0C 33"},      {-30.0f, "8A 24"},       {0.01f, "00 01"},
    };
    for (const float_case& c : cases)
        EXPECT_EQ(decode<knx::dpt_9>(std::string("80 ") + c.bytes), c.value) << c.bytes;
    // The word 7F FF decodes to NaN.
    EXPECT_TRUE(std::isnan(decode<knx::dpt_9>("00 7F FF")));
}

// The payload is set straight from the word in big-endian order, so get sees each 16-bit word with
// no set involved.
float decoded_2_byte_float(unsigned word)
{
    knx::dpt_9::data r(0.0f);
    r.payload = knx::host_to_big_endian_16(static_cast<unsigned short>(word));
    return knx::dpt_9::get(r);
}

TEST(dpt, two_byte_float_decodes_every_word_with_the_single_precision_hundredth)
{
    EXPECT_TRUE(std::isnan(decoded_2_byte_float(0x7FFF)));
    for (unsigned word = 0; word <= 0xFFFF; ++word)
    {
        // 7FFF decodes to NaN, which is checked before the loop and cannot be compared with ==.
        if (word == 0x7FFF)
            continue;
        // Worked example: 0x8A24 has the sign bit set, exponent 1 and low bits 0x224 = 548. Its
        // mantissa is 548 - 2048 = -1500, which gives -15 × 2 = -30.
        const int exponent = (word >> 11) & 0x0F;
        const int mantissa = static_cast<int>(word & 0x07FF) - ((word & 0x8000) ? 2048 : 0);
        // The mantissa times the float 0.01f, then the power of two, all in
        // single precision: dividing by 100 or working in double rounds many
        // words to other floats.
        const float expected = (static_cast<float>(mantissa) * 0.01f) * powf(2.0f, static_cast<float>(exponent));
        ASSERT_EQ(decoded_2_byte_float(word), expected) << std::hex << word;
    }
}

TEST(dpt, two_byte_float_reencodes_every_decoded_word_to_the_same_value)
{
    // Re-encoding need not give back the same word, since 08 00 and 00 00 both decode to 0; only
    // the decoded float must match.
    for (unsigned word = 0; word <= 0xFFFF; ++word)
    {
        if (word == 0x7FFF)
            continue;
        const float value = decoded_2_byte_float(word);
        knx::dpt_9::data again(value);
        ASSERT_EQ(knx::dpt_9::get(again), value) << std::hex << word;
    }
}

namespace
{

float float_of_bits(std::uint32_t bits)
{
    // memcpy reads the 32 bits as a float.
    float value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

/// The 2-byte float encoding as first written: std::ceil of the logarithm,
/// division by powf(2, e) and boost::math::iround.
std::uint16_t reference_2_byte_float(float value)
{
    if (boost::math::isnan(value) || boost::math::isinf(value))
        return 0x7FFF;
    if (value == 0.0f)
        return 0x0000;
    // Outside these bounds the encoding saturates, to 7FFE above and to F800 below.
    if (value > 670760.9375f)
        return 0x7FFE;
    if (value < -671088.625f)
        return 0xF800;
    const float scaled = value * 100.0f;
    // The exponent counts the bits the scaled magnitude needs beyond 11. 2150 has log2 of about
    // 11.07, whose ceiling is 12, so the exponent is 1.
    int exponent = static_cast<int>(std::ceil(static_cast<double>(log2f(std::fabs(scaled))))) - 11;
    if (exponent < 0)
        exponent = 0;
    auto mantissa = static_cast<std::int16_t>(boost::math::iround(scaled / powf(2.0f, exponent)));
    // A mantissa that rounds up to 2048 does not fit 11 bits plus sign, so the exponent is raised
    // and the value divided again.
    if (mantissa == 2048)
    {
        ++exponent;
        mantissa = static_cast<std::int16_t>(boost::math::iround(scaled / powf(2.0f, exponent)));
    }
    // 0x87FF keeps the sign bit and the low 11 bits of the two's-complement mantissa, and the
    // exponent fills bits 14 to 11.
    const auto word =
        static_cast<std::uint16_t>((static_cast<std::uint16_t>(mantissa) & 0x87FF) | ((exponent & 0x0F) << 11));
    // A result equal to 7FFF would read as the invalid word, so it becomes 7FFE.
    return word == 0x7FFF ? 0x7FFE : word;
}

std::uint16_t encoded_2_byte_float(float value)
{
    knx::dpt_9::data record(0.0f);
    knx::dpt_9::set(value, record);
    // The payload is stored big-endian, so it is converted back to host order before comparison.
    return knx::big_endian_to_host_16(record.payload);
}

} // namespace

TEST(dpt, rounding_half_away_from_zero_is_boost_iround_for_every_float_up_to_4096)
{
    // Every float from 0.5 to 4096 of either sign: past every magnitude the
    // 2-byte float encoding rounds. Below 0.5 both give 0.
    for (std::uint32_t bits = 0x3F000000u; bits < 0x45800000u; ++bits)
        for (const std::uint32_t sign : {0u, 0x80000000u})
        {
            const float value = float_of_bits(bits | sign);
            ASSERT_EQ(knx::round_half_away_from_zero(value), boost::math::iround(value)) << value;
        }
    // Sampled, and at the edges, over the rest of the range an int holds.
    for (std::uint32_t bits = 0; bits < 0x4F000000u; bits += 9973)
        for (const std::uint32_t sign : {0u, 0x80000000u})
        {
            const float value = float_of_bits(bits | sign);
            ASSERT_EQ(knx::round_half_away_from_zero(value), boost::math::iround(value)) << value;
        }
    // Edge values: the largest float below 0.5, exact halves just under 2^23 where floats still
    // carry a fraction, the largest float below 2^31, the smallest int, and the smallest
    // subnormals.
    for (const float value : {0.49999997f, 0.5f, -0.5f, 8388607.5f, -8388607.5f, 8388608.0f, 16777215.0f, 16777216.0f,
                              2147483520.0f, -2147483648.0f, 1e-45f, -1e-45f})
        EXPECT_EQ(knx::round_half_away_from_zero(value), boost::math::iround(value)) << value;
}

TEST(dpt, two_byte_float_encoding_is_bit_identical_to_the_reference_over_a_wide_spread)
{
    // Every 61st float of either sign over the whole range, NaNs and infinities included.
    for (std::uint64_t bits = 0; bits <= 0xFFFFFFFFu; bits += 61)
    {
        const float value = float_of_bits(static_cast<std::uint32_t>(bits));
        ASSERT_EQ(encoded_2_byte_float(value), reference_2_byte_float(value)) << value;
    }
    // Every float where the mantissa carries to 2048 at each exponent, and at the ends of the range.
    for (int exponent = 0; exponent <= 15; ++exponent)
    {
        // 20.47 × 2^e scaled by 100 is 2047 × 2^e, the largest mantissa at exponent e. Starting at
        // 0.9999 of it, the walk crosses the point where rounding carries to 2048.
        const float carry = 20.47f * std::ldexp(1.0f, exponent);
        for (const float sign : {1.0f, -1.0f})
        {
            float value = sign * carry * 0.9999f;
            // nextafter toward the value's own sign moves away from zero by one float each step.
            for (int step = 0; step < 20000; ++step, value = std::nextafter(value, sign * 1e9f))
                ASSERT_EQ(encoded_2_byte_float(value), reference_2_byte_float(value)) << value;
        }
    }
    // Every float across the top of the range, on both signs, where saturation begins.
    for (float value = 670000.0f; value <= 671100.0f; value = std::nextafter(value, 1e9f))
    {
        ASSERT_EQ(encoded_2_byte_float(value), reference_2_byte_float(value)) << value;
        ASSERT_EQ(encoded_2_byte_float(-value), reference_2_byte_float(-value)) << -value;
    }
}

TEST(dpt, records_construct_zeroed_or_from_their_value)
{
    EXPECT_EQ(test::to_hex(test::bytes_of(knx::dpt_4::data(65))), "00 41");
    EXPECT_EQ(test::to_hex(test::bytes_of(knx::dpt_6::data(-2))), "00 FE");
    // A record built from a value holds it big-endian after a zero first octet, so 21.5 gives 00
    // 0C 33, the same as set.
    EXPECT_EQ(test::to_hex(test::bytes_of(knx::dpt_9::data(21.5f))), "00 0C 33");
    EXPECT_EQ(test::to_hex(test::bytes_of(knx::dpt_14::data())), "00 00 00 00 00");
    const knx::dpt_10::time t;
    const knx::dpt_11::date d;
    // Default-constructed time and date are zero in every field.
    EXPECT_EQ(t.day + t.hour + t.minute + t.second + d.day + d.month + d.year, 0);
}

struct words
{
    std::string actual;
    std::string expected;
};

TEST(dpt, descriptions)
{
    knx::dpt_21::set_data status{true, false, false, true, false};
    // dpt_3_007 turns step code n into 2^(n-1) intervals and code 0 into break; codes past 7 print
    // 64, as 7 does. dpt_11_001 prints year-month-day, dpt_9_001 switches to exponent form with
    // six significant digits for large values, and dpt_16_000 cuts text to 14 characters but keeps
    // inner NULs.
    const words table[] = {
        {knx::dpt_1_001::describe(true), "on"},
        {knx::dpt_1_001::describe(false), "off"},
        {knx::dpt_2_001::describe({true, false}), "control value 0"},
        {knx::dpt_2_001::describe({true, true}), "control value 1"},
        {knx::dpt_2_001::describe({false, true}), "no control"},
        {knx::dpt_3_007::describe({false, 3}), "decrease 4 intervals"},
        {knx::dpt_3_007::describe({false, 0}), "decrease break"},
        {knx::dpt_3_007::describe({true, 0}), "increase break"},
        {knx::dpt_3_007::describe({true, 1}), "increase 1 intervals"},
        {knx::dpt_3_007::describe({true, 4}), "increase 8 intervals"},
        {knx::dpt_3_007::describe({true, 7}), "increase 64 intervals"},
        {knx::dpt_3_007::describe({true, 0x0F}), "increase 64 intervals"},
        {knx::dpt_4_001::describe(65), "ascii 65"},
        {knx::dpt_4_001::describe(0), "ascii 0"},
        {knx::dpt_5_001::describe(128), "128%"},
        {knx::dpt_5_001::describe(255), "255%"},
        {knx::dpt_5_001::describe(0), "0%"},
        {knx::dpt_6_001::describe(-5), "-5%"},
        {knx::dpt_6_001::describe(-128), "-128%"},
        {knx::dpt_7_001::describe(1000), "1000 pulses"},
        {knx::dpt_8_001::describe(-300), "-300 pulses"},
        {knx::dpt_8_001::describe(-32768), "-32768 pulses"},
        {knx::dpt_9_001::describe(21.5f), "21.5\xC2\xB0"
                                          "C"},
        {knx::dpt_9_001::describe(20.0f), "20\xC2\xB0"
                                          "C"},
        {knx::dpt_9_001::describe(0.0f), "0\xC2\xB0"
                                         "C"},
        {knx::dpt_9_001::describe(-671088.64f), "-671089\xC2\xB0"
                                                "C"},
        {knx::dpt_9_001::describe(1234567.0f), "1.23457e+06\xC2\xB0"
                                               "C"},
        {knx::dpt_9_001::describe(nanf("")), "nan\xC2\xB0"
                                             "C"},
        {knx::dpt_10_001::describe(time_of(3, 7, 5, 9)), "3 07:05:09 Uhr"},
        {knx::dpt_10_001::describe(time_of(0, 0, 0, 0)), "0 00:00:00 Uhr"},
        {knx::dpt_10_001::describe(time_of(7, 23, 59, 59)), "7 23:59:59 Uhr"},
        {knx::dpt_10_001::describe(time_of(10, 100, 0, 0)), "10 100:00:00 Uhr"},
        {knx::dpt_11_001::describe(date_of(14, 6, 15)), "15-6-14"},
        {knx::dpt_11_001::describe(date_of(0, 0, 0)), "0-0-0"},
        {knx::dpt_11_001::describe(date_of(31, 12, 99)), "99-12-31"},
        {knx::dpt_12_001::describe(4294967295u), "4294967295"},
        {knx::dpt_13_001::describe(4294967295u), "4294967295"},
        {knx::dpt_14_000::describe(3), "3m/s"},
        {knx::dpt_15_000::describe(access(true, true, true, true, 15)), "*** TODO ***"},
        {knx::dpt_16_000::describe("abc"), "text >>abc<<"},
        {knx::dpt_16_000::describe(std::string("Hello") + std::string(9, '\0')),
         "text >>Hello" + std::string(9, '\0') + "<<"},
        {knx::dpt_16_000::describe(std::string(14, '\0')), "text >>" + std::string(14, '\0') + "<<"},
        {knx::dpt_16_000::describe("abcdefghijklmnopqrst"), "text >>abcdefghijklmn<<"},
        {knx::dpt_17_001::describe(12), "12"},
        {knx::dpt_18_001::describe({true, 5}), "learn 5"},
        {knx::dpt_18_001::describe({false, 63}), "activate 63"},
        {knx::dpt_19_001::describe(date_time(115, 5, true)), "115/6/14 8:5:3"},
        {knx::dpt_19_001::describe(knx::dpt_19::set_data{}), "0/0/0 0:0:0"},
        {knx::dpt_20_011::describe(2), "2"},
        {knx::dpt_21_001::describe(status), "1 0 0 1 0 "},
        {knx::dpt_21_001::describe(knx::dpt_21::set_data{}), "0 0 0 0 0 "},
        {knx::dpt_26_001::describe({3, true}), "active 3"},
        {knx::dpt_26_001::describe({0, false}), "inactive 0"},
        {knx::dpt_219_001::describe({0x80, 1, 2, 3, 4, 5, 6}),
         " log_number 1 alarm_priority 2 application_area 3 error_class 4 attributes 5 alarm_status_attributes 6"},
        {knx::dpt_232_600::describe({0x80, 255, 128, 0}), " r 255 g 128 b 0"},
        {knx::dpt_232_600::describe({0, 0, 0, 0}), " r 0 g 0 b 0"},
        {knx::dpt::describe<knx::dpt_9_001>(21.5f), "21.5\xC2\xB0"
                                                    "C"},
    };
    for (const words& w : table)
        EXPECT_EQ(w.actual, w.expected);
}

TEST(dpt, descriptions_ignore_the_global_locale)
{
    // The replaced global locale lasts while national lives. The expected texts carry no digit
    // separators, so each describe must format independently of it.
    const test::grouping_global_locale national;
    const words table[] = {
        {knx::dpt_7_001::describe(65535), "65535 pulses"},
        {knx::dpt_8_001::describe(-32768), "-32768 pulses"},
        {knx::dpt_9_001::describe(21.5f), "21.5\xC2\xB0"
                                          "C"},
        {knx::dpt_9_001::describe(-671088.64f), "-671089\xC2\xB0"
                                                "C"},
        {knx::dpt_9_001::describe(1234567.0f), "1.23457e+06\xC2\xB0"
                                               "C"},
        {knx::dpt_12_001::describe(4294967295u), "4294967295"},
        {knx::dpt_13_001::describe(1000u), "1000"},
        {knx::dpt_14_000::describe(123456u), "123456m/s"},
    };
    for (const words& w : table)
        EXPECT_EQ(w.actual, w.expected);
}

TEST(dpt, time_prints_without_zero_fill)
{
    std::ostringstream out;
    // Printing a time uses no zero fill, unlike dpt_10_001::describe, which pads hour, minute and
    // second to two digits.
    out << knx::dpt_10::time() << "|" << time_of(1, 8, 5, 0) << "|" << time_of(7, 23, 59, 59);
    EXPECT_EQ(out.str(), "0 0:0:0|1 8:5:0|7 23:59:59");
}

TEST(dpt, switch_constants)
{
    EXPECT_TRUE(knx::dpt_1_001::ON);
    EXPECT_FALSE(knx::dpt_1_001::OFF);
    // The two-bit constants are pairs of (control, value) flags.
    EXPECT_EQ(knx::dpt_2_001::NO_CONTROL, std::make_pair(false, false));
    EXPECT_EQ(knx::dpt_2_001::CONTROL_VALUE_ZERO, std::make_pair(true, false));
    EXPECT_EQ(knx::dpt_2_001::CONTROL_VALUE_ONE, std::make_pair(true, true));
}

/// Noon and some odd minutes on a calendar date, broken down as the clock does.
std::tm local_time_on(int year, int month, int day)
{
    std::tm t{};
    // std::tm counts years from 1900 and months from 0.
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = 12;
    t.tm_min = 34;
    t.tm_sec = 56;
    ::timegm(&t); // fills in the weekday
    return t;
}

TEST(dpt, time_of_day_counts_the_week_from_monday_as_one_to_sunday_as_seven)
{
    // The weekday number must map Sunday to 7, although tm_wday gives Sunday as 0.
    const struct
    {
        const char* date;
        std::tm local;
        int day;
    } cases[] = {
        {"Mon 2024-06-03", local_time_on(2024, 6, 3), 1}, {"Tue 2024-06-04", local_time_on(2024, 6, 4), 2},
        {"Wed 2024-06-05", local_time_on(2024, 6, 5), 3}, {"Thu 2024-06-06", local_time_on(2024, 6, 6), 4},
        {"Fri 2024-06-07", local_time_on(2024, 6, 7), 5}, {"Sat 2024-06-08", local_time_on(2024, 6, 8), 6},
        {"Sun 2024-06-09", local_time_on(2024, 6, 9), 7}, {"Sun 2000-01-02", local_time_on(2000, 1, 2), 7},
    };
    for (const auto& c : cases)
        EXPECT_EQ(test::printed(knx::detail::time_of_day(c.local)), std::to_string(c.day) + " 12:34:56") << c.date;
}

TEST(dpt, now_is_the_local_time_of_day)
{
    // A zone 5:45 east of UTC: hour and minute differ from UTC at any moment.
    const std::time_t offset = (5 * 60 + 45) * 60;
    // The child process gets its own TZ, so setenv and tzset there leave the time zone of the
    // other tests untouched.
    const test::child_result child = test::run_in_child([offset] {
        ::setenv("TZ", "<+0545>-05:45", 1);
        ::tzset();
        // Retry across a second boundary; a few tries always find a quiet second.
        for (int attempt = 0; attempt < 5; ++attempt)
        {
            const std::time_t before = std::time(nullptr);
            const knx::dpt_10::time now = knx::dpt_10_001::now();
            // If the second changed around the call, the reading and now() might belong to
            // different seconds, so the try is discarded.
            if (std::time(nullptr) != before)
                continue;
            // Adding the zone's offset to UTC and breaking it down with gmtime_r gives the
            // expected local time without using localtime.
            const std::time_t shifted = before + offset;
            std::tm local{};
            ::gmtime_r(&shifted, &local);
            std::cout << test::printed(now) << '|' << test::printed(knx::detail::time_of_day(local));
            return 0;
        }
        std::cerr << "the clock never stood still for a call";
        return 1;
    });
    ASSERT_EQ(child.status, 0) << child.err;
    const std::size_t bar = child.out.find('|');
    ASSERT_NE(bar, std::string::npos) << child.out;
    // The child prints now() and then the expected time of day, separated by a bar, and the two
    // halves must match exactly.
    EXPECT_EQ(child.out.substr(0, bar), child.out.substr(bar + 1)) << "now, then the local time";
}

} // namespace
