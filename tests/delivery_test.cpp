// The delivery of our tunnelling requests on its own: no socket, no gateway.
// The test's thread is the worker: it runs the io_service and brings the
// gateway's acknowledgements and confirmations; clients submit from threads
// of their own.
#include <connection_private.hpp>

#include "fake_gateway.hpp"
#include "support.hpp"

#include <gtest/gtest.h>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace
{

using namespace std::chrono_literals;
using knx::detail::wait_for;
using std::chrono::steady_clock;
using test::bytes;

double seconds_between(steady_clock::time_point from, steady_clock::time_point to)
{
    return std::chrono::duration<double>(to - from).count();
}

double seconds(std::chrono::milliseconds duration) { return std::chrono::duration<double>(duration).count(); }

/// Our L_Data.req of a 1-bit write (or read) to `group`, its counter left to the delivery.
bytes request_to(const char* group, bool read = false)
{
    return test::tunneling_request(knx::group(group).get_binary(), {std::uint8_t(read ? 0x00 : 0x81)}, 0, 7, 0x11, 0);
}

/// The gateway's L_Data.con of `frame` as the parser notes it.
knx::confirmation confirmation_of(const bytes& frame, bool positive)
{
    const bytes con = test::confirmation_of(frame, positive);
    knx::confirmation noted;
    noted.positive = (con[12] & 0x01) == 0;
    noted.control_field_2 = con[13];
    noted.destination[0] = con[16];
    noted.destination[1] = con[17];
    noted.npdu_size = 2u + con[18];
    std::memcpy(noted.npdu, &con[18], noted.npdu_size);
    return noted;
}

/// Short timers; the acknowledgement timeout and the slack above their
/// defaults, so that a default used in their place shows.
knx::engine_timing short_timing()
{
    knx::engine_timing timing;
    timing.acknowledgement_timeout = 1200ms;
    timing.worker_slack = 600ms;
    timing.confirmation_timeout = 10s;
    return timing;
}

/// One try of the transmitter: the stamped frame and when it was handed over.
struct transmission
{
    bytes data;
    steady_clock::time_point at;
    bool failed;
    std::uint8_t sequence() const { return data.at(8); }
};

/**
 * A delivery over a parser that the gateway has connected on channel 7. Its
 * transmitter records every frame it is given and throws at the `failing`th
 * (counting from 1; 0 for none), as Beast's fail_count does, but that one
 * only; its disconnect is recorded after them.
 */
class bench
{
public:
    typedef std::shared_future<std::optional<boost::system::system_error> > outcome;
    static const boost::system::error_code send_error;

    explicit bench(const knx::engine_timing& timing = short_timing(), std::size_t failing = 0)
        : timing(timing),
          tunnel(test::make_config({})),
          failing(failing),
          outgoing(
              service, tunnel, timing, [this](boost::asio::const_buffers_1 frame) { transmit(frame); },
              [this] { disconnected(); })
    {
        const auto request = test::bytes_of(tunnel.get_connection_request());
        tunnel.parse(boost::asio::const_buffers_1(request.data(), request.size()), true);
        const bytes response = {0x06, 0x10, 0x02, 0x06, 0x00, 0x14, 0x07, 0x00, 0x08, 0x01,
                                0x7F, 0x00, 0x00, 0x01, 0x0E, 0x57, 0x04, 0x04, 0x11, 0x01};
        tunnel.parse(boost::asio::const_buffers_1(response.data(), response.size()), false);
    }

    /// A callback's request, submitted on the worker: it never waits.
    steady_clock::time_point submit(const bytes& frame)
    {
        return outgoing.submit(boost::asio::const_buffers_1(frame.data(), frame.size()), wait_for::nothing);
    }

    /// Gives every client still waiting its end, so that no test waits for ever.
    ~bench()
    {
        for (const outcome& client : clients)
            if (client.wait_for(0s) != std::future_status::ready)
            {
                outgoing.drain();
                break;
            }
    }

    /**
     * A client's request, from a thread of its own; what it threw, if
     * anything. Returns once it has left or the client has been told, or
     * after 20 ms, the time the client has had to be queued: a queued
     * request shows nowhere.
     */
    outcome submit_from_client(const bytes& frame, wait_for wait = wait_for::confirmation,
                               std::function<void()> refused = {})
    {
        const std::size_t before = sends().size();
        outcome client =
            std::async(std::launch::async, [this, frame, wait, refused] {
                try
                {
                    outgoing.submit(boost::asio::const_buffers_1(frame.data(), frame.size()), wait, refused);
                }
                catch (const boost::system::system_error& e)
                {
                    return std::optional<boost::system::system_error>(e);
                }
                return std::optional<boost::system::system_error>();
            }).share();
        clients.push_back(client);
        test::eventually([&] { return sends().size() > before || client.wait_for(0s) == std::future_status::ready; },
                         20ms);
        return client;
    }

    /// Runs the worker until `done` holds; false at the deadline.
    bool run_until(const std::function<bool()>& done, std::chrono::milliseconds timeout = test::patience)
    {
        const auto deadline = steady_clock::now() + timeout;
        while (!done())
        {
            if (steady_clock::now() >= deadline)
                return false;
            run_for(5ms);
        }
        return true;
    }

    void run_for(std::chrono::milliseconds duration)
    {
        service.restart();
        if (service.run_for(duration) == 0)
            std::this_thread::sleep_for(1ms);
    }

    bool run_until_sends(std::size_t n)
    {
        return run_until([&] { return sends().size() >= n; });
    }
    bool run_until_disconnected()
    {
        return run_until([&] { return disconnected_at().has_value(); });
    }

    std::vector<transmission> sends() const
    {
        std::lock_guard<std::mutex> lock(mutex);
        return recorded;
    }

    std::optional<steady_clock::time_point> disconnected_at() const
    {
        std::lock_guard<std::mutex> lock(mutex);
        return disconnect;
    }

    unsigned disconnects() const
    {
        std::lock_guard<std::mutex> lock(mutex);
        return disconnect_count;
    }

    const knx::engine_timing timing;
    std::function<void()> on_disconnect; // runs as the DISCONNECT_REQUEST leaves
    boost::asio::io_service service;
    knx::parser tunnel;

private:
    void transmit(boost::asio::const_buffers_1 frame)
    {
        const auto* data = static_cast<const std::uint8_t*>(frame.data());
        std::lock_guard<std::mutex> lock(mutex);
        EXPECT_FALSE(disconnect) << "a request after the DISCONNECT_REQUEST";
        const bool fail = ++tries == failing;
        recorded.push_back({bytes(data, data + boost::asio::buffer_size(frame)), steady_clock::now(), fail});
        if (fail)
            throw boost::system::system_error(send_error);
    }

    void disconnected()
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (!disconnect)
                disconnect = steady_clock::now();
            ++disconnect_count;
        }
        if (on_disconnect)
            on_disconnect();
    }

    mutable std::mutex mutex;
    std::vector<transmission> recorded;
    std::size_t tries = 0;
    const std::size_t failing;
    std::optional<steady_clock::time_point> disconnect;
    unsigned disconnect_count = 0;
    std::vector<outcome> clients;

public:
    knx::detail::delivery outgoing; // last: its transmitter uses the above
};

const boost::system::error_code bench::send_error = make_error_code(boost::asio::error::network_unreachable);

const std::string not_connected = boost::system::error_code(boost::asio::error::not_connected).message();

template <typename Future>
bool ready(const Future& future, std::chrono::milliseconds within = 0ms)
{
    return future.wait_for(within) == std::future_status::ready;
}

std::string report(const std::string& function, const std::string& message)
{
    return test::report("connection_private.cpp", function, message);
}

} // namespace

// A lost acknowledgement brings the repeat one acknowledgement timeout after
// the send it repeats, an error status at once; the repeat's own failure
// ends the connection, a lost one after the repeat's wait. A failed send of
// the repeat counts as sent.
TEST(delivery, the_repeat_leaves_once_and_the_connection_ends_after_its_wait)
{
    struct row
    {
        const char* what;
        int first_status; // -1: lost
        int repeat_status;
        std::size_t failing; // the repeat's send fails
    };
    const std::string lost = "no acknowledgement for sequence counter 0 after its repeat (request to 1/2/3): "
                             "the connection ends";
    const std::string refused = "acknowledgement status " + knx::status_text(0x29) +
                                " for the repeat of sequence counter 0 (request to 1/2/3): the connection ends";
    for (const row& r : {row{"both lost", -1, -1, 0}, row{"an error status, then lost", 0x29, -1, 0},
                         row{"lost, then an error status", -1, 0x29, 0}, row{"the repeat's send fails", -1, -1, 2}})
    {
        SCOPED_TRACE(r.what);
        test::capture err(std::cerr);
        bench b(short_timing(), r.failing);
        std::string said_before_disconnect;
        b.on_disconnect = [&] { said_before_disconnect = err.text(); };
        const auto T = b.timing.acknowledgement_timeout;
        b.submit(request_to("1/2/3"));
        ASSERT_EQ(b.sends().size(), 1u);
        if (r.first_status >= 0)
        {
            b.outgoing.acknowledged(0, std::uint8_t(r.first_status));
            ASSERT_EQ(b.sends().size(), 2u) << "an error status is repeated at once";
        }
        else
            ASSERT_TRUE(b.run_until_sends(2));
        if (r.repeat_status >= 0)
        {
            EXPECT_FALSE(b.disconnected_at());
            b.outgoing.acknowledged(0, std::uint8_t(r.repeat_status));
            EXPECT_TRUE(b.disconnected_at()) << "an error status for the repeat ends it at once";
        }
        else
            ASSERT_TRUE(b.run_until_disconnected());

        const std::vector<transmission> sent = b.sends();
        ASSERT_EQ(sent.size(), 2u);
        EXPECT_EQ(test::to_hex(sent[1].data), test::to_hex(sent[0].data)) << "the same counter";
        EXPECT_EQ(sent[0].sequence(), 0);
        if (r.first_status < 0)
        {
            EXPECT_GE(seconds_between(sent[0].at, sent[1].at), seconds(T));
            EXPECT_LT(seconds_between(sent[0].at, sent[1].at), seconds(T) + test::slack);
        }
        if (r.repeat_status < 0)
        {
            EXPECT_GE(seconds_between(sent[1].at, *b.disconnected_at()), seconds(T));
            EXPECT_LT(seconds_between(sent[1].at, *b.disconnected_at()), seconds(T) + test::slack);
        }
        EXPECT_FALSE(b.tunnel.is_connected());
        EXPECT_TRUE(test::refused_as_not_connected([&b] { b.submit(request_to("1/2/4")); }));

        // Nothing more leaves, however long the worker runs, nor at stop.
        b.run_for(T + 200ms);
        b.outgoing.drain();
        EXPECT_EQ(b.sends().size(), 2u);
        EXPECT_EQ(b.disconnects(), 1u);
        std::string expected;
        if (r.failing)
            expected = report("transmit_repeat", "repeat of sequence counter 0 failed: " + bench::send_error.message());
        expected += report("end_connection", r.repeat_status >= 0 ? refused : lost);
        EXPECT_EQ(test::without_line_numbers(err.text()), expected);
        EXPECT_EQ(test::without_line_numbers(said_before_disconnect), expected) << "said after the DISCONNECT_REQUEST";
    }
}

// An L_Data.con may overtake its TUNNELING_ACK: it is kept, and the request
// settles on the acknowledgement, neither before it nor a confirmation
// timeout after it.
TEST(delivery, a_confirmation_before_its_acknowledgement_settles_on_the_acknowledgement)
{
    struct row
    {
        const char* what;
        wait_for wait;
        bool positive;
        bool throws;
    };
    for (const row& r : {row{"a write, confirmed", wait_for::confirmation, true, false},
                         row{"a write, confirmed negatively", wait_for::confirmation, false, true},
                         row{"a read, confirmed negatively", wait_for::acknowledgement, false, false}})
    {
        SCOPED_TRACE(r.what);
        test::capture err(std::cerr);
        bench b;
        const bytes first = request_to("1/2/3", r.wait == wait_for::acknowledgement);
        std::atomic<bool> refused{false};
        const bench::outcome client = b.submit_from_client(first, r.wait, [&refused] { refused = true; });
        ASSERT_EQ(b.sends().size(), 1u);
        b.submit(request_to("1/2/4"));

        b.outgoing.confirmed(confirmation_of(first, r.positive));
        EXPECT_EQ(b.sends().size(), 1u) << "the next left before the acknowledgement";
        EXPECT_FALSE(ready(client, 50ms)) << "the client was told before the acknowledgement";
        EXPECT_FALSE(refused);

        const auto acknowledged = steady_clock::now();
        b.outgoing.acknowledged(0, 0);
        EXPECT_EQ(b.sends().size(), 2u) << "the next waits for a confirmation that has come";
        ASSERT_TRUE(ready(client, test::patience));
        const std::optional<boost::system::system_error> thrown = client.get();
        EXPECT_LT(seconds_between(acknowledged, steady_clock::now()), seconds(b.timing.confirmation_timeout));
        EXPECT_EQ(bool(thrown), r.throws);
        if (thrown)
        {
            EXPECT_EQ(thrown->code(), knx::delivery_error::negative_confirmation);
        }
        EXPECT_EQ(refused, r.wait == wait_for::acknowledgement && !r.positive);
        if (!r.positive && r.wait == wait_for::acknowledgement)
            EXPECT_EQ(test::without_line_numbers(err.text()),
                      report("settle", "request to 1/2/3: negative L_Data.con: no device on the line acknowledged the "
                                       "telegram"));
        else
            EXPECT_EQ(err.text(), "");
        EXPECT_EQ(b.sends()[1].sequence(), 1);
    }
}

// The transmitter fails at its Nth send: the counter is given back, so the
// next request carries it; the submitter is told (a client by the socket's
// error, a callback's by a report); and the next request goes on.
TEST(delivery, a_failed_send_gives_its_counter_back_tells_its_submitter_and_the_next_goes_on)
{
    struct row
    {
        const char* what;
        std::size_t failing;
        bool queued;   // behind a request in flight
        bool callback; // a callback's request: reported, not thrown
    };
    for (const row& r :
         {row{"the first send, a client's", 1, false, false}, row{"a client's, sent at once", 2, false, false},
          row{"a client's, queued", 2, true, false}, row{"a callback's, queued", 2, true, true}})
    {
        SCOPED_TRACE(r.what);
        test::capture err(std::cerr);
        bench b(short_timing(), r.failing);
        const bytes first = request_to("1/2/3");
        const bytes failed = r.failing > 1 ? request_to("1/2/4") : first;
        const bytes third = request_to("1/2/5");
        const auto settle_first = [&] {
            b.outgoing.acknowledged(0, 0);
            b.outgoing.confirmed(confirmation_of(first, true));
        };
        if (r.failing > 1)
        {
            b.submit(first);
            if (!r.queued)
                settle_first();
        }
        bench::outcome client;
        if (r.callback)
            b.submit(failed);
        else
            client = b.submit_from_client(failed);
        if (r.queued)
        {
            EXPECT_EQ(b.sends().size(), 1u);
            // A callback's next waits behind it, a client's is submitted once it is told.
            if (r.callback)
                b.submit(third);
            settle_first();
        }
        if (!r.callback)
        {
            ASSERT_TRUE(ready(client, test::patience));
            const std::optional<boost::system::system_error> thrown = client.get();
            ASSERT_TRUE(thrown);
            EXPECT_EQ(thrown->code(), bench::send_error);
            EXPECT_EQ(thrown->what(),
                      (r.failing > 1 ? "1/2/4" : "1/2/3") + std::string(": send_to: ") + bench::send_error.message());
            b.submit(third);
        }

        const std::vector<transmission> sent = b.sends();
        ASSERT_EQ(sent.size(), r.failing + 1);
        EXPECT_TRUE(sent[r.failing - 1].failed);
        EXPECT_EQ(sent[r.failing - 1].sequence(), r.failing - 1);
        EXPECT_EQ(sent[r.failing].sequence(), r.failing - 1) << "a gap in the counters";
        EXPECT_EQ(test::to_hex(bytes(sent[r.failing].data.begin() + 10, sent[r.failing].data.end())),
                  test::to_hex(bytes(third.begin() + 10, third.end())));
        EXPECT_EQ(test::without_line_numbers(err.text()),
                  r.callback ? report("transmit_queued", "request to 1/2/4 failed: " + bench::send_error.message())
                             : "");
        EXPECT_TRUE(b.tunnel.is_connected());
        EXPECT_FALSE(b.disconnected_at());
    }
}

// Stop takes nothing more and sends nothing queued; the request in flight
// gets its second and its repeat, not its confirmation; the
// DISCONNECT_REQUEST leaves last, once.
TEST(delivery, drain_drops_the_queued_waits_for_the_one_in_flight_then_disconnects)
{
    test::capture err(std::cerr);
    bench b;
    const auto T = b.timing.acknowledgement_timeout;
    b.submit(request_to("1/2/3"));
    const bench::outcome client = b.submit_from_client(request_to("1/2/4"));
    b.submit(request_to("1/2/5"));

    auto stop = std::async(std::launch::async, [&b] { b.outgoing.drain(); });
    ASSERT_TRUE(ready(client, test::patience)) << "the queued client is told at once";
    const std::optional<boost::system::system_error> thrown = client.get();
    ASSERT_TRUE(thrown);
    EXPECT_EQ(thrown->code(), boost::asio::error::not_connected);
    EXPECT_EQ(thrown->what(), "stop has begun: " + thrown->code().message());
    ASSERT_TRUE(test::wait_for_text(err, "dropped"));
    EXPECT_TRUE(test::refused_as_not_connected([&b] { b.submit(request_to("1/2/6")); }));

    // The repeat leaves in its time; its acknowledgement ends the wait at once.
    ASSERT_TRUE(b.run_until_sends(2));
    EXPECT_FALSE(ready(stop));
    const auto acknowledged = steady_clock::now();
    b.outgoing.acknowledged(0, 0);
    ASSERT_TRUE(ready(stop, test::patience));
    EXPECT_LT(seconds_between(acknowledged, steady_clock::now()), test::slack) << "stop waited for the confirmation";
    stop.get();

    const std::vector<transmission> sent = b.sends();
    ASSERT_EQ(sent.size(), 2u) << "a queued request left";
    EXPECT_EQ(test::to_hex(sent[1].data), test::to_hex(sent[0].data));
    EXPECT_GE(seconds_between(sent[0].at, sent[1].at), seconds(T));
    ASSERT_TRUE(b.disconnected_at());
    EXPECT_GE(*b.disconnected_at(), sent[1].at);
    EXPECT_EQ(b.disconnects(), 1u);
    EXPECT_FALSE(b.tunnel.is_connected());
    EXPECT_EQ(test::without_line_numbers(err.text()),
              report("report_dropped", "request to 1/2/5 dropped: " + not_connected) +
                  report("fail_delivery",
                         "request to 1/2/3: " + make_error_code(knx::delivery_error::outcome_unknown).message()));
}

// A worker that no longer runs gives nothing up: stop waits out the request's
// two acknowledgement timeouts and the slack, and no longer. The queued are
// reported dropped before the wait.
TEST(delivery, drain_without_a_worker_waits_two_acknowledgement_timeouts_and_the_slack)
{
    test::capture err(std::cerr);
    bench b;
    b.submit(request_to("1/2/3"));
    b.submit(request_to("1/2/4"));
    const auto sent = b.sends().at(0).at;
    auto stop = std::async(std::launch::async, [&b] { b.outgoing.drain(); });
    const std::string dropped = report("report_dropped", "request to 1/2/4 dropped: " + not_connected);
    EXPECT_TRUE(test::eventually([&] { return test::without_line_numbers(err.text()) == dropped; }, 1500ms))
        << "the dropped wait for the end of stop's wait to be reported";
    ASSERT_TRUE(ready(stop, test::patience));
    const double took = seconds_between(sent, steady_clock::now());
    const double due = seconds(2 * b.timing.acknowledgement_timeout + b.timing.worker_slack);
    EXPECT_GE(took, due);
    EXPECT_LT(took, due + test::slack);
    EXPECT_EQ(b.disconnects(), 1u);
    EXPECT_EQ(b.sends().size(), 1u);
    EXPECT_EQ(test::without_line_numbers(err.text()),
              dropped + report("report_dropped", "request to 1/2/3 dropped: " + not_connected));
}

// An acknowledged request in flight is not waited for: its confirmation
// would come from the line, after stop.
TEST(delivery, drain_waits_for_no_confirmation)
{
    bench b;
    const bench::outcome client = b.submit_from_client(request_to("1/2/3"));
    b.outgoing.acknowledged(0, 0);
    const auto stopping = steady_clock::now();
    b.outgoing.drain();
    EXPECT_LT(seconds_between(stopping, steady_clock::now()), test::slack);
    ASSERT_TRUE(ready(client, test::patience));
    const std::optional<boost::system::system_error> thrown = client.get();
    ASSERT_TRUE(thrown);
    EXPECT_EQ(thrown->code(), knx::delivery_error::outcome_unknown);
    EXPECT_EQ(b.disconnects(), 1u);
}

namespace
{

/// A stream buffer that, each time it is flushed (a report's std::endl),
/// takes `lock` on another thread and notes whether it had to wait.
class lock_probe : public std::stringbuf
{
public:
    explicit lock_probe(std::function<void()> lock) : take(std::move(lock)) {}
    bool held = false;

protected:
    int sync() override
    {
        std::future<void> probe = std::async(std::launch::async, take);
        held = held || probe.wait_for(test::patience) != std::future_status::ready;
        // Kept, not destroyed here: a probe still waiting must not be waited for.
        probes.push_back(std::move(probe));
        return 0;
    }

private:
    std::function<void()> take;
    std::vector<std::future<void> > probes;
};

} // namespace

// Standard error may block: the delivery writes every report of its own
// once its lock is free, in the function that raised it.
TEST(delivery, reports_are_written_with_the_lock_free)
{
    struct row
    {
        const char* function;
        std::size_t failing;
        std::function<void(bench&)> raise;
    };
    const bytes first = request_to("1/2/3");
    const auto refused_twice = [](bench& b) {
        b.outgoing.acknowledged(0, 0x29);
        b.outgoing.acknowledged(0, 0x29);
    };
    for (const row& r : std::vector<row>{
             {"end_connection", 0,
              [&](bench& b) {
                  b.submit(first);
                  refused_twice(b);
              }},
             {"end_connection", 0, [](bench& b) { b.outgoing.end("the heartbeat failed"); }},
             {"transmit_repeat", 2,
              [&](bench& b) {
                  b.submit(first);
                  refused_twice(b);
              }},
             {"fail_delivery", 0,
              [&](bench& b) {
                  b.submit(first);
                  b.outgoing.acknowledged(0, 0);
                  b.outgoing.confirmed(confirmation_of(first, false));
              }},
             {"settle", 0,
              [](bench& b) {
                  const bytes read = request_to("1/2/3", true);
                  const bench::outcome client = b.submit_from_client(read, wait_for::acknowledgement);
                  b.outgoing.acknowledged(0, 0);
                  ASSERT_TRUE(ready(client, test::patience));
                  b.outgoing.confirmed(confirmation_of(read, false));
              }},
             {"transmit_queued", 2,
              [&](bench& b) {
                  b.submit(first);
                  b.submit(request_to("1/2/4"));
                  b.outgoing.acknowledged(0, 0);
                  b.outgoing.confirmed(confirmation_of(first, true));
              }},
             {"report_dropped", 0,
              [&](bench& b) {
                  b.submit(first);
                  b.submit(request_to("1/2/4"));
                  b.outgoing.acknowledged(0, 0);
                  b.outgoing.drain();
              }},
             {"connect_unanswered", 0, [](bench& b) { b.outgoing.connect_unanswered("no CONNECT_RESPONSE"); }},
             {"ended_by_gateway", 0, [](bench& b) { b.outgoing.ended_by_gateway(7); }}})
    {
        SCOPED_TRACE(r.function);
        bench b(short_timing(), r.failing);
        lock_probe probe([&b] { test::refused_as_not_connected([&b] { b.outgoing.refuse(); }); });
        {
            test::redirect redirection(std::cerr, &probe);
            r.raise(b);
        }
        EXPECT_NE(test::without_line_numbers(probe.str()).find(":# (" + std::string(r.function) + ") ERROR >> "),
                  std::string::npos)
            << probe.str();
        EXPECT_FALSE(probe.held);
    }
}
