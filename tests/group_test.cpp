/*
 * Checks how knx::group turns slash-separated text, separate numbers or a raw 16-bit value into a
 * group address, and what it prints back. A three-level address packs main into bits 11–15, middle
 * into bits 8–10 and sub into bits 0–7; a two-level one packs main into bits 11–15 and sub into
 * bits 0–10. Each number is masked to its field. Text that fails to parse writes one report to
 * std::cerr and leaves the address as it was. Each test builds its own groups, so tests can run in
 * any order.
 */
#include <group.hpp>

#include "support.hpp"

#include <gtest/gtest.h>

#include <iostream>

namespace
{

// Checks both the printed name and the packed value; the binary check is tagged with the expected
// name so a failing row shows which one it was.
void expect_group(const knx::group& g, const std::string& name, std::uint16_t binary)
{
    EXPECT_EQ(g.get_name(), name);
    EXPECT_EQ(g.get_binary(), binary) << name;
}

// Builds the exact diagnostic set_by_name is expected to write. Callers compare it after
// test::without_line_numbers, so the report's line number can change without breaking these tests.
std::string report(const std::string& text)
{
    return test::report("group.cpp", "set_by_name", "invalid destination : " + text);
}

TEST(group, default_is_zero_in_three_levels) { expect_group(knx::group(), "0/0/0", 0); }

TEST(group, accepted_texts)
{
    struct row
    {
        const char* text;
        const char* name;
        std::uint16_t binary;
    };
    // Each accepted row is masked, not rejected. For example, "1/1/31" packs as 1<<11 | 1<<8 | 31
    // = 0x091F, and "1/2/300" keeps 300 & 0xFF = 44. "3/4095" is two-level, so it keeps 4095 &
    // 0x7FF = 2047 and packs as 0x1800 | 0x7FF = 0x1FFF. Leading zeros are dropped from the name.
    const row rows[] = {
        {"0/0/1", "0/0/1", 0x0001},
        {"1/1/31", "1/1/31", 0x091F},
        {"00/01/2", "0/1/2", 0x0102},
        {"31/7/255", "31/7/255", 0xFFFF},
        {"32/0/0", "0/0/0", 0x0000},
        {"1/2/300", "1/2/44", 0x0A2C},
        {"1/9/0", "1/1/0", 0x0900},
        {"0/9/0", "0/1/0", 0x0100},
        {"65535/65535/65535", "31/7/255", 0xFFFF},
        {"1/2", "1/2", 0x0802},
        {"3/4095", "3/2047", 0x1FFF},
        {"31/2047", "31/2047", 0xFFFF},
        {"000000000000000017/0/1", "17/0/1", 0x8801},
    };
    // A fresh capture for each row keeps one row's diagnostic from being charged to the next row;
    // an empty capture proves the text was taken without complaint.
    for (const row& r : rows)
    {
        test::capture err(std::cerr);
        knx::group g(r.text);
        expect_group(g, r.name, r.binary);
        EXPECT_EQ(err.text(), "") << r.text;
    }
}

TEST(group, rejected_texts_report_once_and_change_nothing)
{
    struct row
    {
        const char* text;
        const char* shown; // the text as the report shows it
    };
    const row rows[] = {
        // wrong number of separators: the report shows them as blanks
        {"1/2/3/4", "1 2 3 4"},
        {"5", "5"},
        {"", ""},
        // characters other than digits and '/'
        {"1.2.3", "1.2.3"},
        {" 1/2/3", " 1/2/3"},
        {"-1/2/3", "-1/2/3"},
        {"1/2/3 ", "1/2/3 "},
        {"a/b", "a/b"},
        {"1/2/3/x", "1/2/3/x"},
        // a part without a number, or one beyond 16 bits
        {"1//2", "1//2"},
        {"/1/2", "/1/2"},
        {"1/2/", "1/2/"},
        {"/2", "/2"},
        {"//", "//"},
        {"1/65536/2", "1/65536/2"},
        {"65536/1", "65536/1"},
        {"1/2/99999999999999999999", "1/2/99999999999999999999"},
    };
    for (const row& r : rows)
    {
        // The group is reset to 4/5/6 (0x2000 | 0x500 | 6 = 0x2506) for every row, so any partial
        // write by a failed parse would show.
        knx::group g(4, 5, 6);
        test::capture err(std::cerr);
        g.set_by_name(r.text);
        // The whole capture must equal one report, so a text that is reported twice also fails.
        EXPECT_EQ(test::without_line_numbers(err.text()), report(r.shown)) << r.text;
        expect_group(g, "4/5/6", 0x2506);
    }
}

TEST(group, rejected_text_in_constructor_leaves_default)
{
    test::capture err(std::cerr);
    const std::string text = "1//2";
    // A failed parse in the constructor leaves the default 0/0/0 rather than some partly parsed
    // value.
    knx::group g(text);
    EXPECT_EQ(test::without_line_numbers(err.text()), report("1//2"));
    expect_group(g, "0/0/0", 0);
    // The caller's string is checked too, because the report rewrites separators as blanks in its
    // own output.
    EXPECT_EQ(text, "1//2");
}

TEST(group, numbers_are_masked_to_their_fields)
{
    struct row
    {
        knx::group g;
        const char* name;
        std::uint16_t binary;
    };
    // These lambdas reach the setters, as opposed to the constructors used in the other rows. For
    // example, three_level(33, 9, 257) keeps 33 & 31, 9 & 7 and 257 & 255, which gives 1/1/1 =
    // 0x0901.
    auto two_level = [](unsigned short main, unsigned short sub) {
        knx::group g;
        g.set_by_number(main, sub);
        return g;
    };
    auto three_level = [](unsigned short main, unsigned short middle, unsigned short sub) {
        knx::group g;
        g.set_by_number(main, middle, sub);
        return g;
    };
    // An even main group leaves bit 11 clear, so a mask one bit too wide shows.
    const row rows[] = {
        {knx::group(1, 200), "1/200", 0x08C8},           {knx::group(1, 2, 3), "1/2/3", 0x0A03},
        {knx::group(255, 255, 255), "31/7/255", 0xFFFF}, {knx::group(0, 9, 0), "0/1/0", 0x0100},
        {two_level(3, 4095), "3/2047", 0x1FFF},          {two_level(2, 4095), "2/2047", 0x17FF},
        {three_level(33, 9, 257), "1/1/1", 0x0901},      {two_level(0xFFFF, 0), "31/0", 0xF800},
    };
    for (const row& r : rows)
        expect_group(r.g, r.name, r.binary);
}

TEST(group, binary_setters_choose_the_form)
{
    knx::group two;
    // The same 0xFFFF splits as 31/2047 in the two-level form and as 31/7/255 in the three-level
    // form. Equality still holds, because only the packed value is compared.
    two.set_by_binary_2(0xFFFF);
    expect_group(two, "31/2047", 0xFFFF);
    knx::group three;
    three.set_by_binary_3(0xFFFF);
    expect_group(three, "31/7/255", 0xFFFF);
    EXPECT_TRUE(two == three);

    knx::group zero;
    zero.set_by_binary_2(0);
    expect_group(zero, "0/0", 0);
    EXPECT_TRUE(zero == knx::group());

    // 0x0A2C splits as 0x0A2C >> 11 = 1, (0x0A2C >> 8) & 7 = 2 and 0x2C = 44.
    three.set_by_binary_3(0x0A2C);
    expect_group(three, "1/2/44", 0x0A2C);
}

TEST(group, equality_compares_values_only)
{
    // "1/2" and "1/0/2" both pack to 0x0802, so they are equal despite their different forms.
    // "2/1" packs to 0x1001, so the order of the numbers matters.
    EXPECT_TRUE(knx::group("1/2") == knx::group("1/0/2"));
    EXPECT_FALSE(knx::group("1/2/3") == knx::group("1/2/4"));
    EXPECT_FALSE(knx::group("1/2") == knx::group("2/1"));
}

TEST(group, a_later_setter_replaces_the_form)
{
    knx::group g("1/2");
    g.set_by_name("1/0/3");
    expect_group(g, "1/0/3", 0x0803);
    // Two numbers switch the group back to the two-level form: 7<<11 | 1000 = 0x3800 | 0x3E8 =
    // 0x3BE8. The copy keeps that form as well.
    g.set_by_number(7, 1000);
    expect_group(g, "7/1000", 0x3BE8);
    const knx::group copy = g;
    expect_group(copy, "7/1000", 0x3BE8);
}

} // namespace
