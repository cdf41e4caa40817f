/*
 * Checks knx::data_point<T> for every tag in test::every_tag. For each tag, its size must match
 * the row table's wire length, it must be byte-aligned and trivially copyable, and a default
 * record must be all zero bytes. Sample values must come back from get and re-encode to the same
 * bytes, and describe must match both the tag's own describe and the stream output. Fixed hex
 * images then pin down how set treats a first octet that already holds the APCI bits.
 */
#include <data_point.hpp>

#include "samples.hpp"
#include "support.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <type_traits>

namespace
{

/// Per tag: the record length on the wire.
template <typename T>
struct row;

// Each size counts the whole record including the first octet: dpt_9_001 is 3 because "80 0C 33"
// holds that octet and two data bytes.
template <>
struct row<knx::dpt_1_001>
{
    static constexpr std::size_t size = 1;
};
template <>
struct row<knx::dpt_2_001>
{
    static constexpr std::size_t size = 1;
};
template <>
struct row<knx::dpt_3_007>
{
    static constexpr std::size_t size = 1;
};
template <>
struct row<knx::dpt_4_001>
{
    static constexpr std::size_t size = 2;
};
template <>
struct row<knx::dpt_5_001>
{
    static constexpr std::size_t size = 2;
};
template <>
struct row<knx::dpt_6_001>
{
    static constexpr std::size_t size = 2;
};
template <>
struct row<knx::dpt_7_001>
{
    static constexpr std::size_t size = 3;
};
template <>
struct row<knx::dpt_8_001>
{
    static constexpr std::size_t size = 3;
};
template <>
struct row<knx::dpt_9_001>
{
    static constexpr std::size_t size = 3;
};
template <>
struct row<knx::dpt_10_001>
{
    static constexpr std::size_t size = 4;
};
template <>
struct row<knx::dpt_11_001>
{
    static constexpr std::size_t size = 4;
};
template <>
struct row<knx::dpt_12_001>
{
    static constexpr std::size_t size = 5;
};
template <>
struct row<knx::dpt_13_001>
{
    static constexpr std::size_t size = 5;
};
template <>
struct row<knx::dpt_14_000>
{
    static constexpr std::size_t size = 5;
};
template <>
struct row<knx::dpt_15_000>
{
    static constexpr std::size_t size = 5;
};
template <>
struct row<knx::dpt_16_000>
{
    // 15 is the first octet plus 14 text bytes, which is why a zero record reads back as 14 NUL
    // characters.
    static constexpr std::size_t size = 15;
};
template <>
struct row<knx::dpt_17_001>
{
    static constexpr std::size_t size = 2;
};
template <>
struct row<knx::dpt_18_001>
{
    static constexpr std::size_t size = 2;
};
template <>
struct row<knx::dpt_19_001>
{
    static constexpr std::size_t size = 9;
};
template <>
struct row<knx::dpt_20_011>
{
    static constexpr std::size_t size = 2;
};
template <>
struct row<knx::dpt_21_001>
{
    static constexpr std::size_t size = 2;
};
template <>
struct row<knx::dpt_26_001>
{
    static constexpr std::size_t size = 2;
};
template <>
struct row<knx::dpt_219_001>
{
    static constexpr std::size_t size = 7;
};
template <>
struct row<knx::dpt_232_600>
{
    static constexpr std::size_t size = 4;
};

/// Values compare member by member; the plain structs of one-byte members have no padding.
template <typename V>
bool same(const V& a, const V& b)
{
    // memcmp is used only when each value has exactly one byte pattern; types with float members
    // fail the trait and use operator==.
    if constexpr (std::is_trivially_copyable<V>::value && std::has_unique_object_representations<V>::value)
        return std::memcmp(&a, &b, sizeof(V)) == 0;
    else
        return a == b;
}

template <typename T>
class data_point_all : public ::testing::Test
{
};

// Every TYPED_TEST below runs once per tag in test::every_tag, named by test::tag_name.
TYPED_TEST_SUITE(data_point_all, test::every_tag, test::tag_name);

TYPED_TEST(data_point_all, is_exactly_its_wire_length_and_packed)
{
    EXPECT_EQ(sizeof(knx::data_point<TypeParam>), row<TypeParam>::size);
    // An alignment of 1 is what the later tests rely on when they view a record in place inside a
    // received byte buffer.
    EXPECT_EQ(alignof(knx::data_point<TypeParam>), 1u);
    EXPECT_TRUE(std::is_trivially_copyable<knx::data_point<TypeParam>>::value);
}

TYPED_TEST(data_point_all, default_is_all_zero_bytes)
{
    const knx::data_point<TypeParam> zero;
    EXPECT_EQ(test::bytes_of(zero), std::vector<std::uint8_t>(row<TypeParam>::size, 0));
}

TYPED_TEST(data_point_all, value_comes_back_and_reencodes_to_the_same_bytes)
{
    const auto value = test::sample<TypeParam>();
    const knx::data_point<TypeParam> point(value);
    EXPECT_TRUE(same(point.get(), value)) << point.describe();
    // Encoding the decoded value again must give identical bytes, so get loses nothing that set
    // stored.
    const knx::data_point<TypeParam> again(point.get());
    EXPECT_EQ(test::to_hex(test::bytes_of(again)), test::to_hex(test::bytes_of(point)));
}

TYPED_TEST(data_point_all, reads_received_bytes_in_place_at_any_offset)
{
    const knx::data_point<TypeParam> sent(test::sample<TypeParam>());
    // The leading byte 0x29 puts the record at offset 1, an odd address, so the read depends on
    // the packed layout checked earlier.
    std::uint8_t datagram[1 + sizeof sent] = {0x29};
    std::memcpy(datagram + 1, &sent, sizeof sent);
    const auto* received = reinterpret_cast<const knx::data_point<TypeParam>*>(datagram + 1);
    EXPECT_TRUE(same(received->get(), test::sample<TypeParam>()));
}

TYPED_TEST(data_point_all, describes_its_value_and_prints_exactly_that)
{
    const knx::data_point<TypeParam> point(test::sample<TypeParam>());
    EXPECT_EQ(point.describe(), TypeParam::describe(test::sample<TypeParam>()));
    std::ostringstream out;
    out << point;
    EXPECT_EQ(out.str(), point.describe());
}

/// The bytes after `set` of `value` over a record whose bytes were `before`.
template <typename T>
std::string after_set(const std::string& before, typename T::major_type::set_type value)
{
    knx::data_point<T> point;
    const std::vector<std::uint8_t> bytes = test::hex(before);
    // The hex image must be exactly one record long, for example four bytes for dpt_10_001.
    EXPECT_EQ(bytes.size(), sizeof point);
    std::memcpy(&point, bytes.data(), sizeof point);
    point.set(value);
    return test::to_hex(test::bytes_of(point));
}

struct image
{
    const char* what;
    std::string actual;
    std::string expected;
};

TEST(data_point, set_keeps_the_apci_bits_unless_the_type_owns_the_first_octet)
{
    knx::dpt_10::time t;
    t.day = 1;
    t.hour = 12;
    t.minute = 30;
    t.second = 45;
    knx::dpt_11::date d;
    d.day = 31;
    d.month = 12;
    d.year = 99;
    // Dimming {true, 7} adds 0x08 and step 7 under the kept 0x40, giving 4F. Time packs day 1 into
    // the top three bits with hour 12, so 0x20|0x0C gives 2C, then 1E and 2D. Quantity 3 is the
    // IEEE-754 single 40 40 00 00. Date, enumeration and colour clear the 80.
    const image images[] = {
        {"switch", after_set<knx::dpt_1_001>("80", false), "80"},
        {"dimming", after_set<knx::dpt_3_007>("40", {true, 7}), "4F"},
        {"pulses", after_set<knx::dpt_7_001>("80 00 00", 0x1234), "80 12 34"},
        {"2-byte float", after_set<knx::dpt_9_001>("80 00 00", 21.5f), "80 0C 33"},
        {"time of day", after_set<knx::dpt_10_001>("80 00 00 00", t), "80 2C 1E 2D"},
        {"date", after_set<knx::dpt_11_001>("80 00 00 00", d), "00 1F 0C 63"},
        {"quantity", after_set<knx::dpt_14_000>("80 00 00 00 00", 3), "80 40 40 00 00"},
        {"text", after_set<knx::dpt_16_000>("80 41 41 41 41 41 41 41 41 41 41 41 41 41 41", "ab"),
         "80 61 62 00 00 00 00 00 00 00 00 00 00 00 00"},
        {"one-byte enumeration", after_set<knx::dpt_20_011>("80 00", 7), "00 07"},
        {"colour", after_set<knx::dpt_232_600>("80 00 00 00", {0x00, 1, 2, 3}), "00 01 02 03"},
    };
    for (const image& i : images)
        EXPECT_EQ(i.actual, i.expected) << i.what;
}

TEST(data_point, switch_survives_the_write_apci_bits)
{
    // The value sits in bit 0, so set(false) clears it but leaves the OR-ed 0x80 in place.
    knx::data_point<knx::dpt_1_001> point(true);
    EXPECT_EQ(test::to_hex(test::bytes_of(point)), "01");
    point.raw_data |= 0x80; // what the NPDU does for a write
    EXPECT_EQ(test::to_hex(test::bytes_of(point)), "81");
    EXPECT_TRUE(point.get());
    point.set(false);
    EXPECT_EQ(test::to_hex(test::bytes_of(point)), "80");
    EXPECT_EQ(point.describe(), "off");
}

TEST(data_point, two_byte_float_on_the_wire)
{
    // At exponent 0, 21.5 is 2150 hundredths, which exceeds the 11-bit mantissa. It therefore
    // encodes as exponent 1 with mantissa 1075, giving 0 0001 10000110011 = 0C 33.
    const knx::data_point<knx::dpt_9_001> point(21.5f);
    EXPECT_EQ(test::to_hex(test::bytes_of(point)), "00 0C 33");

    // A received frame carries the write APCI 0x80 in the first octet; get ignores it and still
    // yields 21.5.
    const std::vector<std::uint8_t> received = test::hex("80 0C 33");
    const auto* view = reinterpret_cast<const knx::data_point<knx::dpt_9_001>*>(received.data());
    EXPECT_EQ(view->get(), 21.5f);
    // The literal is split because a hex escape is greedy and would swallow the following C. The
    // two bytes are the UTF-8 degree sign.
    EXPECT_EQ(view->describe(), "21.5\xC2\xB0"
                                "C");
}

TEST(data_point, zero_records_decode_as_zero_values)
{
    EXPECT_EQ(knx::data_point<knx::dpt_9_001>().get(), 0.0f);
    EXPECT_EQ(knx::data_point<knx::dpt_16_000>().get(), std::string(14, '\0'));
    EXPECT_EQ(knx::data_point<knx::dpt_16_000>().describe(), "text >>" + std::string(14, '\0') + "<<");
    // A zero colour record is described with each channel printed as 0.
    EXPECT_EQ(knx::data_point<knx::dpt_232_600>().describe(), " r 0 g 0 b 0");
}

} // namespace
