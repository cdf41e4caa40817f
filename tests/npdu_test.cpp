/*
 * Checks the layout of knx::npdu over different data point types: a length octet, a TPCI/APCI
 * octet, then the data point's bytes. The first data point octet is shared with the two low bits
 * of the APCI. Fresh objects are compared byte for byte, set_apci is traced bit by bit, and
 * received bytes are copied straight into the object to test get_length.
 */
#include <npdu.hpp>

#include "support.hpp"

#include <gtest/gtest.h>

#include <cstring>

namespace
{

using switching = knx::npdu<knx::data_point<knx::dpt_1_001>>;

TEST(npdu, fresh_npdu_holds_its_length_and_zeros)
{
    // The object's size is its wire image, so these asserts pin the layout at compile time.
    static_assert(sizeof(switching) == 3, "length, TPCI and one value byte");
    static_assert(sizeof(knx::npdu<knx::data_point<knx::dpt_9_001>>) == 5, "two value bytes more");
    static_assert(sizeof(knx::npdu<knx::data_point<knx::dpt_16_000>>) == 17, "fourteen characters");
    // A fresh length octet holds the size minus two: 3 − 2 = 1, 5 − 2 = 3 and 11 − 2 = 9.
    EXPECT_EQ(test::to_hex(test::bytes_of(switching())), "01 00 00");
    EXPECT_EQ(test::to_hex(test::bytes_of(knx::npdu<knx::data_point<knx::dpt_9_001>>())), "03 00 00 00 00");
    EXPECT_EQ(test::to_hex(test::bytes_of(knx::npdu<knx::data_point<knx::dpt_19_001>>())),
              "09 00 00 00 00 00 00 00 00 00 00");
}

TEST(npdu, set_apci_writes_only_its_four_bits)
{
    struct row
    {
        std::uint8_t tpci_apci;
        std::uint8_t first;
        unsigned char code;
        const char* expected; // TPCI/APCI octet, first value octet
    };
    // The 4-bit code is split in two. Its high two bits go to bits 0–1 of the TPCI/APCI octet, and
    // its low two bits go to bits 6–7 of the first value octet. For example, 0xFE keeps E = 1110,
    // so A8 | 3 = AB and 0x15 | 0x80 = 0x95. Also, 0x12 acts as 2.
    const row rows[] = {
        {0xFF, 0xFF, 2, "FC BF"}, {0xFF, 0xFF, 0, "FC 3F"}, {0xFF, 0xFF, 15, "FF FF"},   {0x00, 0x00, 2, "00 80"},
        {0x00, 0x00, 0, "00 00"}, {0x00, 0x01, 2, "00 81"}, {0x00, 0x00, 1, "00 40"},    {0x00, 0x00, 4, "01 00"},
        {0x00, 0x00, 8, "02 00"}, {0x00, 0xBF, 0, "00 3F"}, {0x00, 0x00, 0x12, "00 80"}, {0xA8, 0x15, 0xFE, "AB 95"},
    };
    for (const row& r : rows)
    {
        switching n;
        n.tpci_apci = r.tpci_apci;
        // The first value octet is preset through memcpy, so the rows can check that set_apci
        // keeps its low six bits.
        std::memcpy(&n.value, &r.first, 1);
        n.set_apci(r.code);
        EXPECT_EQ(test::to_hex(test::bytes_of(n)), "01 " + std::string(r.expected)) << unsigned(r.code);
    }
}

TEST(npdu, value_and_apci_share_the_first_octet)
{
    switching n;
    n.value.set(true);
    // The switching value lives in the low bits of the same octet. Setting it to false after
    // set_apci turns 81 into 80 and leaves the APCI bits alone.
    n.set_apci(2);
    EXPECT_EQ(test::to_hex(test::bytes_of(n)), "01 00 81");
    EXPECT_TRUE(n.value.get());
    n.value.set(false);
    EXPECT_EQ(test::to_hex(test::bytes_of(n)), "01 00 80");

    knx::npdu<knx::data_point<knx::dpt_9_001>> temperature;
    temperature.value.set(21.5f);
    temperature.set_apci(2);
    // The float is written to the two octets after the shared one, which leaves that octet holding
    // only the APCI bits (80).
    EXPECT_EQ(test::to_hex(test::bytes_of(temperature)), "03 00 80 0C 33");
    EXPECT_FLOAT_EQ(temperature.value.get(), 21.5f);
}

TEST(npdu, length_of_received_bytes)
{
    struct row
    {
        const char* bytes;
        unsigned char length;
    };
    // The length is read from the low four bits of the first octet, so 0x13 gives 3 and 0xF0 gives
    // 0.
    const row rows[] = {{"01 00 81", 1}, {"13 00 80", 3}, {"0F 00 80", 15}, {"F0 00 00", 0}};
    for (const row& r : rows)
    {
        const std::vector<std::uint8_t> raw = test::hex(r.bytes);
        // The parser reads any NPDU through the switching instance.
        switching received;
        // Only sizeof received (three bytes) is copied, which is enough to hold the length octet
        // of any of these images.
        std::memcpy(&received, raw.data(), sizeof received);
        EXPECT_EQ(received.get_length(), r.length) << r.bytes;
    }
}

} // namespace
