#include <debug.hpp>

#include "support.hpp"

#include <gtest/gtest.h>

namespace
{

int report_line = 0;

void report_from_here()
{
    report_line = __LINE__ + 1;
    KNX_ERROR("value " << 42 << " and text");
}

template <typename T>
void report_from_template(T) { KNX_ERROR("x"); }

TEST(debug, report_has_the_one_coloured_form)
{
    test::capture err(std::cerr);
    report_from_here();
    EXPECT_EQ(err.text(), "\033[0;31mdebug_test.cpp:" + std::to_string(report_line) + " (report_from_here) ERROR >> \033[0m" +
                              "value 42 and text\n");
}

TEST(debug, line_number_is_decimal_whatever_the_stream_state)
{
    test::capture err(std::cerr);
    std::cerr << std::hex << std::showbase;
    report_from_here();
    std::cerr << std::dec << std::noshowbase;
    EXPECT_EQ(err.text(), "\033[0;31mdebug_test.cpp:" + std::to_string(report_line) + " (report_from_here) ERROR >> \033[0m" +
                              "value 0x2a and text\n");
}

TEST(debug, template_reports_name_the_plain_function)
{
    test::capture err(std::cerr);
    report_from_template(1);
    report_from_template(2.5);
    const std::string expected = test::report("debug_test.cpp", "report_from_template", "x");
    EXPECT_EQ(test::without_line_numbers(err.text()), expected + expected);
}

TEST(debug, base_name_drops_every_directory)
{
    EXPECT_STREQ(knx::detail::base_name("/a/b/c.cpp"), "c.cpp");
    EXPECT_STREQ(knx::detail::base_name("c.cpp"), "c.cpp");
    EXPECT_STREQ(knx::detail::base_name("dir/"), "");
}

TEST(debug, colour_table)
{
    struct row
    {
        const std::string& constant;
        const char* text;
    };
    const row rows[] = {
        {knx::COLOR_OFF, "[0m"},      {knx::Black, "[0;30m"},     {knx::White, "[0;37m"},
        {knx::BBlue, "[1;34m"},       {knx::UGreen, "[4;32m"},    {knx::On_Yellow, "[43m"},
        {knx::IWhite, "[0;97m"},      {knx::BIRed, "[1;91m"},     {knx::On_ICyan, "[0;106m"},
        {knx::On_IWhite, "[0;107m"},  {knx::COLOR_RESET, "[0m"},  {knx::COLOR_INFO, "[0;32m"},
        {knx::COLOR_WARNING, "[0;33m"}, {knx::COLOR_ERROR, "[0;31m"}, {knx::COLOR_SENDING, "[1;34m"},
        {knx::COLOR_RECEIVING, "[1;33m"},
    };
    for (const row& r : rows)
        EXPECT_EQ(r.constant, std::string("\033") + r.text);
}

} // namespace
