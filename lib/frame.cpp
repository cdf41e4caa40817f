/*
 * Builds the fixed KNXnet/IP tunnelling records. Request constructors, and the disconnect_response
 * one, stamp the header with a service type and a total length equal to the packed record's size.
 * The connection and connection-state replies are not stamped. Status and cEMI message codes are
 * named through small code tables read by detail::name_of, which gives "UNKNOWN" for a code absent
 * from a table. The printers write labelled fields, with two helpers shared by records laid out
 * alike.
 */
#include "frame.hpp"

#include <cstdio>
#include <ostream>

namespace knx
{

namespace
{

// Only the statuses a connect reply is described with: get_status_description of a
// connection_response holding 0x25 gives "UNKNOWN", while status_text names it.
const detail::code_name connect_statuses[] = {
    {0x00, "E_NO_ERROR"},
    {0x22, "E_CONNECTION_TYPE"},
    {0x23, "E_CONNECTION_OPTION"},
    {0x24, "E_NO_MORE_CONNECTIONS"},
};

// Codes absent here, such as 0x22, describe a connection-state reply as "UNKNOWN".
const detail::code_name connectionstate_statuses[] = {
    {0x00, "E_NO_ERROR"},
    {0x21, "E_CONNECTION_ID"},
    {0x26, "E_DATA_CONNECTION"},
    {0x27, "E_KNX_CONNECTION"},
};

// Every status code of the protocol, with the names of the tables above.
const detail::code_name statuses[] = {
    {0x00, "E_NO_ERROR"},          {0x01, "E_HOST_PROTOCOL_TYPE"},  {0x02, "E_VERSION_NOT_SUPPORTED"},
    {0x04, "E_SEQUENCE_NUMBER"},   {0x21, "E_CONNECTION_ID"},       {0x22, "E_CONNECTION_TYPE"},
    {0x23, "E_CONNECTION_OPTION"}, {0x24, "E_NO_MORE_CONNECTIONS"}, {0x25, "E_NO_MORE_UNIQUE_CONNECTIONS"},
    {0x26, "E_DATA_CONNECTION"},   {0x27, "E_KNX_CONNECTION"},      {0x29, "E_TUNNELLING_LAYER"},
};

const detail::code_name message_codes[] = {
    {cemi::L_RAW_REQ, "L_RAW_REQ"},
    {cemi::L_DATA_REQ, "L_DATA_REQ"},
    {cemi::L_POLL_DATA_REQ, "L_POLL_DATA_REQ"},
    {cemi::L_POLL_DATA_CON, "L_POLL_DATA_CON"},
    {cemi::L_DATA_IND, "L_DATA_IND"},
    {cemi::L_BUSMON_IND, "L_BUSMON_IND"},
    {cemi::L_RAW_IND, "L_RAW_IND"},
    {cemi::L_DATA_CON, "L_DATA_CON"},
    {cemi::L_RAW_CON, "L_RAW_CON"},
};

// The length passed is the sizeof of a packed record, which the static_asserts in frame.hpp tie to
// the datagram's size, so a stamped request needs no further length work.
void stamp(knxnetip_header& header, unsigned short type, unsigned short total_length)
{
    header.set_service_type_identifier(type);
    header.set_total_length(total_length);
}

/// The line after the header of the two records that name a channel and an
/// endpoint.
std::ostream& print_channel_and_endpoint(std::ostream& out, const knxnetip_header& header, unsigned char channel,
                                         const hpai& endpoint)
{
    // Serves connectionstate_request and disconnect_request, whose fields after the header are the
    // same channel id, reserved byte and endpoint; the reserved byte is not printed.
    return out << header << std::endl
               << "communication_channel_id:" << unsigned(channel) << ' ' << endpoint << std::endl;
}

std::ostream& print_channel_and_status(std::ostream& out, unsigned char channel, unsigned char status,
                                       const std::string& name)
{
    // unsigned() makes the one-byte fields print as numbers rather than as characters.
    return out << "communication_channel_id:" << unsigned(channel) << ' ' << "status:" << unsigned(status) << '('
               << name << ") " << std::endl;
}

} // namespace

std::string status_text(unsigned char status)
{
    // Eight bytes hold " (0x", two hex digits, ")" and the terminator exactly, and an unsigned
    // char never needs more than two hex digits.
    char number[8];
    std::snprintf(number, sizeof number, " (0x%02X)", status);
    // The full table is searched, not a record's short one, so 0x29 gives "E_TUNNELLING_LAYER
    // (0x29)".
    return detail::name_of(statuses, status) + number;
}

connection_request::connection_request() { stamp(header, service_type::CONNECT_REQUEST, sizeof(connection_request)); }

// Channel id and status start at 0, which the connect table names E_NO_ERROR until reply bytes are
// copied over the record.
connection_response::connection_response() : communication_channel_id(0), status(0) {}

std::string connection_response::get_status_description() const { return detail::name_of(connect_statuses, status); }

// The reserved byte is zeroed because the record goes out byte for byte; the channel id stays 0
// until set_communication_channel_id writes it.
connectionstate_request::connectionstate_request() : communication_channel_id(0), reserved(0)
{
    stamp(header, service_type::CONNECTIONSTATE_REQUEST, sizeof(connectionstate_request));
}

connectionstate_response::connectionstate_response() : communication_channel_id(0), status(0) {}

std::string connectionstate_response::get_status_description() const
{
    return detail::name_of(connectionstate_statuses, status);
}

disconnect_request::disconnect_request() : communication_channel_id(0), reserved(0)
{
    stamp(header, service_type::DISCONNECT_REQUEST, sizeof(disconnect_request));
}

// Unlike the other replies, this one is stamped with its type and its 8-byte length and has a
// channel id setter.
disconnect_response::disconnect_response() : communication_channel_id(0), status(0)
{
    stamp(header, service_type::DISCONNECT_RESPONSE, sizeof(disconnect_response));
}

std::string tunneling_request::get_message_code_description() const
{
    return detail::name_of(message_codes, message_code);
}

// The connection header keeps whatever its own constructor gives; only the header is stamped here,
// with a length of 10.
tunneling_ack::tunneling_ack() { stamp(header, service_type::TUNNELING_ACK, sizeof(tunneling_ack)); }

data_request_dpt_1_001::data_request_dpt_1_001(std::string destination)
{
    // The total length written is 21, the whole frame: the 12-byte head, the L_Data fields and the
    // NPDU.
    detail::address_group_request(request, link_data, sizeof(data_request_dpt_1_001), group(std::move(destination)));
    network_data.set_apci(APCI_GROUP_VALUE_WRITE);
    network_data.value.set(true);
}

std::ostream& operator<<(std::ostream& out, const connection_request& value)
{
    return out << value.header << std::endl
               << value.control_endpoint << std::endl
               << value.data_endpoint << std::endl
               << value.connection_request_information << std::endl;
}

std::ostream& operator<<(std::ostream& out, const connection_response& value)
{
    out << value.header << std::endl;
    // The status is named through the record's short table, so a code outside it prints "UNKNOWN"
    // here even where status_text names it.
    print_channel_and_status(out, value.communication_channel_id, value.status, value.get_status_description());
    return out << value.data_endpoint << std::endl << value.connection_response_data << std::endl;
}

std::ostream& operator<<(std::ostream& out, const connectionstate_request& value)
{
    return print_channel_and_endpoint(out, value.header, value.communication_channel_id, value.control_endpoint);
}

std::ostream& operator<<(std::ostream& out, const connectionstate_response& value)
{
    out << value.header << std::endl;
    return print_channel_and_status(out, value.communication_channel_id, value.status, value.get_status_description());
}

std::ostream& operator<<(std::ostream& out, const disconnect_request& value)
{
    return print_channel_and_endpoint(out, value.header, value.communication_channel_id, value.control_endpoint);
}

std::ostream& operator<<(std::ostream& out, const disconnect_response& value)
{
    // The status appears as a number only, since this record has no description method.
    return out << value.header << std::endl
               << "communication_channel_id:" << unsigned(value.communication_channel_id) << ' '
               << "status:" << unsigned(value.status) << ' ';
}

std::ostream& operator<<(std::ostream& out, const tunneling_request& value)
{
    return out << value.header << std::endl
               << value.channel_header << std::endl
               << "message_code:" << unsigned(value.message_code) << '(' << value.get_message_code_description() << ')'
               << std::endl
               << "additional_info_length:" << unsigned(value.additional_info_length) << std::endl;
}

} // namespace knx
