/*
 * Checks the KNX_ERROR report macro and its helpers by capturing std::cerr and comparing the
 * captured text. Each report is one coloured line: the file's base name, a decimal line number,
 * the calling function's plain name, the ERROR marker, a colour reset, then the streamed message.
 * Each test must keep its test::capture alive until it compares the text. base_name is also
 * checked on its own, and every colour constant is compared with its escape sequence.
 */
#include <debug.hpp>

#include "support.hpp"

#include <gtest/gtest.h>

namespace
{

// Set by report_from_here to the line of its KNX_ERROR call, so the expected text can name that
// line without hard-coding a number. It stays 0 until the first call.
int report_line = 0;

void report_from_here()
{
    // __LINE__ + 1 is the line of the macro below. Putting any line between the two would make
    // every expectation name the wrong line.
    report_line = __LINE__ + 1;
    KNX_ERROR("value " << 42 << " and text");
}

// Instantiated for both int and double. The report must name report_from_template alone, with no
// template arguments that would differ between the two instances.
template <typename T>
void report_from_template(T)
{
    KNX_ERROR("x");
}

TEST(debug, report_has_the_one_coloured_form)
{
    test::capture err(std::cerr);
    report_from_here();
    EXPECT_EQ(err.text(), "\033[0;31mdebug_test.cpp:" + std::to_string(report_line) +
                              " (report_from_here) ERROR >> \033[0m" + "value 42 and text\n");
}

TEST(debug, line_number_is_decimal_whatever_the_stream_state)
{
    test::capture err(std::cerr);
    // hex and showbase stay on std::cerr during the report. The message's 42 comes out as 0x2a,
    // yet the line number must still print in decimal, so the macro has to format it apart from
    // the stream's flags.
    std::cerr << std::hex << std::showbase;
    report_from_here();
    // Restored before the comparison, so later output on std::cerr is decimal again.
    std::cerr << std::dec << std::noshowbase;
    EXPECT_EQ(err.text(), "\033[0;31mdebug_test.cpp:" + std::to_string(report_line) +
                              " (report_from_here) ERROR >> \033[0m" + "value 0x2a and text\n");
}

TEST(debug, template_reports_name_the_plain_function)
{
    test::capture err(std::cerr);
    report_from_template(1);
    report_from_template(2.5);
    const std::string expected = test::report("debug_test.cpp", "report_from_template", "x");
    // Line numbers are stripped, so the two reports must be textually identical and appear in call
    // order.
    EXPECT_EQ(test::without_line_numbers(err.text()), expected + expected);
}

TEST(debug, base_name_drops_every_directory)
{
    EXPECT_STREQ(knx::detail::base_name("/a/b/c.cpp"), "c.cpp");
    EXPECT_STREQ(knx::detail::base_name("c.cpp"), "c.cpp");
    // A path that ends in a separator yields the empty string, because everything up to the last
    // slash is dropped.
    EXPECT_STREQ(knx::detail::base_name("dir/"), "");
}

TEST(debug, colour_table)
{
    // Each constant is bound by reference, so the loop compares the library's own string object.
    // The text omits the leading escape character, which the loop adds back.
    struct row
    {
        const char* name;
        const std::string& constant;
        const char* text; // after the escape character
    };
// Expands to a row initialiser: the name as a string for the failure message, the knx constant of
// that name, and its expected text.
#define COLOUR(name, text)                                                                                             \
    {                                                                                                                  \
#name, knx::name, text                                                                                         \
    }
    const row rows[] = {
        COLOUR(COLOR_OFF, "[0m"),      COLOUR(Black, "[0;30m"),         COLOUR(Red, "[0;31m"),
        COLOUR(Green, "[0;32m"),       COLOUR(Yellow, "[0;33m"),        COLOUR(Blue, "[0;34m"),
        COLOUR(Purple, "[0;35m"),      COLOUR(Cyan, "[0;36m"),          COLOUR(White, "[0;37m"),
        COLOUR(BBlack, "[1;30m"),      COLOUR(BRed, "[1;31m"),          COLOUR(BGreen, "[1;32m"),
        COLOUR(BYellow, "[1;33m"),     COLOUR(BBlue, "[1;34m"),         COLOUR(BPurple, "[1;35m"),
        COLOUR(BCyan, "[1;36m"),       COLOUR(BWhite, "[1;37m"),        COLOUR(UBlack, "[4;30m"),
        COLOUR(URed, "[4;31m"),        COLOUR(UGreen, "[4;32m"),        COLOUR(UYellow, "[4;33m"),
        COLOUR(UBlue, "[4;34m"),       COLOUR(UPurple, "[4;35m"),       COLOUR(UCyan, "[4;36m"),
        COLOUR(UWhite, "[4;37m"),      COLOUR(On_Black, "[40m"),        COLOUR(On_Red, "[41m"),
        COLOUR(On_Green, "[42m"),      COLOUR(On_Yellow, "[43m"),       COLOUR(On_Blue, "[44m"),
        COLOUR(On_Purple, "[45m"),     COLOUR(On_Cyan, "[46m"),         COLOUR(On_White, "[47m"),
        COLOUR(IBlack, "[0;90m"),      COLOUR(IRed, "[0;91m"),          COLOUR(IGreen, "[0;92m"),
        COLOUR(IYellow, "[0;93m"),     COLOUR(IBlue, "[0;94m"),         COLOUR(IPurple, "[0;95m"),
        COLOUR(ICyan, "[0;96m"),       COLOUR(IWhite, "[0;97m"),        COLOUR(BIBlack, "[1;90m"),
        COLOUR(BIRed, "[1;91m"),       COLOUR(BIGreen, "[1;92m"),       COLOUR(BIYellow, "[1;93m"),
        COLOUR(BIBlue, "[1;94m"),      COLOUR(BIPurple, "[1;95m"),      COLOUR(BICyan, "[1;96m"),
        COLOUR(BIWhite, "[1;97m"),     COLOUR(On_IBlack, "[0;100m"),    COLOUR(On_IRed, "[0;101m"),
        COLOUR(On_IGreen, "[0;102m"),  COLOUR(On_IYellow, "[0;103m"),   COLOUR(On_IBlue, "[0;104m"),
        COLOUR(On_IPurple, "[0;105m"), COLOUR(On_ICyan, "[0;106m"),     COLOUR(On_IWhite, "[0;107m"),
        COLOUR(COLOR_RESET, "[0m"),    COLOUR(COLOR_INFO, "[0;32m"),    COLOUR(COLOR_WARNING, "[0;33m"),
        COLOUR(COLOR_ERROR, "[0;31m"), COLOUR(COLOR_SENDING, "[1;34m"), COLOUR(COLOR_RECEIVING, "[1;33m"),
    };
#undef COLOUR
    for (const row& r : rows)
        EXPECT_EQ(r.constant, std::string("\033") + r.text) << r.name;
}

} // namespace
