/*
 * Checks the KNX frame records in frame.hpp: their default byte images, their setters, getters
 * over received bytes built by test::over, and the status and message-code name lookups. It also
 * checks the printed text, flushing, and building a switching write request from a group address
 * string.
 */
#include <frame.hpp>

#include "support.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <iostream>
#include <sstream>

namespace
{

using test::over;
using test::printed;

// Each record's default-constructed bytes, dumped by bytes_of and shown by to_hex, must match its
// row exactly, so any change to a default initializer fails here.
TEST(frame, fresh_records_hold_their_images)
{
    struct row
    {
        std::vector<std::uint8_t> bytes;
        const char* expected;
    };
    const row rows[] = {
        {test::bytes_of(knx::connection_request()),
         "06 10 02 05 00 1A 08 01 00 00 00 00 00 00 08 01 00 00 00 00 00 00 04 04 02 00"},
        {test::bytes_of(knx::connection_response()), "06 10 00 00 00 00 00 00 08 01 00 00 00 00 00 00 00 00 00 00"},
        {test::bytes_of(knx::connectionstate_request()), "06 10 02 07 00 10 00 00 08 01 00 00 00 00 00 00"},
        {test::bytes_of(knx::connectionstate_response()), "06 10 00 00 00 00 00 00"},
        {test::bytes_of(knx::disconnect_request()), "06 10 02 09 00 10 00 00 08 01 00 00 00 00 00 00"},
        {test::bytes_of(knx::disconnect_response()), "06 10 02 0A 00 08 00 00"},
        {test::bytes_of(knx::tunneling_request()), "06 10 04 20 00 00 04 00 00 00 00 00"},
        {test::bytes_of(knx::tunneling_ack()), "06 10 04 21 00 0A 04 00 00 00"},
    };
    for (const row& r : rows)
        EXPECT_EQ(test::to_hex(r.bytes), r.expected);
}

// Each expected string differs from the matching fresh image in one byte only. For example,
// channel id 7 turns index 6 of the connectionstate_request from 00 to 07, and message code 0x11
// lands at index 10 of the tunneling_request.
TEST(frame, setters_write_their_byte_only)
{
    knx::connectionstate_request state;
    state.set_communication_channel_id(7);
    EXPECT_EQ(test::to_hex(test::bytes_of(state)), "06 10 02 07 00 10 07 00 08 01 00 00 00 00 00 00");
    EXPECT_EQ(state.get_communication_channel_id(), 7);

    knx::disconnect_request disconnect;
    // 0xFE is above 0x7F, so the getter comparison fails if the value comes back sign-extended.
    disconnect.set_communication_channel_id(0xFE);
    EXPECT_EQ(test::to_hex(test::bytes_of(disconnect)), "06 10 02 09 00 10 FE 00 08 01 00 00 00 00 00 00");
    EXPECT_EQ(disconnect.get_communication_channel_id(), 0xFE);

    knx::disconnect_response response;
    response.set_communication_channel_id(3);
    EXPECT_EQ(test::to_hex(test::bytes_of(response)), "06 10 02 0A 00 08 03 00");

    knx::tunneling_request tunnel;
    tunnel.set_message_code(0x11);
    EXPECT_EQ(test::to_hex(test::bytes_of(tunnel)), "06 10 04 20 00 00 04 00 00 00 11 00");
    EXPECT_EQ(tunnel.get_message_code(), 0x11);
}

TEST(frame, received_bytes_read_in_place)
{
    // Channel id is read from index 6 (0x15) and status from index 7 (0x21), which the
    // connectionstate table names E_CONNECTION_ID.
    const auto state = over<knx::connectionstate_response>("06 10 02 08 00 08 15 21");
    EXPECT_EQ(state.get_communication_channel_id(), 0x15);
    EXPECT_EQ(state.get_status(), 0x21);
    EXPECT_EQ(state.get_status_description(), "E_CONNECTION_ID");

    const auto connect = over<knx::connection_response>("06 10 02 06 00 14 05 00 08 01 7F A8 01 14 0E 57 04 04 11 FE");
    EXPECT_EQ(connect.get_communication_channel_id(), 5);
    EXPECT_EQ(connect.get_status_description(), "E_NO_ERROR");
    // Bytes 7F A8 01 14 read as dotted decimal, and port bytes 0E 57 read big-endian as 14*256+87
    // = 3671. The address bytes 11 FE read as 0x11FE the same way.
    EXPECT_EQ(connect.data_endpoint.get_ip_address(), "127.168.1.20");
    EXPECT_EQ(connect.data_endpoint.get_port_number(), 3671);
    EXPECT_EQ(connect.connection_response_data.get_knx_individual_address(), 0x11FE);

    EXPECT_EQ(
        over<knx::disconnect_request>("06 10 02 09 00 10 2A 00 08 01 00 00 00 00 00 00").get_communication_channel_id(),
        0x2A);
    const auto disconnect = over<knx::disconnect_response>("06 10 02 0A 00 08 2A 01");
    EXPECT_EQ(disconnect.get_communication_channel_id(), 0x2A);
    EXPECT_EQ(disconnect.get_status(), 1);

    // Sequence counter comes from index 8, message code from index 10 and additional info length
    // from index 11, all within the 12 supplied bytes.
    const auto tunnel = over<knx::tunneling_request>("06 10 04 20 00 15 04 01 02 00 29 03");
    EXPECT_EQ(tunnel.get_message_code(), 0x29);
    EXPECT_EQ(tunnel.get_additional_info_length(), 3);
    EXPECT_EQ(tunnel.channel_header.get_sequence_counter(), 2);
}

// Each lambda writes a raw value into a fresh record and returns its description. The two status
// tables differ, so 0x21 is UNKNOWN for connection_response but E_CONNECTION_ID for
// connectionstate_response, and 0x24 the reverse. Values between table entries, such as 0x12, give
// UNKNOWN.
TEST(frame, status_and_message_code_names)
{
    auto connect = [](unsigned char status) {
        knx::connection_response r;
        r.status = status;
        return r.get_status_description();
    };
    auto state = [](unsigned char status) {
        knx::connectionstate_response r;
        r.status = status;
        return r.get_status_description();
    };
    auto code = [](unsigned char value) {
        knx::tunneling_request r;
        r.set_message_code(value);
        return r.get_message_code_description();
    };
    struct row
    {
        std::string name;
        const char* expected;
    };
    const row rows[] = {
        {connect(0x00), "E_NO_ERROR"},
        {connect(0x22), "E_CONNECTION_TYPE"},
        {connect(0x23), "E_CONNECTION_OPTION"},
        {connect(0x24), "E_NO_MORE_CONNECTIONS"},
        {connect(0x21), "UNKNOWN"},
        {connect(0x26), "UNKNOWN"},
        {state(0x00), "E_NO_ERROR"},
        {state(0x21), "E_CONNECTION_ID"},
        {state(0x26), "E_DATA_CONNECTION"},
        {state(0x27), "E_KNX_CONNECTION"},
        {state(0x22), "UNKNOWN"},
        {state(0x24), "UNKNOWN"},
        {code(0x10), "L_RAW_REQ"},
        {code(0x11), "L_DATA_REQ"},
        {code(0x13), "L_POLL_DATA_REQ"},
        {code(0x25), "L_POLL_DATA_CON"},
        {code(0x29), "L_DATA_IND"},
        {code(0x2B), "L_BUSMON_IND"},
        {code(0x2D), "L_RAW_IND"},
        {code(0x2E), "L_DATA_CON"},
        {code(0x2F), "L_RAW_CON"},
        {code(0x00), "UNKNOWN"},
        {code(0x12), "UNKNOWN"},
        {code(0xFF), "UNKNOWN"},
    };
    for (const row& r : rows)
        EXPECT_EQ(r.name, r.expected);
}

TEST(frame, printed_records)
{
    knx::connection_request connect;
    connect.control_endpoint.set_ip_address("127.0.0.1");
    connect.control_endpoint.set_port_number(50000);
    connect.data_endpoint.set_ip_address("127.0.0.1");
    connect.data_endpoint.set_port_number(50001);
    knx::connection_response refused;
    refused.communication_channel_id = 5;
    refused.status = 0x24;
    knx::connectionstate_request state;
    state.set_communication_channel_id(9);
    knx::tunneling_request indication;
    indication.set_message_code(0x29);
    // message_size in the printout is the header's total length field as set here, not a computed
    // size.
    indication.header.set_total_length(21);

    struct row
    {
        std::string text;
        const char* expected;
    };
    // The layout is exact: service type in hex with its name, other numbers in decimal, and most
    // lines ending in a space before the newline. Exceptions are the tunneling body lines, which
    // have no trailing space, and disconnect_response, which ends in a space without a newline.
    const row rows[] = {
        {printed(connect), "service_type:0x205(CONNECT_REQUEST) message_size:26 \n"
                           "host_protocol_code:1(IPV4_UDP) ip_address:127.0.0.1 port_number:50000 \n"
                           "host_protocol_code:1(IPV4_UDP) ip_address:127.0.0.1 port_number:50001 \n"
                           "connection_type_code:4(TUNNEL_CONNECTION) knx_layer:2(TUNNEL_LINKLAYER) \n"},
        {printed(refused), "service_type:0x0(UNKNOWN) message_size:0 \n"
                           "communication_channel_id:5 status:36(E_NO_MORE_CONNECTIONS) \n"
                           "host_protocol_code:1(IPV4_UDP) ip_address:0.0.0.0 port_number:0 \n"
                           "connection_type_code:0(UNKNOWN) knx_individual_address:0 \n"},
        {printed(state),
         "service_type:0x207(CONNECTIONSTATE_REQUEST) message_size:16 \n"
         "communication_channel_id:9 host_protocol_code:1(IPV4_UDP) ip_address:0.0.0.0 port_number:0 \n"},
        {printed(over<knx::connectionstate_response>("06 10 02 08 00 08 09 21")),
         "service_type:0x208(CONNECTIONSTATE_RESPONSE) message_size:8 \n"
         "communication_channel_id:9 status:33(E_CONNECTION_ID) \n"},
        {printed(knx::disconnect_request()), "service_type:0x209(DISCONNECT_REQUEST) message_size:16 \n"
                                             "communication_channel_id:0 host_protocol_code:1(IPV4_UDP) "
                                             "ip_address:0.0.0.0 port_number:0 \n"},
        {printed(knx::disconnect_response()), "service_type:0x20a(DISCONNECT_RESPONSE) message_size:8 \n"
                                              "communication_channel_id:0 status:0 "},
        {printed(indication), "service_type:0x420(TUNNELING_REQUEST) message_size:21 \n"
                              "channel_id:0 sequence_counter:0 \n"
                              "message_code:41(L_DATA_IND)\n"
                              "additional_info_length:0\n"},
    };
    for (const row& r : rows)
        EXPECT_EQ(r.text, r.expected);
}

// Every record type printed in printed_records is passed fresh to the support helper's flush
// check.
TEST(frame, printers_flush_at_every_line_end)
{
    test::expect_flush_at_each_line_end(knx::connection_request());
    test::expect_flush_at_each_line_end(knx::connection_response());
    test::expect_flush_at_each_line_end(knx::connectionstate_request());
    test::expect_flush_at_each_line_end(knx::connectionstate_response());
    test::expect_flush_at_each_line_end(knx::disconnect_request());
    test::expect_flush_at_each_line_end(knx::disconnect_response());
    test::expect_flush_at_each_line_end(knx::tunneling_request());
}

TEST(frame, switching_write_request)
{
    // Three-level 1/1/31 packs as 1<<11 | 1<<8 | 31 = 0x091F and two-level 1/2 as 1<<11 | 2 =
    // 0x0802, giving bytes 16 and 17. All other bytes match between the two frames.
    EXPECT_EQ(test::to_hex(test::bytes_of(knx::data_request_dpt_1_001("1/1/31"))),
              "06 10 04 20 00 15 04 00 00 00 11 00 BC E0 00 00 09 1F 01 00 81");
    EXPECT_EQ(test::to_hex(test::bytes_of(knx::data_request_dpt_1_001("1/2"))),
              "06 10 04 20 00 15 04 00 00 00 11 00 BC E0 00 00 08 02 01 00 81");

    // An unparsable address does not throw: set_by_name reports to std::cerr, which capture
    // collects while in scope. The frame keeps destination 00 00 with every other byte unchanged.
    // without_line_numbers keeps the expected report independent of where in group.cpp it is
    // issued.
    test::capture err(std::cerr);
    const knx::data_request_dpt_1_001 rejected("1/1/x");
    EXPECT_EQ(test::without_line_numbers(err.text()),
              test::report("group.cpp", "set_by_name", "invalid destination : 1/1/x"));
    EXPECT_EQ(test::to_hex(test::bytes_of(rejected)), "06 10 04 20 00 15 04 00 00 00 11 00 BC E0 00 00 00 00 01 00 81");
}

} // namespace
