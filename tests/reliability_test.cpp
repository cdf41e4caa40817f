#include "client.hpp"
#include "fake_gateway.hpp"
#include "knxd.hpp"
#include "support.hpp"

#include <gtest/gtest.h>

#include <boost/system/system_error.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

// Fault and load behaviour of a whole connection on loopback: a gateway that
// vanishes, a flood of garbage, a long run of telegrams, and sends racing
// between the client's thread and the worker's.

namespace
{

using namespace std::chrono_literals;
typedef std::chrono::steady_clock steady;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool SANITIZED = true;
#else
constexpr bool SANITIZED = false;
#endif

/// Resident memory of this process in KiB.
long resident_kib()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.compare(0, 6, "VmRSS:") == 0)
            return std::stol(line.substr(6));
    return -1;
}

double seconds_since(steady::time_point start) { return std::chrono::duration<double>(steady::now() - start).count(); }

constexpr std::uint8_t CHANNEL = 7;

/// A client without a log, its standard output and error as given.
test::client_options unlogged(test::output out, test::output err)
{
    return test::client_options().without_log().output_to(out, err);
}

std::uint16_t binary(const knx::group& address) { return address.get_binary(); }

/// "from 1.1.1 to 0/1/2 size 2 value ...", nothing missing, nothing joined.
bool is_telegram_line(const std::string& line)
{
    unsigned part[7];
    int value_at = -1;
    std::sscanf(line.c_str(), "from %u.%u.%u to %u/%u/%u size %u value %n", &part[0], &part[1], &part[2], &part[3],
                &part[4], &part[5], &part[6], &value_at);
    return value_at > 0 && line.find("from ", 1) == std::string::npos;
}

/// How many lines of `text` hold `part`.
std::size_t lines_holding(const std::string& text, const std::string& part)
{
    std::size_t n = 0;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);)
        n += line.find(part) != std::string::npos;
    return n;
}

/**
 * What a client must still do once its gateway is gone, whose last request
 * was acknowledged: the next write waits a second for its acknowledgement,
 * is sent again, waits another and fails, which ends the connection with one
 * report; every later write and read fails at once, and the handle stops in
 * its pause. Prints the figures under `what`.
 */
void expect_bounded_after_loss(const char* what, test::client& session, const test::capture& err)
{
    const knx::group address(0, 0, 1);
    const steady::time_point start = steady::now();
    EXPECT_TRUE(test::refused_as_not_connected([&] { session.connection.set<knx::dpt_5_001>(address, 1); }));
    const double first_write = seconds_since(start);
    EXPECT_GE(first_write, 2.0);
    EXPECT_LT(first_write, 2.0 + test::slack);

    const steady::time_point later = steady::now();
    bool value = true;
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(test::refused_as_not_connected([&] { session.connection.set<knx::dpt_5_001>(address, 2); }));
    EXPECT_TRUE(
        test::refused_as_not_connected([&] { session.connection.get<knx::dpt_1_001>(knx::group(0, 0, 2), value); }));
    const double later_time = seconds_since(later);
    EXPECT_LT(later_time, 0.9); // at once, not after a second's wait for an acknowledgement
    EXPECT_TRUE(value);

    const double stop_time = session.stop();
    EXPECT_GE(stop_time, 2.0);
    EXPECT_LT(stop_time, 2.0 + test::slack);
    EXPECT_EQ(lines_holding(err.text(), "no acknowledgement for sequence counter "), 1u) << err.text();
    EXPECT_EQ(lines_holding(err.text(), "the connection ends"), 1u) << err.text();
    std::printf("%s: the first write failed after %.3f s, four more operations in %.3f s; stop took %.3f s\n", what,
                first_write, later_time, stop_time);
}

} // namespace

TEST(reliability, gateway_that_vanishes_leaves_operations_bounded_and_stop_prompt)
{
    auto gateway = std::make_unique<test::fake_gateway>(CHANNEL);
    test::client session(gateway->port(), unlogged(test::output::discard, test::output::keep));
    ASSERT_TRUE(session.connected());
    gateway.reset();

    expect_bounded_after_loss("vanished fake gateway", session, session.err);
}

TEST(reliability, knxd_killed_mid_session_leaves_operations_bounded_and_stop_prompt)
{
    if (!test::knxd_unavailable().empty())
        GTEST_SKIP() << test::knxd_unavailable();
    // Two clients at once: the test captures their output, from before either starts.
    const test::capture out(std::cout, test::output::discard);
    const test::capture reports(std::cerr);

    auto server = std::make_unique<test::knxd>();
    test::client writer(server->port(), unlogged(test::output::pass, test::output::pass));
    test::client reader(server->port(), unlogged(test::output::pass, test::output::pass));
    ASSERT_TRUE(writer.connected());
    ASSERT_TRUE(reader.connected());

    // Both tunnels carry traffic: a write of one reaches the other's listener.
    const knx::group address(0, 0, 1);
    test::inbox<unsigned char> heard;
    reader.connection.listen<knx::dpt_5_001>(address, heard.callback());
    const steady::time_point deadline = steady::now() + 15s;
    while (!heard.wait_for_size(1, 200ms) && steady::now() < deadline)
    {
        try
        {
            writer.connection.set<knx::dpt_5_001>(address, 0x41);
        }
        catch (const boost::system::system_error&)
        {
        }
    }
    ASSERT_FALSE(heard.taken().empty()) << "no telegram passed knxd";
    // knxd acknowledges a write before it passes it on, so the last one's
    // acknowledgement is on its way; let it be taken.
    std::this_thread::sleep_for(100ms);

    const steady::time_point kill = steady::now();
    server.reset();
    const double kill_time = seconds_since(kill);

    expect_bounded_after_loss("knxd killed", writer, reports);
    const double reader_stop = reader.stop();
    EXPECT_LT(reader_stop, 4.0);
    std::printf("knxd killed: knxd ended in %.3f s; the listening client stopped in %.3f s\n", kill_time, reader_stop);
}

TEST(reliability, garbage_flood_from_gateway_and_foreign_address_loses_no_valid_telegram)
{
    test::fake_gateway gateway(CHANNEL);
    test::client session(gateway.port(), unlogged(test::output::discard, test::output::discard));
    ASSERT_TRUE(session.connected());
    const knx::group address(0, 0, 9);
    test::inbox<unsigned char> listened;
    test::inbox<std::string> texts;
    session.connection.listen<knx::dpt_5_001>(address, listened.callback());
    session.connection.listen<knx::dpt_16_000>(address, texts.callback());

    std::mt19937 random(20240229);
    const auto noise = [&](std::size_t size) {
        test::bytes data(size);
        for (std::uint8_t& byte : data)
            byte = static_cast<std::uint8_t>(random());
        return data;
    };
    const std::uint16_t group = binary(address);
    // Each kind fails a different check, or is a valid telegram from a host
    // other than the gateway, which must never be taken.
    const std::vector<std::function<test::bytes()>> garbage{
        [&] {
            test::bytes d = noise(1 + random() % 64);
            d[0] = 0x05;
            return d;
        },
        [&] { return noise(1 + random() % 3); },
        [&] { return test::bytes(); },
        [&] {
            test::bytes d = test::tunneling_request(group, {0x80, 0xEE});
            d[1] = 0x11;
            return d;
        },
        [&] {
            test::bytes d = test::tunneling_request(group, {0x80, 0xEE});
            d[5] += 1;
            return d;
        },
        [&] {
            test::bytes d = test::tunneling_request(group, {0x80, 0xEE});
            d.push_back(0);
            return d;
        },
        [&] {
            test::bytes d = test::tunneling_request(group, {0x80, 0xEE});
            d.pop_back();
            return d;
        },
        [&] {
            test::bytes d = noise(4096);
            d[0] = 0x06;
            d[1] = 0x10;
            d[4] = 0x10;
            d[5] = 0x00;
            return d;
        },
        [&] {
            test::bytes d = test::tunneling_request(group, test::bytes(5000 - 20, 0xEE));
            return d;
        },
        [&] {
            test::bytes d = noise(20000);
            d[0] = 0x06;
            d[1] = 0x10;
            d[2] = 0x04;
            d[3] = 0x20;
            return d;
        },
    };

    const std::size_t valid = 300;
    std::size_t garbage_sent = 0;
    for (std::size_t i = 0; i < valid; ++i)
    {
        for (int burst = 0; burst < 6; ++burst)
        {
            const test::bytes junk = garbage[random() % garbage.size()]();
            const bool to_control = random() % 2;
            const unsigned short port = to_control ? gateway.client_control_port() : gateway.client_data_port();
            // Large garbage never leaves the loopback burst too big to buffer.
            if (junk.size() > 4096 && burst > 0)
                continue;
            gateway.send(junk, port);
            gateway.send_foreign(junk, port);
            gateway.send_foreign(test::tunneling_request(group, {0x80, 0xEE}), port);
            garbage_sent += 3;
        }
        gateway.send_request(test::tunneling_request(group, {0x80, static_cast<std::uint8_t>(i)}),
                             i % 2 ? gateway.client_control_port() : gateway.client_data_port());
        if (!listened.wait_for_size(i + 1, test::patience))
            break;
    }
    listened.wait_for_size(valid, test::patience);
    const std::vector<unsigned char> values = listened.taken();
    // The text listener runs after the byte listener, for every telegram.
    EXPECT_TRUE(texts.wait_for_size(values.size(), test::patience));
    session.stop();

    ASSERT_EQ(values.size(), valid);
    for (std::size_t i = 0; i < valid; ++i)
        ASSERT_EQ(values[i], static_cast<unsigned char>(i)) << "telegram " << i;
    std::printf("garbage flood: %zu garbage datagrams, %zu of %zu valid telegrams delivered, %zu lost\n", garbage_sent,
                values.size(), valid, valid - values.size());
}

TEST(reliability, acknowledged_telegram_stream_arrives_whole_in_order_without_memory_growth)
{
    test::fake_gateway gateway(CHANNEL);
    test::client session(gateway.port(), unlogged(test::output::discard, test::output::pass));
    ASSERT_TRUE(session.connected());
    gateway.record(false);

    const knx::group address(1, 2, 3);
    std::atomic<std::size_t> received{0}, out_of_order{0};
    session.connection.listen<knx::dpt_7_001>(address, [&](unsigned short& value) {
        if (value != static_cast<unsigned short>(received.load()))
            ++out_of_order;
        ++received;
    });

    // A real gateway sends the next request only once the last is acknowledged.
    const std::size_t total = 100000, warm_up = 2000;
    std::size_t lost = 0;
    long before = 0;
    const steady::time_point start = steady::now();
    for (std::size_t i = 0; i < total; ++i)
    {
        if (i == warm_up)
            before = resident_kib();
        const unsigned short value = static_cast<unsigned short>(i);
        gateway.send_request(
            test::tunneling_request(binary(address),
                                    {0x80, static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value)}, 0,
                                    CHANNEL),
            gateway.client_data_port());
        if (!gateway.wait_for_count(test::TUNNELING_ACK, i + 1 - lost, test::patience))
            ++lost;
    }
    const double elapsed = seconds_since(start);
    const long after = resident_kib();
    const double stop_time = session.stop();

    std::printf("telegram stream: %zu sent, %zu delivered, %zu lost, %zu out of order in %.2f s (%.0f/s); "
                "VmRSS %ld KiB after %zu, %ld KiB after %zu (%+ld KiB); stop %.2f s\n",
                total, received.load(), lost, out_of_order.load(), elapsed, total / elapsed, before, warm_up, after,
                total, after - before, stop_time);
    EXPECT_EQ(lost, 0u);
    EXPECT_EQ(received.load(), total);
    EXPECT_EQ(out_of_order.load(), 0u);
    // Sanitizers keep freed memory in quarantine and in shadow memory, so only
    // a plain build measures the library's own footprint; a sanitized one has
    // its leak checker instead.
    if (!SANITIZED)
    {
        EXPECT_LT(after - before, 1024) << "memory grows with the number of telegrams";
    }
}

TEST(reliability, sends_from_client_and_callback_at_once_stay_whole_and_leave_in_counter_order)
{
    test::fake_gateway gateway(CHANNEL);
    test::client session(gateway.port(), test::client_options().output_to(test::output::keep, test::output::discard));
    ASSERT_TRUE(session.connected());

    const knx::group trigger(0, 1, 1), echo(0, 1, 2), direct(0, 1, 3);
    std::atomic<std::size_t> echoed{0};
    session.connection.listen<knx::dpt_5_001>(trigger, [&](unsigned char& value) {
        session.connection.set<knx::dpt_5_001>(echo, value);
        ++echoed;
    });

    const std::size_t rounds = 5000;
    std::thread peer([&] {
        for (std::size_t i = 0; i < rounds; ++i)
        {
            gateway.send_request(test::tunneling_request(binary(trigger), {0x80, static_cast<std::uint8_t>(i)}, 0,
                                                         CHANNEL),
                                 gateway.client_data_port());
            // The next once this one has been taken: acknowledgements of the
            // confirmations count too, so they cannot tell.
            const steady::time_point deadline = steady::now() + test::patience;
            while (echoed.load() <= i && steady::now() < deadline)
                std::this_thread::yield();
            if (echoed.load() <= i)
                break;
        }
    });
    for (std::size_t i = 0; i < rounds; ++i)
    {
        session.connection.set<knx::dpt_5_001>(direct, static_cast<unsigned char>(i));
        // Keep the gateway's socket from overflowing: a lost datagram would be
        // the kernel's doing, not the library's.
        if (i % 16 == 15)
            gateway.wait_for_count(test::TUNNELING_REQUEST, i + 1 + echoed, 2s);
    }
    peer.join();
    const std::size_t frames = 2 * rounds;
    EXPECT_TRUE(gateway.wait_for_count(test::TUNNELING_REQUEST, frames, test::patience));
    session.stop();

    // Every frame whole, its values in the order each thread sent them.
    std::vector<test::datagram> requests;
    for (const test::datagram& d : gateway.received())
        if (d.service() == test::TUNNELING_REQUEST)
            requests.push_back(d);
    ASSERT_EQ(requests.size(), frames);
    std::map<std::uint16_t, std::vector<std::uint8_t>> by_group;
    // The counters count from 0, one more for each frame on the wire: a
    // gateway drops everything after a counter out of turn.
    std::uint8_t counter = 0;
    for (const test::datagram& d : requests)
    {
        ASSERT_EQ(d.data[8], counter++) << "frame out of counter order: " << test::to_hex(d.data);
        ASSERT_EQ(d.data.size(), 22u) << test::to_hex(d.data);
        ASSERT_EQ(d.data[5], 22) << test::to_hex(d.data);
        ASSERT_EQ(d.data[7], CHANNEL);
        ASSERT_EQ(d.data[10], 0x11);
        by_group[static_cast<std::uint16_t>(d.data[16] << 8 | d.data[17])].push_back(d.data[21]);
    }
    for (const knx::group& g : {echo, direct})
    {
        const std::vector<std::uint8_t>& values = by_group[binary(g)];
        ASSERT_EQ(values.size(), rounds) << g.get_name();
        for (std::size_t i = 0; i < rounds; ++i)
            ASSERT_EQ(values[i], static_cast<std::uint8_t>(i)) << g.get_name() << " frame " << i;
    }

    // Every telegram line and every hex line whole.
    std::size_t telegram_lines = 0;
    std::istringstream lines(session.out.text());
    for (std::string line; std::getline(lines, line);)
    {
        if (line.compare(0, 12, "conneted to ") == 0)
            continue;
        ASSERT_TRUE(is_telegram_line(line)) << line;
        ++telegram_lines;
    }
    // Each frame of ours, its confirmation, and each trigger.
    EXPECT_EQ(telegram_lines, 2 * frames + rounds);

    std::size_t hex_lines = 0;
    for (const std::string& line : session.log_lines())
    {
        const test::bytes datagram = test::log_datagram(line);
        ASSERT_FALSE(datagram.empty()) << line;
        ASSERT_GE(datagram.size(), 6u) << line;
        ASSERT_EQ(datagram.size(), static_cast<std::size_t>(datagram[4] << 8 | datagram[5])) << line;
        ++hex_lines;
    }
    EXPECT_GE(hex_lines, frames + 2 * rounds);
    std::printf("racing sends: %zu frames from the client thread, %zu from callbacks, all whole; "
                "%zu telegram lines, %zu hex lines whole\n",
                rounds, echoed.load(), telegram_lines, hex_lines);
}
