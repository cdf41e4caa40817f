/*
 * Checks the byte image of `knx::set` frames against fixed hex strings. `bytes` copies a frame out
 * through its conversion to an asio constant buffer, and `image` and `slice` render those bytes as
 * hex. The tests cover switching writes and reads, the value bytes of chosen encodings, and a
 * connection header stamped over the frame's own memory. For every tag in `test::every_tag`, they
 * check that the frame type is packed to its wire length, shares one 20-byte prefix and carries
 * the write code in the top two bits of byte 20.
 */
#include <set.hpp>

#include "samples.hpp"
#include "support.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace
{

template <typename T>
std::vector<std::uint8_t> bytes(const knx::set<T>& frame)
{
    // The conversion yields a buffer over the frame object itself, as `read_and_write_frames`
    // checks, so this copies the frame's own storage.
    const boost::asio::const_buffers_1 buffer = frame;
    const auto* p = static_cast<const std::uint8_t*>(buffer.data());
    return std::vector<std::uint8_t>(p, p + buffer.size());
}

template <typename T>
std::string image(const knx::set<T>& frame)
{
    return test::to_hex(bytes(frame));
}

/// Bytes [from, from + count) of a frame's image.
template <typename T>
std::string slice(const knx::set<T>& frame, std::size_t from, std::size_t count)
{
    const std::vector<std::uint8_t> all = bytes(frame);
    // The precondition is that from + count does not pass the frame's length; there is no bound
    // check.
    return test::to_hex(std::vector<std::uint8_t>(all.begin() + from, all.begin() + from + count));
}

TEST(set, switching_frames)
{
    struct row
    {
        std::string image;
        const char* expected;
    };
    // Byte 5 (0x15 = 21) is the total length, bytes 16–17 are the group, byte 18 is the NPDU
    // length 1 and the last byte is the APCI with any small value in its low bits. For example,
    // 1/1/31 is 1<<11 | 1<<8 | 31 = 0x091F, two-level 1/2 is 1<<11 | 2 = 0x0802, and a write of
    // true is 0x80 | 1 = 0x81.
    const row rows[] = {
        {image(knx::set<knx::dpt_1_001>(knx::group("1/1/31"), true)),
         "06 10 04 20 00 15 04 00 00 00 11 00 BC E0 00 00 09 1F 01 00 81"},
        {image(knx::set<knx::dpt_1_001>(knx::group("1/1/31"), false)),
         "06 10 04 20 00 15 04 00 00 00 11 00 BC E0 00 00 09 1F 01 00 80"},
        {image(knx::set<knx::dpt_1_001>(knx::group("0/0/1"))),
         "06 10 04 20 00 15 04 00 00 00 11 00 BC E0 00 00 00 01 01 00 00"},
        {image(knx::set<knx::dpt_1_001>(knx::group("1/2"), true)),
         "06 10 04 20 00 15 04 00 00 00 11 00 BC E0 00 00 08 02 01 00 81"},
        {image(knx::set<knx::dpt_2_001>(knx::group("31/7/255"), {true, true})),
         "06 10 04 20 00 15 04 00 00 00 11 00 BC E0 00 00 FF FF 01 00 83"},
        // A read carries no data, whatever the type.
        {image(knx::set<knx::dpt_9_001>(knx::group("0/0/1"))),
         "06 10 04 20 00 15 04 00 00 00 11 00 BC E0 00 00 00 01 01 00 00"},
    };
    for (const row& r : rows)
        EXPECT_EQ(r.image, r.expected);
}

TEST(set, value_bytes_follow_the_encoding)
{
    const knx::group to("1/1/31");
    const knx::set<knx::dpt_9_001> temperature(to, 21.5f);
    // Total length 0x17 = 23: 20 bytes of prefix, then the APCI and two value bytes.
    EXPECT_EQ(slice(temperature, 4, 2), "00 17");
    // NPDU length 3, TPCI 00, write APCI 80, then the two-byte float 0C 33 (mantissa 0x433 = 1075,
    // exponent 1: 1075 × 0.01 × 2 = 21.5).
    EXPECT_EQ(slice(temperature, 18, 5), "03 00 80 0C 33");

    const knx::set<knx::dpt_16_000> text_read(to);
    EXPECT_EQ(image(text_read), "06 10 04 20 00 15 04 00 00 00 11 00 BC E0 00 00 09 1F 01 00 00");

    const knx::set<knx::dpt_16_000> text(to, "hello");
    // NPDU length 0x0F = 15: the APCI octet plus 14 characters, with "hello" zero-padded to fill
    // them; the whole frame is 20 + 15 = 35 bytes.
    EXPECT_EQ(slice(text, 18, 17), "0F 00 80 68 65 6C 6C 6F 00 00 00 00 00 00 00 00 00");

    // These encodings write the first octet whole; the APCI is written after.
    knx::dpt_11::date date;
    date.day = 31;
    date.month = 12;
    date.year = 99;
    EXPECT_EQ(slice(knx::set<knx::dpt_11_001>(to, date), 20, 1), "80");
    EXPECT_EQ(slice(knx::set<knx::dpt_20_011>(to, 0x7F), 20, 2), "80 7F");

    knx::dpt_219::data alarm{};
    // With every field zero, only the write code's 0x80 shows in the shared octet.
    EXPECT_EQ(slice(knx::set<knx::dpt_219_001>(to, alarm), 20, 1), "80");
    alarm.apci = 0x3F;
    // The low six bits 0x3F survive beside the write code, giving 0xBF.
    EXPECT_EQ(slice(knx::set<knx::dpt_219_001>(to, alarm), 20, 1), "BF");
    knx::dpt_232::data colour{};
    colour.apci = 0x3F;
    EXPECT_EQ(slice(knx::set<knx::dpt_232_600>(to, colour), 20, 1), "BF");
    alarm.apci = 0xFF;
    // The top two bits of 0xFF are overwritten by the write code, so the octet is still BF.
    EXPECT_EQ(slice(knx::set<knx::dpt_219_001>(to, alarm), 20, 1), "BF");
}

TEST(set, connection_header_is_stamped_in_place)
{
    knx::set<knx::dpt_5_001> frame(knx::group("2/3/4"), 50);
    const std::string before = image(frame);
    knx::connection_header header;
    header.set_communication_channel_id(0x15);
    header.set_sequence_counter(0xA0);
    // The connection header begins at byte 6; this overwrites it in the frame's memory.
    std::memcpy(reinterpret_cast<unsigned char*>(&frame) + 6, &header, sizeof header);

    std::string expected = before;
    // Each byte takes three characters in the hex text, so byte 6 starts at character 18, and 11
    // characters cover the four header bytes.
    expected.replace(6 * 3, 11, "04 15 A0 00");
    EXPECT_EQ(image(frame), expected);
    // Reading back through the member shows that `request.channel_header` sits at that same
    // offset.
    EXPECT_EQ(frame.request.channel_header.get_communication_channel_id(), 0x15);
}

// Frame length per tag, in datapoint-index order.
template <typename T>
constexpr std::size_t frame_length = 0;
// Each length is 20 bytes of prefix plus the octets from the APCI on; types not listed stay 0 and
// fail the typed test's static_assert.
template <>
constexpr std::size_t frame_length<knx::dpt_1_001> = 21;
template <>
constexpr std::size_t frame_length<knx::dpt_2_001> = 21;
template <>
constexpr std::size_t frame_length<knx::dpt_3_007> = 21;
template <>
constexpr std::size_t frame_length<knx::dpt_4_001> = 22;
template <>
constexpr std::size_t frame_length<knx::dpt_5_001> = 22;
template <>
constexpr std::size_t frame_length<knx::dpt_6_001> = 22;
template <>
constexpr std::size_t frame_length<knx::dpt_7_001> = 23;
template <>
constexpr std::size_t frame_length<knx::dpt_8_001> = 23;
template <>
constexpr std::size_t frame_length<knx::dpt_9_001> = 23;
template <>
constexpr std::size_t frame_length<knx::dpt_10_001> = 24;
template <>
constexpr std::size_t frame_length<knx::dpt_11_001> = 24;
template <>
constexpr std::size_t frame_length<knx::dpt_12_001> = 25;
template <>
constexpr std::size_t frame_length<knx::dpt_13_001> = 25;
template <>
constexpr std::size_t frame_length<knx::dpt_14_000> = 25;
template <>
constexpr std::size_t frame_length<knx::dpt_15_000> = 25;
template <>
constexpr std::size_t frame_length<knx::dpt_16_000> = 35;
template <>
constexpr std::size_t frame_length<knx::dpt_17_001> = 22;
template <>
constexpr std::size_t frame_length<knx::dpt_18_001> = 22;
template <>
constexpr std::size_t frame_length<knx::dpt_19_001> = 29;
template <>
constexpr std::size_t frame_length<knx::dpt_20_011> = 22;
template <>
constexpr std::size_t frame_length<knx::dpt_21_001> = 22;
template <>
constexpr std::size_t frame_length<knx::dpt_26_001> = 22;
template <>
constexpr std::size_t frame_length<knx::dpt_219_001> = 27;
template <>
constexpr std::size_t frame_length<knx::dpt_232_600> = 24;

template <typename T>
class set_of_every_type : public ::testing::Test
{
};

// Runs each typed test once per tag in `test::every_tag`, naming each instance with
// `test::tag_name`.
TYPED_TEST_SUITE(set_of_every_type, test::every_tag, test::tag_name);

/// The bytes every request shares: head, L_Data fields to 1/1/31, NPDU length and TPCI.
std::string common_prefix(std::size_t length)
{
    char text[64];
    // The second field is the NPDU length, which counts from the APCI octet. For example, a length
    // of 23 gives "00 17" at bytes 4–5 and "03 00" at bytes 18–19. The 59 characters fit in the
    // 64-byte buffer.
    std::snprintf(text, sizeof text, "06 10 04 20 00 %02zX 04 00 00 00 11 00 BC E0 00 00 09 1F %02zX 00", length,
                  length - 20);
    return text;
}

TYPED_TEST(set_of_every_type, read_and_write_frames)
{
    using frame = knx::set<TypeParam>;
    constexpr std::size_t length = frame_length<TypeParam>;
    static_assert(sizeof(frame) == length, "frame is packed to its wire length");
    // `network_data` also holds the length octet and the TPCI at bytes 18–19, hence 18 rather than
    // 20.
    static_assert(sizeof(frame::network_data) == length - 18, "NPDU is packed");

    const knx::group to("1/1/31");
    const frame write(to, typename frame::value_type{});
    const boost::asio::const_buffers_1 buffer = write;
    EXPECT_EQ(buffer.data(), static_cast<const void*>(&write));
    EXPECT_EQ(buffer.size(), length);
    EXPECT_EQ(slice(write, 0, 20), common_prefix(length));
    EXPECT_EQ(write.network_data.get_length(), length - 20);
    // 0b10 in the top two bits of byte 20 is the GroupValueWrite code.
    EXPECT_EQ(bytes(write)[20] >> 6, 0b10);

    // A GroupValueRead of any type is the same 21 bytes.
    const frame read(to);
    const boost::asio::const_buffers_1 read_buffer = read;
    EXPECT_EQ(read_buffer.data(), static_cast<const void*>(&read));
    EXPECT_EQ(image(read), common_prefix(21) + " 00");
    EXPECT_EQ(read.network_data.get_length(), 1);
}

TYPED_TEST(set_of_every_type, write_frame_carries_the_encoded_value)
{
    const auto value = test::sample<TypeParam>();
    const std::vector<std::uint8_t> frame = bytes(knx::set<TypeParam>(knx::group("1/1/31"), value));
    std::vector<std::uint8_t> record = test::bytes_of(knx::data_point<TypeParam>(value));
    // The write code owns the top two bits of the first octet, the codec the rest.
    record[0] = static_cast<std::uint8_t>(0x80 | (record[0] & 0x3F));
    EXPECT_EQ(test::to_hex(std::vector<std::uint8_t>(frame.begin() + 20, frame.end())), test::to_hex(record));
}

} // namespace
