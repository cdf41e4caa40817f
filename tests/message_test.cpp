/*
 * Checks the KNXnet/IP structures in message.hpp byte for byte: their fresh images, big-endian
 * 16-bit fields, code-to-name lookups, the stream printers and the IPv4 text parser in hpai. It
 * also checks the bit fields of l_data, which carry a source address and a knx::group destination.
 * Received frames are simulated with test::over, which presents given hex bytes as a structure, so
 * getters are tested on images no setter could produce. Rejected input is expected to write one
 * report to std::cerr and leave the structure's bytes unchanged.
 */
#include <message.hpp>

#include "support.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <iostream>
#include <sstream>

namespace
{

using test::over;
using test::printed;

TEST(message, fresh_structures_hold_their_images)
{
    // Comparing the raw bytes of freshly built objects pins both the constructors' defaults and a
    // layout with no padding between fields.
    EXPECT_EQ(test::to_hex(test::bytes_of(knx::knxnetip_header())), "06 10 00 00 00 00");
    EXPECT_EQ(test::to_hex(test::bytes_of(knx::connection_header())), "04 00 00 00");
    EXPECT_EQ(test::to_hex(test::bytes_of(knx::hpai())), "08 01 00 00 00 00 00 00");
    EXPECT_EQ(test::to_hex(test::bytes_of(knx::cri())), "04 04 02 00");
    EXPECT_EQ(test::to_hex(test::bytes_of(knx::crd())), "00 00 00 00");
    EXPECT_EQ(test::to_hex(test::bytes_of(knx::l_data())), "BC E0 00 00 00 00");
}

TEST(message, sixteen_bit_fields_are_big_endian)
{
    knx::knxnetip_header header;
    // Both 16-bit fields are stored high byte first: 0x0205 becomes 02 05 and 26 becomes 00 1A.
    // The getters convert back, so the round trip must match.
    header.set_service_type_identifier(0x0205);
    header.set_total_length(26);
    EXPECT_EQ(test::to_hex(test::bytes_of(header)), "06 10 02 05 00 1A");
    EXPECT_EQ(header.get_service_type_identifier(), 0x0205);
    EXPECT_EQ(header.get_total_length(), 26);

    knx::hpai endpoint;
    endpoint.set_port_number(3671);
    // 3671 is 0x0E57, which lands in the last two bytes as 0E 57.
    EXPECT_EQ(test::to_hex(test::bytes_of(endpoint)), "08 01 00 00 00 00 0E 57");
    EXPECT_EQ(endpoint.get_port_number(), 3671);

    EXPECT_EQ(over<knx::crd>("04 04 11 FE").get_knx_individual_address(), 0x11FE);
}

TEST(message, header_validity_and_completeness)
{
    knx::knxnetip_header header;
    EXPECT_TRUE(header.is_valid());
    // A fresh header has a total length of 0, so it is complete only for 0 bytes. After
    // set_total_length(20), only exactly 20 bytes counts as complete; 19 and 21 both fail.
    EXPECT_TRUE(header.is_complete(0));
    header.set_total_length(20);
    EXPECT_TRUE(header.is_complete(20));
    EXPECT_FALSE(header.is_complete(19));
    EXPECT_FALSE(header.is_complete(21));

    // Only the first two bytes decide validity. A changed byte in either position fails, while FF
    // in every service and length byte still passes.
    EXPECT_FALSE(over<knx::knxnetip_header>("06 13 04 20 00 15").is_valid());
    EXPECT_FALSE(over<knx::knxnetip_header>("05 10 04 20 00 15").is_valid());
    EXPECT_TRUE(over<knx::knxnetip_header>("06 10 FF FF FF FF").is_valid());
}

TEST(message, code_names)
{
    struct row
    {
        std::function<std::string()> lookup;
        const char* name;
    };
    // Each lookup is wrapped in a lambda, so every row builds its own fresh structure when it runs
    // rather than sharing one.
    auto service = [](unsigned short code) {
        return [code] {
            knx::knxnetip_header header;
            header.set_service_type_identifier(code);
            return header.get_service_type_identifier_description();
        };
    };
    auto protocol = [](unsigned char code) {
        return [code] {
            knx::hpai endpoint;
            endpoint.set_host_protocol_code(code);
            return endpoint.get_host_protocol_code_description();
        };
    };
    auto layer = [](unsigned char code) {
        return [code] {
            knx::cri information;
            information.set_knx_layer(code);
            return information.get_knx_layer_description();
        };
    };
    // cri and crd have no setter for the connection type here, so the second byte of a simulated
    // image carries it: 04 03 gives DEVICE_MGM_CONNECTION, and the unlisted 05 gives UNKNOWN.
    auto cri_type = [](const char* bytes) {
        return [bytes] { return over<knx::cri>(bytes).get_connection_type_code_description(); };
    };
    auto crd_type = [](const char* bytes) {
        return [bytes] { return over<knx::crd>(bytes).get_connection_type_code_description(); };
    };
    // 0x2004 is 0x0420 with its bytes swapped, so a lookup that reads the field in the wrong byte
    // order would name it TUNNELING_REQUEST instead of UNKNOWN.
    const row rows[] = {
        {service(0x0201), "SEARCH_REQUEST"},
        {service(0x0202), "SEARCH_RESPONSE"},
        {service(0x0203), "DESCRIPTION_REQUEST"},
        {service(0x0204), "DESCRIPTION_RESPONSE"},
        {service(0x0205), "CONNECT_REQUEST"},
        {service(0x0206), "CONNECT_RESPONSE"},
        {service(0x0207), "CONNECTIONSTATE_REQUEST"},
        {service(0x0208), "CONNECTIONSTATE_RESPONSE"},
        {service(0x0209), "DISCONNECT_REQUEST"},
        {service(0x020A), "DISCONNECT_RESPONSE"},
        {service(0x0420), "TUNNELING_REQUEST"},
        {service(0x0421), "TUNNELING_ACK"},
        {service(0x0000), "UNKNOWN"},
        {service(0x020B), "UNKNOWN"},
        {service(0x2004), "UNKNOWN"},
        {protocol(1), "IPV4_UDP"},
        {protocol(2), "IPV4_TCP"},
        {protocol(0), "UNKNOWN"},
        {layer(2), "TUNNEL_LINKLAYER"},
        {layer(4), "TUNNEL_RAW"},
        {layer(0x80), "TUNNEL_BUSMONITOR"},
        {layer(3), "UNKNOWN"},
        {cri_type("04 03 02 00"), "DEVICE_MGM_CONNECTION"},
        {cri_type("04 04 02 00"), "TUNNEL_CONNECTION"},
        {cri_type("04 06 02 00"), "REMLOG_CONNECTION"},
        {cri_type("04 07 02 00"), "REMCONF_CONNECTION"},
        {cri_type("04 08 02 00"), "OBJSVR_CONNECTION"},
        {cri_type("04 05 02 00"), "UNKNOWN"},
        {crd_type("04 04 00 00"), "TUNNEL_CONNECTION"},
        {crd_type("04 08 00 00"), "OBJSVR_CONNECTION"},
        {crd_type("04 00 00 00"), "UNKNOWN"},
    };
    for (const row& r : rows)
        EXPECT_EQ(r.lookup(), r.name);
}

TEST(message, printed_structures)
{
    knx::knxnetip_header connect;
    connect.set_service_type_identifier(0x0205);
    connect.set_total_length(26);
    knx::knxnetip_header disconnect;
    disconnect.set_service_type_identifier(0x020A);
    disconnect.set_total_length(8);
    knx::knxnetip_header unlisted;
    unlisted.set_service_type_identifier(0xABCD);
    unlisted.set_total_length(300);
    knx::hpai endpoint;
    endpoint.set_ip_address("127.168.1.20");
    endpoint.set_port_number(3671);
    knx::connection_header stamped;
    stamped.set_communication_channel_id(12);
    stamped.set_sequence_counter(200);

    struct row
    {
        std::string text;
        const char* expected;
    };
    const row rows[] = {
        {printed(connect), "service_type:0x205(CONNECT_REQUEST) message_size:26 "},
        {printed(disconnect), "service_type:0x20a(DISCONNECT_RESPONSE) message_size:8 "},
        {printed(unlisted), "service_type:0xabcd(UNKNOWN) message_size:300 "},
        {printed(knx::hpai()), "host_protocol_code:1(IPV4_UDP) ip_address:0.0.0.0 port_number:0 "},
        {printed(endpoint), "host_protocol_code:1(IPV4_UDP) ip_address:127.168.1.20 port_number:3671 "},
        {printed(knx::cri()), "connection_type_code:4(TUNNEL_CONNECTION) knx_layer:2(TUNNEL_LINKLAYER) "},
        {printed(knx::crd()), "connection_type_code:0(UNKNOWN) knx_individual_address:0 "},
        {printed(over<knx::crd>("04 04 11 FE")),
         "connection_type_code:4(TUNNEL_CONNECTION) knx_individual_address:4606 "},
        {printed(knx::connection_header()), "channel_id:0 sequence_counter:0 "},
        {printed(stamped), "channel_id:12 sequence_counter:200 "},
    };
    for (const row& r : rows)
        EXPECT_EQ(r.text, r.expected);
}

TEST(message, header_printer_leaves_the_stream_decimal)
{
    knx::knxnetip_header header;
    header.set_service_type_identifier(0x0420);
    header.set_total_length(21);
    std::ostringstream out;
    // The header printer switches the stream to decimal, so the 255 that follows prints as 255
    // even though std::hex was set before the header.
    out << std::hex << header << 255;
    EXPECT_EQ(out.str(), "service_type:0x420(TUNNELING_REQUEST) message_size:21 255");
}

TEST(message, header_printer_ignores_base_and_case_flags_and_restores_them)
{
    knx::knxnetip_header header;
    header.set_service_type_identifier(0x020A);
    header.set_total_length(8);
    std::ostringstream out;
    // Inside the header, showbase and uppercase have no effect (0x20a stays lowercase with a
    // single prefix). Afterwards the base is decimal again, but both flags still apply, so the hex
    // 255 prints as 0XFF.
    out << std::showbase << std::uppercase << std::hex << header << 255 << ' ' << std::hex << 255;
    EXPECT_EQ(out.str(), "service_type:0x20a(DISCONNECT_RESPONSE) message_size:8 255 0XFF");
}

TEST(message, other_printers_follow_the_callers_base)
{
    knx::connection_header stamped;
    stamped.set_sequence_counter(255);
    knx::hpai endpoint;
    endpoint.set_host_protocol_code(2);
    endpoint.set_ip_address("127.168.1.20");
    endpoint.set_port_number(3671);
    // Unlike the header, these printers use whatever base the caller set. Byte fields print as
    // numbers, not characters, so the cri type prints as 1a. The IP address stays dotted decimal.
    auto hex = [](const auto& value) {
        std::ostringstream out;
        out << std::hex << value;
        return out.str();
    };
    struct row
    {
        std::string text;
        const char* expected;
    };
    const row rows[] = {
        {hex(stamped), "channel_id:0 sequence_counter:ff "},
        {hex(endpoint), "host_protocol_code:2(IPV4_TCP) ip_address:127.168.1.20 port_number:e57 "},
        {hex(over<knx::cri>("04 1A 80 00")), "connection_type_code:1a(UNKNOWN) knx_layer:80(TUNNEL_BUSMONITOR) "},
        {hex(over<knx::crd>("04 1C 11 FE")), "connection_type_code:1c(UNKNOWN) knx_individual_address:11fe "},
    };
    for (const row& r : rows)
        EXPECT_EQ(r.text, r.expected);
}

TEST(message, ip_address_texts)
{
    struct row
    {
        const char* text;
        const char* bytes;
        const char* dotted;
    };
    // Accepted texts are lenient. Each of the first four numbers keeps its low byte: 300 becomes
    // 44, 256 becomes 0 and 2147483647 becomes FF. Leading zeros are allowed, and numbers after
    // the fourth are ignored even if they are out of range.
    const row rows[] = {
        {"127.0.0.1", "7F 00 00 01", "127.0.0.1"},
        {"127.000.000.001", "7F 00 00 01", "127.0.0.1"},
        {"256.1.1.300", "00 01 01 2C", "0.1.1.44"},
        {"1.2.3.4.5", "01 02 03 04", "1.2.3.4"},
        {"1..2.3.4", "01 02 03 04", "1.2.3.4"}, // a run of dots is one separator
        {"255.255.255.255", "FF FF FF FF", "255.255.255.255"},
        {"2147483647.0.0.0", "FF 00 00 00", "255.0.0.0"},
        {"1.2.3.4.99999999999", "01 02 03 04", "1.2.3.4"},
    };
    for (const row& r : rows)
    {
        knx::hpai endpoint;
        test::capture err(std::cerr);
        endpoint.set_ip_address(r.text);
        EXPECT_EQ(err.text(), "") << r.text;
        // ip_address is read directly as four stored bytes, so the check does not depend on
        // get_ip_address formatting.
        EXPECT_EQ(test::to_hex(std::vector<std::uint8_t>(endpoint.ip_address, endpoint.ip_address + 4)), r.bytes)
            << r.text;
        EXPECT_EQ(endpoint.get_ip_address(), r.dotted);
    }
}

TEST(message, rejected_ip_texts_report_once_and_change_nothing)
{
    // A text is rejected for any character besides digits and dots, for fewer than four numbers,
    // or for a value beyond 2147483647 among the first four numbers.
    const char* texts[] = {
        "localhost",
        " 1.2.3.4",
        "1.2.3.4 ",
        "-1.2.3.4",
        "1,2,3,4", // characters
        "",
        "1.2.3",
        "1..2.3",
        "...",
        "1.2.3.", // fewer than four numbers
        "2147483648.0.0.1",
        "1.2.3.99999999999999999999", // beyond a signed 32-bit integer
    };
    for (const char* text : texts)
    {
        knx::hpai endpoint;
        endpoint.set_ip_address("127.20.30.40");
        endpoint.set_port_number(1234);
        // The image is taken after the port is set, so the comparison also proves the failed parse
        // left the port alone.
        const auto before = test::bytes_of(endpoint);
        test::capture err(std::cerr);
        endpoint.set_ip_address(text);
        EXPECT_EQ(test::without_line_numbers(err.text()),
                  test::report("message.cpp", "set_ip_address", std::string("invalid ip : ") + text));
        EXPECT_EQ(test::bytes_of(endpoint), before) << text;
    }
}

TEST(message, l_data_fresh_fields)
{
    // These values are what the fresh image BC E0 decodes to. For example, priority (0xBC >> 2) &
    // 3 = 3 is LOW, and hop count (0xE0 >> 4) & 7 = 6.
    const knx::l_data fields;
    EXPECT_EQ(fields.get_frame_type(), 1);
    EXPECT_TRUE(fields.get_repeat_flag());
    EXPECT_TRUE(fields.get_system_braodcast_flag());
    EXPECT_EQ(fields.get_priority(), 3);
    EXPECT_FALSE(fields.get_acknowledge_request_flag());
    EXPECT_FALSE(fields.get_confirm_flag());
    EXPECT_EQ(fields.get_destination_address_type(), 1);
    EXPECT_EQ(fields.get_hop_count(), 6);
    EXPECT_EQ(fields.get_extended_frame_format(), 0);
    EXPECT_EQ(fields.get_source(), "0.0.0");
    EXPECT_EQ(fields.get_destination().get_name(), "0/0/0");
    EXPECT_EQ(fields.get_frame_type_description(), "STANDARD");
    EXPECT_EQ(fields.get_priority_description(), "LOW");
    EXPECT_EQ(fields.get_destination_address_type_description(), "GROUP");
}

TEST(message, l_data_setters_touch_only_their_bits)
{
    struct row
    {
        std::function<void(knx::l_data&)> change;
        const char* bytes;
    };
    const row rows[] = {
        {[](knx::l_data& f) { f.set_frame_type(0); }, "3C E0"},
        {[](knx::l_data& f) { f.set_frame_type(3); }, "BC E0"},
        {[](knx::l_data& f) { f.set_destination_address_type(0); }, "BC 60"},
        {[](knx::l_data& f) { f.set_hop_count(9); }, "BC 90"},
        {[](knx::l_data& f) { f.set_hop_count(0); }, "BC 80"},
        {[](knx::l_data& f) { f.set_priority(6); }, "B8 E0"},
        {[](knx::l_data& f) { f.set_priority(0); }, "B0 E0"},
        {[](knx::l_data& f) { f.set_repeat_flag(false); }, "9C E0"},
        {[](knx::l_data& f) { f.set_system_broadcast_flag(false); }, "AC E0"},
        {[](knx::l_data& f) {
             f.set_frame_type(0);
             f.set_destination_address_type(0);
             // Clearing a field and then setting it again restores BC E0, which shows that the
             // setters clear their bits before writing new ones.
             f.set_frame_type(1);
             f.set_destination_address_type(1);
         },
         "BC E0"},
    };
    for (const row& r : rows)
    {
        knx::l_data fields;
        r.change(fields);
        EXPECT_EQ(test::to_hex(test::bytes_of(fields)), std::string(r.bytes) + " 00 00 00 00");
    }

    // Bits no setter writes are still read from received bytes.
    const auto received = over<knx::l_data>("43 0F 00 00 00 00");
    // 43 0F has bit 7 clear (EXTENDED), priority bits 00 (SYSTEM) and both low flag bits set. In
    // the second byte, bit 7 is clear (INDIVIDUAL), the hop count is 0 and the low nibble is 15.
    EXPECT_EQ(received.get_frame_type(), 0);
    EXPECT_EQ(received.get_frame_type_description(), "EXTENDED");
    EXPECT_FALSE(received.get_repeat_flag());
    EXPECT_FALSE(received.get_system_braodcast_flag());
    EXPECT_EQ(received.get_priority_description(), "SYSTEM");
    EXPECT_TRUE(received.get_acknowledge_request_flag());
    EXPECT_TRUE(received.get_confirm_flag());
    EXPECT_EQ(received.get_destination_address_type_description(), "INDIVIDUAL");
    EXPECT_EQ(received.get_hop_count(), 0);
    EXPECT_EQ(received.get_extended_frame_format(), 15);
}

TEST(message, l_data_getters_read_their_own_bit)
{
    // One bit of control field 1 set at a time, so a getter that reads a
    // neighbouring bit shows.
    struct row
    {
        const char* bytes;
        bool repeat;
        bool broadcast;
        bool acknowledge;
        bool confirm;
        unsigned priority;
        const char* priority_name;
    };
    // Repeat is bit 5, broadcast is bit 4, priority is bits 2–3, acknowledge is bit 1 and confirm
    // is bit 0. Priority codes 0, 1 and 2 name SYSTEM, NORMAL and URGENT.
    const row rows[] = {
        {"20 00 00 00 00 00", true, false, false, false, 0, "SYSTEM"},
        {"10 00 00 00 00 00", false, true, false, false, 0, "SYSTEM"},
        {"02 00 00 00 00 00", false, false, true, false, 0, "SYSTEM"},
        {"01 00 00 00 00 00", false, false, false, true, 0, "SYSTEM"},
        {"04 00 00 00 00 00", false, false, false, false, 1, "NORMAL"},
        {"08 00 00 00 00 00", false, false, false, false, 2, "URGENT"},
    };
    for (const row& r : rows)
    {
        const auto fields = over<knx::l_data>(r.bytes);
        EXPECT_EQ(fields.get_repeat_flag(), r.repeat) << r.bytes;
        EXPECT_EQ(fields.get_system_braodcast_flag(), r.broadcast) << r.bytes;
        EXPECT_EQ(fields.get_acknowledge_request_flag(), r.acknowledge) << r.bytes;
        EXPECT_EQ(fields.get_confirm_flag(), r.confirm) << r.bytes;
        EXPECT_EQ(fields.get_priority(), r.priority) << r.bytes;
        EXPECT_EQ(fields.get_priority_description(), r.priority_name) << r.bytes;
    }
}

TEST(message, l_data_addresses)
{
    knx::l_data fields;
    // The destination fills the last two bytes, high byte first: 1/1/31 gives 09 1F.
    fields.set_destination(knx::group("1/1/31"));
    EXPECT_EQ(test::to_hex(test::bytes_of(fields)), "BC E0 00 00 09 1F");
    fields.set_destination(knx::group("1/2"));
    EXPECT_EQ(test::to_hex(test::bytes_of(fields)), "BC E0 00 00 08 02");
    // A two-level destination is stored only as its value 0x0802, and it always reads back in the
    // three-level form, 1/0/2.
    EXPECT_EQ(fields.get_destination().get_name(), "1/0/2");

    struct row
    {
        const char* bytes;
        const char* source;
        const char* destination;
    };
    // The source is printed from bytes 2–3: the high nibble, the low nibble, then the low byte. So
    // 11 01 gives 1.1.1 and 12 34 gives 1.2.52. The destination is decoded as a group even when
    // the address-type bit is clear, as in BC 60.
    const row rows[] = {
        {"BC E0 11 01 88 01", "1.1.1", "17/0/1"},
        {"BC E0 FF FF F8 01", "15.15.255", "31/0/1"},
        {"BC 60 12 34 FF FF", "1.2.52", "31/7/255"},
        {"BC E0 00 00 00 00", "0.0.0", "0/0/0"},
    };
    for (const row& r : rows)
    {
        const auto received = over<knx::l_data>(r.bytes);
        EXPECT_EQ(received.get_source(), r.source);
        const knx::group destination = received.get_destination();
        // The destination read from the frame is compared with the same group parsed from text, on
        // the name, the value and ==.
        const knx::group parsed(r.destination);
        EXPECT_EQ(destination.get_name(), parsed.get_name());
        EXPECT_EQ(destination.get_binary(), parsed.get_binary());
        EXPECT_TRUE(destination == parsed);
    }
}

TEST(message, l_data_prints_eleven_lines)
{
    // l_data prints one field per line with no trailing space. Coded fields carry their names in
    // parentheses, and flags print as 0 or 1.
    EXPECT_EQ(printed(knx::l_data()), "frame_type:1(STANDARD)\n"
                                      "repeat_flag:1\n"
                                      "system_braodcast_flag:1\n"
                                      "priority:3(LOW)\n"
                                      "acknowledge_request_flag:0\n"
                                      "confirm_flag:0\n"
                                      "destination_address_type:1(GROUP)\n"
                                      "hop_count:6\n"
                                      "extended_frame_format:0\n"
                                      "source:0.0.0\n"
                                      "destination:0/0/0\n");
    test::expect_flush_at_each_line_end(knx::l_data());
    std::ostringstream out;
    // Even with boolalpha set on the stream, the flags still print as 0 or 1 rather than true or
    // false.
    out << std::boolalpha << over<knx::l_data>("43 0F 11 01 09 1F");
    EXPECT_EQ(out.str(), "frame_type:0(EXTENDED)\n"
                         "repeat_flag:0\n"
                         "system_braodcast_flag:0\n"
                         "priority:0(SYSTEM)\n"
                         "acknowledge_request_flag:1\n"
                         "confirm_flag:1\n"
                         "destination_address_type:0(INDIVIDUAL)\n"
                         "hop_count:0\n"
                         "extended_frame_format:15\n"
                         "source:1.1.1\n"
                         "destination:1/1/31\n");
}

} // namespace
