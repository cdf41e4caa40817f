#include <connection.hpp>

#include "client.hpp"
#include "fake_gateway.hpp"
#include "short_timers.hpp"
#include "support.hpp"

#include <gtest/gtest.h>

#include <handle.hpp>
#include <connection_private.hpp>

#include <boost/asio/error.hpp>
#include <boost/asio/io_service.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/system/system_error.hpp>
#include <boost/thread/thread.hpp>

#include <arpa/inet.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace
{

using namespace std::chrono_literals;
using std::chrono::steady_clock;
using test::bytes;

const std::chrono::milliseconds DEADLINE = test::patience;

/// A group's 16-bit value, for building the gateway's telegrams.
std::uint16_t group_value(const char* text) { return knx::group(text).get_binary(); }

/// The two bytes of a port as "0E 58".
std::string port_hex(unsigned short port) { return test::to_hex({std::uint8_t(port >> 8), std::uint8_t(port)}); }

/// What the log holds for one datagram.
std::string hex_line(const bytes& datagram)
{
    std::string line;
    char piece[6];
    for (std::uint8_t b : datagram)
    {
        std::snprintf(piece, sizeof piece, "0x%02x ", b);
        line += piece;
    }
    return line;
}

double seconds_between(steady_clock::time_point from, steady_clock::time_point to)
{
    return std::chrono::duration<double>(to - from).count();
}

/// A request of the gateway that changes nothing: an L_DATA_CON to 31/7/255,
/// which reaches no pending call and confirms no request of ours. Once the
/// client acknowledges it, the worker has handled what came before it on its socket.
bytes marker() { return test::tunneling_request(0xFFFF, {0x80}, 0, 7, 0x2E); }

/// The fake gateway, built before the client and ended after it: its
/// handlers may read the client's ports.
struct gateway_first
{
    test::fake_gateway gateway;
};

/// A client (test::client) of a fake gateway of its own.
struct session : gateway_first, test::client
{
    explicit session(const std::vector<std::string>& words = {}) : session(test::client_options().with(words)) {}
    explicit session(test::client_options options)
        : test::client(gateway.port(), options), output_kept(options.out == test::output::keep)
    {
    }

    /**
     * The client has the connection (test::client::connected), and the
     * gateway's first request, a marker, has been acknowledged and, where the
     * output is kept, its telegram line written. The tests count the
     * gateway's counters and the client's acknowledgements from it, and read
     * the telegram lines after it.
     */
    bool connected_past_marker()
    {
        if (!test::client::connected())
            return false;
        gateway.send_request(marker(), control_port());
        // The acknowledgement leaves before the line is written.
        return gateway.wait_for(test::TUNNELING_ACK, DEADLINE).has_value() &&
               (!output_kept || test::wait_for_text(out, "to 31/7/255 size 1 value off\n"));
    }

private:
    const bool output_kept;
};

/// The datagrams of `type` that the gateway received, in order.
std::vector<test::datagram> all_of(const test::fake_gateway& gateway, unsigned short type)
{
    std::vector<test::datagram> found;
    for (const test::datagram& d : gateway.received())
        if (d.service() == type)
            found.push_back(d);
    return found;
}

TEST(connection, connects_keeps_alive_answers_a_disconnect_and_stops)
{
    session s;
    {
        std::ofstream earlier(s.log_path());
        earlier << "earlier line\n";
    }
    const auto started = steady_clock::now();
    s.start();
    const auto request = s.gateway.wait_for(test::CONNECT_REQUEST, DEADLINE);
    ASSERT_TRUE(request);
    const std::string connect_image = "06 10 02 05 00 1A 08 01 7F 00 00 01 " + port_hex(s.control_port()) +
                                      " 08 01 7F 00 00 01 " + port_hex(s.data_port()) + " 04 04 02 00";
    EXPECT_EQ(test::to_hex(request->data), connect_image);
    EXPECT_EQ(request->from_port, s.control_port());

    // The gateway drops the tunnel: answered, and nothing else changes.
    s.gateway.send(test::hex("06 10 02 09 00 10 03 00 08 01 7F 00 00 01 0E 57"), s.control_port());
    const auto response = s.gateway.wait_for(test::DISCONNECT_RESPONSE, DEADLINE);
    ASSERT_TRUE(response);
    EXPECT_EQ(test::to_hex(response->data), "06 10 02 0A 00 08 03 00");
    EXPECT_EQ(response->from_port, s.control_port());

    const auto heartbeat = s.gateway.wait_for(test::CONNECTIONSTATE_REQUEST, DEADLINE);
    ASSERT_TRUE(heartbeat);
    EXPECT_EQ(test::to_hex(heartbeat->data), "06 10 02 07 00 10 07 00 08 01 7F 00 00 01 " + port_hex(s.control_port()));
    EXPECT_EQ(heartbeat->from_port, s.control_port());
    // The first heartbeat a second after the CONNECT_REQUEST.
    EXPECT_GE(seconds_between(started, heartbeat->at), 1.0);
    EXPECT_LT(seconds_between(request->at, heartbeat->at), 1.0 + test::slack);
    // The gateway has answered it; the worker handles that answer in its own
    // time, and it would be logged after our DISCONNECT_REQUEST if stop came first.
    test::eventually([&s] { return s.log_lines().size() >= 7; });

    const auto stopping = steady_clock::now();
    s.stop();
    const double took = seconds_between(stopping, steady_clock::now());
    EXPECT_GE(took, 2.0);
    EXPECT_LT(took, 2.0 + test::slack);
    const auto disconnect = s.gateway.wait_for(test::DISCONNECT_REQUEST, DEADLINE);
    ASSERT_TRUE(disconnect);
    EXPECT_EQ(test::to_hex(disconnect->data),
              "06 10 02 09 00 10 07 00 08 01 7F 00 00 01 " + port_hex(s.control_port()));
    EXPECT_EQ(disconnect->from_port, s.control_port());
    EXPECT_LT(seconds_between(stopping, disconnect->at), 1.5); // sent before the two seconds' pause

    EXPECT_EQ(s.out.text(), "conneted to 127.0.0.1\n");
    EXPECT_EQ(s.err.text(), "");
    EXPECT_EQ(s.gateway.count(test::CONNECTIONSTATE_REQUEST), 1u);

    // Appended: the earlier line, then every datagram in the order handled.
    const std::vector<std::string> lines = s.log_lines();
    ASSERT_EQ(lines.size(), 8u);
    EXPECT_EQ(lines[0], "earlier line");
    EXPECT_EQ(lines[1], hex_line(test::hex(connect_image)));
    EXPECT_EQ(lines[2].substr(0, 20), "0x06 0x10 0x02 0x06 "); // CONNECT_RESPONSE
    EXPECT_EQ(lines[3].substr(0, 20), "0x06 0x10 0x02 0x09 ");
    EXPECT_EQ(lines[4], hex_line(response->data));
    EXPECT_EQ(lines[5], hex_line(heartbeat->data));
    EXPECT_EQ(lines[6], "0x06 0x10 0x02 0x08 0x00 0x08 0x07 0x00 "); // its response
    EXPECT_EQ(lines[7], hex_line(disconnect->data));
}

TEST(connection, writes_and_reads_are_stamped_and_sent_on_the_data_socket)
{
    session s;
    // Answers a read of 0/0/3 after a telegram for another group.
    s.gateway.on_receive([&s](const test::datagram& d) {
        if (d.service() == test::TUNNELING_REQUEST && d.data.size() == 21 && d.data[17] == 3)
        {
            s.gateway.send_request(test::tunneling_request(group_value("0/0/4"), {0x40, 0x00, 0x64}), s.data_port());
            s.gateway.send_request(test::tunneling_request(group_value("0/0/3"), {0x40, 0x0C, 0x1A}), s.data_port());
        }
    });
    ASSERT_TRUE(s.connected_past_marker());

    s.connection.set<knx::dpt_1_001>(knx::group("0/0/1"), true);
    bool untouched = true;
    const auto asked = steady_clock::now();
    EXPECT_FALSE(s.connection.get<knx::dpt_1_001>(knx::group("0/0/1"), untouched));
    const double waited = seconds_between(asked, steady_clock::now());
    EXPECT_TRUE(untouched);
    EXPECT_GE(waited, 1.0);
    EXPECT_LT(waited, 1.0 + test::slack);

    const auto write = s.gateway.wait_for(test::TUNNELING_REQUEST, DEADLINE, 0);
    const auto read = s.gateway.wait_for(test::TUNNELING_REQUEST, DEADLINE, 1);
    ASSERT_TRUE(write && read);
    EXPECT_EQ(test::to_hex(write->data), "06 10 04 20 00 15 04 07 00 00 11 00 BC E0 00 00 00 01 01 00 81");
    EXPECT_EQ(test::to_hex(read->data), "06 10 04 20 00 15 04 07 01 00 11 00 BC E0 00 00 00 01 01 00 00");
    EXPECT_EQ(write->from_port, s.data_port());
    EXPECT_EQ(read->from_port, s.data_port());

    float temperature = 0;
    EXPECT_TRUE(s.connection.get<knx::dpt_9_001>(knx::group("0/0/3"), temperature));
    EXPECT_FLOAT_EQ(temperature, 21.0f);

    s.stop();
    const std::string out = s.out.text();
    // Each request, then the gateway's confirmation of it.
    EXPECT_NE(out.find("from 0.0.0 to 0/0/1 size 1 value on\nfrom 1.1.15 to 0/0/1 size 1 value on\n"
                       "from 0.0.0 to 0/0/1 size 1 value off\nfrom 1.1.15 to 0/0/1 size 1 value off\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(s.err.text(), "");
}

TEST(connection, a_control_host_other_than_the_data_host_serves_each_socket_from_its_own)
{
    test::inbox<bool> values; // before the connection, whose worker fills it
    session s(test::client_options().adjusting([](knx::config& configuration) {
        configuration.local_control_host = "127.0.0.1";
        configuration.local_data_host = "127.0.0.2";
    }));
    s.connection.listen<knx::dpt_1_001>(knx::group("0/0/5"), values.callback());
    s.start();
    // The gateway answers the endpoints named in the request, not its sender.
    const auto request = s.gateway.wait_for(test::CONNECT_REQUEST, DEADLINE);
    ASSERT_TRUE(request);
    EXPECT_EQ(test::to_hex(request->data), "06 10 02 05 00 1A 08 01 7F 00 00 01 " + port_hex(s.control_port()) +
                                               " 08 01 7F 00 00 02 " + port_hex(s.data_port()) + " 04 04 02 00");
    EXPECT_EQ(request->from_host + ":" + std::to_string(request->from_port),
              "127.0.0.1:" + std::to_string(s.control_port()));
    ASSERT_TRUE(s.test::client::connected()) << "no connection";
    s.connection.set<knx::dpt_1_001>(knx::group("0/0/1"), true);
    s.gateway.send_request(test::tunneling_request(group_value("0/0/5"), {0x81}), s.data_port());
    ASSERT_TRUE(values.wait_for_size(1, DEADLINE));
    ASSERT_TRUE(s.gateway.wait_for(test::TUNNELING_ACK, DEADLINE, 1))
        << "the telegram's, after the write's confirmation's";
    s.stop();
    for (const test::datagram& d : s.gateway.received())
    {
        const bool data = d.service() == test::TUNNELING_REQUEST || d.service() == test::TUNNELING_ACK;
        EXPECT_EQ(d.from_host + ":" + std::to_string(d.from_port),
                  (data ? "127.0.0.2:" : "127.0.0.1:") + std::to_string(data ? s.data_port() : s.control_port()))
            << test::to_hex(d.data);
    }
    EXPECT_EQ(s.gateway.count(test::DISCONNECT_REQUEST), 1u);
    EXPECT_EQ(s.err.text(), "");
}

TEST(connection, callbacks_run_in_order_may_set_and_are_acknowledged_before_they_run)
{
    session s;
    const knx::group watched("0/0/5");
    s.gateway.on_receive([&s](const test::datagram& d) {
        if (d.service() == test::TUNNELING_REQUEST && d.data[17] == 5)
        {
            s.gateway.send_request(test::tunneling_request(group_value("0/0/5"), {0x40, 77}), s.data_port());
        }
    });
    ASSERT_TRUE(s.connected_past_marker());

    test::inbox<std::string> seen;
    std::optional<steady_clock::time_point> callbacks_done;
    boost::thread::id worker_thread;
    s.connection.listen<knx::dpt_5_001>(watched, [&](unsigned char& value) {
        seen.add("first " + std::to_string(value));
        worker_thread = boost::this_thread::get_id();
        s.connection.set<knx::dpt_1_001>(knx::group("0/0/6"), true);
    });
    s.connection.listen<knx::dpt_5_001>(watched, [&](unsigned char& value) {
        seen.add("second " + std::to_string(value));
        boost::this_thread::sleep(boost::posix_time::milliseconds(200));
        callbacks_done = steady_clock::now();
    });

    unsigned char value = 0;
    ASSERT_TRUE(s.connection.get<knx::dpt_5_001>(watched, value));
    seen.add("get " + std::to_string(value));
    EXPECT_EQ(seen.taken(), (std::vector<std::string>{"first 77", "second 77", "get 77"}));
    EXPECT_NE(worker_thread, boost::this_thread::get_id());

    // After the probe's and the read's confirmation's.
    const auto ack = s.gateway.wait_for(test::TUNNELING_ACK, DEADLINE, 2);
    ASSERT_TRUE(ack);
    EXPECT_EQ(test::to_hex(ack->data), "06 10 04 21 00 0A 04 07 02 00");
    EXPECT_EQ(ack->from_port, s.data_port());
    ASSERT_TRUE(callbacks_done);
    // Before the callbacks: a slow one must not hold it past the gateway's repeat.
    EXPECT_LT(ack->at, *callbacks_done);

    // The callback's write left from the worker after the acknowledgement.
    const auto write = s.gateway.wait_for(test::TUNNELING_REQUEST, DEADLINE, 1);
    ASSERT_TRUE(write);
    EXPECT_EQ(test::to_hex(write->data), "06 10 04 20 00 15 04 07 01 00 11 00 BC E0 00 00 00 06 01 00 81");
    EXPECT_EQ(write->from_port, s.data_port());
    EXPECT_LE(ack->at, write->at);
    // Stop would leave the write's confirmation untaken: a marker behind it.
    s.gateway.send_request(marker(), s.data_port());
    ASSERT_TRUE(s.gateway.wait_for(test::TUNNELING_ACK, DEADLINE, 4));
    s.stop();
    EXPECT_EQ(s.err.text(), "");
}

TEST(connection, drops_foreign_senders_and_malformed_datagrams)
{
    session s;
    ASSERT_TRUE(s.connected_past_marker());
    test::inbox<bool> seen;
    s.connection.listen<knx::dpt_1_001>(knx::group("0/0/7"), [&seen](bool& value) { seen.add(value); });

    const bytes foreign = test::tunneling_request(group_value("0/0/7"), {0x81}, 9, 7, 0x29, 0x2202);
    s.gateway.send_foreign(foreign, s.data_port());
    s.gateway.send_foreign(foreign, s.control_port());
    bytes bad_header = test::tunneling_request(group_value("0/0/7"), {0x81});
    bad_header[0] = 0x05;
    bytes bad_length = test::tunneling_request(group_value("0/0/7"), {0x81});
    bad_length[5] = 22;
    s.gateway.send(bad_header, s.data_port());
    s.gateway.send(bad_length, s.data_port());
    // Markers behind them on both sockets: once they are acknowledged, the
    // rest has been handled. The second waits for the first, since the two
    // sockets are read in no fixed order and a request out of turn is dropped.
    s.gateway.send(test::tunneling_request(group_value("0/0/7"), {0x80}, 1), s.data_port());
    ASSERT_TRUE(s.gateway.wait_for(test::TUNNELING_ACK, DEADLINE, 1));
    s.gateway.send(test::tunneling_request(group_value("0/0/7"), {0x80}, 2), s.control_port());
    ASSERT_TRUE(s.gateway.wait_for(test::TUNNELING_ACK, DEADLINE, 2));
    s.stop();

    EXPECT_EQ(seen.taken(), (std::vector<bool>{false, false}));
    EXPECT_EQ(s.gateway.count(test::TUNNELING_ACK), 3u);
    EXPECT_EQ(s.out.text().find("from 2.2.2"), std::string::npos) << s.out.text();
    EXPECT_EQ(test::without_line_numbers(s.err.text()),
              test::report("parser.cpp", "parse", "invalid header") +
                  test::report("parser.cpp", "parse",
                               "incomplete message boost::asio::buffer_size(buffer) 21 header->get_total_length() 22"));
    const std::vector<std::string> lines = s.log_lines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), hex_line(foreign)), 0);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), hex_line(bad_header)), 1);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), hex_line(bad_length)), 1);
}

TEST(connection, short_requests_and_throwing_callbacks_are_still_served)
{
    session s;
    ASSERT_TRUE(s.connected_past_marker());
    const knx::group text_group("0/0/8");
    test::inbox<std::string> texts;
    s.connection.listen<knx::dpt_16_000>(text_group, [](std::string&) { throw std::runtime_error("boom"); });
    s.connection.listen<knx::dpt_16_000>(text_group, [&texts](std::string& value) { texts.add(value); });

    // A full text first leaves its bytes in the receive buffer; the one-byte
    // request after it must not see them.
    bytes text_npdu{0x80};
    for (char c : std::string("previous text!"))
        text_npdu.push_back(static_cast<std::uint8_t>(c));
    s.gateway.send(test::tunneling_request(text_group.get_binary(), text_npdu, 1), s.data_port());
    s.gateway.send(test::tunneling_request(text_group.get_binary(), {0x81}, 2), s.data_port());
    ASSERT_TRUE(s.gateway.wait_for(test::TUNNELING_ACK, DEADLINE, 2));
    s.stop();

    EXPECT_EQ(texts.taken(), (std::vector<std::string>{"previous text!", std::string(14, '\0')}));
    // The full text's NPDU is 15 bytes long, which the telegram line cannot render.
    const std::string boom = test::report("call.hpp", "set", "callback failed: boom");
    EXPECT_EQ(test::without_line_numbers(s.err.text()),
              boom + test::report("parser.cpp", "parse", "missing handler for npdu size 15") + boom);
}

TEST(connection, refuses_to_send_before_the_gateway_is_resolved)
{
    session s;
    bool value = true;
    for (int attempt = 0; attempt < 2; ++attempt)
        try
        {
            if (attempt == 0)
                s.connection.set<knx::dpt_1_001>(knx::group("0/0/1"), false);
            else
                s.connection.get<knx::dpt_1_001>(knx::group("0/0/1"), value);
            ADD_FAILURE() << "no exception from attempt " << attempt;
        }
        catch (const boost::system::system_error& e)
        {
            EXPECT_EQ(e.code(), boost::asio::error::not_connected) << attempt;
        }
    EXPECT_TRUE(value);
    EXPECT_TRUE(s.connection.listen<knx::dpt_1_001>(knx::group("0/0/1"), [](bool&) {}));

    // Stopping a connection that never started has no tunnel to close: it
    // sends and reports nothing, and still pauses.
    const auto stopping = steady_clock::now();
    s.connection.stop();
    EXPECT_GE(seconds_between(stopping, steady_clock::now()), 2.0);
    EXPECT_EQ(s.out.text(), "");
    EXPECT_EQ(s.err.text(), "");
    EXPECT_TRUE(s.gateway.received().empty());
}

TEST(connection, a_refused_connection_is_reported_and_takes_no_requests)
{
    session s;
    s.gateway.connect_status(0x24);
    s.start();
    ASSERT_TRUE(s.gateway.wait_for(test::CONNECT_REQUEST, DEADLINE));
    ASSERT_TRUE(test::wait_for_text(s.err, "connection refused: "));
    bool value = true;
    EXPECT_TRUE(test::refused_as_not_connected([&] { s.connection.set<knx::dpt_1_001>(knx::group("0/0/1"), false); }));
    EXPECT_TRUE(test::refused_as_not_connected([&] { s.connection.get<knx::dpt_1_001>(knx::group("0/0/1"), value); }));
    EXPECT_TRUE(value);
    s.stop();
    EXPECT_EQ(s.gateway.count(test::TUNNELING_REQUEST), 0u);
    EXPECT_EQ(s.gateway.count(test::DISCONNECT_REQUEST), 0u) << "for a channel never granted";
    EXPECT_EQ(test::without_line_numbers(s.err.text()),
              test::report("parser.cpp", "parse_connect_response", "connection refused: E_NO_MORE_CONNECTIONS (0x24)"));
}

TEST(connection, a_read_refused_before_it_leaves_leaves_no_pending_call)
{
    // Else every read a program retries against a full gateway adds a call
    // that nothing will ever serve.
    session s;
    knx::connection_private& engine = s.engine();
    s.gateway.connect_status(0x24);
    s.start();
    ASSERT_TRUE(test::wait_for_text(s.err, "connection refused: "));
    bool value = true;
    EXPECT_TRUE(test::refused_as_not_connected([&] { engine.get<knx::dpt_1_001>(knx::group("0/0/1"), value); }));
    EXPECT_EQ(engine.pending_calls(), 0u);
    s.stop();
    EXPECT_EQ(s.gateway.count(test::TUNNELING_REQUEST), 0u);
}

TEST(connection, requests_stop_once_either_side_ends_the_tunnel)
{
    const knx::group to("0/0/1");
    {
        // The gateway ends it: its DISCONNECT_REQUEST for our channel is answered.
        session s;
        ASSERT_TRUE(s.connected_past_marker());
        s.connection.set<knx::dpt_1_001>(to, true);
        s.gateway.send(test::hex("06 10 02 09 00 10 07 00 08 01 7F 00 00 01 0E 57"), s.control_port());
        ASSERT_TRUE(s.gateway.wait_for(test::DISCONNECT_RESPONSE, DEADLINE));
        EXPECT_TRUE(test::refused_as_not_connected([&] { s.connection.set<knx::dpt_1_001>(to, false); }));
        s.stop();
        EXPECT_EQ(s.gateway.count(test::TUNNELING_REQUEST), 1u) << "the one write";
    }
    {
        // We end it: after the handle is gone nothing more is sent.
        session s;
        ASSERT_TRUE(s.connected_past_marker());
        s.stop();
        bool value = true;
        EXPECT_TRUE(test::refused_as_not_connected([&] { s.connection.set<knx::dpt_1_001>(to, false); }));
        EXPECT_TRUE(test::refused_as_not_connected([&] { s.connection.get<knx::dpt_1_001>(to, value); }));
        EXPECT_EQ(s.gateway.count(test::TUNNELING_REQUEST), 0u);
    }
}

/// A TUNNELING_ACK from the gateway of channel 7 for `sequence`, with `status`.
bytes ack_of(std::uint8_t sequence, std::uint8_t status = 0)
{
    return {0x06, 0x10, 0x04, 0x21, 0x00, 0x0A, 0x04, 0x07, sequence, status};
}

/// The system_error that `operation` throws, if any.
template <typename Operation>
std::optional<boost::system::system_error> thrown_by(Operation operation)
{
    try
    {
        operation();
    }
    catch (const boost::system::system_error& e)
    {
        return e;
    }
    return std::nullopt;
}

/// Runs `operation` on a thread of its own; tells whether and when it ended,
/// and whether by not_connected.
struct in_background
{
    template <typename Operation>
    explicit in_background(Operation operation)
        : thread([this, operation] {
              const std::optional<boost::system::system_error> thrown = thrown_by(operation);
              std::lock_guard<std::mutex> lock(mutex);
              failure = thrown;
              ended = steady_clock::now();
          })
    {
    }
    ~in_background() { thread.join(); }

    std::optional<steady_clock::time_point> ended_at() const
    {
        std::lock_guard<std::mutex> lock(mutex);
        return ended;
    }
    /// Joins it within `timeout`; whether it ended by not_connected.
    std::optional<bool> outcome(std::chrono::milliseconds timeout = DEADLINE)
    {
        test::eventually([this] { return ended_at().has_value(); }, timeout);
        std::lock_guard<std::mutex> lock(mutex);
        if (!ended)
            return std::nullopt;
        return failure && failure->code() == boost::asio::error::not_connected;
    }
    /// What it threw, once outcome() has seen it end.
    std::optional<boost::system::system_error> thrown() const
    {
        std::lock_guard<std::mutex> lock(mutex);
        return failure;
    }

    mutable std::mutex mutex;
    std::optional<steady_clock::time_point> ended;
    std::optional<boost::system::system_error> failure;
    std::thread thread;
};

TEST(connection, a_stale_tunnels_requests_and_a_repeated_connect_response_change_nothing)
{
    session s;
    ASSERT_TRUE(s.connected_past_marker()); // the probe took the gateway's counter 0
    test::inbox<int> seen;
    s.connection.listen<knx::dpt_5_001>(knx::group("0/0/7"), [&seen](unsigned char& value) { seen.add(value); });
    s.connection.set<knx::dpt_1_001>(knx::group("0/0/1"), true);

    // The gateway still holds channel 8, an earlier tunnel to the same
    // endpoints, and keeps sending its requests among ours; and the answer to
    // our CONNECT_REQUEST arrives once more.
    const auto telegram = [](std::uint8_t value, std::uint8_t sequence, std::uint8_t channel) {
        return test::tunneling_request(group_value("0/0/7"), {0x80, value}, sequence, channel);
    };
    s.gateway.send(test::hex("06 10 02 06 00 14 07 00 08 01 7F 00 00 01 0E 57 04 04 11 01"), s.control_port());
    // Behind it on the same socket: once acknowledged, it has been taken.
    // The acknowledgements so far: the probe's and the write's confirmation's.
    s.gateway.send_request(telegram(10, 0, 7), s.control_port());
    ASSERT_TRUE(s.gateway.wait_for(test::TUNNELING_ACK, DEADLINE, 2));
    s.gateway.send(telegram(90, 1, 8), s.data_port());
    s.gateway.send(telegram(91, 2, 8), s.data_port());
    s.gateway.send_request(telegram(11, 0, 7), s.data_port());
    s.gateway.send_request(telegram(12, 0, 7), s.data_port());
    ASSERT_TRUE(s.gateway.wait_for(test::TUNNELING_ACK, DEADLINE, 4));
    s.connection.set<knx::dpt_1_001>(knx::group("0/0/1"), false);
    s.stop();

    EXPECT_EQ(seen.taken(), (std::vector<int>{10, 11, 12}));
    const std::vector<test::datagram> acks = all_of(s.gateway, test::TUNNELING_ACK);
    ASSERT_EQ(acks.size(), 6u) << "the probe, two confirmations and three telegrams";
    for (std::size_t i = 0; i < acks.size(); ++i)
        EXPECT_EQ(test::to_hex(acks[i].data), "06 10 04 21 00 0A 04 07 0" + std::to_string(i) + " 00");
    const std::vector<test::datagram> writes = all_of(s.gateway, test::TUNNELING_REQUEST);
    ASSERT_EQ(writes.size(), 2u);
    EXPECT_EQ(writes[1].data[8], 1) << "the counters went on";
    const std::string stale = "tunneling request for channel 8 discarded, this connection's channel is 7";
    EXPECT_EQ(test::without_line_numbers(s.err.text()), test::report("parser.cpp", "of_this_channel", stale) +
                                                            test::report("parser.cpp", "of_this_channel", stale));
}

TEST(connection, a_stale_tunnels_flood_while_we_connect_is_neither_taken_nor_acknowledged_nor_keeps_the_answer_out)
{
    // Channel 8's requests keep coming while our CONNECT_RESPONSE waits.
    test::inbox<int> seen; // before the connection, whose worker fills it
    session s;
    s.gateway.answer_connect_after(300ms);
    s.connection.listen<knx::dpt_5_001>(knx::group("0/0/7"), [&seen](unsigned char& value) { seen.add(value); });
    s.start();
    ASSERT_TRUE(s.gateway.wait_for(test::CONNECT_REQUEST, DEADLINE));
    std::uint8_t sequence = 0;
    ASSERT_TRUE(s.test::client::connected([&] {
        s.gateway.send(test::tunneling_request(group_value("0/0/7"), {0x80, sequence}, sequence, 8), s.data_port());
        ++sequence;
    })) << "the CONNECT_RESPONSE was not taken";
    s.connection.set<knx::dpt_1_001>(knx::group("0/0/1"), true);
    s.stop();

    const std::string reports = s.err.text();
    EXPECT_NE(reports.find("tunneling request for channel 8 discarded, no channel granted yet"), std::string::npos)
        << "none came before the CONNECT_RESPONSE";
    EXPECT_EQ(seen.taken(), std::vector<int>());
    EXPECT_EQ(s.gateway.count(test::TUNNELING_REQUEST), 1u) << "the write";
    std::set<int> acknowledged;
    for (const test::datagram& ack : all_of(s.gateway, test::TUNNELING_ACK))
        acknowledged.insert(ack.data[7]);
    EXPECT_EQ(acknowledged, std::set<int>{7}) << "the channels acknowledged";
}

TEST(connection, a_callback_that_reads_or_listens_is_refused_and_the_connection_goes_on)
{
    for (const bool reads : {true, false})
    {
        session s;
        ASSERT_TRUE(s.connected_past_marker());
        const knx::group trigger("0/0/5");
        s.connection.listen<knx::dpt_1_001>(trigger, [&s, reads](bool&) {
            bool value = false;
            if (reads)
                s.connection.get<knx::dpt_1_001>(knx::group("0/0/6"), value);
            else
                s.connection.listen<knx::dpt_1_001>(knx::group("0/0/6"), [](bool&) {});
        });
        s.gateway.send_request(test::tunneling_request(group_value("0/0/5"), {0x81}), s.data_port());
        ASSERT_TRUE(s.gateway.wait_for(test::TUNNELING_ACK, DEADLINE, 1)) << "the telegram is still acknowledged";

        in_background writer([&s] { s.connection.set<knx::dpt_1_001>(knx::group("0/0/1"), true); });
        ASSERT_EQ(writer.outcome(), std::optional<bool>(false)) << "a later write succeeds";
        s.stop();
        const std::string operation = reads ? "get" : "listen";
        EXPECT_EQ(test::without_line_numbers(s.err.text()),
                  test::report("call.hpp", "set",
                               "callback failed: " + operation +
                                   " called from a listen callback: Resource deadlock avoided"));
    }
}

TEST(connection, a_request_leaves_only_once_the_one_before_is_acknowledged)
{
    session s;
    ASSERT_TRUE(s.connected_past_marker());
    s.gateway.acknowledge_requests(false);
    const knx::group to("0/0/1");
    in_background first([&] { s.connection.set<knx::dpt_1_001>(to, true); }); // counter 0
    ASSERT_TRUE(s.gateway.wait_for(test::TUNNELING_REQUEST, DEADLINE));
    in_background second([&] { s.connection.set<knx::dpt_1_001>(to, false); }); // counter 1

    // Nothing but a whole acknowledgement of our channel and counter counts.
    s.gateway.send(test::hex("06 10 04 21 00 0A 04 08 00 00"), s.data_port()); // another channel
    s.gateway.send(ack_of(5), s.data_port());                                  // another counter
    s.gateway.send(test::hex("06 10 04 21 00 08 04 07"), s.data_port());       // cut before its counter
    s.gateway.send(test::hex("06 10 04 21 00 0A 05 07 00 00"), s.data_port()); // structure length 5
    s.gateway.send_request(marker(), s.data_port());
    ASSERT_TRUE(s.gateway.wait_for(test::TUNNELING_ACK, DEADLINE, 1)) << "the marker behind them";
    EXPECT_EQ(s.gateway.count(test::TUNNELING_REQUEST), 1u) << "the second left before the first was acknowledged";
    EXPECT_FALSE(first.ended_at()) << "a set returns once its request is acknowledged";

    const auto acknowledged = steady_clock::now();
    s.gateway.send(ack_of(0), s.control_port());
    const auto first_request = s.gateway.wait_for(test::TUNNELING_REQUEST, DEADLINE);
    s.gateway.send_request(test::confirmation_of(first_request->data), s.data_port());
    ASSERT_EQ(first.outcome(), std::optional<bool>(false));
    EXPECT_LT(seconds_between(acknowledged, *first.ended_at()), test::slack);
    const auto request = s.gateway.wait_for(test::TUNNELING_REQUEST, DEADLINE, 1);
    ASSERT_TRUE(request);
    EXPECT_EQ(request->data[8], 1);
    EXPECT_LT(seconds_between(acknowledged, request->at), test::slack);
    EXPECT_FALSE(second.ended_at());
    s.gateway.send(ack_of(1), s.data_port());
    s.gateway.send_request(test::confirmation_of(request->data), s.data_port());
    EXPECT_EQ(second.outcome(), std::optional<bool>(false));
    s.stop();
    EXPECT_EQ(s.gateway.count(test::TUNNELING_REQUEST), 2u);
    EXPECT_EQ(s.err.text(), "");
}

TEST(connection, a_request_lost_or_refused_by_the_gateway_is_sent_again_once_as_it_was)
{
    struct row
    {
        const char* what;
        int first_ack;   // -1: the request, or its acknowledgement, is lost
        double earliest; // seconds from the set to the repeat
        double latest;   // seconds from the request to its repeat
    };
    // A refused one is sent again at once, well before the second's timeout.
    const row rows[] = {
        {"lost", -1, 1.0, 1.0 + test::slack},
        {"E_SEQUENCE_NUMBER", 0x04, 0.0, 0.9},
        {"E_CONNECTION_ID", 0x21, 0.0, 0.9},
        {"E_TUNNELLING_LAYER", 0x29, 0.0, 0.9},
    };
    session s;
    ASSERT_TRUE(s.connected_past_marker());
    // The first transmission of each counter gets the row's answer, its repeat a plain acknowledgement.
    std::mutex mutex;
    int first_ack = 0;
    std::set<std::uint8_t> seen;
    s.gateway.acknowledge_with([&](const test::datagram& d, std::size_t) {
        std::lock_guard<std::mutex> lock(mutex);
        return seen.insert(d.data[8]).second ? first_ack : 0;
    });
    std::uint8_t sequence = 0;
    for (const row& r : rows)
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            first_ack = r.first_ack;
        }
        const std::size_t before = s.gateway.count(test::TUNNELING_REQUEST);
        const auto asked = steady_clock::now();
        s.connection.set<knx::dpt_5_001>(knx::group("0/0/1"), sequence);
        const double took = seconds_between(asked, steady_clock::now());

        // The gateway acknowledges before it records what it received.
        ASSERT_TRUE(s.gateway.wait_for(test::TUNNELING_REQUEST, DEADLINE, before + 1)) << r.what;
        const std::vector<test::datagram> sent = all_of(s.gateway, test::TUNNELING_REQUEST);
        ASSERT_EQ(sent.size(), before + 2) << r.what;
        const test::datagram& original = sent[before];
        const test::datagram& repeat = sent[before + 1];
        EXPECT_EQ(test::to_hex(repeat.data), test::to_hex(original.data)) << r.what;
        EXPECT_EQ(original.data[8], sequence) << r.what;
        EXPECT_GE(seconds_between(asked, repeat.at), r.earliest) << r.what;
        EXPECT_LT(seconds_between(original.at, repeat.at), r.latest) << r.what;
        EXPECT_LT(took, r.latest + 0.3) << r.what;
        ++sequence;
    }
    s.stop();
    EXPECT_EQ(s.err.text(), "") << "a repeat that gets through is no failure";
    EXPECT_EQ(s.gateway.count(test::DISCONNECT_REQUEST), 1u);
}

/// Makes the gateway lose the first transmission of each of our counters and
/// acknowledge its repeat.
void lose_each_first_transmission(test::fake_gateway& gateway)
{
    const auto seen = std::make_shared<std::set<std::uint8_t>>();
    gateway.acknowledge_with(
        [seen](const test::datagram& d, std::size_t) { return seen->insert(d.data[8]).second ? -1 : 0; });
}

TEST(connection, a_read_whose_first_transmission_is_lost_waits_its_second_from_the_repeat)
{
    session s;
    ASSERT_TRUE(s.connected_past_marker());
    // The read's repeat is answered 30 ms after its acknowledgement, more
    // than a second after the first transmission left.
    lose_each_first_transmission(s.gateway);
    s.gateway.on_receive([&s](const test::datagram& d) {
        if (d.service() == test::TUNNELING_REQUEST && s.gateway.count(test::TUNNELING_REQUEST) == 2)
        {
            std::this_thread::sleep_for(30ms);
            s.gateway.send_request(test::tunneling_request(group_value("0/0/3"), {0x40, 77}), s.data_port());
        }
    });
    unsigned char value = 0;
    const auto asked = steady_clock::now();
    EXPECT_TRUE(s.connection.get<knx::dpt_5_001>(knx::group("0/0/3"), value));
    const double took = seconds_between(asked, steady_clock::now());
    EXPECT_EQ(value, 77);
    EXPECT_GE(took, 1.0);
    EXPECT_LT(took, 1.0 + test::slack) << "answered 30 ms after the repeat";
    EXPECT_EQ(s.gateway.count(test::TUNNELING_REQUEST), 2u);
    s.stop();
    EXPECT_EQ(s.err.text(), "");
}

TEST(connection, a_request_whose_repeat_fails_too_ends_the_connection)
{
    struct row
    {
        int ack; // for every transmission; -1 for none
        double earliest, latest;
        const char* report;
        bool other_counter = false; // each transmission answered by an acknowledgement of the next counter
    };
    // Unanswered: a second for the request and one for its repeat; refused
    // twice: at once, well before the first second's timeout. Another
    // counter's acknowledgement answers nothing.
    const char* const unanswered =
        "no acknowledgement for sequence counter 0 after its repeat (request to 0/0/1): the connection ends";
    const row rows[] = {
        {-1, 2.0, 2.0 + test::slack, unanswered},
        {0x29, 0.0, 0.9,
         "acknowledgement status E_TUNNELLING_LAYER (0x29) for the repeat of sequence counter 0 (request to 0/0/1): the connection ends"},
        {-1, 2.0, 2.0 + test::slack, unanswered, true},
    };
    for (const row& r : rows)
    {
        SCOPED_TRACE(r.other_counter ? "acknowledged with another counter" : r.report);
        session s;
        ASSERT_TRUE(s.connected_past_marker());
        s.gateway.acknowledge_with([&r](const test::datagram&, std::size_t) { return r.ack; });
        if (r.other_counter)
            s.gateway.on_receive([&s](const test::datagram& d) {
                if (d.service() == test::TUNNELING_REQUEST)
                    s.gateway.send(ack_of(static_cast<std::uint8_t>(d.data[8] + 1)), s.data_port());
            });
        const auto asked = steady_clock::now();
        EXPECT_TRUE(
            test::refused_as_not_connected([&] { s.connection.set<knx::dpt_1_001>(knx::group("0/0/1"), true); }));
        const double took = seconds_between(asked, steady_clock::now());
        EXPECT_GE(took, r.earliest) << r.report;
        EXPECT_LT(took, r.latest) << r.report;

        // The tunnel is closed at once, after the repeat, and stays closed.
        const auto disconnect = s.gateway.wait_for(test::DISCONNECT_REQUEST, DEADLINE);
        ASSERT_TRUE(disconnect);
        const std::vector<test::datagram> sent = all_of(s.gateway, test::TUNNELING_REQUEST);
        ASSERT_EQ(sent.size(), 2u);
        EXPECT_EQ(test::to_hex(sent[1].data), test::to_hex(sent[0].data));
        EXPECT_GE(disconnect->at, sent[1].at);
        bool value = false;
        EXPECT_TRUE(
            test::refused_as_not_connected([&] { s.connection.set<knx::dpt_1_001>(knx::group("0/0/1"), true); }));
        EXPECT_TRUE(
            test::refused_as_not_connected([&] { s.connection.get<knx::dpt_1_001>(knx::group("0/0/1"), value); }));
        s.stop();
        EXPECT_EQ(s.gateway.count(test::DISCONNECT_REQUEST), 1u) << "stop sends no second one";
        EXPECT_EQ(s.gateway.count(test::TUNNELING_REQUEST), 2u);
        EXPECT_EQ(test::without_line_numbers(s.err.text()),
                  test::report("connection_private.cpp", "end_connection", r.report));
    }
}

TEST(connection, a_callbacks_request_leaves_after_the_one_in_flight_with_its_own_repeat_and_report)
{
    session s;
    ASSERT_TRUE(s.connected_past_marker());
    // The client's write loses its first transmission; the callback's write
    // (to 0/0/6) is never acknowledged.
    std::set<std::uint8_t> seen;
    s.gateway.acknowledge_with([&seen](const test::datagram& d, std::size_t) {
        if (d.data[17] == 6)
            return -1;
        return seen.insert(d.data[8]).second ? -1 : 0;
    });
    std::optional<double> callback_set_took;
    s.connection.listen<knx::dpt_1_001>(knx::group("0/0/5"), [&](bool& value) {
        const auto asked = steady_clock::now();
        s.connection.set<knx::dpt_1_001>(knx::group("0/0/6"), value);
        callback_set_took = seconds_between(asked, steady_clock::now());
    });
    s.gateway.on_receive([&s](const test::datagram& d) {
        // While the client's write waits for its repeat, the callback writes.
        if (d.service() == test::TUNNELING_REQUEST && d.data[17] == 1 && s.gateway.count(test::TUNNELING_REQUEST) == 1)
            s.gateway.send_request(test::tunneling_request(group_value("0/0/5"), {0x81}), s.data_port());
    });

    const auto asked = steady_clock::now();
    s.connection.set<knx::dpt_1_001>(knx::group("0/0/1"), true);
    const double client_took = seconds_between(asked, steady_clock::now());
    EXPECT_GE(client_took, 1.0);
    EXPECT_LT(client_took, 1.0 + test::slack);
    ASSERT_TRUE(s.gateway.wait_for(test::DISCONNECT_REQUEST, DEADLINE));

    const std::vector<test::datagram> sent = all_of(s.gateway, test::TUNNELING_REQUEST);
    ASSERT_EQ(sent.size(), 4u);
    for (std::size_t i : {0, 1})
        EXPECT_EQ(test::to_hex(sent[i].data), "06 10 04 20 00 15 04 07 00 00 11 00 BC E0 00 00 00 01 01 00 81") << i;
    for (std::size_t i : {2, 3})
        EXPECT_EQ(test::to_hex(sent[i].data), "06 10 04 20 00 15 04 07 01 00 11 00 BC E0 00 00 00 06 01 00 81") << i;
    EXPECT_GE(seconds_between(asked, sent[3].at), 2.0) << "a second for the client's write, one for the callback's";

    // The callback neither waited nor held up the worker: its telegram was
    // acknowledged at once, not after the second that its turn would cost.
    ASSERT_TRUE(callback_set_took);
    EXPECT_LT(*callback_set_took, 0.9);
    const auto ack = s.gateway.wait_for(test::TUNNELING_ACK, DEADLINE, 1);
    ASSERT_TRUE(ack);
    EXPECT_LT(seconds_between(sent[0].at, ack->at), 0.9);
    EXPECT_EQ(
        test::without_line_numbers(s.err.text()),
        test::report(
            "connection_private.cpp", "end_connection",
            "no acknowledgement for sequence counter 1 after its repeat (request to 0/0/6): the connection ends"));
    s.stop();
}

/// A write that a gateway which acknowledges nothing has received; null if it never arrives.
std::unique_ptr<in_background> write_in_flight(session& s, const knx::group& to)
{
    s.gateway.acknowledge_requests(false);
    auto writer = std::make_unique<in_background>([&s, to] { s.connection.set<knx::dpt_1_001>(to, true); });
    if (!s.gateway.wait_for(test::TUNNELING_REQUEST, DEADLINE))
        return nullptr;
    return writer;
}

TEST(connection, senders_waiting_their_turn_are_refused_once_either_side_ends_the_tunnel)
{
    const knx::group to("0/0/1");
    {
        // The gateway ends it while one request is in flight and two wait.
        session s;
        ASSERT_TRUE(s.connected_past_marker());
        const auto first = write_in_flight(s, to);
        ASSERT_TRUE(first);
        in_background second([&] { s.connection.set<knx::dpt_1_001>(to, false); });
        in_background third([&] {
            bool value;
            s.connection.get<knx::dpt_1_001>(to, value);
        });
        std::this_thread::sleep_for(100ms);
        const auto ended = steady_clock::now();
        s.gateway.send(test::hex("06 10 02 09 00 10 07 00 08 01 7F 00 00 01 0E 57"), s.control_port());
        for (in_background* waiting : {first.get(), &second, &third})
        {
            EXPECT_EQ(waiting->outcome(), std::optional<bool>(true));
            // At once, not when the request in flight times out.
            EXPECT_LT(seconds_between(ended, *waiting->ended_at()), 0.9);
        }
        s.stop();
        EXPECT_EQ(s.gateway.count(test::TUNNELING_REQUEST), 1u) << "no repeat, and nothing of the waiting ones";
    }
    {
        // We end it: the waiting ones are refused at once, the one in flight
        // gets its second and its repeat, and the DISCONNECT_REQUEST is the last thing sent.
        session s;
        ASSERT_TRUE(s.connected_past_marker());
        const auto writing = steady_clock::now();
        const auto first = write_in_flight(s, to);
        ASSERT_TRUE(first);
        in_background second([&] { s.connection.set<knx::dpt_1_001>(to, false); });
        in_background third([&] { s.connection.set<knx::dpt_1_001>(to, false); });
        std::this_thread::sleep_for(100ms);
        const auto stopping = steady_clock::now();
        std::thread stopper([&s] { s.stop(); });
        for (in_background* waiting : {&second, &third})
        {
            EXPECT_EQ(waiting->outcome(), std::optional<bool>(true));
            EXPECT_LT(seconds_between(stopping, *waiting->ended_at()), 0.9); // not after the drain
        }
        EXPECT_EQ(first->outcome(), std::optional<bool>(true));
        stopper.join();
        const auto stopped = steady_clock::now();
        EXPECT_GE(seconds_between(writing, stopped), 4.0) << "its second, its repeat's second, the pause";
        EXPECT_LT(seconds_between(stopping, stopped), 4.0 + test::slack);
        const std::vector<test::datagram> all = s.gateway.received();
        ASSERT_FALSE(all.empty());
        EXPECT_EQ(all.back().service(), test::DISCONNECT_REQUEST);
        EXPECT_EQ(s.gateway.count(test::TUNNELING_REQUEST), 2u) << "the one in flight and its repeat";
        EXPECT_EQ(s.gateway.count(test::DISCONNECT_REQUEST), 1u);
    }
}

TEST(connection, a_callbacks_write_still_queued_when_stop_begins_is_reported_as_dropped)
{
    session s;
    ASSERT_TRUE(s.connected_past_marker());
    // The client's write waits a second for its repeat, the callback's write
    // queued behind it; stop begins meanwhile.
    lose_each_first_transmission(s.gateway);
    std::atomic<bool> queued{false};
    s.connection.listen<knx::dpt_1_001>(knx::group("0/0/5"), [&s, &queued](bool& value) {
        s.connection.set<knx::dpt_1_001>(knx::group("0/0/6"), value);
        queued = true;
    });
    in_background writer([&s] { s.connection.set<knx::dpt_1_001>(knx::group("0/0/1"), true); });
    ASSERT_TRUE(s.gateway.wait_for(test::TUNNELING_REQUEST, DEADLINE));
    s.gateway.send_request(test::tunneling_request(group_value("0/0/5"), {0x81}), s.data_port());
    // Acknowledged before its callback runs: the callback itself tells.
    ASSERT_TRUE(test::eventually([&queued] { return queued.load(); }));
    s.stop();

    EXPECT_EQ(writer.outcome(), std::optional<bool>(false)) << "its repeat was acknowledged";
    for (const test::datagram& d : all_of(s.gateway, test::TUNNELING_REQUEST))
        EXPECT_EQ(d.data[17], 1) << "only the client's write and its repeat leave";
    // Nobody waits for the callback's write: the report is all its user hears.
    const std::string reports = s.err.text();
    EXPECT_NE(reports.find("request to 0/0/6 dropped: "), std::string::npos) << reports;
    EXPECT_EQ(std::count(reports.begin(), reports.end(), '\n'), 1) << reports;
}

TEST(connection, no_request_leaves_once_stop_has_begun)
{
    session s;
    ASSERT_TRUE(s.connected_past_marker());
    // Stop waits a second for the write in flight, to its acknowledged repeat.
    lose_each_first_transmission(s.gateway);
    const knx::group to("0/0/1");
    const knx::group later("0/0/2");
    in_background first([&] { s.connection.set<knx::dpt_1_001>(to, true); });
    ASSERT_TRUE(s.gateway.wait_for(test::TUNNELING_REQUEST, DEADLINE));
    in_background queued([&] { s.connection.set<knx::dpt_1_001>(later, true); });
    std::this_thread::sleep_for(100ms);
    std::thread stopper([&s] { s.stop(); });
    ASSERT_EQ(queued.outcome(), std::optional<bool>(true)) << "refused as stop begins";

    // Writes through stop's wait, up to its DISCONNECT_REQUEST: each refused at once.
    std::size_t attempts = 0;
    std::size_t refused = 0;
    double slowest = 0;
    while (!s.gateway.wait_for(test::DISCONNECT_REQUEST, 5ms))
    {
        const auto asked = steady_clock::now();
        refused += test::refused_as_not_connected([&] { s.connection.set<knx::dpt_1_001>(later, false); });
        ++attempts;
        slowest = std::max(slowest, seconds_between(asked, steady_clock::now()));
    }
    stopper.join();
    EXPECT_GT(attempts, 0u);
    EXPECT_EQ(refused, attempts);
    EXPECT_LT(slowest, 0.9); // not after the second the one in flight waits
    EXPECT_EQ(first.outcome(), std::optional<bool>(false)) << "its repeat was acknowledged";
    const std::vector<test::datagram> sent = all_of(s.gateway, test::TUNNELING_REQUEST);
    ASSERT_EQ(sent.size(), 2u) << "the write in flight and its repeat";
    for (const test::datagram& d : sent)
        EXPECT_EQ(d.data[17], 1);
    EXPECT_EQ(s.gateway.received().back().service(), test::DISCONNECT_REQUEST);
}

TEST(connection, the_gateways_requests_are_acknowledged_during_stop_until_our_disconnect_request)
{
    test::inbox<bool> values; // before the connection, whose worker fills it
    session s;
    ASSERT_TRUE(s.connected_past_marker());
    s.connection.listen<knx::dpt_1_001>(knx::group("0/0/5"), values.callback());
    // Stop waits some two seconds for a write that is never acknowledged.
    const auto first = write_in_flight(s, knx::group("0/0/1"));
    ASSERT_TRUE(first);
    in_background queued([&s] { s.connection.set<knx::dpt_1_001>(knx::group("0/0/2"), true); });
    std::this_thread::sleep_for(100ms);
    std::thread stopper([&s] { s.stop(); });
    EXPECT_EQ(queued.outcome(), std::optional<bool>(true)) << "refused as stop begins";

    s.gateway.send_request(test::tunneling_request(group_value("0/0/5"), {0x81}), s.data_port());
    const auto ack = s.gateway.wait_for(test::TUNNELING_ACK, DEADLINE, 1);
    const auto disconnect = s.gateway.wait_for(test::DISCONNECT_REQUEST, DEADLINE);
    stopper.join();
    ASSERT_TRUE(ack) << "the gateway would send it again, and give the tunnel up";
    ASSERT_TRUE(disconnect);
    EXPECT_LT(ack->at, disconnect->at);
    EXPECT_EQ(values.taken(), std::vector<bool>{true});
    EXPECT_EQ(s.gateway.received().back().service(), test::DISCONNECT_REQUEST);
}

TEST(connection, a_repeated_request_from_the_gateway_is_acknowledged_and_not_delivered_again)
{
    session s;
    ASSERT_TRUE(s.connected_past_marker()); // the probe took counter 0
    test::inbox<int> seen;
    s.connection.listen<knx::dpt_5_001>(knx::group("0/0/2"), [&seen](unsigned char& value) { seen.add(value); });
    for (std::uint8_t sequence : {1, 1, 3, 2})
        s.gateway.send(test::tunneling_request(group_value("0/0/2"), {0x80, sequence}, sequence), s.data_port());
    ASSERT_TRUE(s.gateway.wait_for(test::TUNNELING_ACK, DEADLINE, 3));
    s.stop();
    EXPECT_EQ(seen.taken(), (std::vector<int>{1, 2}));
    std::vector<int> acknowledged;
    for (const test::datagram& ack : all_of(s.gateway, test::TUNNELING_ACK))
        acknowledged.push_back(ack.data[8]);
    EXPECT_EQ(acknowledged, (std::vector<int>{0, 1, 1, 2})) << "the one out of turn is not";
}

/// The number of a socket of this process bound to UDP `port`, or -1.
int socket_bound_to(unsigned short port)
{
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
    {
        const int fd = std::stoi(entry.path().filename().string());
        sockaddr_in address{};
        socklen_t length = sizeof address;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0 && address.sin_family == AF_INET &&
            ntohs(address.sin_port) == port)
            return fd;
    }
    return -1;
}

TEST(connection, a_send_that_fails_gives_its_counter_back)
{
    session s;
    ASSERT_TRUE(s.connected_past_marker());
    s.connection.set<knx::dpt_1_001>(knx::group("0/0/1"), true); // counter 0

    // For one send, the data socket's number names a socket that refuses to send.
    const int data = socket_bound_to(s.data_port());
    ASSERT_GE(data, 0);
    const int refusing = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    ::shutdown(refusing, SHUT_WR);
    const int saved = ::dup(data);
    ::dup2(refusing, data);
    bool threw = false;
    try
    {
        s.connection.set<knx::dpt_1_001>(knx::group("0/0/1"), false);
    }
    catch (const boost::system::system_error& e)
    {
        threw = true;
        EXPECT_EQ(e.code(), boost::system::errc::broken_pipe) << e.what();
        EXPECT_STREQ(e.what(), "0/0/1: send_to: Broken pipe");
    }
    ::dup2(saved, data);
    ::close(saved);
    ::close(refusing);
    EXPECT_TRUE(threw);

    s.connection.set<knx::dpt_1_001>(knx::group("0/0/1"), true);
    s.stop();
    std::vector<int> counters;
    for (const test::datagram& d : all_of(s.gateway, test::TUNNELING_REQUEST))
        counters.push_back(d.data[8]);
    EXPECT_EQ(counters, (std::vector<int>{0, 1})) << "no gap for the gateway to wait on";
}

/// Heartbeat timers: the first `first` after the CONNECT_REQUEST, then one
/// every `period`, each try waiting `timeout` for its response.
knx::engine_timing heartbeat_timers(std::chrono::milliseconds first, std::chrono::milliseconds period,
                                    std::chrono::milliseconds timeout)
{
    knx::engine_timing timing;
    timing.first_heartbeat = first;
    timing.heartbeat_period = period;
    timing.heartbeat_timeout = timeout;
    return timing;
}

/// Heartbeats in tenths of the real periods.
knx::engine_timing quick_heartbeat() { return heartbeat_timers(200ms, 800ms, 300ms); }

double seconds(std::chrono::milliseconds duration) { return std::chrono::duration<double>(duration).count(); }

TEST(connection, the_heartbeat_goes_out_every_period_while_the_gateway_answers)
{
    const knx::engine_timing defaults;
    EXPECT_EQ(defaults.first_heartbeat, 1s);
    EXPECT_EQ(defaults.heartbeat_period, 60s);
    EXPECT_EQ(defaults.heartbeat_timeout, 10s);

    const knx::engine_timing timing = quick_heartbeat();
    const test::short_timers quick(timing);
    session s;
    const auto started = steady_clock::now();
    ASSERT_TRUE(s.connected_past_marker());
    ASSERT_TRUE(s.gateway.wait_for(test::CONNECTIONSTATE_REQUEST, DEADLINE, 3));
    const auto connect = s.gateway.wait_for(test::CONNECT_REQUEST, DEADLINE);
    const std::vector<test::datagram> beats = all_of(s.gateway, test::CONNECTIONSTATE_REQUEST);
    ASSERT_GE(beats.size(), 4u);
    EXPECT_LT(seconds_between(connect->at, beats[0].at), seconds(timing.first_heartbeat) + test::slack);
    for (std::size_t i = 0; i < 4; ++i)
    {
        EXPECT_GE(seconds_between(started, beats[i].at), seconds(timing.first_heartbeat + i * timing.heartbeat_period))
            << i;
        if (i > 0)
        {
            EXPECT_LT(seconds_between(beats[i - 1].at, beats[i].at), seconds(timing.heartbeat_period) + test::slack)
                << i;
        }
    }
    s.connection.set<knx::dpt_1_001>(knx::group("0/0/1"), true);
    s.stop();
    EXPECT_EQ(s.gateway.count(test::DISCONNECT_REQUEST), 1u);
    EXPECT_EQ(s.err.text(), "");
}

TEST(connection, a_heartbeat_that_fails_four_times_in_a_row_ends_the_connection)
{
    const knx::engine_timing defaults;
    EXPECT_EQ(defaults.heartbeat_retry, 1s);
    struct row
    {
        int status;            // of each response; -1 for none
        std::size_t well_from; // the try from which the gateway answers 0; 0 for never
        const char* report;    // empty: the connection goes on
    };
    const row rows[] = {
        {0x21, 0, "connection state E_CONNECTION_ID (0x21) after 4 tries: the connection ends"},
        {0x27, 0, "connection state E_KNX_CONNECTION (0x27) after 4 tries: the connection ends"},
        {0x5A, 0, "connection state UNKNOWN (0x5A) after 4 tries: the connection ends"},
        {-1, 0, "no connection state response after 4 tries: the connection ends"},
        {0x27, 4, ""},
        {-1, 4, ""},
    };
    // Each repeat after an error status waits its retry and no more, told
    // from a response's timeout; after a lost response it waits the timeout,
    // and a retry wait on top would show. The period is far enough beyond
    // the fourth try that a heartbeat counted from the fourth would show.
    knx::engine_timing answered = heartbeat_timers(200ms, 4500ms, 3000ms);
    answered.heartbeat_retry = 1000ms;
    knx::engine_timing silent = heartbeat_timers(200ms, 4500ms, 1000ms);
    silent.heartbeat_retry = 5000ms;
    for (knx::engine_timing* timing : {&answered, &silent})
        timing->disconnect_pause = 500ms;
    for (const row& r : rows)
    {
        const std::string what = std::to_string(r.status) + " until try " + std::to_string(r.well_from);
        const knx::engine_timing& timing = r.status >= 0 ? answered : silent;
        const double first = seconds(timing.first_heartbeat);
        const double spacing = seconds(r.status >= 0 ? timing.heartbeat_retry : timing.heartbeat_timeout);
        const double within = spacing + test::slack;
        const test::short_timers shortened(timing);
        session s;
        s.gateway.connectionstate_status(r.status);
        s.gateway.on_receive([&s, &r](const test::datagram& d) {
            if (d.service() == test::CONNECTIONSTATE_REQUEST &&
                s.gateway.count(test::CONNECTIONSTATE_REQUEST) + 1 == r.well_from)
                s.gateway.connectionstate_status(0);
        });
        const auto started = steady_clock::now();
        ASSERT_TRUE(s.connected_past_marker());
        ASSERT_TRUE(s.gateway.wait_for(test::CONNECTIONSTATE_REQUEST, DEADLINE, 3)) << what;
        const bool ends = *r.report;
        std::optional<test::datagram> disconnect;
        if (ends)
            disconnect = s.gateway.wait_for(test::DISCONNECT_REQUEST, DEADLINE);
        else
            ASSERT_TRUE(s.gateway.wait_for(test::CONNECTIONSTATE_REQUEST, DEADLINE, 4))
                << what << ": no heartbeat after the fourth try";
        const std::vector<test::datagram> beats = all_of(s.gateway, test::CONNECTIONSTATE_REQUEST);
        for (std::size_t i = 0; i < 4; ++i)
        {
            EXPECT_GE(seconds_between(started, beats[i].at), first + i * spacing) << what << ", try " << i;
            if (i > 0)
            {
                EXPECT_LT(seconds_between(beats[i - 1].at, beats[i].at), within) << what << ", try " << i;
            }
        }
        if (ends)
        {
            ASSERT_TRUE(disconnect) << what;
            EXPECT_EQ(beats.size(), 4u) << what;
            // An error status on the fourth try ends it at once, a lost
            // response once its timeout has run out.
            const double last = r.status >= 0 ? 0.0 : spacing;
            EXPECT_GE(seconds_between(started, disconnect->at), first + 3 * spacing + last) << what;
            EXPECT_LT(seconds_between(beats[3].at, disconnect->at), r.status >= 0 ? spacing : within) << what;
            EXPECT_TRUE(test::refused_as_not_connected([&] {
                s.connection.set<knx::dpt_1_001>(knx::group("0/0/1"), true);
            })) << what;
            EXPECT_EQ(test::without_line_numbers(s.err.text()),
                      test::report("connection_private.cpp", "end_connection", r.report))
                << what;
        }
        else
        {
            EXPECT_EQ(s.gateway.count(test::DISCONNECT_REQUEST), 0u) << what;
            // The next heartbeat comes a period after the first try of this one.
            ASSERT_GE(beats.size(), 5u) << what;
            EXPECT_GE(seconds_between(started, beats[4].at), first + seconds(timing.heartbeat_period)) << what;
            EXPECT_LT(seconds_between(beats[0].at, beats[4].at), seconds(timing.heartbeat_period) + test::slack)
                << what;
            s.connection.set<knx::dpt_1_001>(knx::group("0/0/1"), true);
            EXPECT_EQ(s.err.text(), "") << what;
        }
        s.stop();
        EXPECT_EQ(s.gateway.count(test::DISCONNECT_REQUEST), 1u) << what;
    }
}

/// A function of a shim of the tests' own, null when that shim is not
/// preloaded (ctest preloads each into its suite only: the clock shim's step
/// of the wall clock for connection_wall_clock, the resolve shim's hold of
/// getaddrinfo for connection_slow_resolve).
typedef void (*shim_function)(long long nanoseconds);
shim_function shim(const char* name) { return reinterpret_cast<shim_function>(::dlsym(RTLD_DEFAULT, name)); }

shim_function clock_shim_step() { return shim("varnel_clock_shim_step"); }

// Skipped when run without the shim; a failure when the shim was asked for
// and did not load, so that ctest's entry cannot pass by skipping.
#define REQUIRE_SHIM(function, library)                                                                                \
    if (shim(function) == nullptr)                                                                                     \
    {                                                                                                                  \
        const char* preload = std::getenv("LD_PRELOAD");                                                               \
        ASSERT_FALSE(preload&& std::strstr(preload, library)) << "LD_PRELOAD=" << preload << " did not load " library; \
        GTEST_SKIP() << "lib" library ".so is not preloaded: ctest runs this suite with it in LD_PRELOAD";             \
    }
#define REQUIRE_CLOCK_SHIM() REQUIRE_SHIM("varnel_clock_shim_step", "varnel_clock_shim")
#define REQUIRE_RESOLVE_SHIM() REQUIRE_SHIM("varnel_resolve_shim_hold", "varnel_resolve_shim")
#define REQUIRE_SEND_SHIM() REQUIRE_SHIM("varnel_send_shim_hold", "varnel_send_shim")

/// Steps the wall clock of this process by `by` for the object's lifetime;
/// the steady clock goes on untouched.
class wall_clock_step
{
public:
    explicit wall_clock_step(std::chrono::seconds step) : by(step)
    {
        const auto wall = std::chrono::system_clock::now();
        const auto posix = boost::posix_time::microsec_clock::universal_time();
        clock_shim_step()(std::chrono::nanoseconds(by).count());
        // Both wall clocks the engine could read (clock_gettime and
        // gettimeofday) have moved, or the test would show nothing.
        EXPECT_NEAR(std::chrono::duration<double>(std::chrono::system_clock::now() - wall).count(), by.count(), 1.0);
        EXPECT_NEAR((boost::posix_time::microsec_clock::universal_time() - posix).total_milliseconds() / 1000.0,
                    by.count(), 1.0);
    }
    ~wall_clock_step() { clock_shim_step()(-std::chrono::nanoseconds(by).count()); }
    wall_clock_step(const wall_clock_step&) = delete;
    wall_clock_step& operator=(const wall_clock_step&) = delete;

private:
    std::chrono::seconds by;
};

TEST(connection_wall_clock, a_set_whose_acknowledgements_are_lost_fails_after_two_seconds_though_the_clock_steps_back)
{
    REQUIRE_CLOCK_SHIM();
    session s;
    ASSERT_TRUE(s.connected_past_marker());
    const auto writing = steady_clock::now();
    const auto writer = write_in_flight(s, knx::group("0/0/1"));
    ASSERT_TRUE(writer);
    const auto first = s.gateway.wait_for(test::TUNNELING_REQUEST, DEADLINE);
    ASSERT_TRUE(first);
    // Long enough for the request timer to be armed before the step.
    std::this_thread::sleep_for(200ms);
    const wall_clock_step back(-20s);
    ASSERT_EQ(writer->outcome(), std::optional<bool>(true)) << "the set still waits, or did not fail";
    EXPECT_GE(seconds_between(writing, *writer->ended_at()), 2.0);
    EXPECT_LT(seconds_between(first->at, *writer->ended_at()), 5.0);
    EXPECT_EQ(s.gateway.count(test::TUNNELING_REQUEST), 2u) << "the request and its repeat";
}

TEST(connection_wall_clock, the_heartbeat_keeps_its_period_though_the_clock_steps_back)
{
    REQUIRE_CLOCK_SHIM();
    const test::short_timers quick(quick_heartbeat());
    session s;
    ASSERT_TRUE(s.connected_past_marker());
    const auto first = s.gateway.wait_for(test::CONNECTIONSTATE_REQUEST, DEADLINE);
    ASSERT_TRUE(first);
    // Long enough for its response to arm the next heartbeat before the step.
    std::this_thread::sleep_for(200ms);
    const wall_clock_step back(-20s);
    const auto next = s.gateway.wait_for(test::CONNECTIONSTATE_REQUEST, DEADLINE, 1);
    ASSERT_TRUE(next) << "no heartbeat within " << DEADLINE.count() << " ms of the step";
    EXPECT_LT(seconds_between(first->at, next->at), 0.8 + test::slack) << "a period of 0.8 s";
    s.stop();
    EXPECT_EQ(s.err.text(), "");
}

/// Steps the wall clock of this process back by a minute every 10 ms, on a
/// thread of its own, for the object's lifetime, and forward by all of it
/// after: a timer on the wall clock never comes due meanwhile, whenever it
/// was armed.
class wall_clock_falling
{
public:
    wall_clock_falling()
        : thread([this] {
              for (; !done; std::this_thread::sleep_for(10ms))
              {
                  clock_shim_step()(-std::chrono::nanoseconds(STEP).count());
                  ++steps;
              }
          })
    {
    }
    ~wall_clock_falling()
    {
        done = true;
        thread.join();
        clock_shim_step()(steps * std::chrono::nanoseconds(STEP).count());
    }
    wall_clock_falling(const wall_clock_falling&) = delete;
    wall_clock_falling& operator=(const wall_clock_falling&) = delete;

private:
    static constexpr std::chrono::minutes STEP{1};
    std::atomic<bool> done{false};
    long long steps = 0; // the thread's until it is joined
    std::thread thread;
};

TEST(connection_wall_clock, failed_receives_are_armed_again_after_100_ms_though_the_clock_steps_back)
{
    REQUIRE_CLOCK_SHIM();
    test::inbox<unsigned char> values; // before the connection, whose worker fills it
    session s;
    ASSERT_TRUE(s.connected_past_marker());
    s.connection.listen<knx::dpt_5_001>(knx::group("0/0/3"), values.callback());
    // The write takes the data socket's lock, as the worker did once it had
    // opened both sockets: a sanitizer sees the test's use of them ordered after.
    s.connection.set<knx::dpt_1_001>(knx::group("0/0/1"), true);

    // Linux reports an ICMP error on an unconnected UDP socket only with
    // IP_RECVERR: with it, a datagram of a socket to a closed port fails the
    // receive the socket has pending. Both sockets fail at once.
    std::vector<int> sockets;
    for (const unsigned short port : {s.data_port(), s.control_port()})
    {
        const int fd = socket_bound_to(port);
        ASSERT_GE(fd, 0);
        const int on = 1;
        ASSERT_EQ(::setsockopt(fd, IPPROTO_IP, IP_RECVERR, &on, sizeof on), 0) << std::strerror(errno);
        sockets.push_back(fd);
    }
    sockaddr_in closed{};
    closed.sin_family = AF_INET;
    closed.sin_port = htons(test::free_udp_port());
    closed.sin_addr.s_addr = htonl(INADDR_LOOPBACK);

    const wall_clock_falling falling;
    const auto failed = steady_clock::now();
    for (const int fd : sockets)
        ASSERT_EQ(::sendto(fd, "?", 1, 0, reinterpret_cast<const sockaddr*>(&closed), sizeof closed), 1)
            << std::strerror(errno);
    // One telegram on each socket, the second once the first is taken: out
    // of turn it would be dropped.
    s.gateway.send_request(test::tunneling_request(group_value("0/0/3"), {0x80, 42}), s.data_port());
    ASSERT_TRUE(values.wait_for_size(1, DEADLINE)) << "the data socket was not armed again";
    // After the probe's and the write's confirmation's.
    const auto ack = s.gateway.wait_for(test::TUNNELING_ACK, DEADLINE, 2);
    ASSERT_TRUE(ack);
    s.gateway.send_request(test::tunneling_request(group_value("0/0/3"), {0x80, 43}), s.control_port());
    ASSERT_TRUE(values.wait_for_size(2, DEADLINE)) << "the control socket was not armed again";
    EXPECT_EQ(values.taken(), (std::vector<unsigned char>{42, 43}));
    const double after = seconds_between(failed, ack->at);
    EXPECT_GE(after, 0.1) << "armed again at once: did the receive fail?";
    EXPECT_LT(after, 0.1 + test::slack) << "a retry 100 ms after the error";
    s.stop();
    EXPECT_EQ(s.err.text(), "");
}

/// Holds every getaddrinfo of this process back by `hold` from the object's
/// construction to its end: a connection's resolve, of a numeric host too,
/// stays pending that long.
class resolve_hold
{
public:
    explicit resolve_hold(std::chrono::milliseconds hold)
    {
        shim("varnel_resolve_shim_hold")(std::chrono::nanoseconds(hold).count());
    }
    ~resolve_hold() { shim("varnel_resolve_shim_hold")(0); }
    resolve_hold(const resolve_hold&) = delete;
    resolve_hold& operator=(const resolve_hold&) = delete;
};

TEST(connection_slow_resolve, a_tunnel_asked_for_around_stop_is_closed_and_stop_keeps_its_bound)
{
    REQUIRE_RESOLVE_SHIM();
    struct row
    {
        const char* what;
        std::chrono::milliseconds resolve; // how long the resolve is held
        std::chrono::milliseconds answer;  // from the CONNECT_REQUEST to its response
        bool stop_after_request;           // false: at once, the resolve still pending
    };
    const row rows[] = {
        {"the resolve pending as stop begins", 1000ms, 0ms, false},
        // A CONNECT_REQUEST sent here would be answered after stop has ended,
        // with nothing left to close the tunnel.
        {"the resolve pending as stop begins, the gateway slow", 1000ms, 2500ms, false},
        {"the CONNECT_REQUEST sent just before stop, its answer during it", 300ms, 500ms, true},
    };
    for (const row& r : rows)
    {
        session s;
        s.gateway.answer_connect_after(r.answer);
        const resolve_hold held(r.resolve);
        s.start();
        if (r.stop_after_request)
        {
            ASSERT_TRUE(s.gateway.wait_for(test::CONNECT_REQUEST, DEADLINE)) << r.what;
        }
        const auto stopping = steady_clock::now();
        s.stop();
        const double took = seconds_between(stopping, steady_clock::now());
        EXPECT_GE(took, 2.0) << r.what;
        EXPECT_LT(took, 2.0 + test::slack) << r.what;
        EXPECT_EQ(s.out.text(), "conneted to 127.0.0.1\n") << r.what << ": resolved while stop paused";
        EXPECT_EQ(s.err.text(), "") << r.what;

        // Either no tunnel was asked for, or the one granted (channel 7) is closed.
        const auto request = s.gateway.wait_for(test::CONNECT_REQUEST, 0ms);
        if (!request)
            continue;
        std::optional<test::datagram> closed;
        for (std::size_t nth = 0; !closed; ++nth)
        {
            const auto disconnect = s.gateway.wait_for(test::DISCONNECT_REQUEST, r.answer + DEADLINE, nth);
            if (!disconnect)
                break;
            if (disconnect->data.size() > 6 && disconnect->data[6] == 7)
                closed = disconnect;
        }
        EXPECT_TRUE(closed) << r.what << ": the granted tunnel is left open";
        if (!closed)
            continue;
        EXPECT_GT(closed->at, request->at) << r.what;
        EXPECT_EQ(closed->from_port, s.control_port()) << r.what;
    }
}

/// Holds the next datagram that the socket bound to local `port` sends back
/// by `hold` (the send shim's, preloaded for connection_slow_send).
void hold_next_send(unsigned short port, std::chrono::milliseconds hold)
{
    typedef void (*hold_function)(long long port, long long nanoseconds);
    reinterpret_cast<hold_function>(
        ::dlsym(RTLD_DEFAULT, "varnel_send_shim_hold"))(port, std::chrono::nanoseconds(hold).count());
}

/// How many sends the send shim has held so far.
long long sends_held()
{
    typedef long long (*holds_function)();
    return reinterpret_cast<holds_function>(::dlsym(RTLD_DEFAULT, "varnel_send_shim_holds"))();
}

TEST(connection_slow_send, an_acknowledgement_whose_send_stalls_still_leaves_before_our_disconnect_request)
{
    REQUIRE_SEND_SHIM();
    session s;
    ASSERT_TRUE(s.connected_past_marker());
    // The acknowledgement of the gateway's next request takes half a second
    // to leave, and stop begins meanwhile.
    const long long before = sends_held();
    hold_next_send(s.data_port(), 500ms);
    s.gateway.send_request(test::tunneling_request(group_value("0/0/5"), {0x81}), s.data_port());
    ASSERT_TRUE(test::eventually([before] { return sends_held() > before; })) << "no acknowledgement was sent";
    s.stop();
    ASSERT_TRUE(s.gateway.wait_for(test::DISCONNECT_REQUEST, DEADLINE));
    EXPECT_EQ(s.gateway.count(test::TUNNELING_ACK), 2u) << "the marker's and the held one";
    const std::vector<test::datagram> all = s.gateway.received();
    EXPECT_EQ(all.back().service(), test::DISCONNECT_REQUEST) << "after it: " << test::to_hex(all.back().data);
    EXPECT_EQ(s.err.text(), "");
}

TEST(connection, additional_information_moves_the_cemi_frame)
{
    session s;
    ASSERT_TRUE(s.connected_past_marker());
    test::inbox<float> seen;
    s.connection.listen<knx::dpt_9_001>(knx::group("0/0/8"), [&seen](float& value) { seen.add(value); });
    s.connection.listen<knx::dpt_9_001>(knx::group("21/5/170"), [&seen](float&) { seen.add(-1); });

    // The bytes where an L_Data would stand without the information name 21/5/170.
    const bytes telegram = test::tunneling_request(group_value("0/0/8"), {0x80, 0x0C, 0x1A}, 1, 7, 0x29, 0x1203);
    s.gateway.send(test::with_additional_information(telegram, 2), s.data_port());
    bytes four = test::with_additional_information(telegram, 4);
    four[8] = 2;
    s.gateway.send(four, s.data_port());
    // A length that runs past the datagram.
    bytes lying = test::with_additional_information(telegram, 2);
    lying[11] = 9;
    s.gateway.send(lying, s.data_port());
    s.gateway.send(test::tunneling_request(group_value("0/0/8"), {0x80, 0x0C, 0x1B}, 3), s.data_port());
    ASSERT_TRUE(s.gateway.wait_for(test::TUNNELING_ACK, DEADLINE, 3));
    s.stop();

    const std::vector<float> values = seen.taken();
    ASSERT_EQ(values.size(), 3u);
    EXPECT_FLOAT_EQ(values[0], 21.0f);
    EXPECT_FLOAT_EQ(values[1], 21.0f);
    EXPECT_EQ(s.gateway.count(test::TUNNELING_ACK), 4u) << "the probe, two telegrams and the last";
    const std::string out = s.out.text();
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 5) << out;
    EXPECT_NE(out.find("from 1.2.3 to 0/0/8 size 3 value 21\xC2\xB0"
                       "C\nfrom 1.2.3 to 0/0/8 size 3 value 21\xC2\xB0"
                       "C\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(test::without_line_numbers(s.err.text()),
              test::report("parser.cpp", "parse",
                           "additional information length 9 runs past the datagram of 25 bytes"));
}

TEST(connection, a_datagram_that_fills_the_buffer_is_taken_as_cut)
{
    session s;
    ASSERT_TRUE(s.connected_past_marker());
    test::inbox<std::string> seen;
    s.connection.listen<knx::dpt_16_000>(knx::group("0/0/8"), [&seen](std::string& value) { seen.add(value); });
    // Its header claims the 4096 bytes that arrive of it.
    bytes cut = test::tunneling_request(group_value("0/0/8"), bytes(4096 - 20, 0x41), 1);
    bytes longer = cut;
    longer.resize(5000, 0x41);
    s.gateway.send(longer, s.data_port());
    s.gateway.send(test::tunneling_request(group_value("0/0/8"), {0x80, 0x42}, 1), s.data_port());
    ASSERT_TRUE(s.gateway.wait_for(test::TUNNELING_ACK, DEADLINE, 1));
    s.stop();
    ASSERT_EQ(seen.taken().size(), 1u);
    EXPECT_EQ(seen.taken()[0][0], 0x42);
    EXPECT_EQ(s.gateway.count(test::TUNNELING_ACK), 2u);
    EXPECT_EQ(test::without_line_numbers(s.err.text()),
              test::report("connection_private.cpp", "handle_receive", "datagram cut at 4096 bytes"));
}

TEST(connection, an_unanswered_read_leaves_no_pending_call)
{
    session s;
    knx::connection_private& engine = s.engine();
    ASSERT_TRUE(s.test::client::connected()) << "without the probe, which would take the first acknowledgement";

    bool value = true;
    EXPECT_FALSE(engine.get<knx::dpt_1_001>(knx::group("0/0/1"), value));
    EXPECT_FALSE(engine.get<knx::dpt_9_001>(knx::group("0/0/2"), *std::make_unique<float>(0)));
    EXPECT_EQ(engine.pending_calls(), 0u);
    engine.listen<knx::dpt_1_001>(knx::group("0/0/1"), [](bool&) {});
    EXPECT_EQ(engine.pending_calls(), 1u);
    // A late answer finds nothing to fulfil.
    s.gateway.send_request(test::tunneling_request(group_value("0/0/2"), {0x40, 0x0C, 0x1A}),
                           s.gateway.client_data_port());
    ASSERT_TRUE(s.gateway.wait_for(test::TUNNELING_ACK, DEADLINE));
    s.stop();
    EXPECT_EQ(s.err.text(), "");
}

TEST(connection, a_read_gives_up_a_second_after_its_request_and_takes_no_later_answer)
{
    session s;
    ASSERT_TRUE(s.connected_past_marker());
    bool value = false;
    bool answered = true;
    in_background reader([&] { answered = s.connection.get<knx::dpt_1_001>(knx::group("0/0/1"), value); });
    const auto request = s.gateway.wait_for(test::TUNNELING_REQUEST, DEADLINE);
    ASSERT_TRUE(request);
    // Past the read's second, well inside a longer limit.
    std::this_thread::sleep_until(request->at + std::chrono::milliseconds(1500));
    s.gateway.send_request(test::tunneling_request(group_value("0/0/1"), {0x41}), s.data_port());
    ASSERT_TRUE(reader.outcome());
    EXPECT_FALSE(answered);
    EXPECT_FALSE(value);
    s.stop();
}

TEST(connection, a_log_file_that_cannot_be_opened_is_reported_and_the_connection_goes_on)
{
    session s({"-f", "/nonexistent-directory/log.txt"});
    EXPECT_EQ(test::without_line_numbers(s.err.text()),
              test::report("connection_private.cpp", "connection_private",
                           "logging_filename failure: /nonexistent-directory/log.txt: No such file or directory"));
    ASSERT_TRUE(s.connected_past_marker());
    s.connection.set<knx::dpt_1_001>(knx::group("0/0/1"), true);
    ASSERT_TRUE(s.gateway.wait_for(test::TUNNELING_REQUEST, DEADLINE));
    s.stop();
    const std::string reports = s.err.text();
    EXPECT_EQ(std::count(reports.begin(), reports.end(), '\n'), 1) << reports;
}

TEST(connection, an_interrupted_owner_still_disconnects_pauses_and_joins)
{
    // A client that runs its connection on a thread of its own and interrupts
    // it: the handle's destructor must neither throw out nor cut the stop short.
    session s;
    ASSERT_TRUE(s.connected_past_marker());
    // A callback that outlasts the pause keeps the worker busy, so that the
    // join has to wait as well.
    const knx::group slow("0/0/9");
    s.connection.listen<knx::dpt_1_001>(slow, [](bool&) { std::this_thread::sleep_for(2500ms); });
    std::optional<double> took;
    bool still_requested = false;
    boost::thread owner([&] {
        const auto stopping = steady_clock::now();
        s.stop();
        took = seconds_between(stopping, steady_clock::now());
        still_requested = boost::this_thread::interruption_requested();
    });
    ASSERT_TRUE(s.gateway.wait_for(test::DISCONNECT_REQUEST, DEADLINE));
    s.gateway.send(test::tunneling_request(slow.get_binary(), {0x81}, 1), s.data_port());
    owner.interrupt(); // during the pause
    ASSERT_TRUE(owner.timed_join(boost::posix_time::seconds(test::patience.count())));

    ASSERT_TRUE(took);
    EXPECT_GE(*took, 2.5) << "the callback's 2.5 s, begun after stop";
    EXPECT_TRUE(still_requested) << "the interruption is deferred, not swallowed";
    EXPECT_EQ(s.err.text(), "");
}

TEST(connection, gateway_port_text_ignores_the_global_locale)
{
    // A grouped "45.123" would not resolve as a service.
    const test::grouping_global_locale national;
    int port = 45123;
    EXPECT_EQ(knx::as_string(port), "45123");
}

/// The constructor's refusal of one option's value: invalid_argument, with
/// the option's long name and the value in the message, and nothing printed.
void expect_rejected(const char* option, const char* value, const std::string& name)
{
    test::capture out(std::cout);
    test::capture err(std::cerr);
    try
    {
        knx::connection client(test::make_config({"-r", "127.0.0.1", option, value}));
        ADD_FAILURE() << option << " " << value << " was taken";
    }
    catch (const boost::system::system_error& e)
    {
        EXPECT_EQ(e.code(), boost::asio::error::invalid_argument) << option << " " << value;
        EXPECT_EQ(std::string(e.what()), name + " " + value + ": Invalid argument");
    }
    EXPECT_EQ(out.text(), "");
    EXPECT_EQ(err.text(), "");
}

TEST(connection, constructor_rejects_a_port_that_does_not_fit_16_bits)
{
    const std::pair<const char*, const char*> options[] = {
        {"-p", "remote_port"}, {"-c", "local_control_port"}, {"-d", "local_data_port"}};
    for (const auto& option : options)
        for (const char* port : {"65536", "70000", "-1"})
            expect_rejected(option.first, port, option.second);
    test::capture out(std::cout);
    EXPECT_NO_THROW(knx::connection client(test::make_config({"-r", "127.0.0.1", "-p", "65535", "-c", "0"})));
    EXPECT_EQ(out.text(), "");
}

TEST(connection, constructor_rejects_a_local_host_that_is_not_dotted_ipv4)
{
    // A name is never looked up: the address goes into the CONNECT_REQUEST as it stands.
    for (const char* host : {"localhost", "127.0.0", "::1", ""})
        expect_rejected("-l", host, "local_host");
}

class connection_death : public ::testing::Test
{
protected:
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }

    /// Runs a client until the process ends; a client that outlives the wait returns normally.
    static void run_client(const std::vector<std::string>& words)
    {
        knx::connection client(test::make_config(words));
        knx::handle worker(client);
        boost::this_thread::sleep(boost::posix_time::seconds(5));
    }
};

TEST_F(connection_death, a_local_port_in_use_ends_the_process_with_255)
{
    boost::asio::io_service service;
    boost::asio::ip::udp::socket busy(service,
                                      boost::asio::ip::udp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
    const std::string taken = std::to_string(busy.local_endpoint().port());
    const std::string free_port = std::to_string(test::free_udp_port());
    const std::string gateway = std::to_string(test::free_udp_port());

    // The report names the socket, the address and the port it could not
    // have. A forked child keeps the parent's ports, which a death test's
    // child, running the test again, would not.
    for (const bool control : {true, false})
    {
        const test::child_result child = test::run_in_child([&] {
            run_client({"-r", "127.0.0.1", "-p", gateway, "-c", control ? taken : free_port, "-d",
                        control ? free_port : taken});
            return 0;
        });
        EXPECT_EQ(child.status, 255) << child.err;
        const std::string report = std::string(control ? "local_control_socket" : "local_data_socket") +
                                   " failure: Address already in use (127.0.0.1:" + taken + ")";
        EXPECT_NE(child.err.find(report), std::string::npos) << child.err;
    }
}

// The client runs in a network namespace of its own that holds only
// loopback: the resolver's query has no route off the machine and fails here.
TEST_F(connection_death, an_unresolvable_gateway_ends_the_process_with_255)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "a private network namespace needs root";
    const test::child_result child = test::run_in_child([] {
        const std::string isolated = test::enter_loopback_namespace(false);
        if (!isolated.empty())
        {
            std::cerr << isolated;
            return test::child_skipped;
        }
        const auto ports = test::free_udp_ports(2);
        run_client({"-r", "nonexistent.invalid", "-c", std::to_string(ports[0]), "-d", std::to_string(ports[1])});
        return 0;
    });
    if (child.status == test::child_skipped)
        GTEST_SKIP() << child.err;
    EXPECT_EQ(child.status, 255) << child.err;
    // The name, the port and the resolver's reason.
    EXPECT_NE(child.err.find("unable to resolve nonexistent.invalid:3671: "), std::string::npos) << child.err;
    EXPECT_EQ(child.out, "");
}

// Where loopback is the only address, a lookup, which asks only for the
// address families configured on the machine, finds no 127.0.0.1.
TEST(connection, a_dotted_gateway_connects_where_loopback_is_the_only_address)
{
    const test::child_result child = test::run_in_child([] {
        const std::string isolated = test::enter_loopback_namespace(false);
        if (!isolated.empty())
        {
            std::cerr << isolated;
            return test::child_skipped;
        }
        session s(test::client_options().passing_output());
        if (!s.connected_past_marker())
            return 1;
        s.connection.set<knx::dpt_1_001>(knx::group("0/0/1"), true);
        s.stop();
        return s.gateway.count(test::DISCONNECT_REQUEST) == 1 ? 0 : 2;
    });
    if (child.status == test::child_skipped)
        GTEST_SKIP() << child.err;
    EXPECT_EQ(child.status, 0) << child.err;
    EXPECT_EQ(child.err, "");
}

// Writes through an interface in front of a slow line: the gateway
// acknowledges at once and confirms with an L_Data.con once the telegram is
// on its line (or not at all, or negatively).

/// A write's value on the line: the last octet of a one-byte write.
std::vector<int> values_on(const std::vector<bytes>& line)
{
    std::vector<int> values;
    for (const bytes& frame : line)
        values.push_back(frame.back());
    return values;
}

/// A session whose gateway acknowledges but never confirms, connected.
struct unconfirmed_session : session
{
    unconfirmed_session()
    {
        test::line_model silent;
        silent.confirms = false;
        gateway.model_line(silent);
    }
};

class line_full : public ::testing::TestWithParam<test::line_model::full_policy>
{
};

TEST_P(line_full, a_burst_of_writes_reaches_the_line_whole_once_and_in_order)
{
    session s;
    test::line_model slow;
    slow.queue = 4;
    slow.period = 5ms;
    slow.when_full = GetParam();
    s.gateway.model_line(slow);
    ASSERT_TRUE(s.connected_past_marker());

    const int writes = 60;
    std::vector<int> sent;
    for (int i = 0; i < writes; ++i)
    {
        s.connection.set<knx::dpt_5_001>(knx::group("0/0/2"), static_cast<unsigned char>(i));
        sent.push_back(i);
    }
    s.stop();

    EXPECT_EQ(values_on(s.gateway.line()), sent);
    EXPECT_EQ(s.gateway.dropped(), 0u);
    // A refusal would have cost a repeat, and a second's wait for it.
    EXPECT_EQ(s.gateway.count(test::TUNNELING_REQUEST), static_cast<std::size_t>(writes));
    EXPECT_EQ(s.err.text(), "");
}

INSTANTIATE_TEST_SUITE_P(connection, line_full, ::testing::Values(test::line_model::drop, test::line_model::refuse),
                         [](const ::testing::TestParamInfo<test::line_model::full_policy>& info) {
                             return info.param == test::line_model::drop ? "dropping" : "refusing";
                         });

TEST(connection_confirmation, a_negative_one_throws_naming_the_group_and_the_connection_goes_on)
{
    session s;
    test::line_model line;
    line.negative = {group_value("0/0/9")};
    s.gateway.model_line(line);
    ASSERT_TRUE(s.connected_past_marker());

    // Nobody receives a read: it ends at once, reported.
    bool value = false;
    const auto asked = steady_clock::now();
    EXPECT_FALSE(s.connection.get<knx::dpt_1_001>(knx::group("0/0/9"), value));
    EXPECT_LT(seconds_between(asked, steady_clock::now()), 0.9) << "the read waited for an answer nobody gives";
    EXPECT_EQ(s.engine().pending_calls(), 0u) << "the read's call stayed registered";

    const auto refused = thrown_by([&s] { s.connection.set<knx::dpt_1_001>(knx::group("0/0/9"), true); });
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->code(), knx::delivery_error::negative_confirmation);
    EXPECT_EQ(refused->code().category(), knx::delivery_category());
    EXPECT_STREQ(refused->what(), "0/0/9: negative L_Data.con: no device on the line acknowledged the telegram");

    // A device takes the same write now: it hears its own confirmation, not the first one's.
    s.gateway.model_line(test::line_model());
    const auto again = thrown_by([&s] { s.connection.set<knx::dpt_1_001>(knx::group("0/0/9"), true); });
    EXPECT_FALSE(again) << again->what();

    s.connection.set<knx::dpt_1_001>(knx::group("0/0/1"), true);
    s.stop();
    EXPECT_EQ(values_on(s.gateway.line()).size(), 4u);
    EXPECT_EQ(test::without_line_numbers(s.err.text()),
              test::report("connection_private.cpp", "settle",
                           "request to 0/0/9: negative L_Data.con: no device on the line acknowledged the telegram"));
}

TEST(connection_confirmation, none_within_three_seconds_throws_and_the_next_write_goes_unrepeated)
{
    unconfirmed_session s;
    ASSERT_TRUE(s.connected_past_marker());

    const auto asked = steady_clock::now();
    const auto missing = thrown_by([&s] { s.connection.set<knx::dpt_1_001>(knx::group("0/0/1"), true); });
    const double waited = seconds_between(asked, steady_clock::now());
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->code(), knx::delivery_error::no_confirmation);
    EXPECT_STREQ(missing->what(), "0/0/1: no L_Data.con within 3 s: it may or may not have reached the line");
    EXPECT_GE(waited, 3.0);
    EXPECT_LT(waited, 6.0);

    test::line_model confirming;
    s.gateway.model_line(confirming);
    s.connection.set<knx::dpt_1_001>(knx::group("0/0/1"), false);
    s.stop();
    const std::vector<test::datagram> writes = all_of(s.gateway, test::TUNNELING_REQUEST);
    ASSERT_EQ(writes.size(), 2u) << "the unconfirmed write was sent again";
    EXPECT_EQ(writes[1].data[8], 1);
    EXPECT_EQ(writes[1].data.back(), 0x80);
    EXPECT_EQ(s.err.text(), "");
}

TEST(connection_confirmation, its_wait_counts_from_the_acknowledgement)
{
    // A second's wait here; the acknowledgement comes most of a second after the request.
    knx::engine_timing quick;
    quick.confirmation_timeout = 1000ms;
    const test::short_timers shortened(quick);
    unconfirmed_session s;
    s.gateway.acknowledge_requests(false);
    ASSERT_TRUE(s.connected_past_marker());
    in_background writer([&s] { s.connection.set<knx::dpt_1_001>(knx::group("0/0/1"), true); });
    ASSERT_TRUE(s.gateway.wait_for(test::TUNNELING_REQUEST, DEADLINE));
    std::this_thread::sleep_for(700ms);
    const auto acknowledged = steady_clock::now();
    s.gateway.send(ack_of(0), s.data_port());
    ASSERT_TRUE(writer.outcome());
    const auto missing = writer.thrown();
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->code(), knx::delivery_error::no_confirmation);
    const double waited = seconds_between(acknowledged, *writer.ended_at());
    EXPECT_GE(waited, 1.0);
    EXPECT_LT(waited, 1.0 + test::slack);
    s.stop();
}

TEST(connection_confirmation, a_late_one_still_counts_and_holds_the_next_request_back)
{
    session s;
    test::line_model late;
    late.delay = 2500ms;
    s.gateway.model_line(late);
    ASSERT_TRUE(s.connected_past_marker());

    const auto asked = steady_clock::now();
    s.connection.set<knx::dpt_1_001>(knx::group("0/0/1"), true);
    EXPECT_GE(seconds_between(asked, steady_clock::now()), 2.5);
    in_background next([&s] { s.connection.set<knx::dpt_1_001>(knx::group("0/0/1"), false); });
    ASSERT_TRUE(s.gateway.wait_for(test::TUNNELING_REQUEST, DEADLINE, 1));
    EXPECT_EQ(next.outcome(), std::optional<bool>(false));
    s.stop();
    EXPECT_EQ(s.err.text(), "");
}

TEST(connection_confirmation, one_for_another_frame_releases_nothing)
{
    // The other frame differs in the last octet: for a switch the APCI
    // octet's own bits, for a scaling value the data octet after it.
    for (const bool octet_after_the_apci : {false, true})
    {
        SCOPED_TRACE(octet_after_the_apci ? "a scaling value" : "a switch");
        session s;
        test::line_model stray;
        stray.delay = 400ms;
        stray.stray_first = true;
        s.gateway.model_line(stray);
        ASSERT_TRUE(s.connected_past_marker());

        const auto asked = steady_clock::now();
        if (octet_after_the_apci)
            s.connection.set<knx::dpt_5_001>(knx::group("0/0/1"), 200);
        else
            s.connection.set<knx::dpt_1_001>(knx::group("0/0/1"), true);
        EXPECT_GE(seconds_between(asked, steady_clock::now()), 0.4) << "released by the other frame's confirmation";
        s.stop();
        EXPECT_EQ(s.err.text(), "");
    }
}

TEST(connection_confirmation, only_the_frames_destination_apci_and_data_are_compared)
{
    // The request in flight: 1 written to 0/0/1, 06 10 04 20 00 15 04 07 00 00 11 00 BC E0 00 00 00 01 01 00 81.
    enum outcome_type
    {
        waits,   // not its confirmation: the writer waits its 3 s
        returns, // positive
        negative // throws negative_confirmation
    };
    struct variant
    {
        const char* what;
        std::function<void(bytes&)> change;
        outcome_type outcome;
    };
    const auto negated = [](bytes& d) { d[12] |= 0x01; };
    const std::vector<variant> variants{
        {"another destination", [](bytes& d) { d[17] = 2; }, waits},
        {"an individual destination", [](bytes& d) { d[13] &= 0x7F; }, waits},
        {"another APCI", [](bytes& d) { d[20] = 0x41; }, waits},
        {"other data", [](bytes& d) { d[20] = 0x80; }, waits},
        {"another length",
         [](bytes& d) {
             d[18] = 2;
             d.push_back(0);
             d[5] = 22;
         },
         waits},
        {"its own source, control field 1 changed, a hop count one lower",
         [](bytes& d) {
             d[12] = 0xB0;
             d[14] = 0x12;
             d[15] = 0x34;
             d[13] = 0xD0;
         },
         returns},
        // Gateways and routers rewrite the hop count, which says nothing of the request.
        {"a hop count of 7", [](bytes& d) { d[13] = 0xF0; }, returns},
        {"a hop count of 4", [](bytes& d) { d[13] = 0xC0; }, returns},
        {"a hop count of 0", [](bytes& d) { d[13] = 0x80; }, returns},
        {"a negative one with a hop count of 7",
         [&](bytes& d) {
             negated(d);
             d[13] = 0xF0;
         },
         negative},
        {"cEMI additional information before the link data",
         [](bytes& d) { d = test::with_additional_information(d, 2); }, returns},
        {"the same", [](bytes&) {}, returns},
        {"the same, negative", negated, negative},
    };
    for (const variant& v : variants)
    {
        SCOPED_TRACE(v.what);
        unconfirmed_session s;
        ASSERT_TRUE(s.connected_past_marker());
        in_background writer([&s] { s.connection.set<knx::dpt_1_001>(knx::group("0/0/1"), true); });
        const auto request = s.gateway.wait_for(test::TUNNELING_REQUEST, DEADLINE);
        ASSERT_TRUE(request);
        bytes confirmation = test::confirmation_of(request->data);
        v.change(confirmation);
        s.gateway.send_request(confirmation, s.data_port());
        ASSERT_TRUE(s.gateway.wait_for(test::TUNNELING_ACK, DEADLINE, 1)) << "every confirmation is acknowledged";
        // A confirmation releases the writer at once; without one it waits 3 s.
        const auto ended = writer.outcome(1500ms);
        EXPECT_EQ(ended.has_value(), v.outcome != waits);
        if (ended)
        {
            const auto failure = writer.thrown();
            if (v.outcome == returns)
                EXPECT_FALSE(failure) << failure->what();
            else
            {
                ASSERT_TRUE(failure);
                EXPECT_EQ(failure->code(), knx::delivery_error::negative_confirmation);
            }
        }
        s.stop();
    }
}

TEST(connection_confirmation, one_that_overtakes_its_acknowledgement_still_counts)
{
    struct row
    {
        const char* what;
        bool positive;
        bool read;
        bool acknowledgement_lost = false; // the first transmission's: it is sent again
    };
    for (const row& r : {row{"a positive one of a write", true, false}, row{"a negative one of a write", false, false},
                         row{"a negative one of a read", false, true},
                         row{"a positive one of a write whose acknowledgement is lost", true, false, true}})
    {
        SCOPED_TRACE(r.what);
        session s;
        s.gateway.acknowledge_requests(false);
        ASSERT_TRUE(s.connected_past_marker());
        bool answered = true;
        in_background caller([&] {
            bool value = false;
            if (r.read)
                answered = s.connection.get<knx::dpt_1_001>(knx::group("0/0/1"), value);
            else
                s.connection.set<knx::dpt_1_001>(knx::group("0/0/1"), true);
        });
        const auto request = s.gateway.wait_for(test::TUNNELING_REQUEST, DEADLINE);
        ASSERT_TRUE(request);
        s.gateway.send_request(test::confirmation_of(request->data, r.positive), s.data_port());
        // Once the marker behind it is acknowledged, the confirmation has been taken.
        s.gateway.send_request(marker(), s.data_port());
        ASSERT_TRUE(s.gateway.wait_for(test::TUNNELING_ACK, DEADLINE, 2));
        EXPECT_FALSE(caller.ended_at()) << "settled before its acknowledgement";
        if (r.acknowledgement_lost)
        {
            const auto repeat = s.gateway.wait_for(test::TUNNELING_REQUEST, DEADLINE, 1);
            ASSERT_TRUE(repeat) << "never sent again";
            EXPECT_EQ(test::to_hex(repeat->data), test::to_hex(request->data));
        }
        const auto acknowledged = steady_clock::now();
        s.gateway.send(ack_of(0), s.data_port());
        ASSERT_TRUE(caller.outcome());
        EXPECT_LT(seconds_between(acknowledged, *caller.ended_at()), 0.9) << "it waited for another confirmation";
        const auto failure = caller.thrown();
        if (r.read)
            EXPECT_FALSE(answered);
        else if (r.positive)
            EXPECT_FALSE(failure) << failure->what();
        else
        {
            ASSERT_TRUE(failure);
            EXPECT_EQ(failure->code(), knx::delivery_error::negative_confirmation);
        }
        s.stop();
    }
}

TEST(connection_confirmation, a_callbacks_write_confirmed_negatively_or_never_is_reported)
{
    knx::engine_timing quick;
    quick.confirmation_timeout = 300ms;
    const test::short_timers shortened(quick);
    struct row
    {
        bool confirms;
        const char* report;
    };
    for (const row& r :
         {row{true, "request to 0/0/9: negative L_Data.con: no device on the line acknowledged the telegram"},
          row{false, "request to 0/0/9: no L_Data.con within 3 s: it may or may not have reached the line"}})
    {
        SCOPED_TRACE(r.report);
        session s;
        test::line_model line;
        line.confirms = r.confirms;
        line.negative = {group_value("0/0/9")};
        s.gateway.model_line(line);
        ASSERT_TRUE(s.connected_past_marker());
        s.connection.listen<knx::dpt_1_001>(knx::group("0/0/5"), [&s](bool& value) {
            s.connection.set<knx::dpt_1_001>(knx::group("0/0/9"), value);
        });
        s.gateway.send_request(test::tunneling_request(group_value("0/0/5"), {0x81}), s.data_port());
        ASSERT_TRUE(test::wait_for_text(s.err, "request to 0/0/9"));
        s.stop();
        const std::string reports = test::without_line_numbers(s.err.text());
        EXPECT_NE(reports.find(r.report), std::string::npos) << reports;
        EXPECT_EQ(std::count(reports.begin(), reports.end(), '\n'), 1) << reports;
    }
}

TEST(connection_confirmation, a_write_awaiting_it_when_the_connection_closes_has_an_unknown_outcome)
{
    struct row
    {
        const char* what;
        bool by_stop;  // else the gateway's DISCONNECT_REQUEST
        bool callback; // the write of a listen callback: reported, as nobody waits for it
    };
    const std::string unknown = "the connection closed before its L_Data.con: the outcome is unknown";
    const std::string ended = test::report("connection_private.cpp", "ended_by_gateway",
                                           "the gateway ended the connection (DISCONNECT_REQUEST for channel 7)");
    const std::string reported =
        test::report("connection_private.cpp", "fail_delivery", "request to 0/0/1: " + unknown);
    for (const row& r : {row{"stop, a client's write", true, false}, row{"stop, a callback's write", true, true},
                         row{"the gateway ends it, a client's write", false, false},
                         row{"the gateway ends it, a callback's write", false, true}})
    {
        SCOPED_TRACE(r.what);
        unconfirmed_session s;
        ASSERT_TRUE(s.connected_past_marker());
        const knx::group to("0/0/1");
        std::unique_ptr<in_background> writer;
        if (r.callback)
        {
            s.connection.listen<knx::dpt_1_001>(knx::group("0/0/5"),
                                                [&s, to](bool& value) { s.connection.set<knx::dpt_1_001>(to, value); });
            s.gateway.send_request(test::tunneling_request(group_value("0/0/5"), {0x81}), s.data_port());
        }
        else
            writer = std::make_unique<in_background>([&s, to] { s.connection.set<knx::dpt_1_001>(to, true); });
        ASSERT_TRUE(s.gateway.wait_for(test::TUNNELING_REQUEST, DEADLINE));
        // Once the marker behind it is acknowledged, so is the write.
        s.gateway.send_request(marker(), s.data_port());
        ASSERT_TRUE(s.gateway.wait_for_count(test::TUNNELING_ACK, r.callback ? 3 : 2, DEADLINE));

        const auto stopping = steady_clock::now();
        if (r.by_stop)
        {
            s.stop();
            const double stopped = seconds_between(stopping, steady_clock::now());
            EXPECT_GE(stopped, 2.0);
            EXPECT_LT(stopped, 4.5);
        }
        else
        {
            s.gateway.send(test::hex("06 10 02 09 00 10 07 00 08 01 7F 00 00 01 0E 57"), s.control_port());
            // Answered before the worker ends the connection, which it reports first.
            ASSERT_TRUE(test::wait_for_text(s.err, "the gateway ended the connection"));
        }
        if (writer)
        {
            ASSERT_TRUE(writer->outcome());
            const auto outcome = writer->thrown();
            ASSERT_TRUE(outcome);
            EXPECT_EQ(outcome->code(), knx::delivery_error::outcome_unknown) << outcome->what();
            EXPECT_EQ(outcome->what(), "0/0/1: " + unknown);
        }
        s.stop();
        const std::vector<test::datagram> all = s.gateway.received();
        ASSERT_FALSE(all.empty());
        if (r.by_stop)
            EXPECT_EQ(all.back().service(), test::DISCONNECT_REQUEST) << "nothing leaves after it";
        else
            EXPECT_EQ(s.gateway.count(test::DISCONNECT_REQUEST), 0u) << "the tunnel was closed already";
        EXPECT_EQ(test::without_line_numbers(s.err.text()), (r.by_stop ? "" : ended) + (r.callback ? reported : ""));
    }
}

/// The text of the not_connected that a caller in the background ended with.
std::string waiting_refusal(in_background& caller)
{
    if (!caller.outcome())
        return "still waiting";
    const auto refused = caller.thrown();
    if (!refused)
        return "not refused";
    EXPECT_EQ(refused->code(), boost::asio::error::not_connected);
    return refused->what();
}

// A refused call keeps not_connected, which callers compare, and says why.
TEST(connection_confirmation, a_late_one_belongs_to_the_write_that_gave_up_not_to_the_next_identical_one)
{
    knx::engine_timing quick;
    quick.confirmation_timeout = 300ms;
    const test::short_timers shortened(quick);
    struct row
    {
        const char* what;
        bool late_positive;                                // the first write's confirmation, after it gave up
        bool second_confirmed;                             // then the second's own, positive
        std::optional<knx::delivery_error> second_outcome; // none: it returns
    };
    const row rows[] = {
        // Dropped by the interface, never on the line: never told it was.
        {"the second dropped", true, false, knx::delivery_error::no_confirmation},
        // On the line and acknowledged there: never told it was not.
        {"the first's negative, late", false, true, std::nullopt},
    };
    for (const row& r : rows)
    {
        SCOPED_TRACE(r.what);
        unconfirmed_session s;
        ASSERT_TRUE(s.connected_past_marker());
        const auto first = thrown_by([&s] { s.connection.set<knx::dpt_1_001>(knx::group("0/0/1"), true); });
        ASSERT_TRUE(first);
        EXPECT_EQ(first->code(), knx::delivery_error::no_confirmation);

        in_background writer([&s] { s.connection.set<knx::dpt_1_001>(knx::group("0/0/1"), true); });
        const auto requests = s.gateway.wait_for(test::TUNNELING_REQUEST, DEADLINE, 1);
        ASSERT_TRUE(requests);
        const bytes frame = all_of(s.gateway, test::TUNNELING_REQUEST)[0].data;
        s.gateway.send_request(test::confirmation_of(frame, r.late_positive), s.data_port());
        if (r.second_confirmed)
            s.gateway.send_request(test::confirmation_of(requests->data), s.data_port());
        ASSERT_TRUE(writer.outcome());
        const auto second = writer.thrown();
        if (r.second_outcome)
        {
            ASSERT_TRUE(second);
            EXPECT_EQ(second->code(), *r.second_outcome) << second->what();
        }
        else
            EXPECT_FALSE(second) << second->what();
        s.stop();
    }
}

TEST(connection_confirmation, one_later_than_its_window_settles_the_write_in_flight)
{
    knx::engine_timing quick;
    quick.confirmation_timeout = 300ms;
    quick.late_confirmation_window = 500ms;
    const test::short_timers shortened(quick);
    unconfirmed_session s;
    ASSERT_TRUE(s.connected_past_marker());
    ASSERT_TRUE(thrown_by([&s] { s.connection.set<knx::dpt_1_001>(knx::group("0/0/1"), true); }));
    // The first write's window, counted from its give-up, is over.
    std::this_thread::sleep_for(600ms);
    in_background writer([&s] { s.connection.set<knx::dpt_1_001>(knx::group("0/0/1"), true); });
    const auto request = s.gateway.wait_for(test::TUNNELING_REQUEST, DEADLINE, 1);
    ASSERT_TRUE(request);
    s.gateway.send_request(test::confirmation_of(request->data), s.data_port());
    ASSERT_TRUE(writer.outcome());
    EXPECT_FALSE(writer.thrown()) << writer.thrown()->what();
    s.stop();
}

TEST(connection_confirmation, the_oldest_of_the_writes_that_gave_up_takes_a_late_one)
{
    knx::engine_timing quick;
    quick.confirmation_timeout = 2000ms;
    quick.late_confirmation_window = 3000ms;
    const test::short_timers shortened(quick);
    unconfirmed_session s;
    ASSERT_TRUE(s.connected_past_marker());
    const auto write = [&s] { s.connection.set<knx::dpt_1_001>(knx::group("0/0/1"), true); };
    // Two identical writes give up, 2 s apart, and a third waits.
    ASSERT_TRUE(thrown_by(write));
    const auto first_gave_up = steady_clock::now();
    ASSERT_TRUE(thrown_by(write));
    in_background writer(write);
    const auto requests = s.gateway.wait_for(test::TUNNELING_REQUEST, DEADLINE, 2);
    ASSERT_TRUE(requests);
    const std::vector<test::datagram> sent = all_of(s.gateway, test::TUNNELING_REQUEST);
    s.gateway.send_request(test::confirmation_of(sent[0].data), s.data_port());
    // The first's window is over, the second's is not, and the third still waits.
    std::this_thread::sleep_until(first_gave_up + quick.late_confirmation_window + 300ms);
    s.gateway.send_request(test::confirmation_of(sent[1].data), s.data_port());
    ASSERT_TRUE(writer.outcome());
    const auto third = writer.thrown();
    ASSERT_TRUE(third) << "told it was confirmed by the second write's confirmation";
    EXPECT_EQ(third->code(), knx::delivery_error::no_confirmation);
    s.stop();
}

TEST(connection_confirmation, a_request_whose_confirmation_came_is_answered_by_it_though_its_acknowledgements_are_lost)
{
    struct row
    {
        const char* what;
        bool positive;
        bool read;
    };
    for (const row& r : {row{"a write confirmed", true, false}, row{"a write confirmed negatively", false, false},
                         row{"a read confirmed and answered", true, true}})
    {
        SCOPED_TRACE(r.what);
        session s;
        ASSERT_TRUE(s.connected_past_marker());
        s.gateway.acknowledge_requests(false);
        bool answered = false;
        unsigned char value = 0;
        in_background caller([&] {
            if (r.read)
                answered = s.connection.get<knx::dpt_5_001>(knx::group("0/0/1"), value);
            else
                s.connection.set<knx::dpt_1_001>(knx::group("0/0/1"), true);
        });
        const auto request = s.gateway.wait_for(test::TUNNELING_REQUEST, DEADLINE);
        ASSERT_TRUE(request);
        s.gateway.send_request(test::confirmation_of(request->data, r.positive), s.data_port());
        if (r.read)
            s.gateway.send_request(test::tunneling_request(group_value("0/0/1"), {0x40, 42}), s.data_port());
        // Neither the request nor its repeat is acknowledged: the connection ends.
        ASSERT_TRUE(s.gateway.wait_for(test::DISCONNECT_REQUEST, DEADLINE));
        ASSERT_TRUE(caller.outcome());
        const auto failure = caller.thrown();
        if (r.read)
        {
            EXPECT_FALSE(failure) << failure->what();
            EXPECT_TRUE(answered);
            EXPECT_EQ(value, 42);
        }
        else if (r.positive)
            EXPECT_FALSE(failure) << failure->what();
        else
        {
            ASSERT_TRUE(failure);
            EXPECT_EQ(failure->code(), knx::delivery_error::negative_confirmation) << failure->what();
        }
        s.stop();
    }
}

TEST(connection, a_lost_request_is_repeated_a_second_after_it_wherever_it_falls)
{
    // Each write waits 200 ms for its confirmation, so whenever the request
    // timer looks it finds one waiting and is armed for its far confirmation
    // deadline. The losses fall more than a second after the timer last
    // looked (the previous repeat's acknowledgement deadline).
    knx::engine_timing slow_line;
    slow_line.confirmation_timeout = 10000ms;
    const test::short_timers shortened(slow_line);
    const std::set<int> lost{0, 8, 18};
    std::set<int> seen; // on the gateway's thread
    session s;
    test::line_model line;
    line.delay = 200ms;
    s.gateway.model_line(line);
    s.gateway.acknowledge_with([&](const test::datagram& d, std::size_t) {
        const int sequence = d.data[8];
        return lost.count(sequence) && seen.insert(sequence).second ? -1 : 0;
    });
    ASSERT_TRUE(s.connected_past_marker());
    for (int i = 0; i < 20; ++i)
        s.connection.set<knx::dpt_5_001>(knx::group("0/0/1"), static_cast<unsigned char>(i));
    s.stop();
    std::map<int, std::vector<steady_clock::time_point> > sent;
    for (const test::datagram& d : all_of(s.gateway, test::TUNNELING_REQUEST))
        sent[d.data[8]].push_back(d.at);
    for (int sequence : lost)
    {
        SCOPED_TRACE("sequence counter " + std::to_string(sequence));
        ASSERT_EQ(sent[sequence].size(), 2u);
        // Times of arrival at the gateway, each late by its own scheduling:
        // the lower bound allows for the first arriving later than the repeat.
        const double after = seconds_between(sent[sequence][0], sent[sequence][1]);
        EXPECT_GE(after, 0.9);
        EXPECT_LT(after, 1.0 + test::slack);
    }
    EXPECT_EQ(s.err.text(), "");
}

TEST(connection, a_gateway_that_never_repeats_a_lost_request_is_followed_past_the_gap)
{
    session s;
    ASSERT_TRUE(s.connected_past_marker());
    test::inbox<int> heard;
    s.connection.listen<knx::dpt_5_001>(knx::group("0/0/5"), [&heard](unsigned char& v) { heard.add(v); });
    // Its request 1 is lost on the way, and it goes on after its second
    // without repeating it.
    s.gateway.send_request(test::tunneling_request(group_value("0/0/5"), {0x80, 1}), test::free_udp_port());
    std::this_thread::sleep_for(1100ms);
    for (std::uint8_t v = 2; v <= 4; ++v)
    {
        s.gateway.send_request(test::tunneling_request(group_value("0/0/5"), {0x80, v}), s.data_port());
        ASSERT_TRUE(s.gateway.wait_for(test::TUNNELING_ACK, DEADLINE, v - 1u));
    }
    ASSERT_TRUE(heard.wait_for_size(3, DEADLINE));
    EXPECT_EQ(heard.taken(), (std::vector<int>{2, 3, 4}));
    // Its confirmation of our write, taken in its turn too.
    const auto asked = steady_clock::now();
    s.connection.set<knx::dpt_1_001>(knx::group("0/0/1"), true);
    EXPECT_LT(seconds_between(asked, steady_clock::now()), 1.0);
    s.stop();
    EXPECT_EQ(test::without_line_numbers(s.err.text()),
              test::report("parser.cpp", "take_in_turn", "the gateway's requests 1 to 1 never came: going on from 2"));
}

TEST(connection, a_slow_callback_holds_back_no_acknowledgement)
{
    session s;
    ASSERT_TRUE(s.connected_past_marker());
    std::atomic<bool> called{false};
    s.connection.listen<knx::dpt_1_001>(knx::group("0/0/5"), [&called](bool&) {
        called = true;
        std::this_thread::sleep_for(2500ms);
    });
    const auto sent = steady_clock::now();
    s.gateway.send_request(test::tunneling_request(group_value("0/0/5"), {0x81}), s.data_port());
    const auto ack = s.gateway.wait_for(test::TUNNELING_ACK, DEADLINE, 1);
    ASSERT_TRUE(ack);
    // Before the gateway's repeat time, while the callback still runs.
    EXPECT_LT(seconds_between(sent, ack->at), 1.0);
    ASSERT_TRUE(test::eventually([&called] { return called.load(); }));
    // The tunnel lives on: the write after the callback goes through.
    s.connection.set<knx::dpt_1_001>(knx::group("0/0/1"), true);
    s.stop();
    EXPECT_EQ(s.gateway.count(test::TUNNELING_REQUEST), 1u) << "a request was repeated";
    EXPECT_EQ(s.err.text(), "");
}

TEST(connection, a_refused_call_says_why_there_is_no_connection)
{
    const auto refusal = [](knx::connection& client) {
        const auto refused = thrown_by([&client] { client.set<knx::dpt_1_001>(knx::group("0/0/1"), true); });
        if (!refused)
            return std::string("not refused");
        EXPECT_EQ(refused->code(), boost::asio::error::not_connected);
        return std::string(refused->what());
    };
    const std::string not_connected = ": Transport endpoint is not connected";
    {
        session s;
        const std::string gateway = "127.0.0.1:" + std::to_string(s.gateway.port());
        EXPECT_EQ(refusal(s.connection), "the gateway " + gateway + " is not resolved yet" + not_connected);
    }
    {
        // A gateway that never answers: a socket that only listens.
        unsigned short silent_port = 0;
        const int silent = test::bound_udp_socket("127.0.0.1", 0, &silent_port);
        test::client client(silent_port);
        client.start();
        const std::string expected =
            "no answer to the CONNECT_REQUEST from 127.0.0.1:" + std::to_string(silent_port) + not_connected;
        std::string seen;
        test::eventually([&] { return (seen = refusal(client.connection)) == expected; }, DEADLINE);
        EXPECT_EQ(seen, expected);
        client.stop();
        ::close(silent);
    }
    {
        session s;
        s.gateway.connect_status(0x24);
        s.start();
        ASSERT_TRUE(test::wait_for_text(s.err, "connection refused: "));
        EXPECT_EQ(refusal(s.connection), "127.0.0.1:" + std::to_string(s.gateway.port()) +
                                             " refused the connection: E_NO_MORE_CONNECTIONS (0x24)" + not_connected);
    }
    {
        // Said once, though the gateway repeats its request; the callers
        // waiting for the request in flight and for their turn read it too.
        session s;
        ASSERT_TRUE(s.connected_past_marker());
        const auto in_flight = write_in_flight(s, knx::group("0/0/1"));
        ASSERT_TRUE(in_flight);
        in_background queued([&s] { s.connection.set<knx::dpt_1_001>(knx::group("0/0/2"), true); });
        std::this_thread::sleep_for(100ms);
        for (std::size_t sent = 1; sent <= 2; ++sent)
        {
            s.gateway.send(test::hex("06 10 02 09 00 10 07 00 08 01 7F 00 00 01 0E 57"), s.control_port());
            ASSERT_TRUE(s.gateway.wait_for(test::DISCONNECT_RESPONSE, DEADLINE, sent - 1));
        }
        const std::string why = "the gateway ended the connection (DISCONNECT_REQUEST for channel 7)";
        EXPECT_EQ(waiting_refusal(*in_flight), why + not_connected) << "the request in flight";
        EXPECT_EQ(waiting_refusal(queued), why + not_connected) << "one waiting its turn";
        EXPECT_EQ(refusal(s.connection), why + not_connected);
        s.stop();
        EXPECT_EQ(test::without_line_numbers(s.err.text()),
                  test::report("connection_private.cpp", "ended_by_gateway", why));
    }
    {
        session s;
        ASSERT_TRUE(s.connected_past_marker());
        s.gateway.acknowledge_requests(false);
        const std::string why =
            "no acknowledgement for sequence counter 0 after its repeat (request to 0/0/1): the connection ends";
        in_background queued([&] {
            // Behind the one given up.
            ASSERT_TRUE(s.gateway.wait_for(test::TUNNELING_REQUEST, DEADLINE));
            s.connection.set<knx::dpt_1_001>(knx::group("0/0/2"), true);
        });
        EXPECT_EQ(refusal(s.connection), why + not_connected) << "the request given up";
        EXPECT_EQ(waiting_refusal(queued), why + not_connected) << "one waiting its turn";
        EXPECT_EQ(refusal(s.connection), why + not_connected) << "a later one";
    }
    {
        // One waiting its turn behind a write whose repeat gets through.
        session s;
        ASSERT_TRUE(s.connected_past_marker());
        lose_each_first_transmission(s.gateway);
        in_background first([&s] { s.connection.set<knx::dpt_1_001>(knx::group("0/0/1"), true); });
        ASSERT_TRUE(s.gateway.wait_for(test::TUNNELING_REQUEST, DEADLINE));
        in_background queued([&s] { s.connection.set<knx::dpt_1_001>(knx::group("0/0/2"), true); });
        std::this_thread::sleep_for(100ms);
        std::thread stopper([&s] { s.stop(); });
        EXPECT_EQ(waiting_refusal(queued), "stop has begun" + not_connected) << "one waiting its turn";
        ASSERT_TRUE(s.gateway.wait_for(test::DISCONNECT_REQUEST, DEADLINE));
        EXPECT_EQ(refusal(s.connection), "stop has begun" + not_connected);
        stopper.join();
    }
    {
        // Port 0 takes no datagram: the send fails in the kernel.
        test::client client(0);
        client.start();
        const std::string expected =
            "the CONNECT_REQUEST to 127.0.0.1:0 failed: send_to: Invalid argument" + not_connected;
        std::string seen;
        test::eventually([&] { return (seen = refusal(client.connection)) == expected; }, DEADLINE);
        EXPECT_EQ(seen, expected);
        client.stop();
        EXPECT_EQ(test::without_line_numbers(client.err.text()),
                  test::report("connection_private.cpp", "send_connect_request",
                               "connect request failed: send_to: Invalid argument"));
    }
}

TEST(connection, a_frame_larger_than_a_requests_record_is_refused_whole)
{
    session s;
    ASSERT_TRUE(s.connected_past_marker());
    knx::connection_private& engine = s.engine();
    // As a read waits: no L_Data.con can match a length beyond the 4 bits read there.
    const auto deliver = [&engine](const bytes& frame) {
        return thrown_by([&] {
            engine.deliver(boost::asio::const_buffers_1(frame.data(), frame.size()),
                           knx::detail::wait_for::acknowledgement);
        });
    };
    // Writes of 45 and 44 octets after the APCI's: 65 and 64 bytes in all.
    const std::size_t capacity = knx::detail::delivery::CAPACITY;
    const bytes beyond = test::tunneling_request(group_value("0/0/1"), bytes(capacity - 19, 0x55), 0, 7, 0x11);
    const bytes fits = test::tunneling_request(group_value("0/0/1"), bytes(capacity - 20, 0x55), 0, 7, 0x11);
    const auto refused = deliver(beyond);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->code(), boost::asio::error::message_size);
    EXPECT_STREQ(refused->what(), "a frame of 65 bytes for a request's record of 64: Message too long");
    EXPECT_FALSE(deliver(fits));
    s.stop();
    const std::vector<test::datagram> sent = all_of(s.gateway, test::TUNNELING_REQUEST);
    ASSERT_EQ(sent.size(), 1u) << "nothing of the larger one left";
    EXPECT_EQ(sent[0].data.size(), capacity);
    EXPECT_EQ(sent[0].data[8], 0) << "the first counter";
}

TEST(connection, a_refusals_status_is_named_with_its_number_in_the_report_and_the_refusal)
{
    // Every status of the protocol by its name, whether or not the CONNECT_RESPONSE's
    // own table has it; a code without one as UNKNOWN.
    const std::pair<std::uint8_t, const char*> rows[] = {
        {0x01, "E_HOST_PROTOCOL_TYPE (0x01)"},
        {0x02, "E_VERSION_NOT_SUPPORTED (0x02)"},
        {0x04, "E_SEQUENCE_NUMBER (0x04)"},
        {0x21, "E_CONNECTION_ID (0x21)"},
        {0x22, "E_CONNECTION_TYPE (0x22)"},
        {0x23, "E_CONNECTION_OPTION (0x23)"},
        {0x24, "E_NO_MORE_CONNECTIONS (0x24)"},
        {0x25, "E_NO_MORE_UNIQUE_CONNECTIONS (0x25)"},
        {0x26, "E_DATA_CONNECTION (0x26)"},
        {0x27, "E_KNX_CONNECTION (0x27)"},
        {0x29, "E_TUNNELLING_LAYER (0x29)"},
        {0x03, "UNKNOWN (0x03)"},
        {0x28, "UNKNOWN (0x28)"},
        {0x5A, "UNKNOWN (0x5A)"},
        {0xFF, "UNKNOWN (0xFF)"},
    };
    knx::engine_timing quick;
    quick.disconnect_pause = 100ms;
    const test::short_timers shortened(quick);
    for (const auto& [status, name] : rows)
    {
        session s;
        s.gateway.connect_status(status);
        ASSERT_EQ(s.connect_status(), status) << name;
        const auto refused = thrown_by([&s] { s.connection.set<knx::dpt_1_001>(knx::group("0/0/1"), true); });
        ASSERT_TRUE(refused) << name;
        EXPECT_EQ(std::string(refused->what()), "127.0.0.1:" + std::to_string(s.gateway.port()) +
                                                    " refused the connection: " + name +
                                                    ": Transport endpoint is not connected");
        s.stop();
        EXPECT_EQ(test::without_line_numbers(s.err.text()),
                  test::report("parser.cpp", "parse_connect_response", std::string("connection refused: ") + name));
    }
}

TEST(connection, a_connect_request_nobody_answers_is_reported_once_and_a_tunnel_granted_after_is_closed_at_once)
{
    EXPECT_EQ(knx::engine_timing().connect_timeout, 10s);
    knx::engine_timing timing;
    timing.connect_timeout = 1000ms;
    timing.first_heartbeat = 300ms; // a timer of its own
    timing.disconnect_pause = 500ms;
    const test::short_timers shortened(timing);
    struct row
    {
        const char* what;
        std::chrono::milliseconds answer; // from the CONNECT_REQUEST to its response
    };
    const row rows[] = {
        {"never answered", 1h},
        {"answered after the wait", 1100ms},
    };
    for (const row& r : rows)
    {
        session s;
        s.gateway.answer_connect_after(r.answer);
        // A program that only listens: nothing else would ever tell it.
        s.connection.listen<knx::dpt_1_001>(knx::group("0/0/1"), [](bool&) {});
        const auto started = steady_clock::now();
        s.start();
        const auto request = s.gateway.wait_for(test::CONNECT_REQUEST, DEADLINE);
        ASSERT_TRUE(request) << r.what;
        const std::string why =
            "no answer to the CONNECT_REQUEST from 127.0.0.1:" + std::to_string(s.gateway.port()) + " within 1 s";
        ASSERT_TRUE(test::wait_for_text(s.err, why)) << r.what;
        const auto told = steady_clock::now();
        EXPECT_GE(seconds_between(started, told), 1.0) << r.what;
        EXPECT_LT(seconds_between(request->at, told), 1.0 + test::slack) << r.what;
        const auto refused = thrown_by([&s] { s.connection.set<knx::dpt_1_001>(knx::group("0/0/1"), true); });
        ASSERT_TRUE(refused) << r.what;
        EXPECT_EQ(refused->code(), boost::asio::error::not_connected) << r.what;
        EXPECT_EQ(std::string(refused->what()), why + ": Transport endpoint is not connected") << r.what;

        if (r.answer < 1min)
        {
            // The tunnel granted after the wait is closed at once, before stop.
            const auto disconnect = s.gateway.wait_for(test::DISCONNECT_REQUEST, DEADLINE);
            ASSERT_TRUE(disconnect) << r.what << ": the granted tunnel is left open";
            const double after = seconds_between(request->at, disconnect->at);
            EXPECT_GE(after, seconds(r.answer)) << r.what;
            EXPECT_LT(after, seconds(r.answer) + 1.0) << r.what;
            EXPECT_EQ(test::to_hex(disconnect->data),
                      "06 10 02 09 00 10 07 00 08 01 7F 00 00 01 " + port_hex(s.control_port()))
                << r.what;
            EXPECT_TRUE(test::refused_as_not_connected([&s] {
                s.connection.set<knx::dpt_1_001>(knx::group("0/0/1"), true);
            })) << r.what;
        }
        else
        {
            // Said once, and the request is not sent again.
            std::this_thread::sleep_for(2 * timing.connect_timeout);
        }
        s.stop();
        std::vector<unsigned short> services;
        for (const test::datagram& d : s.gateway.received())
            services.push_back(d.service());
        const std::vector<unsigned short> expected =
            r.answer < 1min ? std::vector<unsigned short>{test::CONNECT_REQUEST, test::DISCONNECT_REQUEST}
                            : std::vector<unsigned short>{test::CONNECT_REQUEST};
        EXPECT_EQ(services, expected) << r.what;
        EXPECT_EQ(test::without_line_numbers(s.err.text()),
                  test::report("connection_private.cpp", "connect_unanswered", why))
            << r.what;
    }
}

TEST(connection, a_connect_wait_reports_nothing_after_an_answer_a_failed_send_or_once_stop_has_begun)
{
    knx::engine_timing timing;
    timing.connect_timeout = 1000ms;
    const test::short_timers shortened(timing);
    {
        // Answered within the wait: the connection serves beyond it.
        session s;
        s.gateway.answer_connect_after(500ms);
        ASSERT_TRUE(s.connected_past_marker());
        std::this_thread::sleep_for(2 * timing.connect_timeout);
        s.connection.set<knx::dpt_1_001>(knx::group("0/0/1"), true);
        s.stop();
        EXPECT_EQ(s.gateway.count(test::TUNNELING_REQUEST), 1u);
        EXPECT_EQ(s.err.text(), "");
    }
    {
        // The CONNECT_REQUEST could not be sent (port 0 takes no datagram):
        // that was reported, and no answer is waited for.
        test::client client(0);
        client.start();
        ASSERT_TRUE(test::wait_for_text(client.err, "connect request failed: "));
        std::this_thread::sleep_for(2 * timing.connect_timeout);
        const auto refused = thrown_by([&client] { client.connection.set<knx::dpt_1_001>(knx::group("0/0/1"), true); });
        ASSERT_TRUE(refused);
        EXPECT_STREQ(refused->what(), "the CONNECT_REQUEST to 127.0.0.1:0 failed: send_to: Invalid argument: "
                                      "Transport endpoint is not connected");
        client.stop();
        EXPECT_EQ(test::without_line_numbers(client.err.text()),
                  test::report("connection_private.cpp", "send_connect_request",
                               "connect request failed: send_to: Invalid argument"));
    }
    {
        // Stop begins before the wait ends, which its two seconds' pause outlasts.
        session s;
        s.gateway.answer_connect_after(1h);
        s.start();
        ASSERT_TRUE(s.gateway.wait_for(test::CONNECT_REQUEST, DEADLINE));
        s.stop();
        const auto refused = thrown_by([&s] { s.connection.set<knx::dpt_1_001>(knx::group("0/0/1"), true); });
        ASSERT_TRUE(refused);
        EXPECT_STREQ(refused->what(), "stop has begun: Transport endpoint is not connected");
        EXPECT_EQ(s.err.text(), "");
    }
}

} // namespace
