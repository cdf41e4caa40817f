// The KNXnet/IP structures every message is assembled from (header,
// connection header, HPAI, CRI, CRD) and the cEMI L_Data fields, each laid
// out byte for byte as on the wire, with code names and labelled printers.
#ifndef VARNEL_MESSAGE_HPP
#define VARNEL_MESSAGE_HPP

#include "group.hpp"

#include <boost/endian/conversion.hpp>

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <string>

// Records are packed plain structures laid over the datagram's bytes; their
// 16-bit fields hold big-endian bytes, their accessors speak host order.
// None of them is guarded: the owner serialises access.

namespace knx
{

namespace detail
{
/// One row of a code table.
struct code_name
{
    unsigned code;
    const char* name;
};

/// The name of `code` in the table, or "UNKNOWN".
std::string name_of(const code_name* begin, const code_name* end, unsigned code);

template <std::size_t N>
std::string name_of(const code_name (&table)[N], unsigned code)
{
    return name_of(table, table + N, code);
}

/// Writes `value` into the bits of `mask` of `field`, leaving the others.
inline void put_bits(std::uint8_t& field, std::uint8_t mask, unsigned shift, unsigned value)
{
    field = static_cast<std::uint8_t>((field & ~mask) | ((value << shift) & mask));
}
} // namespace detail

/// The KNXnet/IP service types, the header's service_type_identifier.
namespace service_type
{
constexpr unsigned short SEARCH_REQUEST = 0x0201;
constexpr unsigned short SEARCH_RESPONSE = 0x0202;
constexpr unsigned short DESCRIPTION_REQUEST = 0x0203;
constexpr unsigned short DESCRIPTION_RESPONSE = 0x0204;
constexpr unsigned short CONNECT_REQUEST = 0x0205;
constexpr unsigned short CONNECT_RESPONSE = 0x0206;
constexpr unsigned short CONNECTIONSTATE_REQUEST = 0x0207;
constexpr unsigned short CONNECTIONSTATE_RESPONSE = 0x0208;
constexpr unsigned short DISCONNECT_REQUEST = 0x0209;
constexpr unsigned short DISCONNECT_RESPONSE = 0x020A;
constexpr unsigned short TUNNELING_REQUEST = 0x0420;
constexpr unsigned short TUNNELING_ACK = 0x0421;
} // namespace service_type

/// The cEMI message codes, the first octet of a tunnelled frame.
namespace cemi
{
constexpr unsigned char L_RAW_REQ = 0x10;
constexpr unsigned char L_DATA_REQ = 0x11;
constexpr unsigned char L_POLL_DATA_REQ = 0x13;
constexpr unsigned char L_POLL_DATA_CON = 0x25;
constexpr unsigned char L_DATA_IND = 0x29;
constexpr unsigned char L_BUSMON_IND = 0x2B;
constexpr unsigned char L_RAW_IND = 0x2D;
constexpr unsigned char L_DATA_CON = 0x2E;
constexpr unsigned char L_RAW_CON = 0x2F;
} // namespace cemi

struct __attribute__((packed)) knxnetip_header
{
    std::uint8_t header_length;
    std::uint8_t protocol_version;
    std::uint16_t service_type_identifier;
    std::uint16_t total_length; // the whole datagram, this header included

    knxnetip_header() : header_length(6), protocol_version(0x10), service_type_identifier(0), total_length(0) {}

    unsigned short get_service_type_identifier() const { return boost::endian::big_to_native(service_type_identifier); }
    void set_service_type_identifier(unsigned short value)
    {
        service_type_identifier = boost::endian::native_to_big(std::uint16_t(value));
    }
    unsigned short get_total_length() const { return boost::endian::big_to_native(total_length); }
    void set_total_length(unsigned short value) { total_length = boost::endian::native_to_big(std::uint16_t(value)); }

    /// Looks at the length and the protocol version only.
    bool is_valid() const;
    /// True only when exactly `received` bytes make the datagram.
    bool is_complete(unsigned short received) const;
    std::string get_service_type_identifier_description() const;
};
static_assert(sizeof(knxnetip_header) == 6, "KNXnet/IP header is 6 bytes");

struct __attribute__((packed)) connection_header
{
    std::uint8_t structure_length;
    std::uint8_t communication_channel_id;
    std::uint8_t sequence_counter;
    std::uint8_t reserved; // a tunnelling acknowledgement's status

    connection_header() : structure_length(4), communication_channel_id(0), sequence_counter(0), reserved(0) {}

    unsigned char get_communication_channel_id() const { return communication_channel_id; }
    void set_communication_channel_id(unsigned char value) { communication_channel_id = value; }
    unsigned char get_sequence_counter() const { return sequence_counter; }
    void set_sequence_counter(unsigned char value) { sequence_counter = value; }
};
static_assert(sizeof(connection_header) == 4, "connection header is 4 bytes");

/// Host protocol address information: one endpoint.
struct __attribute__((packed)) hpai
{
    std::uint8_t structure_length;
    std::uint8_t host_protocol_code;
    std::uint8_t ip_address[4]; // in the order of the dotted text
    std::uint16_t port_number;

    hpai();

    unsigned char get_host_protocol_code() const { return host_protocol_code; }
    void set_host_protocol_code(unsigned char value) { host_protocol_code = value; }
    /// Dotted decimal text, "127.0.0.1".
    std::string get_ip_address() const;
    /**
     * Parses four dotted decimal numbers; each keeps its low eight bits and
     * numbers after the fourth are ignored. A text with other characters,
     * fewer than four numbers or a number beyond a signed 32-bit integer
     * writes the report "invalid ip : " and leaves the address unchanged.
     */
    void set_ip_address(std::string text);
    unsigned short get_port_number() const;
    void set_port_number(unsigned short value);
    std::string get_host_protocol_code_description() const;
};
static_assert(sizeof(hpai) == 8, "HPAI is 8 bytes");

/// Connection request information.
struct __attribute__((packed)) cri
{
    std::uint8_t structure_length;
    std::uint8_t connection_type_code;
    std::uint8_t knx_layer;
    std::uint8_t reserved;

    cri();

    unsigned char get_connection_type_code() const { return connection_type_code; }
    unsigned char get_knx_layer() const { return knx_layer; }
    void set_knx_layer(unsigned char value) { knx_layer = value; }
    std::string get_connection_type_code_description() const;
    std::string get_knx_layer_description() const;
};
static_assert(sizeof(cri) == 4, "CRI is 4 bytes");

/// Connection response data block; only ever read from a gateway's reply.
struct __attribute__((packed)) crd
{
    std::uint8_t structure_length;
    std::uint8_t connection_type_code;
    std::uint16_t knx_individual_address; // assigned to the client

    crd();

    unsigned char get_connection_type_code() const { return connection_type_code; }
    unsigned short get_knx_individual_address() const;
    std::string get_connection_type_code_description() const;
};
static_assert(sizeof(crd) == 4, "CRD is 4 bytes");

/// The cEMI L_Data control fields and addresses, between the additional
/// information and the NPDU.
struct __attribute__((packed)) l_data
{
    std::uint8_t control_field_1;
    std::uint8_t control_field_2;
    std::uint16_t source;      // individual address
    std::uint16_t destination; // a group address in every frame built here

    /// BC E0 00 00 00 00: standard frame, repeat and broadcast flags set, low
    /// priority, group destination, hop count 6. Inline, as every frame built
    /// for sending starts with it.
    l_data() : control_field_1(0), control_field_2(0), source(0), destination(0)
    {
        set_frame_type(1);
        set_destination_address_type(1);
        set_hop_count(6);
        set_repeat_flag(true);
        set_system_broadcast_flag(true);
        set_priority(3);
    }

    void set_frame_type(unsigned char value) { detail::put_bits(control_field_1, 0x80, 7, value); }
    void set_destination_address_type(unsigned char value) { detail::put_bits(control_field_2, 0x80, 7, value); }
    void set_hop_count(unsigned char value) { detail::put_bits(control_field_2, 0x70, 4, value); }
    void set_repeat_flag(bool value) { detail::put_bits(control_field_1, 0x20, 5, value); }
    void set_system_broadcast_flag(bool value) { detail::put_bits(control_field_1, 0x10, 4, value); }
    void set_priority(unsigned char value) { detail::put_bits(control_field_1, 0x0C, 2, value); }
    void set_destination(group value) { destination = boost::endian::native_to_big(value.get_binary()); }

    unsigned char get_frame_type() const { return control_field_1 >> 7; }
    bool get_repeat_flag() const { return (control_field_1 >> 5) & 1; }
    bool get_system_braodcast_flag() const { return (control_field_1 >> 4) & 1; }
    unsigned char get_priority() const { return (control_field_1 >> 2) & 3; }
    bool get_acknowledge_request_flag() const { return (control_field_1 >> 1) & 1; }
    bool get_confirm_flag() const { return control_field_1 & 1; }
    unsigned char get_destination_address_type() const { return control_field_2 >> 7; }
    unsigned char get_hop_count() const { return (control_field_2 >> 4) & 7; }
    unsigned char get_extended_frame_format() const { return control_field_2 & 0xF; }

    /// "area.line.device".
    std::string get_source() const;
    /// Always the three-level form, whatever form was stored.
    group get_destination() const;

    std::string get_frame_type_description() const;
    std::string get_priority_description() const;
    std::string get_destination_address_type_description() const;
};
static_assert(sizeof(l_data) == 6, "L_Data fields are 6 bytes");

// Labelled fields without a line end, except l_data's eleven ended lines.
std::ostream& operator<<(std::ostream& out, const knxnetip_header& value);
std::ostream& operator<<(std::ostream& out, const connection_header& value);
std::ostream& operator<<(std::ostream& out, const hpai& value);
std::ostream& operator<<(std::ostream& out, const cri& value);
std::ostream& operator<<(std::ostream& out, const crd& value);
std::ostream& operator<<(std::ostream& out, const l_data& value);

} // namespace knx

#endif
