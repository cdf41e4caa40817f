// The complete TUNNELING_REQUEST that reads a group (GroupValueRead) or writes
// a value of datapoint type T to it (GroupValueWrite), built in place and
// sent as its own bytes.
#ifndef VARNEL_SET_HPP
#define VARNEL_SET_HPP

#include "frame.hpp"
#include "group.hpp"
#include "message.hpp"
#include "npdu.hpp"

#include <boost/asio/buffer.hpp>

#include <utility>

namespace knx
{

/**
 * Bytes 6 to 9 are the connection header, left zero for the sender to stamp
 * in place. Holds no heap memory and refers to nothing outside itself. Built
 * and sent by one thread.
 */
template <typename T>
struct set
{
    typedef typename T::major_type::set_type value_type;

    tunneling_request request;
    l_data link_data;
    npdu<data_point<T>> network_data;

    /// GroupValueRead. A read carries no data whatever the type: its NPDU
    /// is the TPCI octet and the APCI octet alone, and the frame 21 bytes;
    /// receivers that check the length drop anything longer.
    explicit set(group destination)
    {
        detail::address_group_request(request, link_data, READ_SIZE, std::move(destination));
        network_data.length = 1;
        network_data.set_apci(APCI_GROUP_VALUE_READ);
    }

    /// GroupValueWrite; the APCI follows the encoding, so its bits win over
    /// whatever the codec wrote into the first octet.
    set(group destination, value_type value)
    {
        detail::address_group_request(request, link_data, sizeof(set), std::move(destination));
        network_data.value.set(std::move(value));
        network_data.set_apci(APCI_GROUP_VALUE_WRITE);
    }

    /// Exactly the frame's bytes (a read's first 21), not copied: the frame
    /// must outlive the buffer.
    operator boost::asio::const_buffers_1() const
    {
        return boost::asio::const_buffers_1(this, request.header.get_total_length());
    }

    static constexpr unsigned short READ_SIZE = sizeof(tunneling_request) + sizeof(l_data) + 3;
} __attribute__((packed));

} // namespace knx

#endif
