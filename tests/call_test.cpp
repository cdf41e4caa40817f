#include <call.hpp>

#include "support.hpp"

#include <gtest/gtest.h>

#include <boost/core/ref.hpp>
#include <boost/mpl/for_each.hpp>
#include <boost/mpl/identity.hpp>
#include <boost/mpl/placeholders.hpp>
#include <boost/make_shared.hpp>

#include <stdexcept>
#include <typeinfo>
#include <string>
#include <vector>

namespace
{

typedef knx::call<knx::dpt_5_001> percent_call;
typedef percent_call::promise_pointer percent_promise;

/// Checks, for every tag in list order, that get_dpt_index is its position.
struct index_check
{
    template <typename Wrapped>
    void operator()(Wrapped)
    {
        typedef typename Wrapped::type tag;
        EXPECT_EQ(knx::call<tag>(knx::group("1/2/3")).get_dpt_index(), position) << typeid(tag).name();
        ++position;
    }
    int position = 0;
};

TEST(call, dpt_index_is_the_position_in_the_type_list)
{
    index_check check;
    boost::mpl::for_each<knx::dpt_type_list, boost::mpl::make_identity<boost::mpl::_1> >(boost::ref(check));
    EXPECT_EQ(check.position, 24);
    EXPECT_EQ(knx::call<knx::dpt_1_001>(knx::group()).get_dpt_index(), 0);
    EXPECT_EQ(knx::call<knx::dpt_16_000>(knx::group()).get_dpt_index(), 15);
    EXPECT_EQ(knx::call<knx::dpt_232_600>(knx::group()).get_dpt_index(), 23);
}

TEST(call, persistent_exactly_when_it_holds_a_callback)
{
    const knx::group address("4/5/6");
    const percent_call read(address);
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
    read.set(2); // the promise already holds a value
    unregistered.set(3); // never given a promise
    const std::string once = test::report("call.hpp", "set", "promise setting failed");
    EXPECT_EQ(test::without_line_numbers(err.text()), once + once);
    EXPECT_EQ(future.get(), 1);
}

TEST(call, persistent_set_runs_the_callback_on_its_own_copy_of_the_value)
{
    std::vector<unsigned> seen;
    percent_call listen(knx::group("1/1/1"), [&seen](unsigned char& value) {
        seen.push_back(value);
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
    knx::call<knx::dpt_1_001>(standard).set(true);
    knx::call<knx::dpt_1_001>(other).set(true);
    EXPECT_EQ(runs, 2);
    EXPECT_EQ(test::without_line_numbers(err.text()),
              test::report("call.hpp", "set", "callback failed: boom") +
                  test::report("call.hpp", "set", "callback failed: unknown exception"));
}

} // namespace
