/*
 * Describes and converts the blocks that KNXnet/IP frames are built from: the header, the host
 * endpoint (hpai), the connection request and response blocks (cri, crd) and the cEMI L_Data
 * fields. Multi-byte fields are stored in network byte order and converted with Boost.Endian on
 * each get and set, so a record's bytes match the datagram's. Each code field is named by a table
 * of code/name rows that detail::name_of searches. The printers write labelled fields through the
 * getters, and set_ip_address reports bad text with KNX_ERROR and leaves the address as it was.
 */
#include "message.hpp"

#include "debug.hpp"

#include <climits>
#include <cstring>
#include <ostream>

namespace knx
{

namespace
{

using boost::endian::big_to_native;
using boost::endian::native_to_big;

// Rows are matched by code alone; the header printer shows this name beside the hex value.
const detail::code_name service_types[] = {
    {service_type::SEARCH_REQUEST, "SEARCH_REQUEST"},
    {service_type::SEARCH_RESPONSE, "SEARCH_RESPONSE"},
    {service_type::DESCRIPTION_REQUEST, "DESCRIPTION_REQUEST"},
    {service_type::DESCRIPTION_RESPONSE, "DESCRIPTION_RESPONSE"},
    {service_type::CONNECT_REQUEST, "CONNECT_REQUEST"},
    {service_type::CONNECT_RESPONSE, "CONNECT_RESPONSE"},
    {service_type::CONNECTIONSTATE_REQUEST, "CONNECTIONSTATE_REQUEST"},
    {service_type::CONNECTIONSTATE_RESPONSE, "CONNECTIONSTATE_RESPONSE"},
    {service_type::DISCONNECT_REQUEST, "DISCONNECT_REQUEST"},
    {service_type::DISCONNECT_RESPONSE, "DISCONNECT_RESPONSE"},
    {service_type::TUNNELING_REQUEST, "TUNNELING_REQUEST"},
    {service_type::TUNNELING_ACK, "TUNNELING_ACK"},
};

const detail::code_name host_protocols[] = {
    {1, "IPV4_UDP"},
    {2, "IPV4_TCP"},
};

const detail::code_name connection_types[] = {
    {3, "DEVICE_MGM_CONNECTION"}, {4, "TUNNEL_CONNECTION"}, {6, "REMLOG_CONNECTION"},
    {7, "REMCONF_CONNECTION"},    {8, "OBJSVR_CONNECTION"},
};

const detail::code_name knx_layers[] = {
    {2, "TUNNEL_LINKLAYER"},
    {4, "TUNNEL_RAW"},
    {0x80, "TUNNEL_BUSMONITOR"},
};

// Row order does not matter to name_of, so code 1 may come before 0.
const detail::code_name frame_types[] = {
    {1, "STANDARD"},
    {0, "EXTENDED"},
};

const detail::code_name priorities[] = {
    {0, "SYSTEM"},
    {1, "NORMAL"},
    {2, "URGENT"},
    {3, "LOW"},
};

const detail::code_name address_types[] = {
    {0, "INDIVIDUAL"},
    {1, "GROUP"},
};

/**
 * Reads the four numbers of a dotted text made of digits and dots only; runs
 * of dots count as one separator. False when fewer than four numbers are
 * present or one of them does not fit a signed 32-bit integer.
 */
bool read_dotted(const std::string& text, long long (&numbers)[4])
{
    // count is how many numbers are stored, and i is the read position carried across all four
    // passes.
    std::size_t count = 0;
    std::size_t i = 0;
    while (count < 4)
    {
        // Skipping every dot here is what merges runs: "1..2.3.4" reads as 1, 2, 3, 4, and a
        // leading dot is skipped the same way.
        while (i < text.size() && text[i] == '.')
            ++i;
        // The text ran out before the fourth number: "1.2.3" and "1.2.3." both fail here.
        if (i == text.size())
            return false;
        long long value = 0;
        for (; i < text.size() && text[i] != '.'; ++i)
        {
            // The caller has already checked that every character is a digit or a dot, so text[i]
            // - '0' is 0 to 9.
            value = value * 10 + (text[i] - '0');
            // Checked after each digit, so value is at most INT_MAX before the next multiply and
            // the long long cannot overflow; "2147483648" fails on its last digit.
            if (value > INT_MAX)
                return false;
        }
        numbers[count++] = value;
    }
    return true;
}

} // namespace

std::string detail::name_of(const code_name* begin, const code_name* end, unsigned code)
{
    // Linear scan over a dozen rows at most; the first row with the code wins.
    for (const code_name* row = begin; row != end; ++row)
        if (row->code == code)
            return row->name;
    return "UNKNOWN";
}

// knxnetip_header

bool knxnetip_header::is_valid() const { return header_length == 6 && protocol_version == 0x10; }

// Exact match only: a datagram shorter or longer than the header's total length fails alike.
bool knxnetip_header::is_complete(unsigned short received) const { return received == get_total_length(); }

std::string knxnetip_header::get_service_type_identifier_description() const
{
    return detail::name_of(service_types, get_service_type_identifier());
}

// hpai

hpai::hpai() : structure_length(8), host_protocol_code(1), ip_address{0, 0, 0, 0}, port_number(0) {}

std::string hpai::get_ip_address() const
{
    std::string text;
    for (std::uint8_t byte : ip_address)
    {
        if (!text.empty())
            text += '.';
        text += std::to_string(unsigned(byte));
    }
    return text;
}

void hpai::set_ip_address(std::string text)
{
    long long numbers[4];
    // Both checks run before any byte is written, so a rejected text such as "1.2.x.4" or "1.2.3"
    // leaves the old address whole.
    if (text.find_first_not_of("0123456789.") != std::string::npos || !read_dotted(text, numbers))
    {
        KNX_ERROR("invalid ip : " << text);
        return;
    }
    for (std::size_t i = 0; i < 4; ++i)
        ip_address[i] = static_cast<std::uint8_t>(numbers[i] & 0xFF);
}

// Stored big-endian: port 258 sits as bytes 0x01 0x02 and reads back as 258 on any host.
unsigned short hpai::get_port_number() const { return big_to_native(port_number); }

void hpai::set_port_number(unsigned short value) { port_number = native_to_big(std::uint16_t(value)); }

std::string hpai::get_host_protocol_code_description() const
{
    return detail::name_of(host_protocols, host_protocol_code);
}

// cri

cri::cri() : structure_length(4), connection_type_code(4), knx_layer(2), reserved(0) {}

std::string cri::get_connection_type_code_description() const
{
    return detail::name_of(connection_types, connection_type_code);
}

std::string cri::get_knx_layer_description() const { return detail::name_of(knx_layers, knx_layer); }

// crd

crd::crd() : structure_length(0), connection_type_code(0), knx_individual_address(0) {}

// Big-endian like the port, and converted to host order on each read.
unsigned short crd::get_knx_individual_address() const { return big_to_native(knx_individual_address); }

std::string crd::get_connection_type_code_description() const
{
    return detail::name_of(connection_types, connection_type_code);
}

// l_data

std::string l_data::get_source() const
{
    // The individual address splits into 4, 4 and 8 bits: 0x1203 gives "1.2.3".
    const unsigned address = big_to_native(source);
    return std::to_string(address >> 12) + '.' + std::to_string((address >> 8) & 0xF) + '.' +
           std::to_string(address & 0xFF);
}

group l_data::get_destination() const
{
    // Built from the value, not from text: the parser does this for every
    // telegram, and the result equals the group parsed from the same text.
    group result;
    // Three-level split: 0x0A03 gives main 1, middle 2, sub 3, so the text is "1/2/3".
    result.set_by_binary_3(big_to_native(destination));
    return result;
}

std::string l_data::get_frame_type_description() const { return detail::name_of(frame_types, get_frame_type()); }

std::string l_data::get_priority_description() const { return detail::name_of(priorities, get_priority()); }

std::string l_data::get_destination_address_type_description() const
{
    return detail::name_of(address_types, get_destination_address_type());
}

// printers

std::ostream& operator<<(std::ostream& out, const knxnetip_header& value)
{
    // The same text whatever the caller set (a show-base flag would double
    // the "0x"); the caller's flags come back, with the base left decimal.
    const std::ios_base::fmtflags caller = out.flags(std::ios_base::dec);
    // std::hex applies only to the service type, and the std::dec after it keeps message_size
    // decimal.
    out << "service_type:0x" << std::hex << value.get_service_type_identifier() << std::dec << '('
        << value.get_service_type_identifier_description() << ") "
        << "message_size:" << value.get_total_length() << ' ';
    out.flags((caller & ~std::ios_base::basefield) | std::ios_base::dec);
    return out;
}

std::ostream& operator<<(std::ostream& out, const connection_header& value)
{
    // unsigned() is needed because the getters return unsigned char, which a stream would print as
    // a character.
    return out << "channel_id:" << unsigned(value.get_communication_channel_id()) << ' '
               << "sequence_counter:" << unsigned(value.get_sequence_counter()) << ' ';
}

std::ostream& operator<<(std::ostream& out, const hpai& value)
{
    // The port goes through get_port_number, so it is printed in host order and not as the stored
    // bytes.
    return out << "host_protocol_code:" << unsigned(value.get_host_protocol_code()) << '('
               << value.get_host_protocol_code_description() << ") "
               << "ip_address:" << value.get_ip_address() << ' ' << "port_number:" << value.get_port_number() << ' ';
}

std::ostream& operator<<(std::ostream& out, const cri& value)
{
    return out << "connection_type_code:" << unsigned(value.get_connection_type_code()) << '('
               << value.get_connection_type_code_description() << ") "
               << "knx_layer:" << unsigned(value.get_knx_layer()) << '(' << value.get_knx_layer_description() << ") ";
}

std::ostream& operator<<(std::ostream& out, const crd& value)
{
    // The individual address is printed as one plain number, unlike the dotted source of l_data.
    return out << "connection_type_code:" << unsigned(value.get_connection_type_code()) << '('
               << value.get_connection_type_code_description() << ") "
               << "knx_individual_address:" << value.get_knx_individual_address() << ' ';
}

std::ostream& operator<<(std::ostream& out, const l_data& value)
{
    // One field per line, unlike the single-line printers above.
    out << "frame_type:" << unsigned(value.get_frame_type()) << '(' << value.get_frame_type_description() << ')'
        << std::endl;
    out << "repeat_flag:" << unsigned(value.get_repeat_flag()) << std::endl;
    out << "system_braodcast_flag:" << unsigned(value.get_system_braodcast_flag()) << std::endl;
    out << "priority:" << unsigned(value.get_priority()) << '(' << value.get_priority_description() << ')' << std::endl;
    out << "acknowledge_request_flag:" << unsigned(value.get_acknowledge_request_flag()) << std::endl;
    out << "confirm_flag:" << unsigned(value.get_confirm_flag()) << std::endl;
    out << "destination_address_type:" << unsigned(value.get_destination_address_type()) << '('
        << value.get_destination_address_type_description() << ')' << std::endl;
    out << "hop_count:" << unsigned(value.get_hop_count()) << std::endl;
    out << "extended_frame_format:" << unsigned(value.get_extended_frame_format()) << std::endl;
    out << "source:" << value.get_source() << std::endl;
    // The destination is always printed in three-level form, since get_destination rebuilds it
    // with set_by_binary_3.
    out << "destination:" << value.get_destination().get_name() << std::endl;
    return out;
}

} // namespace knx
