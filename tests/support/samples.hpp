// For the tests that encode every datapoint type: the tags as a typed suite's
// list, named after themselves, and one value of each that sets bits in every
// field.
#ifndef VARNEL_TEST_SAMPLES_HPP
#define VARNEL_TEST_SAMPLES_HPP

#include <dpt.hpp>

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace test
{

namespace detail
{
/// The list without its first type, which only opens the comma-led expansion below.
template <typename First, typename... Tags>
struct after_first
{
    using types = ::testing::Types<Tags...>;
};
} // namespace detail

// Each tag expands to a comma followed by its type, so the list reads void, knx::a, knx::b and so
// on; the leading void gives the first comma something to follow, and after_first drops it again.
#define VARNEL_TEST_TAG_TYPE(tag) , knx::tag
/// Every tag, in the library's own order (KNX_DPT_TAGS).
using every_tag = detail::after_first<void KNX_DPT_TAGS(VARNEL_TEST_TAG_TYPE)>::types;
#undef VARNEL_TEST_TAG_TYPE

/// Names the typed cases of every_tag after their tags.
struct tag_name
{
    // The test framework calls this with the position of a case's type in every_tag; names expands
    // the same KNX_DPT_TAGS in the same order, so index 3 names the fourth tag and T itself is
    // never needed.
    template <typename T>
    static std::string GetName(int index)
    {
// Each tag becomes its own spelling followed by a comma; a braced initializer allows the last
// comma to trail.
#define VARNEL_TEST_TAG_NAME(tag) #tag,
        static const char* const names[] = {KNX_DPT_TAGS(VARNEL_TEST_TAG_NAME)};
#undef VARNEL_TEST_TAG_NAME
        return names[index];
    }
};

// Declared only, so a tag without one of the explicit specializations below compiles but fails to
// link; each specialization must return exactly its tag's major_type::set_type.
template <typename T>
typename T::major_type::set_type sample();

template <>
inline bool sample<knx::dpt_1_001>()
{
    return true;
}
template <>
inline std::pair<bool, bool> sample<knx::dpt_2_001>()
{
    return {true, false};
}
template <>
inline std::pair<bool, unsigned char> sample<knx::dpt_3_007>()
{
    return {true, 5};
}
template <>
inline unsigned char sample<knx::dpt_4_001>()
{
    return 'A';
}
template <>
inline unsigned char sample<knx::dpt_5_001>()
{
    return 200;
}
template <>
inline signed char sample<knx::dpt_6_001>()
{
    return -100;
}
template <>
inline unsigned short sample<knx::dpt_7_001>()
{
    // Its two bytes differ (0xBE, 0xEF), so an encoding that swaps byte order gives a different
    // result.
    return 0xBEEF;
}
template <>
inline short sample<knx::dpt_8_001>()
{
    return -12345;
}
template <>
inline float sample<knx::dpt_9_001>()
{
    return -30.0f;
}

template <>
inline knx::dpt_10::time sample<knx::dpt_10_001>()
{
    knx::dpt_10::time t;
    t.day = 7;
    t.hour = 23;
    t.minute = 58;
    t.second = 9;
    return t;
}

template <>
inline knx::dpt_11::date sample<knx::dpt_11_001>()
{
    knx::dpt_11::date d;
    d.day = 14;
    d.month = 6;
    d.year = 99;
    return d;
}

template <>
inline unsigned int sample<knx::dpt_12_001>()
{
    return 0xDEADBEEF;
}
template <>
inline unsigned int sample<knx::dpt_13_001>()
{
    return 4000000000u;
}
template <>
inline unsigned int sample<knx::dpt_14_000>()
{
    return 123456;
}
template <>
inline knx::dpt_15::set_data sample<knx::dpt_15_000>()
{
    // The numbers all differ and the flags alternate, so an encoding that exchanges two fields
    // gives a different result.
    return {1, 2, 3, 4, 5, 15, true, false, true, false, 9};
}
template <>
inline std::string sample<knx::dpt_16_000>()
{
    // Exactly fourteen characters long, as the text itself says.
    return "fourteen chars";
}
template <>
inline unsigned char sample<knx::dpt_17_001>()
{
    return 37;
}
template <>
inline knx::dpt_18::set_data sample<knx::dpt_18_001>()
{
    return {true, 42};
}

template <>
inline knx::dpt_19::set_data sample<knx::dpt_19_001>()
{
    return {115, 12, 31, 5, 23, 59, 58, true, false, true, false, true, false, true, false, true};
}

template <>
inline unsigned char sample<knx::dpt_20_011>()
{
    return 254;
}
template <>
inline knx::dpt_21::set_data sample<knx::dpt_21_001>()
{
    return {true, false, true, true, false};
}
template <>
inline knx::dpt_26::set_data sample<knx::dpt_26_001>()
{
    return {33, true};
}
template <>
inline knx::dpt_219::data sample<knx::dpt_219_001>()
{
    return {0x40, 1, 2, 3, 4, 5, 6};
}
template <>
inline knx::dpt_232::data sample<knx::dpt_232_600>()
{
    return {0x00, 255, 128, 7};
}

} // namespace test

#endif
