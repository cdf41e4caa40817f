/*
 * Checks knx::call on its own, with no connection: a call's datapoint index, whether it is
 * persistent, and what set does with its promise or callback. A call built from a group alone is a
 * one-shot read whose set fulfils the promise given by assign_promise; a call built with a
 * non-empty callback is a listen whose set runs that callback instead. Faults in either path are
 * written to standard error in the report format of test::report and never thrown out of set, so
 * each test captures std::cerr and compares the text with line numbers stripped.
 */
#include <call.hpp>

#include "support.hpp"

#include <gtest/gtest.h>

#include <boost/make_shared.hpp>
#include <boost/mpl/size.hpp>

#include <stdexcept>
#include <string>
#include <vector>

namespace
{

typedef knx::call<knx::dpt_5_001> percent_call;
typedef percent_call::promise_pointer percent_promise;

// Builds a throwaway one-shot call only to read its index; the group has no bearing on it.
template <typename T>
int index_of()
{
    return knx::call<T>(knx::group("1/2/3")).get_dpt_index();
}

TEST(call, dpt_index_is_the_position_in_the_type_list)
{
    struct row
    {
        int index;
        int expected;
        const char* tag;
    };
    // One row per type, in the order of knx::dpt_type_list: dpt_5_001, for example, is the fifth
    // and must report 4.
    const row rows[] = {
        {index_of<knx::dpt_1_001>(), 0, "dpt_1_001"},      {index_of<knx::dpt_2_001>(), 1, "dpt_2_001"},
        {index_of<knx::dpt_3_007>(), 2, "dpt_3_007"},      {index_of<knx::dpt_4_001>(), 3, "dpt_4_001"},
        {index_of<knx::dpt_5_001>(), 4, "dpt_5_001"},      {index_of<knx::dpt_6_001>(), 5, "dpt_6_001"},
        {index_of<knx::dpt_7_001>(), 6, "dpt_7_001"},      {index_of<knx::dpt_8_001>(), 7, "dpt_8_001"},
        {index_of<knx::dpt_9_001>(), 8, "dpt_9_001"},      {index_of<knx::dpt_10_001>(), 9, "dpt_10_001"},
        {index_of<knx::dpt_11_001>(), 10, "dpt_11_001"},   {index_of<knx::dpt_12_001>(), 11, "dpt_12_001"},
        {index_of<knx::dpt_13_001>(), 12, "dpt_13_001"},   {index_of<knx::dpt_14_000>(), 13, "dpt_14_000"},
        {index_of<knx::dpt_15_000>(), 14, "dpt_15_000"},   {index_of<knx::dpt_16_000>(), 15, "dpt_16_000"},
        {index_of<knx::dpt_17_001>(), 16, "dpt_17_001"},   {index_of<knx::dpt_18_001>(), 17, "dpt_18_001"},
        {index_of<knx::dpt_19_001>(), 18, "dpt_19_001"},   {index_of<knx::dpt_20_011>(), 19, "dpt_20_011"},
        {index_of<knx::dpt_21_001>(), 20, "dpt_21_001"},   {index_of<knx::dpt_26_001>(), 21, "dpt_26_001"},
        {index_of<knx::dpt_219_001>(), 22, "dpt_219_001"}, {index_of<knx::dpt_232_600>(), 23, "dpt_232_600"},
    };
    for (const row& r : rows)
        EXPECT_EQ(r.index, r.expected) << r.tag;
    // With 24 rows and a list of 24, every type in the list is covered and none is missing from
    // the table.
    EXPECT_EQ(boost::mpl::size<knx::dpt_type_list>::value, 24);
}

TEST(call, persistent_exactly_when_it_holds_a_callback)
{
    const knx::group address("4/5/6");
    const percent_call read(address);
    // A default-constructed callback_type is empty, so it counts as no callback and this listen
    // stays one-shot.
    const percent_call empty_listen(address, percent_call::callback_type());
    const percent_call listen(address, [](unsigned char&) {});
    EXPECT_FALSE(read.is_persistent());
    EXPECT_FALSE(empty_listen.is_persistent());
    EXPECT_TRUE(listen.is_persistent());

    for (const percent_call* c : {&read, &empty_listen, &listen})
    {
        EXPECT_EQ(c->get_group().get_binary(), address.get_binary());
        EXPECT_EQ(c->get_group().get_name(), "4/5/6");
    }
}

TEST(call, one_shot_set_fulfils_the_promise_its_copies_share)
{
    percent_call read(knx::group("1/1/1"));
    const percent_promise promise = boost::make_shared<boost::promise<unsigned char> >();
    read.assign_promise(promise);
    // The copy holds the same promise pointer, so setting through it makes the original's future
    // ready.
    percent_call copy(read);
    boost::unique_future<unsigned char> future = promise->get_future();

    test::capture err(std::cerr);
    copy.set(42);
    ASSERT_TRUE(future.is_ready());
    EXPECT_EQ(future.get(), 42);
    EXPECT_EQ(err.text(), "");
}

TEST(call, failed_promise_setting_is_reported_once_and_set_returns)
{
    percent_call read(knx::group("1/1/1"));
    const percent_promise promise = boost::make_shared<boost::promise<unsigned char> >();
    read.assign_promise(promise);
    boost::unique_future<unsigned char> future = promise->get_future();
    percent_call unregistered(knx::group("1/1/1"));

    test::capture err(std::cerr);
    read.set(1);
    read.set(2);         // the promise already holds a value
    unregistered.set(3); // never given a promise
    // Two failures give two identical reports: the second set on a fulfilled promise, and the set
    // of a call with no promise.
    const std::string once = test::report("call.hpp", "set", "promise setting failed");
    EXPECT_EQ(test::without_line_numbers(err.text()), once + once);
    EXPECT_EQ(future.get(), 1);
}

TEST(call, persistent_set_runs_the_callback_on_its_own_copy_of_the_value)
{
    std::vector<unsigned> seen;
    percent_call listen(knx::group("1/1/1"), [&seen](unsigned char& value) {
        seen.push_back(value);
        // Overwriting the argument must not reach the caller's value, and the promise below stays
        // untouched.
        value = 0;
    });
    const percent_promise promise = boost::make_shared<boost::promise<unsigned char> >();
    listen.assign_promise(promise);
    boost::unique_future<unsigned char> future = promise->get_future();

    listen.set(7);
    listen.set(8);
    EXPECT_EQ(seen, (std::vector<unsigned>{7, 8}));
    EXPECT_FALSE(future.is_ready()); // a listen's promise is never used
}

TEST(call, a_throwing_callback_is_reported_and_does_not_escape)
{
    // Not derived from std::exception, so its report reads "unknown exception" in place of a
    // what() text.
    struct odd
    {
    };
    int runs = 0;
    const knx::call<knx::dpt_1_001> standard(knx::group("1/1/1"), [&runs](bool&) {
        ++runs;
        throw std::runtime_error("boom");
    });
    const knx::call<knx::dpt_1_001> other(knx::group("1/1/1"), [&runs](bool&) {
        ++runs;
        throw odd();
    });

    test::capture err(std::cerr);
    // Each set runs on a temporary copy of its const call, and the callback's throw must stop
    // inside set.
    knx::call<knx::dpt_1_001>(standard).set(true);
    knx::call<knx::dpt_1_001>(other).set(true);
    EXPECT_EQ(runs, 2);
    EXPECT_EQ(test::without_line_numbers(err.text()),
              test::report("call.hpp", "set", "callback failed: boom") +
                  test::report("call.hpp", "set", "callback failed: unknown exception"));
}

} // namespace
