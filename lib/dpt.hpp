// The 24 KNX datapoint types the library speaks: for each, the value a client
// passes, the packed record that carries it in a group telegram, the codecs
// between the two and the value's description in words.
#ifndef VARNEL_DPT_HPP
#define VARNEL_DPT_HPP

#include <cstdint>
#include <ctime>
#include <ostream>
#include <string>
#include <utility>

/// Marks what the shared library exports; it builds everything else hidden.
/// Each public header that includes none of the others defines it alike.
#ifndef VARNEL_API
#define VARNEL_API __attribute__((visibility("default")))
#endif

/**
 * Applies X to every datapoint type tag, in datapoint-index order, so that the
 * lists of explicit instances cannot drift from one another.
 */
#define KNX_DPT_TAGS(X)                                                                                                \
    X(dpt_1_001)                                                                                                       \
    X(dpt_2_001)                                                                                                       \
    X(dpt_3_007)                                                                                                       \
    X(dpt_4_001)                                                                                                       \
    X(dpt_5_001)                                                                                                       \
    X(dpt_6_001)                                                                                                       \
    X(dpt_7_001)                                                                                                       \
    X(dpt_8_001)                                                                                                       \
    X(dpt_9_001)                                                                                                       \
    X(dpt_10_001)                                                                                                      \
    X(dpt_11_001)                                                                                                      \
    X(dpt_12_001)                                                                                                      \
    X(dpt_13_001)                                                                                                      \
    X(dpt_14_000)                                                                                                      \
    X(dpt_15_000)                                                                                                      \
    X(dpt_16_000)                                                                                                      \
    X(dpt_17_001)                                                                                                      \
    X(dpt_18_001)                                                                                                      \
    X(dpt_19_001)                                                                                                      \
    X(dpt_20_011)                                                                                                      \
    X(dpt_21_001)                                                                                                      \
    X(dpt_26_001)                                                                                                      \
    X(dpt_219_001)                                                                                                     \
    X(dpt_232_600)

namespace knx
{

// Every multi-byte number on the wire is big-endian; these are their own inverses.
VARNEL_API unsigned short host_to_big_endian_16(unsigned short value);
VARNEL_API unsigned int host_to_big_endian_32(unsigned int value);
VARNEL_API unsigned short big_endian_to_host_16(unsigned short value);
VARNEL_API unsigned int big_endian_to_host_32(unsigned int value);

// Major types. Each record starts with the telegram's APCI octet, whose top two
// bits belong to the NPDU; the codecs keep them unless a type owns that octet.
// `set` and `get` never fail: values that do not fit are clamped or masked, and
// received bytes decode without validation. They keep no state, so any thread
// may call them on records of its own.

/// Switch: bit 0 of the first octet.
struct VARNEL_API dpt_1
{
    typedef bool set_type;
    typedef std::uint8_t data;
    static void set(set_type value, data& record);
    static set_type get(const data& record);
};

/// Switch control: bit 1 control, bit 0 value.
struct VARNEL_API dpt_2
{
    typedef std::pair<bool, bool> set_type; ///< (control, value)
    typedef std::uint8_t data;
    static void set(set_type value, data& record);
    static set_type get(const data& record);
};

/// Dimming control: bit 3 increase, bits 2-0 step code (0 break, n for 2^(n-1) intervals).
struct VARNEL_API dpt_3
{
    typedef std::pair<bool, unsigned char> set_type; ///< (increase, step code)
    typedef std::uint8_t data;
    static void set(set_type value, data& record);
    static set_type get(const data& record);
};

/// Character.
struct VARNEL_API dpt_4
{
    typedef unsigned char set_type;
    struct data
    {
        data(unsigned char value) : apci(0), payload(value) {}
        std::uint8_t apci;
        std::uint8_t payload;
    } __attribute__((packed));
    static void set(set_type value, data& record);
    static set_type get(const data& record);
};
static_assert(sizeof(dpt_4::data) == 2, "dpt_4 record");

/// Percentage, the raw octet 0 to 255 (not scaled).
struct VARNEL_API dpt_5
{
    typedef unsigned char set_type;
    struct data
    {
        data(unsigned char value) : apci(0), payload(value) {}
        std::uint8_t apci;
        std::uint8_t payload;
    } __attribute__((packed));
    static void set(set_type value, data& record);
    static set_type get(const data& record);
};
static_assert(sizeof(dpt_5::data) == 2, "dpt_5 record");

/// Signed percentage.
struct VARNEL_API dpt_6
{
    typedef signed char set_type;
    struct data
    {
        data(signed char value) : apci(0), payload(value) {}
        std::uint8_t apci;
        std::int8_t payload;
    } __attribute__((packed));
    static void set(set_type value, data& record);
    static set_type get(const data& record);
};
static_assert(sizeof(dpt_6::data) == 2, "dpt_6 record");

/// Pulses.
struct VARNEL_API dpt_7
{
    typedef unsigned short set_type;
    struct data
    {
        data() : apci(0), payload(0) {}
        std::uint8_t apci;
        std::uint16_t payload; ///< big-endian
    } __attribute__((packed));
    static void set(set_type value, data& record);
    static set_type get(const data& record);
};
static_assert(sizeof(dpt_7::data) == 3, "dpt_7 record");

/// Pulse difference, two's complement.
struct VARNEL_API dpt_8
{
    typedef short set_type;
    struct data
    {
        data() : apci(0), payload(0) {}
        std::uint8_t apci;
        std::uint16_t payload; ///< big-endian
    } __attribute__((packed));
    static void set(set_type value, data& record);
    static set_type get(const data& record);
};
static_assert(sizeof(dpt_8::data) == 3, "dpt_8 record");

/**
 * KNX 2-byte float: 0.01 * m * 2^e with a 12-bit mantissa m and a 4-bit
 * exponent e. Not-a-number and infinities travel as the invalid-data code
 * 0x7FFF, which decodes as not-a-number; finite values out of range are
 * clamped to 0x7FFE and 0xF800.
 */
struct VARNEL_API dpt_9
{
    typedef float set_type;
    struct data
    {
        data(float value);
        std::uint8_t apci;
        std::uint16_t payload; ///< big-endian
    } __attribute__((packed));
    static void set(set_type value, data& record);
    static set_type get(const data& record);
};
static_assert(sizeof(dpt_9::data) == 3, "dpt_9 record");

/// Time of day; the record is one big-endian word whose top byte is the first octet.
struct VARNEL_API dpt_10
{
    struct time
    {
        time() : day(0), hour(0), minute(0), second(0) {}
        unsigned char day; ///< 1 Monday to 7 Sunday, 0 no day
        unsigned char hour;
        unsigned char minute;
        unsigned char second;
    };
    typedef time set_type;
    typedef std::uint32_t data;
    /// Clamps the hour to 23, minute and second to 59; masks the day to 3 bits.
    static void set(set_type value, data& record);
    static set_type get(const data& record);
};
static_assert(sizeof(dpt_10::data) == 4, "dpt_10 record");

namespace detail
{
/// The time value of a broken-down local time; `dpt_10_001::now` passes the
/// clock's. Sunday (tm_wday 0) becomes 7, Monday to Saturday 1 to 6.
VARNEL_API dpt_10::time time_of_day(const std::tm& local);
} // namespace detail

/// Date with a two-digit year; `set` clears the first octet.
struct VARNEL_API dpt_11
{
    struct date
    {
        date() : day(0), month(0), year(0) {}
        unsigned char day;
        unsigned char month;
        unsigned char year; ///< 0 to 99, no century
    };
    typedef date set_type;
    typedef std::uint32_t data;
    /// Clamps the year to 99, the month to 12, the day to 31.
    static void set(set_type value, data& record);
    static set_type get(const data& record);
};
static_assert(sizeof(dpt_11::data) == 4, "dpt_11 record");

/// Unsigned counter.
struct VARNEL_API dpt_12
{
    typedef unsigned int set_type;
    struct data
    {
        data() : apci(0), payload(0) {}
        std::uint8_t apci;
        std::uint32_t payload; ///< big-endian
    } __attribute__((packed));
    static void set(set_type value, data& record);
    static set_type get(const data& record);
};
static_assert(sizeof(dpt_12::data) == 5, "dpt_12 record");

/// Counter; the value stays unsigned.
struct VARNEL_API dpt_13
{
    typedef unsigned int set_type;
    struct data
    {
        data() : apci(0), payload(0) {}
        std::uint8_t apci;
        std::uint32_t payload; ///< big-endian
    } __attribute__((packed));
    static void set(set_type value, data& record);
    static set_type get(const data& record);
};
static_assert(sizeof(dpt_13::data) == 5, "dpt_13 record");

/**
 * Four-byte quantity: the IEEE 754 single-precision float of the value,
 * big-endian. `get` truncates toward zero and saturates (not-a-number and
 * negatives give 0), so an integer comes back unchanged when a float holds
 * it exactly, which every integer up to 2^24 is.
 */
struct VARNEL_API dpt_14
{
    typedef unsigned int set_type;
    struct data
    {
        data() : apci(0), payload(0) {}
        std::uint8_t apci;
        float payload; ///< big-endian bytes; read and written only as bytes
    } __attribute__((packed));
    static void set(set_type value, data& record);
    static set_type get(const data& record);
};
static_assert(sizeof(dpt_14::data) == 5, "dpt_14 record");

/// Access data: six 4-bit digits, four flags and a 4-bit index.
struct VARNEL_API dpt_15
{
    struct set_data
    {
        unsigned char digit_6; ///< most significant
        unsigned char digit_5;
        unsigned char digit_4;
        unsigned char digit_3;
        unsigned char digit_2;
        unsigned char digit_1;
        bool error;
        bool permission;
        bool direction;
        bool encryption;
        unsigned char index;
    };
    typedef set_data set_type;
    struct data
    {
        std::uint8_t apci;
        std::uint8_t payload[4]; ///< digits 6-5, 4-3, 2-1, flags and index
    } __attribute__((packed));
    static void set(set_type value, data& record);
    static set_type get(const data& record);
};
static_assert(sizeof(dpt_15::data) == 5, "dpt_15 record");

/// 14-character text, NUL-filled; decoding always gives all 14 characters.
struct VARNEL_API dpt_16
{
    typedef std::string set_type;
    struct data
    {
        std::uint8_t apci;
        char text[14];
    } __attribute__((packed));
    /// Keeps the first 14 characters; allocates only for the decoded string.
    static void set(set_type value, data& record);
    static set_type get(const data& record);
};
static_assert(sizeof(dpt_16::data) == 15, "dpt_16 record");

/// Scene number; `set` masks to 6 bits, `get` returns the whole octet.
struct VARNEL_API dpt_17
{
    typedef unsigned char set_type;
    struct data
    {
        std::uint8_t apci;
        std::uint8_t payload;
    } __attribute__((packed));
    static void set(set_type value, data& record);
    static set_type get(const data& record);
};
static_assert(sizeof(dpt_17::data) == 2, "dpt_17 record");

/// Scene control: bit 7 learn, bits 5-0 scene.
struct VARNEL_API dpt_18
{
    struct set_data
    {
        bool learn;
        unsigned char scene;
    };
    typedef set_data set_type;
    struct data
    {
        std::uint8_t apci;
        std::uint8_t payload;
    } __attribute__((packed));
    static void set(set_type value, data& record);
    static set_type get(const data& record);
};
static_assert(sizeof(dpt_18::data) == 2, "dpt_18 record");

/// Date and time; the year is the raw octet and nothing is clamped, only masked.
struct VARNEL_API dpt_19
{
    struct set_data
    {
        unsigned char year;
        unsigned char month;
        unsigned char day;
        unsigned char day_of_week;
        unsigned char hour;
        unsigned char minute;
        unsigned char second;
        bool fault;
        bool working_day;
        bool no_working_day;
        bool no_year;
        bool no_date;
        bool no_day_of_week;
        bool no_time;
        bool summer_time;
        bool clock_quality;
    };
    typedef set_data set_type;
    struct data
    {
        std::uint8_t apci;
        std::uint32_t first_word;  ///< big-endian: year, month, day, day of week and hour
        std::uint32_t second_word; ///< big-endian: minute, second, flags
    } __attribute__((packed));
    static void set(set_type value, data& record);
    static set_type get(const data& record);
};
static_assert(sizeof(dpt_19::data) == 9, "dpt_19 record");

/// One-byte enumeration; the record is one big-endian word, so `set` clears the first octet.
struct VARNEL_API dpt_20
{
    typedef unsigned char set_type;
    typedef std::uint16_t data;
    static void set(set_type value, data& record);
    static set_type get(const data& record);
};
static_assert(sizeof(dpt_20::data) == 2, "dpt_20 record");

/// Status bits 0 to 4.
struct VARNEL_API dpt_21
{
    struct set_data
    {
        bool out_of_service;
        bool fault;
        bool overridden;
        bool in_alarm;
        bool alarm_unacknowledged;
    };
    typedef set_data set_type;
    struct data
    {
        std::uint8_t apci;
        std::uint8_t payload;
    } __attribute__((packed));
    static void set(set_type value, data& record);
    static set_type get(const data& record);
};
static_assert(sizeof(dpt_21::data) == 2, "dpt_21 record");

/// Scene information: bit 6 active, bits 5-0 scene.
struct VARNEL_API dpt_26
{
    struct set_data
    {
        unsigned char scene;
        bool active;
    };
    typedef set_data set_type;
    struct data
    {
        std::uint8_t apci;
        std::uint8_t payload;
    } __attribute__((packed));
    static void set(set_type value, data& record);
    static set_type get(const data& record);
};
static_assert(sizeof(dpt_26::data) == 2, "dpt_26 record");

/// Alarm information; the value is the whole record, first octet included.
struct VARNEL_API dpt_219
{
    struct data
    {
        std::uint8_t apci;
        std::uint8_t log_number;
        std::uint8_t alarm_priority;
        std::uint8_t application_area;
        std::uint8_t error_class;
        std::uint8_t attributes;
        std::uint8_t alarm_status_attributes;
    } __attribute__((packed));
    typedef data set_type;
    static void set(set_type value, data& record);
    static set_type get(const data& record);
};
static_assert(sizeof(dpt_219::data) == 7, "dpt_219 record");

/// RGB colour; the value is the whole record, first octet included.
struct VARNEL_API dpt_232
{
    struct data
    {
        std::uint8_t apci;
        std::uint8_t r;
        std::uint8_t g;
        std::uint8_t b;
    } __attribute__((packed));
    typedef data set_type;
    static void set(set_type value, data& record);
    static set_type get(const data& record);
};
static_assert(sizeof(dpt_232::data) == 4, "dpt_232 record");

// Tags, named after the KNX type number. Never instantiated; `describe` turns a
// value into the words the library shows, without an end of line, and is
// reentrant.

struct VARNEL_API dpt_1_001
{
    typedef dpt_1 major_type;
    static const bool ON;
    static const bool OFF;
    static std::string describe(const major_type::set_type& value);
};

struct VARNEL_API dpt_2_001
{
    typedef dpt_2 major_type;
    static const major_type::set_type NO_CONTROL;         ///< (false, false)
    static const major_type::set_type CONTROL_VALUE_ZERO; ///< (true, false)
    static const major_type::set_type CONTROL_VALUE_ONE;  ///< (true, true)
    static std::string describe(const major_type::set_type& value);
};

struct VARNEL_API dpt_3_007
{
    typedef dpt_3 major_type;
    static std::string describe(const major_type::set_type& value);
};

struct VARNEL_API dpt_4_001
{
    typedef dpt_4 major_type;
    static std::string describe(const major_type::set_type& value);
};

struct VARNEL_API dpt_5_001
{
    typedef dpt_5 major_type;
    static std::string describe(const major_type::set_type& value);
};

struct VARNEL_API dpt_6_001
{
    typedef dpt_6 major_type;
    static std::string describe(const major_type::set_type& value);
};

struct VARNEL_API dpt_7_001
{
    typedef dpt_7 major_type;
    static std::string describe(const major_type::set_type& value);
};

struct VARNEL_API dpt_8_001
{
    typedef dpt_8 major_type;
    static std::string describe(const major_type::set_type& value);
};

struct VARNEL_API dpt_9_001
{
    typedef dpt_9 major_type;
    static std::string describe(const major_type::set_type& value);
};

struct VARNEL_API dpt_10_001
{
    typedef dpt_10 major_type;
    /// The local time of day, whole seconds; `day` is 1 Monday to 7 Sunday.
    static major_type::set_type now();
    static std::string describe(const major_type::set_type& value);
};

struct VARNEL_API dpt_11_001
{
    typedef dpt_11 major_type;
    static std::string describe(const major_type::set_type& value);
};

struct VARNEL_API dpt_12_001
{
    typedef dpt_12 major_type;
    static std::string describe(const major_type::set_type& value);
};

struct VARNEL_API dpt_13_001
{
    typedef dpt_13 major_type;
    static std::string describe(const major_type::set_type& value);
};

struct VARNEL_API dpt_14_000
{
    typedef dpt_14 major_type;
    static std::string describe(const major_type::set_type& value);
};

struct VARNEL_API dpt_15_000
{
    typedef dpt_15 major_type;
    static std::string describe(const major_type::set_type& value);
};

struct VARNEL_API dpt_16_000
{
    typedef dpt_16 major_type;
    static std::string describe(const major_type::set_type& value);
};

struct VARNEL_API dpt_17_001
{
    typedef dpt_17 major_type;
    static std::string describe(const major_type::set_type& value);
};

struct VARNEL_API dpt_18_001
{
    typedef dpt_18 major_type;
    static std::string describe(const major_type::set_type& value);
};

struct VARNEL_API dpt_19_001
{
    typedef dpt_19 major_type;
    static std::string describe(const major_type::set_type& value);
};

struct VARNEL_API dpt_20_011
{
    typedef dpt_20 major_type;
    static std::string describe(const major_type::set_type& value);
};

struct VARNEL_API dpt_21_001
{
    typedef dpt_21 major_type;
    static std::string describe(const major_type::set_type& value);
};

struct VARNEL_API dpt_26_001
{
    typedef dpt_26 major_type;
    static std::string describe(const major_type::set_type& value);
};

struct VARNEL_API dpt_219_001
{
    typedef dpt_219 major_type;
    static std::string describe(const major_type::set_type& value);
};

struct VARNEL_API dpt_232_600
{
    typedef dpt_232 major_type;
    static std::string describe(const major_type::set_type& value);
};

namespace dpt
{
/// The description of `value` in words, for code generic over the tag.
template <typename T>
VARNEL_API std::string describe(const typename T::major_type::set_type& value)
{
    return T::describe(value);
}

#define KNX_DPT_EXTERN_DESCRIBE(tag) extern template std::string describe<tag>(const tag::major_type::set_type&);
KNX_DPT_TAGS(KNX_DPT_EXTERN_DESCRIBE)
#undef KNX_DPT_EXTERN_DESCRIBE
} // namespace dpt

/**
 * The integer nearest `value`, halves away from zero: the rounding of
 * boost::math::iround, without its range checks, for |value| below 2^31
 * (beyond that the result is undefined). The 2-byte float encoding uses it.
 */
inline int round_half_away_from_zero(float value)
{
    const int toward_zero = static_cast<int>(value);
    // Exact: below 2^24 the fraction is representable, above it value is whole.
    const float fraction = value - static_cast<float>(toward_zero);
    return toward_zero + (fraction >= 0.5f) - (fraction <= -0.5f);
}

/// Writes "day hour:minute:second" without zero fill, " Uhr" or end of line.
VARNEL_API std::ostream& operator<<(std::ostream& stream, const dpt_10::time& value);

} // namespace knx

#endif
