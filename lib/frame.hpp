// The KNXnet/IP tunnelling messages exchanged with the gateway, each a packed
// record whose bytes are the datagram's bytes, sent as they stand or laid
// over received bytes.
#ifndef VARNEL_FRAME_HPP
#define VARNEL_FRAME_HPP

#include "group.hpp"
#include "message.hpp"
#include "npdu.hpp"

#include <iosfwd>
#include <string>
#include <utility>

// The records' members are public so that their owner writes the embedded
// structures through those structures' own operations. No record is guarded.

namespace knx
{

struct __attribute__((packed)) connection_request
{
    knxnetip_header header;
    hpai control_endpoint; // where the gateway sends control replies
    hpai data_endpoint;    // where the gateway sends tunnelling traffic
    cri connection_request_information;

    connection_request();
};
static_assert(sizeof(connection_request) == 26, "CONNECT_REQUEST is 26 bytes");

/// Left with a zero header: it is filled by copying a received reply over it.
struct __attribute__((packed)) connection_response
{
    knxnetip_header header;
    std::uint8_t communication_channel_id;
    std::uint8_t status;
    hpai data_endpoint; // the gateway's
    crd connection_response_data;

    connection_response();

    unsigned char get_communication_channel_id() const { return communication_channel_id; }
    unsigned char get_status() const { return status; }
    std::string get_status_description() const;
};
static_assert(sizeof(connection_response) == 20, "CONNECT_RESPONSE is 20 bytes");

struct __attribute__((packed)) connectionstate_request
{
    knxnetip_header header;
    std::uint8_t communication_channel_id;
    std::uint8_t reserved;
    hpai control_endpoint;

    connectionstate_request();

    unsigned char get_communication_channel_id() const { return communication_channel_id; }
    void set_communication_channel_id(unsigned char value) { communication_channel_id = value; }
};
static_assert(sizeof(connectionstate_request) == 16, "CONNECTIONSTATE_REQUEST is 16 bytes");

struct __attribute__((packed)) connectionstate_response
{
    knxnetip_header header;
    std::uint8_t communication_channel_id;
    std::uint8_t status;

    connectionstate_response();

    unsigned char get_communication_channel_id() const { return communication_channel_id; }
    unsigned char get_status() const { return status; }
    std::string get_status_description() const;
};
static_assert(sizeof(connectionstate_response) == 8, "CONNECTIONSTATE_RESPONSE is 8 bytes");

struct __attribute__((packed)) disconnect_request
{
    knxnetip_header header;
    std::uint8_t communication_channel_id;
    std::uint8_t reserved;
    hpai control_endpoint; // the sender's

    disconnect_request();

    unsigned char get_communication_channel_id() const { return communication_channel_id; }
    void set_communication_channel_id(unsigned char value) { communication_channel_id = value; }
};
static_assert(sizeof(disconnect_request) == 16, "DISCONNECT_REQUEST is 16 bytes");

struct __attribute__((packed)) disconnect_response
{
    knxnetip_header header;
    std::uint8_t communication_channel_id;
    std::uint8_t status;

    disconnect_response();

    unsigned char get_communication_channel_id() const { return communication_channel_id; }
    void set_communication_channel_id(unsigned char value) { communication_channel_id = value; }
    unsigned char get_status() const { return status; }
};
static_assert(sizeof(disconnect_response) == 8, "DISCONNECT_RESPONSE is 8 bytes");

/// The head of a TUNNELING_REQUEST; the L_Data fields and the NPDU follow it
/// directly, and whoever completes the frame writes the total length.
struct __attribute__((packed)) tunneling_request
{
    knxnetip_header header;
    connection_header channel_header;
    std::uint8_t message_code; // cEMI
    std::uint8_t additional_info_length;

    tunneling_request() : message_code(0), additional_info_length(0)
    {
        header.set_service_type_identifier(service_type::TUNNELING_REQUEST);
    }

    unsigned char get_message_code() const { return message_code; }
    void set_message_code(unsigned char value) { message_code = value; }
    unsigned char get_additional_info_length() const { return additional_info_length; }
    std::string get_message_code_description() const;
};
static_assert(sizeof(tunneling_request) == 12, "TUNNELING_REQUEST head is 12 bytes");

/// The connection header's last byte is the acknowledgement's status.
struct __attribute__((packed)) tunneling_ack
{
    knxnetip_header header;
    connection_header channel_header;

    tunneling_ack();
};
static_assert(sizeof(tunneling_ack) == 10, "TUNNELING_ACK is 10 bytes");

namespace detail
{
/// Completes the head and the L_Data fields of an L_DATA_REQ of `length`
/// bytes to a group; the NPDU is the caller's.
inline void address_group_request(tunneling_request& request, l_data& link_data, unsigned short length,
                                  group destination)
{
    request.header.set_total_length(length);
    request.set_message_code(cemi::L_DATA_REQ);
    link_data.set_destination(std::move(destination));
}
} // namespace detail

/**
 * The write of the switching value 1 to a group given as text. A text the
 * group rejects is reported and leaves the destination 0/0/0. The sender
 * stamps bytes 6 to 9 before sending; the frame has no printer.
 */
struct __attribute__((packed)) data_request_dpt_1_001
{
    tunneling_request request;
    l_data link_data;
    npdu<data_point<dpt_1_001>> network_data;

    explicit data_request_dpt_1_001(std::string destination);
};
static_assert(sizeof(data_request_dpt_1_001) == 21, "switching write request is 21 bytes");

/**
 * How every report and refusal names a status of the gateway's: its name as
 * the protocol gives it, or "UNKNOWN" for a code without one, and always its
 * number: "E_NO_MORE_UNIQUE_CONNECTIONS (0x25)", "UNKNOWN (0x5A)". The
 * records' own descriptions keep their tables, which name fewer codes.
 */
std::string status_text(unsigned char status);

// Labelled fields, the embedded structures separated by line ends.
std::ostream& operator<<(std::ostream& out, const connection_request& value);
std::ostream& operator<<(std::ostream& out, const connection_response& value);
std::ostream& operator<<(std::ostream& out, const connectionstate_request& value);
std::ostream& operator<<(std::ostream& out, const connectionstate_response& value);
std::ostream& operator<<(std::ostream& out, const disconnect_request& value);
/// Ends without a line end.
std::ostream& operator<<(std::ostream& out, const disconnect_response& value);
std::ostream& operator<<(std::ostream& out, const tunneling_request& value);

} // namespace knx

#endif
