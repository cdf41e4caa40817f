// The NPDU of a group telegram: its length, the TPCI octet carrying the two
// high APCI bits, and the value record whose first octet carries the two low
// ones.
#ifndef VARNEL_NPDU_HPP
#define VARNEL_NPDU_HPP

#include "data_point.hpp"

#include <cstdint>

namespace knx
{

/// Application service codes of group telegrams.
enum : unsigned char
{
    APCI_GROUP_VALUE_READ = 0,
    APCI_GROUP_VALUE_RESPONSE = 1,
    APCI_GROUP_VALUE_WRITE = 2,
};

/**
 * Packed, for P = data_point<T>; laid over received bytes as well as built
 * inside a frame. A plain value without a lock.
 */
template <typename P>
struct npdu
{
    std::uint8_t length; // bytes after the TPCI octet: the value record's size
    std::uint8_t tpci_apci;
    P value;

    npdu() : length(sizeof(P)), tpci_apci(0), value()
    {
        static_assert(sizeof(npdu) == 2 + sizeof(P), "NPDU is packed");
    }

    /**
     * Writes the 4-bit code into its two places and keeps every other bit, so
     * it may follow the encoding of a value that owns the whole first octet.
     */
    void set_apci(unsigned char code)
    {
        std::uint8_t& first = *reinterpret_cast<std::uint8_t*>(&value);
        tpci_apci = static_cast<std::uint8_t>((tpci_apci & 0xFC) | ((code >> 2) & 0x03));
        first = static_cast<std::uint8_t>((first & 0x3F) | ((code & 0x03) << 6));
    }

    /// The length lies at the same place for every P, so any instance reads
    /// it from received bytes.
    unsigned char get_length() const { return length & 0x0F; }

    /// The 4-bit code from its two places; like the length, the same for every P.
    unsigned char get_apci() const
    {
        const std::uint8_t first = *reinterpret_cast<const std::uint8_t*>(&value);
        return static_cast<unsigned char>((tpci_apci & 0x03) << 2 | first >> 6);
    }
} __attribute__((packed));

} // namespace knx

#endif
