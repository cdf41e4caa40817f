/*
 * Checks that for_id calls its function's member template once, instantiated on the type at the
 * given index of an MPL sequence. The expected order comes from an independent
 * boost::mpl::for_each walk, and out-of-range indices must throw std::invalid_argument without
 * calling the function.
 */
#include <for_id.hpp>

#include <call.hpp>

#include <gtest/gtest.h>

#include <boost/core/ref.hpp>
#include <boost/mpl/for_each.hpp>
#include <boost/mpl/identity.hpp>
#include <boost/mpl/placeholders.hpp>
#include <boost/mpl/vector.hpp>

#include <climits>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <vector>

namespace
{

/// Records which instance of its member template each call reached.
struct recorder
{
    template <typename T>
    void operator()()
    {
        // typeid yields an object of static storage duration, so the stored pointer stays valid,
        // and comparisons dereference it to use type_info equality.
        reached.push_back(&typeid(T));
    }
    std::vector<const std::type_info*> reached;
};

/// The type at each position, by a walk that does not go through for_id.
struct list_types
{
    template <typename Wrapped>
    void operator()(Wrapped)
    {
        types.push_back(&typeid(typename Wrapped::type));
    }
    std::vector<const std::type_info*> types;
};

TEST(for_id, every_index_reaches_the_type_at_its_position)
{
    list_types expected;
    // make_identity wraps each type, so for_each constructs only the identity wrapper and never
    // the listed type itself. boost::ref makes the calls land in expected rather than in a copy.
    boost::mpl::for_each<knx::dpt_type_list, boost::mpl::make_identity<boost::mpl::_1> >(boost::ref(expected));
    ASSERT_EQ(expected.types.size(), 24u);

    for (int index = 0; index < 24; ++index)
    {
        recorder function;
        for_id<knx::dpt_type_list>(function, index);
        ASSERT_EQ(function.reached.size(), 1u) << index;
        EXPECT_EQ(*function.reached[0], *expected.types[index]) << index;
    }
}

TEST(for_id, an_index_outside_the_list_throws_invalid_argument_with_an_empty_message)
{
    // The extreme values check that the range test holds at both ends of int, and not only next to
    // the list bounds.
    for (int index : {-1, 24, 25, INT_MIN, INT_MAX})
    {
        recorder function;
        try
        {
            for_id<knx::dpt_type_list>(function, index);
            ADD_FAILURE() << "no exception for " << index;
        }
        catch (const std::invalid_argument& e)
        {
            EXPECT_EQ(std::string(e.what()), "") << index;
        }
        // The throw must come before any call, so nothing may be recorded.
        EXPECT_TRUE(function.reached.empty()) << index;
    }
}

TEST(for_id, serves_any_vector)
{
    typedef boost::mpl::vector<int, char, double> small;
    recorder function;
    // The same recorder collects across calls in call order, so index 2 comes first (double) and
    // index 0 second (int).
    for_id<small>(function, 2);
    for_id<small>(function, 0);
    ASSERT_EQ(function.reached.size(), 2u);
    EXPECT_EQ(*function.reached[0], typeid(double));
    EXPECT_EQ(*function.reached[1], typeid(int));
    EXPECT_THROW(for_id<small>(function, 3), std::invalid_argument);
}

} // namespace
