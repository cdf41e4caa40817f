/*
 * Unit tests for knx::parser that feed it whole datagrams built from test bytes and check what it
 * hands back, prints to std::cout, reports to std::cerr and arms as replies. A fed_parser wraps
 * one parser built from command-line words. Its connect() first passes the parser's own
 * CONNECT_REQUEST through parse as outgoing and then feeds a connect response, and that fixes the
 * channel most later checks depend on. The tests probe the outgoing connection-header counter, the
 * reply flags that incoming requests arm and that replies() clears, the order in which the
 * gateway's tunneling requests are taken and the fact that each is taken once, and the list of
 * registered calls that indications reach: listens stay registered and reads are served once.
 * Output is captured per check, and reports are compared after their line numbers are stripped.
 */
#include <parser.hpp>

#include "fake_gateway.hpp"
#include "support.hpp"

#include <gtest/gtest.h>

#include <set.hpp>

#include <boost/thread/thread.hpp>

#include <atomic>
#include <optional>
#include <cstring>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace
{

using test::bytes;

// The group address every tunneling request here is sent to and every listen and read registers
// for; its binary form is what test::tunneling_request receives.
const knx::group GROUP("0/0/1");

bytes connect_response(std::uint8_t channel, std::uint8_t status = 0)
{
    // The channel sits at index 6 and the status at index 7; every other byte is fixed, so two
    // responses differ only in these.
    return {0x06, 0x10, 0x02, 0x06, 0x00, 0x14, channel, status, 0x08, 0x01,
            0x7F, 0x00, 0x00, 0x01, 0x0E, 0x57, 0x04,    0x04,   0x11, 0x01};
}

/// A request whose fourth connection-header byte is `status`.
bytes request_with_header(std::uint8_t channel, std::uint8_t sequence, std::uint8_t status)
{
    // The one-octet NPDU and the argument order (sequence, then channel) match the other
    // tunneling_request calls in this file.
    bytes request = test::tunneling_request(GROUP.get_binary(), {0x81}, sequence, channel);
    // Overwriting this byte after the request is built lets a test check that the parser never
    // copies it into the status of its acknowledgement.
    request[9] = status;
    return request;
}

template <typename Record>
std::string image(const Record& record)
{
    // Turns a record's raw bytes into the spaced uppercase hex text the expectations compare
    // against, e.g. a connection header as "04 07 00 00".
    return test::to_hex(test::bytes_of(record));
}

/// A parser over a configuration, fed whole datagrams of test bytes.
struct fed_parser
{
    // The words pass through test::make_config as command-line options; the empty default is the
    // first configuration the control-message test checks.
    explicit fed_parser(const std::vector<std::string>& words = {}) : tunnel(test::make_config(words)) {}

    knx::parsed receive(const bytes& datagram)
    {
        // false marks the datagram as incoming. Only incoming datagrams arm replies or set the
        // channel, as the tests below show.
        return tunnel.parse(boost::asio::const_buffers_1(datagram.data(), datagram.size()), false);
    }
    knx::parsed send(const bytes& datagram)
    {
        // true marks the datagram as outgoing. The tests show such a datagram arms no reply and
        // changes no channel, yet an outgoing indication is still delivered.
        return tunnel.parse(boost::asio::const_buffers_1(datagram.data(), datagram.size()), true);
    }

    // Each call takes a header and so advances the counter; looking at the next value uses it up.
    std::string next_header() { return image(tunnel.get_next_connection_header()); }

    /// Our CONNECT_REQUEST leaves and the gateway answers it.
    void connect(std::uint8_t channel, std::uint8_t status = 0)
    {
        // The request has to go out through parse first, because the parser takes a connect
        // response only as the answer to a CONNECT_REQUEST it has seen leave.
        send(test::bytes_of(tunnel.get_connection_request()));
        receive(connect_response(channel, status));
    }

    /// Both reply flags, tested (and so cleared) together.
    std::pair<bool, bool> replies()
    {
        // Since each check clears its flag, two replies() calls in a row give NO_REPLY the second
        // time, which several tests rely on.
        const bool ack = tunnel.is_reply_tunneling_ack_set();
        return {ack, tunnel.is_reply_disconnect_response_set()};
    }

    template <typename T>
    void listen(knx::group address, typename knx::call<T>::callback_type callback)
    {
        // A call with a callback stays registered and runs on every matching indication, unlike a
        // read.
        tunnel.register_call<T>(knx::call<T>(address, callback));
    }

    template <typename T>
    boost::unique_future<typename T::major_type::set_type> read(knx::group address)
    {
        // A call without a callback is a read: its promise, handed back by register_call, is set
        // by the first matching indication, and the call is then removed.
        return tunnel.register_call<T>(knx::call<T>(address))->get_future();
    }

    // Public, so tests reach the parser's members directly.
    knx::parser tunnel;
};

/// A parser whose connection the gateway has accepted on channel 7.
struct connected_parser : fed_parser
{
    // Channel 7 is the one the acknowledgement images below expect, and the gateway's first
    // request must then carry counter 0.
    connected_parser() { connect(7); }
};

// Pairs in the order replies() returns: tunneling acknowledgement first, disconnect response
// second.
const std::pair<bool, bool> NO_REPLY{false, false};
const std::pair<bool, bool> ACK{true, false};

TEST(parser, headers_count_from_the_channel_of_the_last_connect_response)
{
    fed_parser p;
    // Before any connect response the header still reads with counter 1 and channel 0.
    EXPECT_EQ(p.next_header(), "04 00 01 00");

    p.connect(7);
    EXPECT_EQ(p.next_header(), "04 07 00 00");
    EXPECT_EQ(p.next_header(), "04 07 01 00");
    // Headers 0 and 1 were taken above and this loop takes 2 to 255, so 256 are out and the
    // one-byte counter is back at 0 on the next take.
    for (int taken = 2; taken < 256; ++taken)
        p.next_header();
    EXPECT_EQ(p.next_header(), "04 07 00 00"); // the 257th wraps

    // A new connect response restarts the count at 0 on the new channel, even in the middle of a
    // count.
    p.connect(9);
    EXPECT_EQ(p.next_header(), "04 09 00 00");

    // A refusal sets the channel like an acceptance, but is reported.
    test::capture err(std::cerr);
    p.connect(0, 0x24);
    EXPECT_EQ(p.next_header(), "04 00 00 00");
    // With line numbers stripped, only file, reporting function and message are compared.
    EXPECT_EQ(test::without_line_numbers(err.text()),
              test::report("parser.cpp", "parse_connect_response", "connection refused: E_NO_MORE_CONNECTIONS (0x24)"));
}

TEST(parser, only_the_answer_to_our_connect_request_is_taken)
{
    fed_parser p;
    // None asked for yet: changes nothing.
    p.receive(connect_response(9));
    // Nothing has been sent, so the response above is ignored: no connection, and the counter is
    // the same as on a fresh parser.
    EXPECT_FALSE(p.tunnel.is_connected());
    EXPECT_EQ(p.next_header(), "04 00 01 00");

    p.connect(7);
    EXPECT_EQ(p.next_header(), "04 07 00 00");
    EXPECT_EQ(p.next_header(), "04 07 01 00");
    p.receive(request_with_header(7, 0, 0));
    // ASSERT stops here if the first request is not taken, because the checks below expect the
    // incoming count to be at 1.
    ASSERT_EQ(p.replies(), ACK);

    // The answer once more (a duplicated datagram), or another one: both
    // counters go on, on the channel first granted.
    test::capture out(std::cout);
    for (std::uint8_t channel : {7, 9})
    {
        // A repeat of the accepted response and one naming channel 9 are both ignored, because no
        // CONNECT_REQUEST of ours is outstanding.
        p.receive(connect_response(channel));
        EXPECT_TRUE(p.tunnel.is_connected());
    }
    // The outgoing count carries on at 2 on channel 7, unaffected by the ignored responses.
    EXPECT_EQ(p.next_header(), "04 07 02 00");
    p.receive(request_with_header(7, 1, 0));
    EXPECT_EQ(p.replies(), ACK) << "the gateway's next request is still the one expected";
    // The acknowledgement still names channel 7 and echoes counter 1.
    EXPECT_EQ(image(p.tunnel.get_tunneling_ack()), "06 10 04 21 00 0A 04 07 01 00");
    EXPECT_EQ(image(p.tunnel.get_disconnection_request()), "06 10 02 09 00 10 07 00 08 01 7F 00 00 01 0E 58");

    // The next request of ours is answered again.
    p.connect(9);
    // After connect sends a new request, the response for channel 9 is taken and the count
    // restarts there.
    EXPECT_EQ(p.next_header(), "04 09 00 00");
}

TEST(parser, the_connection_is_open_from_acceptance_until_either_side_ends_it)
{
    test::capture err(std::cerr);
    fed_parser p;
    EXPECT_FALSE(p.tunnel.is_connected());
    // An outgoing connect response is not an acceptance.
    p.send(connect_response(7));
    EXPECT_FALSE(p.tunnel.is_connected());
    p.connect(7);
    EXPECT_TRUE(p.tunnel.is_connected());
    // Another channel's end is not ours.
    p.receive(test::hex("06 10 02 09 00 10 03 00 08 01 7F 00 00 01 0E 57"));
    // A disconnect request for channel 3 leaves channel 7 connected.
    EXPECT_TRUE(p.tunnel.is_connected());
    p.receive(test::hex("06 10 02 09 00 10 07 00 08 01 7F 00 00 01 0E 57"));
    EXPECT_FALSE(p.tunnel.is_connected());
    // The disconnect response is armed even when the request did not end our channel, as with
    // channel 3 above.
    EXPECT_EQ(p.replies(), std::make_pair(false, true)) << "answered all the same";

    p.connect(8);
    EXPECT_TRUE(p.tunnel.is_connected());
    // Ends the connection locally, without any datagram.
    p.tunnel.set_disconnected();
    EXPECT_FALSE(p.tunnel.is_connected());
    p.connect(8);
    p.connect(9, 0x22);
    // The refusal of the second request ends the connection that the first acceptance opened.
    EXPECT_FALSE(p.tunnel.is_connected());
    EXPECT_EQ(test::without_line_numbers(err.text()),
              test::report("parser.cpp", "parse_connect_response", "connection refused: E_CONNECTION_TYPE (0x22)"));
}

/// The counter and status of the acknowledgement `found` hands back; none when it is something else.
std::optional<std::pair<int, int> > acknowledgement_in(const knx::parsed& found)
{
    // get_if yields a null pointer unless the variant holds an acknowledgement.
    const auto ack = std::get_if<knx::received::acknowledgement>(&found);
    if (!ack)
        return std::nullopt;
    // Widened to int, so the result compares with std::make_pair of int literals such as (0x2A,
    // 0).
    return std::make_pair(int(ack->sequence), int(ack->status));
}

TEST(parser, acknowledgements_of_this_channel_are_handed_back)
{
    fed_parser p;
    p.connect(7);
    // An acknowledgement on our channel hands back its counter, and its status passes through
    // unchanged, as with 0x29 below.
    EXPECT_EQ(acknowledgement_in(p.receive(test::hex("06 10 04 21 00 0A 04 07 2A 00"))), std::make_pair(0x2A, 0));
    // E_TUNNELLING_LAYER
    EXPECT_EQ(acknowledgement_in(p.receive(test::hex("06 10 04 21 00 0A 04 07 2B 29"))), std::make_pair(0x2B, 0x29));

    EXPECT_EQ(acknowledgement_in(p.receive(test::hex("06 10 04 21 00 0A 04 08 2B 00"))),
              std::nullopt);                                                                         // another channel
    // The same datagram sent by us is not handed back.
    EXPECT_EQ(acknowledgement_in(p.send(test::hex("06 10 04 21 00 0A 04 07 2C 00"))), std::nullopt); // our own
    EXPECT_EQ(acknowledgement_in(p.receive(test::hex("06 10 04 21 00 08 04 07"))),
              std::nullopt); // cut before its counter
    // A structure length that is not 4.
    EXPECT_EQ(acknowledgement_in(p.receive(test::hex("06 10 04 21 00 0A 05 07 2D 00"))), std::nullopt);
    // Acknowledgements never arm a reply.
    EXPECT_EQ(p.replies(), NO_REPLY);
}

TEST(parser, a_header_given_back_is_handed_out_again)
{
    fed_parser p;
    p.connect(7);
    const knx::connection_header first = p.tunnel.get_next_connection_header();
    // Giving back the header just taken makes the next take return the same one.
    p.tunnel.return_connection_header(first);
    EXPECT_EQ(p.next_header(), "04 07 00 00");
    // Only the last one handed out can be given back.
    EXPECT_EQ(p.next_header(), "04 07 01 00");
    // By now a later header has been taken, so giving back the first changes nothing and the count
    // goes on at 2.
    p.tunnel.return_connection_header(first);
    EXPECT_EQ(p.next_header(), "04 07 02 00");
}

TEST(parser, two_threads_never_take_the_same_counter)
{
    fed_parser p;
    p.connect(7);
    std::vector<knx::connection_header> taken[2];
    auto take = [&p](std::vector<knx::connection_header>& into) {
        // 128 takes on each of two threads make 256, the counter's full range, so there is no wrap
        // and 256 distinct values prove no counter was taken twice.
        for (int i = 0; i < 128; ++i)
            into.push_back(p.tunnel.get_next_connection_header());
    };
    // Runs at the same time as the take on the main thread below.
    boost::thread other([&] { take(taken[1]); });
    take(taken[0]);
    other.join();

    std::set<unsigned> counters;
    for (const auto& list : taken)
        for (const knx::connection_header& header : list)
        {
            EXPECT_EQ(header.get_communication_channel_id(), 7);
            counters.insert(header.get_sequence_counter());
        }
    EXPECT_EQ(counters.size(), 256u);
}

TEST(parser, control_messages_follow_the_configuration_and_the_channel)
{
    // Ports keep their low 16 bits: 69208 and 69209 are 3672 and 3673.
    for (const std::vector<std::string>& words :
         {std::vector<std::string>{}, std::vector<std::string>{"-c", "69208", "-d", "69209"}})
    {
        // Both configurations must give the same images, so the same expectations run over each.
        fed_parser p(words);
        EXPECT_EQ(image(p.tunnel.get_connection_request()),
                  "06 10 02 05 00 1A 08 01 7F 00 00 01 0E 58 08 01 7F 00 00 01 0E 59 04 04 02 00");
        EXPECT_EQ(image(p.tunnel.get_connectionstate_request()), "06 10 02 07 00 10 00 00 08 01 7F 00 00 01 0E 58");
        // Before any connect the disconnection request differs from the one after connect(7),
        // which carries the channel.
        EXPECT_EQ(image(p.tunnel.get_disconnection_request()), "06 10 02 09 00 10 00 00 08 01 00 00 00 00 00 00");

        p.connect(7);
        EXPECT_EQ(image(p.tunnel.get_disconnection_request()), "06 10 02 09 00 10 07 00 08 01 7F 00 00 01 0E 58");
        EXPECT_EQ(image(p.tunnel.get_connectionstate_request()), "06 10 02 07 00 10 07 00 08 01 7F 00 00 01 0E 58");
        // Building control messages arms no reply.
        EXPECT_EQ(p.replies(), NO_REPLY);
    }
}

TEST(parser, replies_are_armed_by_incoming_requests_and_answered_once)
{
    test::capture out(std::cout);
    fed_parser p;
    EXPECT_EQ(p.replies(), NO_REPLY);

    // A disconnect request from the gateway arms the disconnect response even with no connection
    // and a foreign channel.
    p.receive(test::hex("06 10 02 09 00 10 03 00 08 01 7F 00 00 01 0E 57"));
    EXPECT_EQ(p.replies(), std::make_pair(false, true));
    // The first replies() cleared the flag, so nothing is armed now.
    EXPECT_EQ(p.replies(), NO_REPLY);
    // The response carries the disconnect request's channel, 3.
    EXPECT_EQ(image(p.tunnel.get_disconnect_response_message()), "06 10 02 0A 00 08 03 00");
    EXPECT_EQ(p.next_header(), "04 00 01 00"); // the gateway's disconnect keeps the channel

    p.connect(5);
    p.receive(request_with_header(0x05, 0x00, 0x00));
    EXPECT_EQ(p.replies(), ACK);
    EXPECT_EQ(p.replies(), NO_REPLY);
    // The acknowledgement names channel 5 and echoes counter 0.
    EXPECT_EQ(image(p.tunnel.get_tunneling_ack()), "06 10 04 21 00 0A 04 05 00 00");
    // The request's reserved fourth byte never becomes our status, nor its
    // structure length ours.
    std::uint8_t sequence = 1;
    // Counters 1, 2 and 3 continue the incoming count, so each request is taken in turn while its
    // reserved byte and structure length are altered.
    for (std::uint8_t reserved : {0x01, 0x29, 0xFF})
    {
        bytes request = request_with_header(0x05, sequence, reserved);
        // Index 6 is the structure length; the acknowledgement must still carry its own.
        request[6] = 0x05;
        p.receive(request);
        EXPECT_EQ(p.replies(), ACK);
        EXPECT_EQ(image(p.tunnel.get_tunneling_ack()), "06 10 04 21 00 0A 04 05 " + test::to_hex({sequence}) + " 00");
        ++sequence;
    }

    // The same datagrams going out change and arm nothing.
    p.send(connect_response(9));
    // Outgoing datagrams: a disconnect for channel 4 and a request on channel 6.
    p.send(test::hex("06 10 02 09 00 10 04 00 08 01 7F 00 00 01 0E 57"));
    p.send(request_with_header(0x06, 0x01, 0x00));
    EXPECT_EQ(p.replies(), NO_REPLY);
    // The images of both replies still hold the last incoming values: channel 3 and counter 3.
    EXPECT_EQ(image(p.tunnel.get_disconnect_response_message()), "06 10 02 0A 00 08 03 00");
    EXPECT_EQ(image(p.tunnel.get_tunneling_ack()), "06 10 04 21 00 0A 04 05 03 00");
    // The outgoing connect response did not change the channel to 9; no header was taken since
    // connect(5), so the counter is 0.
    EXPECT_EQ(p.next_header(), "04 05 00 00");
}

TEST(parser, rejects_a_bad_header_or_a_wrong_total_length)
{
    struct row
    {
        bytes datagram;
        const char* message;
    };
    bytes long_response = connect_response(5);
    // Index 5 is the low byte of the total length, as the expected report shows; the datagram
    // itself stays 20 bytes.
    long_response[5] = 21;
    // Copied before the padding, so one byte short of the 21 claimed.
    bytes cut_response = long_response;
    long_response.push_back(0);
    // With two bytes added, 22 arrive against a claimed 21: too long is rejected like too short.
    long_response.push_back(0);
    bytes bad_version = connect_response(5);
    bad_version[1] = 0x11;
    bytes bad_length_byte = connect_response(5);
    bad_length_byte[0] = 0x05;
    // The empty datagram fails the header check before any length is compared.
    const row rows[] = {
        {bad_length_byte, "invalid header"},
        {bad_version, "invalid header"},
        {{}, "invalid header"},
        {cut_response, "incomplete message boost::asio::buffer_size(buffer) 20 header->get_total_length() 21"},
        {long_response, "incomplete message boost::asio::buffer_size(buffer) 22 header->get_total_length() 21"},
    };
    for (const row& r : rows)
    {
        // A fresh parser per row, so one rejection cannot shape the next row.
        fed_parser p;
        test::capture out(std::cout);
        test::capture err(std::cerr);
        p.receive(r.datagram);
        EXPECT_EQ(test::without_line_numbers(err.text()), test::report("parser.cpp", "parse", r.message))
            << test::to_hex(r.datagram);
        EXPECT_EQ(out.text(), "");
        EXPECT_EQ(p.replies(), NO_REPLY);
        // Rejection leaves the counter untouched: nothing was printed or armed and the header is
        // the same as on a fresh parser.
        EXPECT_EQ(p.next_header(), "04 00 01 00");
    }
}

TEST(parser, every_truncation_of_a_valid_datagram_is_rejected)
{
    const bytes valid[] = {
        connect_response(7),
        test::tunneling_request(GROUP.get_binary(), {0x80, 0x0C, 0x1A}),
        test::hex("06 10 02 09 00 10 03 00 08 01 7F 00 00 01 0E 57"),
    };
    // Every prefix from 0 bytes up to one short of the whole datagram is tried.
    for (const bytes& whole : valid)
        for (std::size_t size = 0; size < whole.size(); ++size)
        {
            fed_parser p;
            int delivered = 0;
            // A listen is registered so that a value delivered from a partly read datagram would
            // be seen.
            p.listen<knx::dpt_9_001>(GROUP, [&delivered](float&) { ++delivered; });
            // Exactly `size` bytes on the heap, so that a read past them is caught by a sanitizer.
            const bytes cut(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(size));
            test::capture out(std::cout);
            test::capture err(std::cerr);
            p.receive(cut);
            const std::string report = test::without_line_numbers(err.text());
            // Short prefixes fail the header check and longer ones the total length; either report
            // is accepted.
            EXPECT_TRUE(report == test::report("parser.cpp", "parse", "invalid header") ||
                        report.find("incomplete message") != std::string::npos)
                << size << ": " << report;
            EXPECT_EQ(out.text(), "");
            EXPECT_EQ(delivered, 0);
            EXPECT_EQ(p.replies(), NO_REPLY);
            // A cut connect response must not set the channel.
            EXPECT_EQ(p.next_header(), "04 00 01 00");
        }
}

TEST(parser, telegram_line_renders_by_npdu_length)
{
    struct row
    {
        bytes npdu; // from the APCI octet on
        const char* line;
        const char* report;
    };
    // The rendering depends only on the NPDU length, and a length without a handler is reported
    // and still printed.
    const row rows[] = {
        {{0x81}, "from 1.1.1 to 0/0/1 size 1 value on", ""},
        {{0x80}, "from 1.1.1 to 0/0/1 size 1 value off", ""},
        {{0x80, 0x40}, "from 1.1.1 to 0/0/1 size 2 value 64%", ""},
        {{0x80, 0x0C, 0x1A},
         "from 1.1.1 to 0/0/1 size 3 value 21\xC2\xB0"
         "C",
         ""},
        {{0x80, 0x6D, 0x05, 0x09}, "from 1.1.1 to 0/0/1 size 4 value 3 13:05:09 Uhr", ""},
        {{0x81, 0, 0, 0, 0, 0}, "from 1.1.1 to 0/0/1 size 6 value on", "missing handler for npdu size 6"},
        {{}, "from 1.1.1 to 0/0/1 size 0 value off", "missing handler for npdu size 0"},
    };
    for (const row& r : rows)
    {
        // A fresh connected parser per row, so every request is taken with counter 0.
        connected_parser p;
        test::capture out(std::cout);
        test::capture err(std::cerr);
        p.receive(test::tunneling_request(GROUP.get_binary(), r.npdu));
        EXPECT_EQ(out.text(), std::string(r.line) + "\n");
        EXPECT_EQ(test::without_line_numbers(err.text()),
                  *r.report ? test::report("parser.cpp", "parse", r.report) : "");
        // The acknowledgement is armed even when no handler matches the length.
        EXPECT_EQ(p.replies(), ACK) << r.line;
    }
}

TEST(parser, an_indication_reaches_every_matching_call_in_registration_order)
{
    connected_parser p;
    std::vector<std::string> seen;
    // Two listens and two reads of one type for GROUP, a read of another type for GROUP, and a
    // listen for another group make up the call list.
    p.listen<knx::dpt_5_001>(GROUP, [&seen](unsigned char& v) { seen.push_back("first " + std::to_string(v)); });
    boost::unique_future<unsigned char> first_read = p.read<knx::dpt_5_001>(GROUP);
    p.listen<knx::dpt_5_001>(GROUP, [&](unsigned char& v) {
        // This listen was registered after first_read, so first_read being ready when it runs
        // shows calls are served in registration order.
        seen.push_back("second " + std::to_string(v) + (first_read.is_ready() ? " after the read" : " before it"));
    });
    boost::unique_future<unsigned char> second_read = p.read<knx::dpt_5_001>(GROUP);
    boost::unique_future<float> float_read = p.read<knx::dpt_9_001>(GROUP);
    p.listen<knx::dpt_5_001>(knx::group("0/0/2"), [&seen](unsigned char&) { seen.push_back("other group"); });

    test::capture out(std::cout);
    test::capture err(std::cerr);
    // The same NPDU serves both types: the 5_001 calls see 12 and the 9_001 read 21.0.
    p.receive(test::tunneling_request(GROUP.get_binary(), {0x40, 0x0C, 0x1A}));
    EXPECT_EQ(seen, (std::vector<std::string>{"first 12", "second 12 after the read"}));
    ASSERT_TRUE(first_read.is_ready() && second_read.is_ready() && float_read.is_ready());
    EXPECT_EQ(first_read.get(), 12);
    EXPECT_EQ(second_read.get(), 12);
    EXPECT_FLOAT_EQ(float_read.get(), 21.0f);
    EXPECT_EQ(p.replies(), ACK);

    // The one-shot calls are gone: a second telegram reaches only the listens
    // (a read still in the list would report a promise set twice).
    seen.clear();
    // Counter 1, since counter 0 was taken above.
    p.receive(test::tunneling_request(GROUP.get_binary(), {0x80, 0x20}, 1));
    EXPECT_EQ(seen, (std::vector<std::string>{"first 32", "second 32 after the read"}));
    // Nothing is reported, so no read was served a second time.
    EXPECT_EQ(err.text(), "");
}

TEST(parser, only_an_indication_is_delivered)
{
    connected_parser p;
    int delivered = 0;
    p.listen<knx::dpt_1_001>(GROUP, [&delivered](bool&) { ++delivered; });
    boost::unique_future<bool> read = p.read<knx::dpt_1_001>(GROUP);

    test::capture out(std::cout);
    // An incoming L_DATA_CON: printed and acknowledged, not delivered.
    p.receive(test::tunneling_request(GROUP.get_binary(), {0x81}, 0, 7, 0x2E));
    // The request above carries message code 0x2E, which is printed and acknowledged yet reaches
    // neither the listen nor the read.
    EXPECT_EQ(delivered, 0);
    EXPECT_FALSE(read.is_ready());
    EXPECT_EQ(p.replies(), ACK);
    EXPECT_EQ(image(p.tunnel.get_tunneling_ack()), "06 10 04 21 00 0A 04 07 00 00");

    // The library's own write frame: printed, neither delivered nor acknowledged.
    knx::set<knx::dpt_1_001> frame(GROUP, true);
    // The set frame goes straight to parse as outgoing and prints with source 0.0.0.
    p.tunnel.parse(frame, true);
    EXPECT_EQ(delivered, 0);
    EXPECT_EQ(p.replies(), NO_REPLY);

    // An outgoing indication is delivered all the same, and not acknowledged.
    p.send(test::tunneling_request(GROUP.get_binary(), {0x81}));
    // The outgoing indication serves both the listen and the read.
    EXPECT_EQ(delivered, 1);
    EXPECT_TRUE(read.is_ready());
    EXPECT_EQ(p.replies(), NO_REPLY);

    EXPECT_EQ(out.text(), "from 1.1.1 to 0/0/1 size 1 value on\n"
                          "from 0.0.0 to 0/0/1 size 1 value on\n"
                          "from 1.1.1 to 0/0/1 size 1 value on\n");
}

TEST(parser, the_gateways_requests_are_taken_in_counter_order_and_once)
{
    struct row
    {
        std::uint8_t channel;
        std::uint8_t sequence;
        bool delivered;
        bool acknowledged;
        const char* reporter;
        const char* report; // empty for none
    };
    const char* const turn = "take_in_turn";
    const char* const foreign = "of_this_channel";
    // The same report for every foreign-channel row, naming the channel the connect granted.
    const char* const not_ours = "tunneling request for channel 8 discarded, this connection's channel is 7";
    // Expected first: 0; a connect response starts the count again. Another
    // channel's requests (a stale tunnel on our endpoints) count for nothing.
    const row rows[] = {
        {7, 0, true, true, turn, ""},
        {7, 0, false, true, turn, ""}, // a repeat: our acknowledgement was lost
        {8, 0, false, false, foreign, not_ours},
        {8, 1, false, false, foreign, not_ours},
        {7, 1, true, true, turn, ""},
        {7, 3, false, false, turn, "tunneling request with sequence counter 3 discarded, expecting 2"},
        {7, 0, false, false, turn, "tunneling request with sequence counter 0 discarded, expecting 2"},
        {8, 2, false, false, foreign, not_ours},
        {7, 2, true, true, turn, ""},
        {7, 2, false, true, turn, ""},
        {8, 1, false, false, foreign, not_ours},
        {7, 1, false, false, turn, "tunneling request with sequence counter 1 discarded, expecting 3"},
    };
    fed_parser p;
    {
        test::capture err(std::cerr);
        // Before any connect, a request is discarded by of_this_channel and arms no
        // acknowledgement.
        p.receive(test::tunneling_request(GROUP.get_binary(), {0x80, 0}, 0));
        EXPECT_EQ(p.replies(), NO_REPLY);
        EXPECT_EQ(test::without_line_numbers(err.text()),
                  test::report("parser.cpp", foreign,
                               "tunneling request for channel 7 discarded, no channel granted yet"));
    }
    p.connect(7);
    std::vector<int> delivered;
    p.listen<knx::dpt_5_001>(GROUP, [&delivered](unsigned char& v) { delivered.push_back(v); });
    for (const row& r : rows)
    {
        test::capture out(std::cout);
        test::capture err(std::cerr);
        delivered.clear();
        // The value ties each delivery to its row, e.g. channel 7 counter 1 gives 7 * 16 + 1 =
        // 113.
        const std::uint8_t value = static_cast<std::uint8_t>(r.channel * 16 + r.sequence);
        p.receive(test::tunneling_request(GROUP.get_binary(), {0x80, value}, r.sequence, r.channel));
        const std::string line = "channel " + std::to_string(r.channel) + " counter " + std::to_string(r.sequence);
        EXPECT_EQ(delivered, r.delivered ? std::vector<int>{value} : std::vector<int>()) << line;
        // Only what is delivered is printed, so a repeat is acknowledged without a line.
        EXPECT_EQ(out.text().empty(), !r.delivered) << line << ": only what is delivered is printed";
        EXPECT_EQ(p.replies(), r.acknowledged ? ACK : NO_REPLY) << line;
        if (r.acknowledged)
        {
            // The acknowledgement echoes the request's counter on channel 7.
            EXPECT_EQ(image(p.tunnel.get_tunneling_ack()),
                      "06 10 04 21 00 0A 04 07 " + test::to_hex({r.sequence}) + " 00");
        }
        EXPECT_EQ(test::without_line_numbers(err.text()),
                  *r.report ? test::report("parser.cpp", r.reporter, r.report) : "")
            << line;
    }

    // The counter wraps after 255, and a new connection starts again from 0.
    test::capture out(std::cout);
    test::capture err(std::cerr);
    // Counters 3 to 255 are each taken in turn, after which the expected counter wraps to 0.
    for (int sequence = 3; sequence < 256; ++sequence)
        p.receive(test::tunneling_request(GROUP.get_binary(), {0x80, 0}, static_cast<std::uint8_t>(sequence)));
    // Clears the acknowledgement flag the loop left armed.
    p.replies();
    delivered.clear();
    // With 0 expected, 255 is the repeat of the last one.
    p.receive(test::tunneling_request(GROUP.get_binary(), {0x80, 1}, 255));
    // With 0 expected, 255 is one behind: acknowledged with FF, not delivered, not reported.
    EXPECT_EQ(delivered, std::vector<int>());
    EXPECT_EQ(p.replies(), ACK) << "the repeat of 255 after the wrap";
    EXPECT_EQ(image(p.tunnel.get_tunneling_ack()), "06 10 04 21 00 0A 04 07 FF 00");
    EXPECT_EQ(err.text(), "");
    // Counter 0 is now the one expected and is taken, delivering 9.
    p.receive(test::tunneling_request(GROUP.get_binary(), {0x80, 9}, 0));
    EXPECT_EQ(delivered, std::vector<int>{9});
    // A new connect restarts the incoming count, so another 0 is taken rather than treated as a
    // repeat.
    p.connect(7);
    p.receive(test::tunneling_request(GROUP.get_binary(), {0x80, 10}, 0));
    EXPECT_EQ(delivered, (std::vector<int>{9, 10}));
}

TEST(parser, a_request_ahead_of_the_count_is_taken_only_once_the_gateway_has_had_its_time_to_repeat)
{
    struct row
    {
        const char* what;
        std::uint8_t channel;
        std::uint8_t sequence;
        bool delivered;
        bool acknowledged;
        const char* report; // empty for none
    };
    // The gap report expected when counter 3 arrives while 1 is expected.
    const char* const gap = "the gateway's requests 1 to 2 never came: going on from 3";
    // After a second without a request taken: 1 expected.
    const row after_a_second[] = {
        {"a repeat of the last one", 7, 0, false, true, ""},
        {"an old duplicate", 7, 255, false, false,
         "tunneling request with sequence counter 255 discarded, expecting 1"},
        {"another channel's", 8, 3, false, false,
         "tunneling request for channel 8 discarded, this connection's channel is 7"},
        {"half the count ahead", 7, 129, false, false,
         "tunneling request with sequence counter 129 discarded, expecting 1"},
        {"two ahead: the two before it are gone", 7, 3, true, true, gap},
        {"one ahead, too soon after the one taken", 7, 5, false, false,
         "tunneling request with sequence counter 5 discarded, expecting 4"},
        {"in turn again", 7, 4, true, true, ""},
    };
    fed_parser p;
    std::vector<int> delivered;
    p.listen<knx::dpt_5_001>(GROUP, [&delivered](unsigned char& v) { delivered.push_back(v); });
    // Runs one row: it sends the request, then checks delivery, acknowledgement and report.
    const auto receive = [&](const row& r) {
        SCOPED_TRACE(r.what);
        test::capture out(std::cout);
        test::capture err(std::cerr);
        delivered.clear();
        // The value is the counter plus one, cast to a byte, so each delivery names its row.
        const std::uint8_t value = static_cast<std::uint8_t>(r.sequence + 1);
        p.receive(test::tunneling_request(GROUP.get_binary(), {0x80, value}, r.sequence, r.channel));
        EXPECT_EQ(delivered, r.delivered ? std::vector<int>{value} : std::vector<int>());
        EXPECT_EQ(p.replies(), r.acknowledged ? ACK : NO_REPLY);
        // Foreign channels are reported by of_this_channel, our own by take_in_turn.
        const std::string reporter = r.channel == 7 ? "take_in_turn" : "of_this_channel";
        EXPECT_EQ(test::without_line_numbers(err.text()),
                  *r.report ? test::report("parser.cpp", reporter, r.report) : "");
    };

    // Right after the CONNECT_RESPONSE the gateway may still repeat its first.
    p.connect(7);
    // Right after connecting, one ahead is discarded, since the gateway may still repeat request
    // 0.
    receive({"one ahead right after the connection", 7, 1, false, false,
             "tunneling request with sequence counter 1 discarded, expecting 0"});
    receive({"the first", 7, 0, true, true, ""});
    // Longer than a second without a request taken, the span after which a request two ahead is
    // taken; the test itself takes this long.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    // The rows run in order and depend on each other: taking 3 makes 4 expected, and 5 then comes
    // too soon after it.
    for (const row& r : after_a_second)
        receive(r);
}

TEST(parser, only_writes_and_responses_deliver_a_value)
{
    struct row
    {
        bytes npdu; // from the TPCI octet on
        bool delivers;
    };
    const row rows[] = {
        {{0x00, 0x00}, false}, // GroupValueRead
        {{0x00, 0x41}, true},  // GroupValueResponse
        {{0x00, 0x81}, true},  // GroupValueWrite
        {{0x00, 0xC1}, false}, // individual address write
        {{0x02, 0x81}, false}, // MemoryWrite (APCI 0x280): GroupValueWrite's bits in the second octet
        {{0x01, 0x01}, false}, // APCI 4
        {{0x03, 0xC1}, false}, // APCI 15
    };
    for (const row& r : rows)
    {
        connected_parser p;
        int delivered = 0;
        p.listen<knx::dpt_1_001>(GROUP, [&delivered](bool&) { ++delivered; });
        boost::unique_future<bool> read = p.read<knx::dpt_1_001>(GROUP);
        // tunneling_request takes the NPDU from the APCI octet on, so the row's first octet is
        // left out here.
        bytes datagram = test::tunneling_request(GROUP.get_binary(), bytes(r.npdu.begin() + 1, r.npdu.end()));
        // Index 19 holds the first NPDU octet, overwritten with the row's own value.
        datagram[19] = r.npdu[0];
        test::capture out(std::cout);
        p.receive(datagram);
        EXPECT_EQ(delivered, r.delivers ? 1 : 0) << test::to_hex(r.npdu);
        EXPECT_EQ(read.is_ready(), r.delivers) << test::to_hex(r.npdu);
        // A served read is removed, leaving just the listen; otherwise both calls are still
        // registered.
        EXPECT_EQ(p.tunnel.pending_calls(), r.delivers ? 1u : 2u);
        // The first 26 characters reach "size 1"; the value's rendering is not compared.
        EXPECT_EQ(out.text().substr(0, 26), "from 1.1.1 to 0/0/1 size 1") << "printed all the same";
        EXPECT_EQ(p.replies(), ACK) << "acknowledged all the same";
    }
}

TEST(parser, additional_information_moves_the_link_data_and_the_npdu)
{
    for (std::uint8_t length : {1, 2, 4, 200})
    {
        connected_parser p;
        std::vector<std::string> texts;
        p.listen<knx::dpt_16_000>(GROUP, [&texts](std::string& v) { texts.push_back(v); });
        // Additional information of the given length is put in front of the link data, and the
        // result must not depend on it.
        const bytes datagram = test::with_additional_information(
            test::tunneling_request(GROUP.get_binary(), {0x80, 'h', 'i'}, 0, 7, 0x29, 0x1203), length);
        test::capture out(std::cout);
        test::capture err(std::cerr);
        p.receive(datagram);
        // The text is "hi" followed by twelve zero bytes, 14 characters in all.
        EXPECT_EQ(texts, std::vector<std::string>{std::string("hi") + std::string(12, '\0')}) << unsigned(length);
        EXPECT_EQ(out.text(), "from 1.2.3 to 0/0/1 size 3 value 8601.6\xC2\xB0"
                              "C\n")
            << unsigned(length);
        EXPECT_EQ(err.text(), "");
        EXPECT_EQ(p.replies(), ACK);
    }

    // A length that leaves no room for the L_Data fields and the NPDU.
    for (std::uint8_t length : {2, 255})
    {
        connected_parser p;
        int delivered = 0;
        p.listen<knx::dpt_1_001>(GROUP, [&delivered](bool&) { ++delivered; });
        bytes datagram = test::tunneling_request(GROUP.get_binary(), {0x81});
        // Index 11 is the additional information length; 2 or 255 runs past the 21-byte datagram.
        datagram[11] = length;
        test::capture out(std::cout);
        test::capture err(std::cerr);
        p.receive(datagram);
        EXPECT_EQ(delivered, 0);
        EXPECT_EQ(out.text(), "");
        EXPECT_EQ(test::without_line_numbers(err.text()),
                  test::report("parser.cpp", "parse",
                               "additional information length " + std::to_string(length) +
                                   " runs past the datagram of 21 bytes"));
        // A datagram rejected this way arms no acknowledgement.
        EXPECT_EQ(p.replies(), NO_REPLY);
    }
}

TEST(parser, a_withdrawn_call_is_gone_and_a_served_one_cannot_be_withdrawn)
{
    connected_parser p;
    test::capture out(std::cout);
    test::capture err(std::cerr);
    boost::shared_ptr<knx::call_handle> waiting, served;
    // The second argument receives the handle that withdraw_call takes.
    p.tunnel.register_call<knx::dpt_1_001>(knx::call<knx::dpt_1_001>(GROUP), waiting);
    EXPECT_EQ(p.tunnel.pending_calls(), 1u);
    EXPECT_TRUE(p.tunnel.withdraw_call(waiting));
    // A call already withdrawn cannot be withdrawn again.
    EXPECT_FALSE(p.tunnel.withdraw_call(waiting));
    EXPECT_EQ(p.tunnel.pending_calls(), 0u);

    const auto promise = p.tunnel.register_call<knx::dpt_1_001>(knx::call<knx::dpt_1_001>(GROUP), served);
    p.receive(test::tunneling_request(GROUP.get_binary(), {0x81}));
    // A served read has left the list, so withdrawing it fails, while its promise holds the value.
    EXPECT_FALSE(p.tunnel.withdraw_call(served));
    EXPECT_TRUE(promise->get_future().get());
    EXPECT_EQ(err.text(), "");
}

TEST(parser, a_call_withdrawn_while_telegrams_are_served_is_either_withdrawn_or_served)
{
    // What a timed-out get does on its own thread while the worker parses.
    connected_parser p;
    test::capture out(std::cout);
    test::capture err(std::cerr);
    std::atomic<bool> parsing{true};
    std::atomic<int> both_or_neither{0};
    // Each pass registers a read and withdraws it at once, racing the parse loop.
    const auto register_and_withdraw = [&] {
        while (parsing.load())
        {
            boost::shared_ptr<knx::call_handle> entry;
            boost::unique_future<bool> value =
                p.tunnel.register_call<knx::dpt_1_001>(knx::call<knx::dpt_1_001>(GROUP), entry)->get_future();
            // Withdrawn and ready together, or neither, would mean a call lost or served twice;
            // every such pass is counted.
            if (p.tunnel.withdraw_call(entry) == value.is_ready())
                ++both_or_neither;
        }
    };
    std::vector<boost::thread> readers;
    for (int i = 0; i < 3; ++i)
        readers.emplace_back(register_and_withdraw);
    // Each with the counter the gateway would give it next.
    for (int i = 0; i < 20000; ++i)
        p.receive(test::tunneling_request(GROUP.get_binary(), {0x81}, static_cast<std::uint8_t>(i % 256)));
    // Stops the readers only once all 20000 requests are parsed.
    parsing = false;
    for (boost::thread& reader : readers)
        reader.join();
    EXPECT_EQ(both_or_neither.load(), 0);
    // Every call was either withdrawn or served, so none remain.
    EXPECT_EQ(p.tunnel.pending_calls(), 0u);
    EXPECT_EQ(err.text(), "");
}

TEST(parser, each_telegram_line_is_flushed_as_it_is_written)
{
    // Else, with standard output a file or a pipe, lines leave in bursts and
    // the last ones are lost when the program is killed.
    connected_parser p;
    // The buffer marks each flush in what it holds.
    test::flush_marking_buffer buffer;
    {
        // Redirects std::cout into the buffer until the end of this block.
        const test::redirect out(std::cout, &buffer);
        p.receive(test::tunneling_request(GROUP.get_binary(), {0x81}, 0));
        p.receive(test::tunneling_request(GROUP.get_binary(), {0x80, 0x40}, 1));
    }
    // Each line must be followed by its own flush mark.
    EXPECT_EQ(buffer.str(), test::with_flush_marks("from 1.1.1 to 0/0/1 size 1 value on\n"
                                                   "from 1.1.1 to 0/0/1 size 2 value 64%\n"));
}

TEST(parser, fields_beyond_a_short_datagram_read_as_zero)
{
    // The datagram is the start of a larger buffer whose other bytes are not zero.
    unsigned char buffer[64];
    // Filler other than zero, so a byte read past the datagram's size would show up as 'x'.
    std::memset(buffer, 'x', sizeof buffer);
    struct row
    {
        bytes datagram;
        std::string text;
        float temperature;
    };
    const row rows[] = {
        {test::tunneling_request(GROUP.get_binary(), {0x81}), std::string(14, '\0'), 0.0f},
        {test::tunneling_request(GROUP.get_binary(), {0x80, 0x0C, 0x1A}),
         std::string("\x0C\x1A", 2) + std::string(12, '\0'), 21.0f},
    };
    for (const row& r : rows)
    {
        connected_parser p;
        std::vector<std::string> texts;
        std::vector<float> temperatures;
        p.listen<knx::dpt_16_000>(GROUP, [&texts](std::string& v) { texts.push_back(v); });
        p.listen<knx::dpt_9_001>(GROUP, [&temperatures](float& v) { temperatures.push_back(v); });
        std::memcpy(buffer, r.datagram.data(), r.datagram.size());
        test::capture out(std::cout);
        // parse sees only the datagram's size, although the buffer goes on.
        p.tunnel.parse(boost::asio::const_buffers_1(buffer, r.datagram.size()), false);
        // A one-octet value gives 14 zero characters, and a three-octet one its two bytes then 12
        // zeros.
        EXPECT_EQ(texts, std::vector<std::string>{r.text});
        EXPECT_EQ(temperatures, std::vector<float>{r.temperature});
        EXPECT_EQ(p.replies(), ACK);
    }

    // A datagram long enough is read in place.
    bytes text_npdu{0x80};
    // 14 characters, the length a 16_000 text is read with.
    for (char c : std::string("long enough!!!"))
        text_npdu.push_back(static_cast<std::uint8_t>(c));
    // Padded to 50 octets, so the 14 characters lie wholly inside the datagram.
    text_npdu.resize(50, 0);
    connected_parser p;
    std::string text;
    p.listen<knx::dpt_16_000>(GROUP, [&text](std::string& v) { text = v; });
    test::capture out(std::cout);
    test::capture err(std::cerr);
    p.receive(test::tunneling_request(GROUP.get_binary(), text_npdu));
    // Exactly the 14 characters, with none of the zero padding after them.
    EXPECT_EQ(text, "long enough!!!");
}

TEST(parser, a_throwing_callback_is_reported_and_the_telegram_still_handled)
{
    connected_parser p;
    std::vector<bool> seen;
    p.listen<knx::dpt_1_001>(GROUP, [](bool&) { throw std::runtime_error("boom"); });
    p.listen<knx::dpt_1_001>(GROUP, [&seen](bool& v) { seen.push_back(v); });

    test::capture out(std::cout);
    test::capture err(std::cerr);
    p.receive(test::tunneling_request(GROUP.get_binary(), {0x81}));
    // The throw is caught and reported from call.hpp.
    EXPECT_EQ(test::without_line_numbers(err.text()), test::report("call.hpp", "set", "callback failed: boom"));
    // The second listen still runs after the first one throws.
    EXPECT_EQ(seen, std::vector<bool>{true});
    EXPECT_EQ(out.text(), "from 1.1.1 to 0/0/1 size 1 value on\n");
    EXPECT_EQ(p.replies(), ACK);
}

TEST(parser, a_promise_that_cannot_be_set_is_reported_once_and_its_call_removed)
{
    connected_parser p;
    boost::shared_ptr<boost::promise<bool> > taken =
        p.tunnel.register_call<knx::dpt_1_001>(knx::call<knx::dpt_1_001>(GROUP));
    // Setting the promise here makes the parser's own attempt to set it fail.
    taken->set_value(false);
    int later = 0;
    p.listen<knx::dpt_1_001>(GROUP, [&later](bool&) { ++later; });

    test::capture out(std::cout);
    test::capture err(std::cerr);
    p.receive(test::tunneling_request(GROUP.get_binary(), {0x81}, 0));
    p.receive(test::tunneling_request(GROUP.get_binary(), {0x81}, 1));
    // Two telegrams yet one report: the failing call was removed after its first attempt.
    EXPECT_EQ(test::without_line_numbers(err.text()), test::report("call.hpp", "set", "promise setting failed"));
    // The listen registered after the failing read runs on both telegrams.
    EXPECT_EQ(later, 2);
}

TEST(parser, register_call_enters_a_copy_with_a_new_promise)
{
    connected_parser p;
    knx::call<knx::dpt_5_001> mine(GROUP);
    const auto first = p.tunnel.register_call<knx::dpt_5_001>(mine);
    const auto second = p.tunnel.register_call<knx::dpt_5_001>(mine);
    ASSERT_TRUE(first && second);
    // Each registration hands back its own promise.
    EXPECT_NE(first, second);
    boost::unique_future<unsigned char> first_value = first->get_future();
    boost::unique_future<unsigned char> second_value = second->get_future();

    // The caller's object was left without a promise.
    {
        test::capture err(std::cerr);
        mine.set(1);
        // set on the caller's object fails and is reported, so that object shares neither
        // registered promise.
        EXPECT_EQ(test::without_line_numbers(err.text()), test::report("call.hpp", "set", "promise setting failed"));
    }
    // That failed set reached neither copy.
    EXPECT_FALSE(first_value.is_ready());

    test::capture out(std::cout);
    // One telegram serves both registered copies.
    p.receive(test::tunneling_request(GROUP.get_binary(), {0x80, 99}));
    ASSERT_TRUE(first_value.is_ready() && second_value.is_ready());
    EXPECT_EQ(first_value.get(), 99);
    EXPECT_EQ(second_value.get(), 99);
}

} // namespace
