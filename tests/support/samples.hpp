// One value of each datapoint type that sets bits in every field, for the
// tests that encode every type.
#ifndef VARNEL_TEST_SAMPLES_HPP
#define VARNEL_TEST_SAMPLES_HPP

#include <dpt.hpp>

#include <string>
#include <utility>

namespace test
{

template <typename T>
typename T::major_type::set_type sample();

template <> inline bool sample<knx::dpt_1_001>() { return true; }
template <> inline std::pair<bool, bool> sample<knx::dpt_2_001>() { return {true, false}; }
template <> inline std::pair<bool, unsigned char> sample<knx::dpt_3_007>() { return {true, 5}; }
template <> inline unsigned char sample<knx::dpt_4_001>() { return 'A'; }
template <> inline unsigned char sample<knx::dpt_5_001>() { return 200; }
template <> inline signed char sample<knx::dpt_6_001>() { return -100; }
template <> inline unsigned short sample<knx::dpt_7_001>() { return 0xBEEF; }
template <> inline short sample<knx::dpt_8_001>() { return -12345; }
template <> inline float sample<knx::dpt_9_001>() { return -30.0f; }

template <> inline knx::dpt_10::time sample<knx::dpt_10_001>()
{
    knx::dpt_10::time t;
    t.day = 7;
    t.hour = 23;
    t.minute = 58;
    t.second = 9;
    return t;
}

template <> inline knx::dpt_11::date sample<knx::dpt_11_001>()
{
    knx::dpt_11::date d;
    d.day = 14;
    d.month = 6;
    d.year = 99;
    return d;
}

template <> inline unsigned int sample<knx::dpt_12_001>() { return 0xDEADBEEF; }
template <> inline unsigned int sample<knx::dpt_13_001>() { return 4000000000u; }
template <> inline unsigned int sample<knx::dpt_14_000>() { return 123456; }
template <> inline knx::dpt_15::set_data sample<knx::dpt_15_000>() { return {1, 2, 3, 4, 5, 15, true, false, true, false, 9}; }
template <> inline std::string sample<knx::dpt_16_000>() { return "fourteen chars"; }
template <> inline unsigned char sample<knx::dpt_17_001>() { return 37; }
template <> inline knx::dpt_18::set_data sample<knx::dpt_18_001>() { return {true, 42}; }

template <> inline knx::dpt_19::set_data sample<knx::dpt_19_001>()
{
    return {115, 12, 31, 5, 23, 59, 58, true, false, true, false, true, false, true, false, true};
}

template <> inline unsigned char sample<knx::dpt_20_011>() { return 254; }
template <> inline knx::dpt_21::set_data sample<knx::dpt_21_001>() { return {true, false, true, true, false}; }
template <> inline knx::dpt_26::set_data sample<knx::dpt_26_001>() { return {33, true}; }
template <> inline knx::dpt_219::data sample<knx::dpt_219_001>() { return {0x40, 1, 2, 3, 4, 5, 6}; }
template <> inline knx::dpt_232::data sample<knx::dpt_232_600>() { return {0x00, 255, 128, 7}; }

} // namespace test

#endif
