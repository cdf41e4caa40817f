// One value of a datapoint type in its wire form: the APCI octet and the value
// bytes, laid out exactly as they travel, so received bytes can be read in place.
#ifndef VARNEL_DATA_POINT_HPP
#define VARNEL_DATA_POINT_HPP

#include "dpt.hpp"

#include <ostream>
#include <string>
#include <type_traits>
#include <utility>

namespace knx
{

/**
 * The packed record of tag T; its bytes in memory are its bytes on the wire,
 * so a pointer to received bytes may be read as one. Every member forwards to
 * the codecs and the description of T. A plain value: concurrent readers need
 * no lock, a writer needs the caller's.
 */
template <typename T>
struct VARNEL_API data_point
{
    typedef typename T::major_type major_type;
    typedef typename major_type::set_type value_type;
    typedef typename major_type::data record_type;

    /// Every byte zero.
    data_point() : raw_data(zero()) {}

    data_point(value_type value) : data_point() { set(std::move(value)); }

    /// Writes only the bits the codec owns; the APCI bits usually survive.
    void set(value_type value)
    {
        if constexpr (alignof(record_type) == 1)
            major_type::set(std::move(value), raw_data);
        else
        {
            // A plain word here is unaligned; the codec takes an aligned one.
            record_type copy = raw_data;
            major_type::set(std::move(value), copy);
            raw_data = copy;
        }
    }

    value_type get() const
    {
        if constexpr (alignof(record_type) == 1)
            return major_type::get(raw_data);
        else
        {
            const record_type copy = raw_data;
            return major_type::get(copy);
        }
    }

    std::string describe() const { return dpt::describe<T>(get()); }

    record_type raw_data;

private:
    static record_type zero()
    {
        // The records that have a value constructor encode 0 as zero bytes.
        if constexpr (std::is_default_constructible<record_type>::value)
            return record_type();
        else
            return record_type(0);
    }
} __attribute__((packed));

/// Writes describe() and nothing else.
template <typename T>
VARNEL_API std::ostream& operator<<(std::ostream& stream, const data_point<T>& value)
{
    return stream << value.describe();
}

#define KNX_DATA_POINT_EXTERN(tag)                                                                                     \
    extern template struct data_point<tag>;                                                                            \
    extern template std::ostream& operator<<(std::ostream&, const data_point<tag>&);
KNX_DPT_TAGS(KNX_DATA_POINT_EXTERN)
#undef KNX_DATA_POINT_EXTERN

// The NPDU writes these sizes as its length byte.
static_assert(sizeof(data_point<dpt_1_001>) == 1, "dpt_1_001 record");
static_assert(sizeof(data_point<dpt_2_001>) == 1, "dpt_2_001 record");
static_assert(sizeof(data_point<dpt_3_007>) == 1, "dpt_3_007 record");
static_assert(sizeof(data_point<dpt_4_001>) == 2, "dpt_4_001 record");
static_assert(sizeof(data_point<dpt_5_001>) == 2, "dpt_5_001 record");
static_assert(sizeof(data_point<dpt_6_001>) == 2, "dpt_6_001 record");
static_assert(sizeof(data_point<dpt_7_001>) == 3, "dpt_7_001 record");
static_assert(sizeof(data_point<dpt_8_001>) == 3, "dpt_8_001 record");
static_assert(sizeof(data_point<dpt_9_001>) == 3, "dpt_9_001 record");
static_assert(sizeof(data_point<dpt_10_001>) == 4, "dpt_10_001 record");
static_assert(sizeof(data_point<dpt_11_001>) == 4, "dpt_11_001 record");
static_assert(sizeof(data_point<dpt_12_001>) == 5, "dpt_12_001 record");
static_assert(sizeof(data_point<dpt_13_001>) == 5, "dpt_13_001 record");
static_assert(sizeof(data_point<dpt_14_000>) == 5, "dpt_14_000 record");
static_assert(sizeof(data_point<dpt_15_000>) == 5, "dpt_15_000 record");
static_assert(sizeof(data_point<dpt_16_000>) == 15, "dpt_16_000 record");
static_assert(sizeof(data_point<dpt_17_001>) == 2, "dpt_17_001 record");
static_assert(sizeof(data_point<dpt_18_001>) == 2, "dpt_18_001 record");
static_assert(sizeof(data_point<dpt_19_001>) == 9, "dpt_19_001 record");
static_assert(sizeof(data_point<dpt_20_011>) == 2, "dpt_20_011 record");
static_assert(sizeof(data_point<dpt_21_001>) == 2, "dpt_21_001 record");
static_assert(sizeof(data_point<dpt_26_001>) == 2, "dpt_26_001 record");
static_assert(sizeof(data_point<dpt_219_001>) == 7, "dpt_219_001 record");
static_assert(sizeof(data_point<dpt_232_600>) == 4, "dpt_232_600 record");

} // namespace knx

#endif
