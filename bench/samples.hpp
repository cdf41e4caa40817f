// One ordinary value of each datapoint type, for the benchmarks that encode
// or send it, and the list of the library's 24 tags to register them with.
#ifndef VARNEL_BENCH_SAMPLES_HPP
#define VARNEL_BENCH_SAMPLES_HPP

#include <dpt.hpp>

#include <string>

namespace bench
{

// Declared only, so asking for a type with no specialisation below fails at link time; each
// specialisation must return exactly its type's major_type::set_type, which is why the return
// types differ from one to the next.
template <typename T>
typename T::major_type::set_type sample();

template <>
inline bool sample<knx::dpt_1_001>()
{
    return true;
}
template <>
inline knx::dpt_2::set_type sample<knx::dpt_2_001>()
{
    // Both members of the pair are true, passed in the order of set_type's constructor.
    return knx::dpt_2::set_type(true, true);
}
template <>
inline knx::dpt_3::set_type sample<knx::dpt_3_007>()
{
    return knx::dpt_3::set_type(true, 3);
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
    return -42;
}
template <>
inline unsigned short sample<knx::dpt_7_001>()
{
    return 51234;
}
template <>
inline short sample<knx::dpt_8_001>()
{
    return -1234;
}
template <>
inline float sample<knx::dpt_9_001>()
{
    return 21.5f;
}

template <>
inline knx::dpt_10::time sample<knx::dpt_10_001>()
{
    // Every field set below is assigned on a default-constructed record, one by one.
    knx::dpt_10::time value;
    value.day = 1;
    value.hour = 12;
    value.minute = 30;
    value.second = 45;
    return value;
}

template <>
inline knx::dpt_11::date sample<knx::dpt_11_001>()
{
    knx::dpt_11::date value;
    value.day = 31;
    value.month = 12;
    value.year = 99;
    return value;
}

template <>
inline unsigned int sample<knx::dpt_12_001>()
{
    return 123456789u;
}
template <>
inline unsigned int sample<knx::dpt_13_001>()
{
    return 4000000000u;
}
template <>
inline unsigned int sample<knx::dpt_14_000>()
{
    return 1u;
}

template <>
inline knx::dpt_15::set_data sample<knx::dpt_15_000>()
{
    // The braces value-initialise the record, so any field not assigned below is zero and each
    // call yields the same bytes.
    knx::dpt_15::set_data value{};
    value.digit_6 = 1;
    value.digit_5 = 2;
    value.digit_4 = 3;
    value.digit_3 = 4;
    value.digit_2 = 5;
    value.digit_1 = 6;
    value.encryption = true;
    value.index = 3;
    return value;
}

template <>
inline std::string sample<knx::dpt_16_000>()
{
    // Ten characters of plain text.
    return "KNX is fun";
}
template <>
inline unsigned char sample<knx::dpt_17_001>()
{
    return 5;
}

template <>
inline knx::dpt_18::set_data sample<knx::dpt_18_001>()
{
    // Value-initialised as above; only the learn flag and the scene number are set.
    knx::dpt_18::set_data value{};
    value.learn = true;
    value.scene = 5;
    return value;
}

template <>
inline knx::dpt_19::set_data sample<knx::dpt_19_001>()
{
    knx::dpt_19::set_data value{};
    value.year = 124;
    value.month = 6;
    value.day = 15;
    value.day_of_week = 5;
    value.hour = 13;
    value.minute = 14;
    value.second = 15;
    value.working_day = true;
    value.clock_quality = true;
    return value;
}

template <>
inline unsigned char sample<knx::dpt_20_011>()
{
    return 7;
}

template <>
inline knx::dpt_21::set_data sample<knx::dpt_21_001>()
{
    // Only the two flags are set; every other bit of the record stays zero.
    knx::dpt_21::set_data value{};
    value.fault = true;
    value.in_alarm = true;
    return value;
}

template <>
inline knx::dpt_26::set_data sample<knx::dpt_26_001>()
{
    knx::dpt_26::set_data value{};
    value.scene = 5;
    value.active = true;
    return value;
}

template <>
inline knx::dpt_219::data sample<knx::dpt_219_001>()
{
    // Value-initialised first; the six fields get the distinct values 1 to 6.
    knx::dpt_219::data value{};
    value.log_number = 1;
    value.alarm_priority = 2;
    value.application_area = 3;
    value.error_class = 4;
    value.attributes = 5;
    value.alarm_status_attributes = 6;
    return value;
}

template <>
inline knx::dpt_232::data sample<knx::dpt_232_600>()
{
    knx::dpt_232::data value{};
    // Three different components, so a swapped colour order would show in the encoded bytes.
    value.r = 0x12;
    value.g = 0x34;
    value.b = 0x56;
    return value;
}

} // namespace bench

#endif
