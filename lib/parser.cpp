#include "parser.hpp"

#include "npdu.hpp"

#include <algorithm>
#include <iostream>
#include <string>

namespace knx
{

namespace
{

// Every field the parser reads lies within the first VIEW_SIZE bytes of a
// datagram, or for a tunnelling request within its cEMI frame, which ends at
// most FRAME_EXTENT bytes in. Shorter datagrams are viewed through a zeroed
// copy, so that nothing is read past their end and missing fields read as zero.
constexpr std::size_t VIEW_SIZE = 64;

using namespace service_type;
using namespace cemi;

// Offsets in a cEMI frame without additional information; its length
// (byte 11) moves everything after it.
constexpr std::size_t LINK_DATA_OFFSET = 12;
constexpr std::size_t NPDU_OFFSET = 18;
constexpr std::size_t VALUE_OFFSET = 20;
constexpr std::size_t FRAME_EXTENT = VALUE_OFFSET + 255 + sizeof(data_point<dpt_16_000>);

typedef npdu<data_point<dpt_1_001> > any_npdu;

// A gateway repeats a request we did not acknowledge after this long; one
// that has not by then never will.
constexpr std::chrono::seconds GATEWAY_REPEAT_TIME(1);

/// Whether a telegram carries a value: a read request carries none.
bool carries_value(unsigned apci) { return apci == APCI_GROUP_VALUE_WRITE || apci == APCI_GROUP_VALUE_RESPONSE; }

template <typename T>
std::string describe_at(const unsigned char* bytes)
{
    data_point<T> value;
    std::memcpy(static_cast<void*>(&value), bytes, sizeof value);
    return value.describe();
}

/// The telegram line's rendering of the value bytes, chosen by the NPDU
/// length alone; false for a length that has none.
bool render(unsigned length, const unsigned char* value, std::string& description)
{
    switch (length)
    {
    case 1:
        description = describe_at<dpt_1_001>(value);
        return true;
    case 2:
        description = describe_at<dpt_5_001>(value);
        return true;
    case 3:
        description = describe_at<dpt_9_001>(value);
        return true;
    case 4:
        description = describe_at<dpt_10_001>(value);
        return true;
    default:
        description = describe_at<dpt_1_001>(value);
        return false;
    }
}

void write_telegram_line(const std::string& source, const group& destination, unsigned length,
                         const std::string& description)
{
    // One write per line keeps the two threads' lines from mixing mid-line.
    thread_local std::string line;
    line.assign("from ");
    line += source;
    line += " to ";
    line += destination.get_name();
    line += " size ";
    line += std::to_string(length);
    line += " value ";
    line += description;
    line += '\n';
    std::cout.write(line.data(), static_cast<std::streamsize>(line.size()));
    std::cout.flush();
}

} // namespace

parser::parser(const config& configuration)
    : reply_tunneling_ack(false),
      reply_disconnect_response(false),
      expected_sequence(0),
      awaiting_connect_response(false),
      channel_granted(false),
      connected(false)
{
    const auto port = [](int value) { return static_cast<unsigned short>(value); };

    hpai& data = connection_request_message.data_endpoint;
    data.set_host_protocol_code(1);
    data.set_ip_address(configuration.local_data_host);
    data.set_port_number(port(configuration.local_data_port));

    hpai& control = connection_request_message.control_endpoint;
    control.set_host_protocol_code(1);
    control.set_ip_address(configuration.local_control_host);
    control.set_port_number(port(configuration.local_control_port));

    connection_request_message.connection_request_information.set_knx_layer(2);

    connectionstate_request_message.control_endpoint = control;
}

disconnect_request parser::get_disconnection_request() const
{
    std::lock_guard<std::mutex> lock(header_mutex);
    return disconnection_request;
}

connection_header parser::get_next_connection_header()
{
    std::lock_guard<std::mutex> lock(header_mutex);
    send_header.set_sequence_counter(static_cast<unsigned char>(send_header.get_sequence_counter() + 1));
    return send_header;
}

void parser::return_connection_header(const connection_header& header)
{
    std::lock_guard<std::mutex> lock(header_mutex);
    if (std::memcmp(&header, &send_header, sizeof header) == 0)
        send_header.set_sequence_counter(static_cast<unsigned char>(send_header.get_sequence_counter() - 1));
}

bool parser::withdraw_call(const boost::shared_ptr<call_handle>& entry)
{
    std::lock_guard<std::mutex> lock(calls_mutex);
    for (call_list::iterator it = calls.begin(); it != calls.end(); ++it)
        if (*it == entry)
        {
            calls.erase(it);
            return true;
        }
    return false;
}

std::size_t parser::pending_calls() const
{
    std::lock_guard<std::mutex> lock(calls_mutex);
    return calls.size();
}

bool parser::is_reply_tunneling_ack_set()
{
    const bool armed = reply_tunneling_ack;
    reply_tunneling_ack = false;
    return armed;
}

bool parser::is_reply_disconnect_response_set()
{
    const bool armed = reply_disconnect_response;
    reply_disconnect_response = false;
    return armed;
}

parsed parser::parse(boost::asio::const_buffers_1 buffer, bool outgoing)
{
    const std::size_t size = boost::asio::buffer_size(buffer);
    const unsigned char* const received = static_cast<const unsigned char*>(buffer.data());
    const unsigned char* datagram = received;
    unsigned char view[VIEW_SIZE] = {};
    if (size < VIEW_SIZE)
    {
        if (size != 0)
            std::memcpy(view, received, size);
        datagram = view;
    }

    const knxnetip_header* header = reinterpret_cast<const knxnetip_header*>(datagram);
    if (!header->is_valid())
    {
        KNX_ERROR("invalid header");
        return received::nothing();
    }
    if (header->get_total_length() != size)
    {
        KNX_ERROR("incomplete message boost::asio::buffer_size(buffer) " << size << " header->get_total_length() "
                                                                         << header->get_total_length());
        return received::nothing();
    }

    switch (header->get_service_type_identifier())
    {
    case CONNECT_REQUEST:
        if (outgoing)
            awaiting_connect_response = true;
        break;
    case CONNECT_RESPONSE:
        // Only the answer to our request: a duplicate arriving later would
        // restart both counters under a running connection.
        if (!outgoing && awaiting_connect_response)
        {
            awaiting_connect_response = false;
            parse_connect_response(datagram);
            return connection_response_message;
        }
        break;
    case DISCONNECT_REQUEST:
        if (!outgoing)
        {
            reply_disconnect_response = true;
            disconnect_response_message.set_communication_channel_id(datagram[6]);
            const bool ours = datagram[6] == connectionstate_request_message.get_communication_channel_id();
            const bool ends_tunnel = ours && is_connected();
            if (ours)
                set_disconnected();
            return received::disconnect{disconnect_response_message, ends_tunnel};
        }
        break;
    case DISCONNECT_RESPONSE:
        break;
    case CONNECTIONSTATE_RESPONSE:
        if (!outgoing && size == sizeof(connectionstate_response) &&
            datagram[6] == connectionstate_request_message.get_communication_channel_id())
            return received::connection_state{datagram[7]};
        break;
    case TUNNELING_ACK:
        // Only a whole acknowledgement counts: a short one would name a
        // counter it does not carry.
        if (!outgoing && size == sizeof(tunneling_ack) && datagram[6] == sizeof(connection_header) &&
            datagram[7] == connectionstate_request_message.get_communication_channel_id())
            return received::acknowledgement{datagram[8], datagram[9]};
        break;
    case TUNNELING_REQUEST: {
        const std::size_t additional =
            reinterpret_cast<const tunneling_request*>(datagram)->get_additional_info_length();
        if (VALUE_OFFSET + additional > size)
        {
            KNX_ERROR("additional information length " << additional << " runs past the datagram of " << size
                                                       << " bytes");
            return received::nothing();
        }
        unsigned char frame_view[FRAME_EXTENT];
        if (VALUE_OFFSET + additional + sizeof(data_point<dpt_16_000>) > std::max(size, VIEW_SIZE))
        {
            std::memcpy(frame_view, received, size);
            std::memset(frame_view + size, 0, FRAME_EXTENT - size);
            datagram = frame_view;
        }
        if (!outgoing)
        {
            if (!(of_this_channel(datagram) && take_in_turn(datagram)))
                return received::nothing();
            arm_tunneling_ack(datagram);
        }
        const l_data* link = reinterpret_cast<const l_data*>(datagram + LINK_DATA_OFFSET + additional);
        const unsigned char* npdu_bytes = datagram + NPDU_OFFSET + additional;
        const any_npdu* network_data = reinterpret_cast<const any_npdu*>(npdu_bytes);
        const unsigned length = network_data->get_length();
        const group destination = link->get_destination();

        const unsigned char code = reinterpret_cast<const tunneling_request*>(datagram)->get_message_code();
        parsed found = received::nothing();
        if (code == L_DATA_IND && carries_value(network_data->get_apci()))
            dispatch(destination, npdu_bytes);
        else if (code == L_DATA_CON && !outgoing)
            found = confirmation_of(datagram + LINK_DATA_OFFSET + additional, length, size - NPDU_OFFSET - additional);

        std::string description;
        if (!render(length, npdu_bytes + 2, description))
            KNX_ERROR("missing handler for npdu size " << length);
        write_telegram_line(link->get_source(), destination, length, description);
        return found;
    }
    default:
        break;
    }
    return received::nothing();
}

void parser::arm_tunneling_ack(const unsigned char* request)
{
    // The request's fourth octet is reserved; in ours it is the status, and
    // anything but E_NO_ERROR would refuse what we have taken.
    connection_header answer;
    answer.set_communication_channel_id(request[7]);
    answer.set_sequence_counter(request[8]);
    tunneling_ack_message.channel_header = answer;
    reply_tunneling_ack = true;
    if (acknowledge)
        acknowledge(tunneling_ack_message);
}

confirmation parser::confirmation_of(const unsigned char* link_data, unsigned length, std::size_t available)
{
    const l_data* link = reinterpret_cast<const l_data*>(link_data);
    confirmation noted;
    noted.positive = !link->get_confirm_flag();
    noted.control_field_2 = link_data[1];
    noted.destination[0] = link_data[4];
    noted.destination[1] = link_data[5];
    // The length octet, the TPCI and APCI octet, then `length` octets more.
    // One that claims more than it carries, or more than any of our requests
    // holds, confirms none of them.
    const std::size_t size = 2 + length;
    noted.npdu_size = size <= available && size <= confirmation::CAPACITY ? size : 0;
    std::memcpy(noted.npdu, link_data + sizeof(l_data), noted.npdu_size);
    return noted;
}

bool parser::of_this_channel(const unsigned char* request)
{
    const unsigned char channel = request[7];
    const unsigned char ours = connectionstate_request_message.get_communication_channel_id();
    if (channel_granted && channel == ours)
        return true;
    // An earlier tunnel on our endpoints, one the gateway still holds after
    // a restart: left unacknowledged, the gateway gives it up.
    if (channel_granted)
        KNX_ERROR("tunneling request for channel " << unsigned(channel) << " discarded, this connection's channel is "
                                                   << unsigned(ours));
    else
        KNX_ERROR("tunneling request for channel " << unsigned(channel) << " discarded, no channel granted yet");
    return false;
}

bool parser::take_in_turn(const unsigned char* request)
{
    const unsigned char sequence = request[8];
    const unsigned char ahead = static_cast<unsigned char>(sequence - expected_sequence);
    if (ahead == 0)
    {
        expected_sequence = static_cast<unsigned char>(sequence + 1);
        last_taken = std::chrono::steady_clock::now();
        return true;
    }
    if (ahead == 0xFF)
    {
        // Delivered already; only our acknowledgement was lost.
        arm_tunneling_ack(request);
        return false;
    }
    // A conforming gateway sends its next request only once we acknowledged
    // the last, and repeats a lost one within its repeat time. One ahead
    // after that time says the missing ones are gone: a gateway that never
    // repeats, or skips what was lost, would otherwise leave us deaf until
    // the counter came round.
    if (ahead < 0x80 && std::chrono::steady_clock::now() - last_taken >= GATEWAY_REPEAT_TIME)
    {
        KNX_ERROR("the gateway's requests " << unsigned(expected_sequence) << " to "
                                            << unsigned(static_cast<unsigned char>(sequence - 1))
                                            << " never came: going on from " << unsigned(sequence));
        expected_sequence = static_cast<unsigned char>(sequence + 1);
        last_taken = std::chrono::steady_clock::now();
        return true;
    }
    // Out of turn: unacknowledged, so the gateway sends it again in its turn
    // or gives the connection up.
    KNX_ERROR("tunneling request with sequence counter " << unsigned(sequence) << " discarded, expecting "
                                                         << unsigned(expected_sequence));
    return false;
}

void parser::parse_connect_response(const unsigned char* datagram)
{
    std::memcpy(static_cast<void*>(&connection_response_message), datagram, sizeof connection_response_message);
    const unsigned char channel = connection_response_message.get_communication_channel_id();
    if (connection_response_message.get_status() != 0)
        KNX_ERROR("connection refused: " << status_text(connection_response_message.get_status()));
    connectionstate_request_message.set_communication_channel_id(channel);
    channel_granted = connection_response_message.get_status() == 0;

    std::lock_guard<std::mutex> lock(header_mutex);
    send_header.set_communication_channel_id(channel);
    send_header.set_sequence_counter(0xFF);
    disconnection_request.control_endpoint = connection_request_message.control_endpoint;
    disconnection_request.set_communication_channel_id(channel);
    expected_sequence = 0;
    last_taken = std::chrono::steady_clock::now();
    connected.store(connection_response_message.get_status() == 0, std::memory_order_release);
}

void parser::dispatch(const group& destination, const unsigned char* npdu_bytes)
{
    std::lock_guard<std::mutex> lock(calls_mutex);
    for (call_list::iterator it = calls.begin(); it != calls.end();)
    {
        if ((*it)->get_group() == destination)
        {
            caller deliver(it, npdu_bytes);
            for_id<dpt_type_list>(deliver, (*it)->get_dpt_index());
            if (!(*it)->is_persistent())
            {
                it = calls.erase(it);
                continue;
            }
        }
        ++it;
    }
}

} // namespace knx
