// The engine behind knx::connection: event loop, the control and data
// sockets, the gateway resolve, the heartbeat, the hex log, the parser, and
// the delivery (detail::delivery), which sends our tunnelling requests in turn.
#ifndef VARNEL_CONNECTION_PRIVATE_HPP
#define VARNEL_CONNECTION_PRIVATE_HPP

#include "call.hpp"
#include "connection.hpp"
#include "config.hpp"
#include "group.hpp"
#include "parser.hpp"
#include "set.hpp"

#include <boost/array.hpp>
#include <boost/asio/io_service.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/function.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <fstream>
#include <functional>
#include <locale>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

namespace knx
{

/// The text a string stream writes for `value`, in the classic locale (a
/// port must not come out grouped as "3.671" under a national one).
template <typename T>
std::string as_string(const T& value)
{
    std::ostringstream stream;
    stream.imbue(std::locale::classic());
    stream << value;
    return stream.str();
}

/// The engine's protocol timers. Programs keep these defaults; a test may
/// shorten them through connection_private::timing_for_new_engines().
struct engine_timing
{
    /// How long the CONNECT_REQUEST waits for its CONNECT_RESPONSE before
    /// the connection is given up and that is reported.
    std::chrono::milliseconds connect_timeout{10000};
    std::chrono::milliseconds first_heartbeat{1000};
    std::chrono::milliseconds heartbeat_period{60000};
    /// How long a connection-state request waits for its response.
    std::chrono::milliseconds heartbeat_timeout{10000};
    /// How long after a response with an error status the request is repeated.
    std::chrono::milliseconds heartbeat_retry{1000};
    std::chrono::milliseconds disconnect_pause{2000};
    /// How long an acknowledged request waits for its L_Data.con.
    std::chrono::milliseconds confirmation_timeout{3000};
    /// How long a request that gave up waiting still owns a late L_Data.con
    /// that matches it, so that the confirmation settles no later request.
    std::chrono::milliseconds late_confirmation_window{10000};
    /// How long a tunnelling request waits for its acknowledgement, each time it is sent.
    std::chrono::milliseconds acknowledgement_timeout{1000};
    /// Slack for stop's wait on the worker, which gives the request in flight up.
    std::chrono::milliseconds worker_slack{250};
};

namespace detail
{

/// What the thread that submits a request waits for.
enum class wait_for
{
    nothing,         // a listen callback's write: failures are reported
    acknowledgement, // a read: its value comes in the group response, not the confirmation
    confirmation     // a client's write
};

/**
 * The delivery of our tunnelling requests: one in flight at a time, the rest
 * queued in their order. The one in flight is sent once more when its
 * acknowledgement does not come within the acknowledgement timeout or carries
 * an error status, and the connection ends when the repeat fails too. Once
 * acknowledged it stays in flight until its L_Data.con, or for the
 * confirmation timeout, which paces the requests to the line behind the
 * gateway. It also sends the DISCONNECT_REQUEST once, after every request of
 * ours.
 *
 * Thread safety: `submit`, `refuse`, `refuse_because` and `drain` from any
 * thread; the events (`acknowledged`, `confirmed`, `granted`,
 * `connect_unanswered`, `end`, `ended_by_gateway`), `while_open`,
 * `while_tunnel_open` and the request timer on the worker. One lock guards
 * it all, in the engine's lock order: it is taken while the parser serves
 * calls too (a listen callback's set submits), and before the parser's
 * header lock and a socket's send lock. Its error reports are written once
 * it is released.
 */
class delivery
{
public:
    typedef std::chrono::steady_clock clock;
    typedef std::function<void(boost::asio::const_buffers_1)> transmitter;
    static constexpr std::size_t CAPACITY = 64;

    /// `transmit` sends a stamped request, throwing the socket's error;
    /// `disconnect` sends the parser's DISCONNECT_REQUEST and reports a failure.
    delivery(boost::asio::io_service& service, parser& protocol, const engine_timing& timing, transmitter transmit,
             std::function<void()> disconnect);

    /**
     * Stamps `frame` with the next connection header once its turn comes and
     * sends it. Returns, as `wait` says, once it is confirmed or acknowledged
     * (at once for nothing), with the time its acknowledged transmission left.
     * `refused` runs on the worker when a read is confirmed negatively. Throws
     * boost::system::system_error: not_connected unless the connection is up
     * and open, and when the request is given up; a delivery_error; or the
     * socket's error.
     */
    clock::time_point submit(boost::asio::const_buffers_1 frame, wait_for wait,
                             std::function<void()> refused = std::function<void()>());

    void acknowledged(unsigned char sequence, unsigned char status);
    void confirmed(const confirmation& received);
    /// The gateway has granted a channel: closed at once if stop has begun
    /// or the CONNECT_REQUEST was given up.
    void granted();
    /// No CONNECT_RESPONSE has come in time: `why` is reported, and nothing
    /// is taken any more.
    void connect_unanswered(const std::string& why);
    /// Ends the connection from our side: a report, every request failed, the
    /// DISCONNECT_REQUEST.
    void end(const std::string& why);
    /// The gateway's DISCONNECT_REQUEST for `channel` has closed the tunnel.
    void ended_by_gateway(unsigned char channel);

    /// What a refused request's not_connected says from now on: why there
    /// is no connection to take it; unless stop has begun or the connection
    /// has been given up, whose reason stays.
    void refuse_because(const std::string& why);
    /// Throws boost::system::system_error (not_connected) saying why.
    [[noreturn]] void refuse();

    /**
     * Stop: nothing more is taken or leaves; the request in flight gets its
     * second and its repeat, but not its confirmation; then the
     * DISCONNECT_REQUEST. Returns within two acknowledgement timeouts and the
     * worker's slack.
     */
    void drain();

    /// Runs `send` under the lock unless stop has begun, so that it never
    /// follows our DISCONNECT_REQUEST; false when it did not run.
    bool while_open(const std::function<void()>& send);
    /// The same until our DISCONNECT_REQUEST has left.
    bool while_tunnel_open(const std::function<void()>& send);

private:
    /// One tunnelling request from its submission to its outcome.
    struct request
    {
        enum outcome_type
        {
            PENDING,
            SUCCEEDED,
            FAILED
        };
        enum confirmation_type
        {
            UNCONFIRMED,
            POSITIVE,
            NEGATIVE
        };

        unsigned char bytes[CAPACITY];
        std::size_t size = 0;
        wait_for wait = wait_for::nothing;
        std::function<void()> refused;
        bool repeated = false;
        bool acknowledged = false;
        confirmation_type confirmation = UNCONFIRMED; // one noted before the acknowledgement
        clock::time_point sent;
        clock::time_point deadline;        // of the acknowledgement, then of the confirmation
        std::atomic<int> outcome{PENDING}; // stored last, after what it publishes
        boost::system::error_code error;
        std::string what; // the error's context
        std::condition_variable finished;

        unsigned char sequence() const { return bytes[8]; }
        std::string group_name() const;
        /// "request to 1/2/3": how a report names it.
        std::string name() const { return "request to " + group_name(); }
        bool confirmed_by(const knx::confirmation& received) const;
    };
    typedef std::shared_ptr<request> request_pointer;

    /// The lock over it all. The reports raised under it are written once it
    /// is released: a slow standard error must hold up neither the worker
    /// nor a client waiting for the lock.
    class lock_type
    {
    public:
        explicit lock_type(delivery& locked) : owner(locked), held(locked.mutex) {}
        ~lock_type() { unlock(); }
        lock_type(const lock_type&) = delete;
        lock_type& operator=(const lock_type&) = delete;
        void lock() { held.lock(); }
        /// Releases the lock, then writes the reports raised under it.
        void unlock();
        /// For a condition variable's wait.
        std::unique_lock<std::mutex>& waitable() { return held; }

    private:
        delivery& owner;
        std::unique_lock<std::mutex> held;
    };

    // With the lock held:
    bool accepting() const { return !closing && protocol.is_connected(); }
    /// Stamps and sends `next` as the request in flight; a failed send gives
    /// the counter back and leaves nothing in flight.
    void transmit_first(const request_pointer& next);
    void transmit_repeat();
    /// Sends the queued requests' first in line, if nothing is in flight.
    void transmit_queued();
    /// The first outcome counts; `what` is the error's context.
    void conclude(request& done, request::outcome_type result, boost::system::error_code error = {},
                  const std::string& what = std::string());
    /// Fails `done` with a delivery_error: its waiter throws, a callback's is reported.
    void fail_delivery(request& done, delivery_error error);
    /// Takes the request in flight out of flight; the next may leave.
    void retire();
    /// Settles the acknowledged request in flight by its confirmation;
    /// returns what is to run once the lock is released.
    std::function<void()> settle();
    /// Fails the request in flight and every queued one, reporting those of
    /// callbacks but for the one in flight when `in_flight_reported`.
    void fail_all(boost::system::error_code error, bool in_flight_reported);
    /// Concludes `done` by the confirmation it has; returns what is to run once
    /// the lock is released.
    std::function<void()> settle(request& done);
    /// Keeps the request in flight, which gave up waiting for its
    /// confirmation, as the owner of one that comes late.
    void keep_unconfirmed();
    /// Whether `received` belongs to a request that gave up waiting for it:
    /// the oldest it matches takes it.
    bool taken_by_unconfirmed(const knx::confirmation& received);
    void fail_queued(boost::system::error_code error);
    void report_dropped(const request& dropped, boost::system::error_code error);
    /// Keeps an error report, in KNX_ERROR's form, for the lock's release;
    /// `line` and `function` are those of the site that raises it.
    void report_later(const char* line, const char* function, const std::string& message);
    void watch_in_flight();
    void request_timeout(const boost::system::error_code& error);
    void end_connection(lock_type& lock, const std::string& why, bool in_flight_reported);
    void disconnect_once();
    /// Runs `send` under the lock unless `shut`, a flag the lock guards.
    bool unless(const bool& shut, const std::function<void()>& send);
    [[noreturn]] void refuse(lock_type& lock);

    parser& protocol;
    const std::chrono::milliseconds acknowledgement_timeout;
    const std::chrono::milliseconds worker_slack;
    const std::chrono::milliseconds confirmation_timeout;
    const std::chrono::milliseconds late_confirmation_window;
    const transmitter transmit;
    const std::function<void()> disconnect;
    std::mutex mutex;
    std::vector<std::string> reports; // raised under the lock, written once it is released
    request_pointer in_flight;
    std::deque<request_pointer> queued;
    // The requests that gave up waiting for their confirmation, oldest first,
    // each with the end of its window. An interface confirms in the order it
    // sends, so a late confirmation is theirs before it is the one in flight's.
    std::deque<std::pair<request_pointer, clock::time_point> > unconfirmed;
    // Stop has begun, or we have ended the connection: nothing more leaves.
    bool closing;
    bool disconnect_sent;
    // The request timer is armed, for `watched_until`, and will look at the
    // request in flight.
    bool watching;
    clock::time_point watched_until;
    std::string refusal;
    std::condition_variable in_flight_changed;
    boost::asio::steady_timer request_timer;
};

} // namespace detail

/**
 * Thread safety: `start` and every completion handler run on the worker
 * thread; `send`, the typed operations and `stop` may run on any thread. Each
 * socket's transmissions are serialised by its own lock, which also covers
 * the datagram's hex line, so the log shows a socket's datagrams in wire
 * order. Tunnelling requests go through the delivery, which decides which
 * one leaves next. A listen callback runs under the parser's calls lock and
 * may take the others; none is held when the calls lock is taken.
 * Lock order: parser calls -> delivery -> parser header, or -> socket send -> log.
 */
class connection_private
{
public:
    typedef boost::asio::ip::udp udp;
    typedef std::chrono::steady_clock clock;

    /// Throws boost::system::system_error when a local host is not dotted IPv4.
    explicit connection_private(const config& configuration);
    ~connection_private();
    connection_private(const connection_private&) = delete;
    connection_private& operator=(const connection_private&) = delete;

    void start();
    void stop();

    /// Copied by each engine as it is built; not for use while one is being built.
    static engine_timing& timing_for_new_engines();

    /// Whether the gateway has accepted the connection and neither side has ended it.
    bool is_connected() const { return tunnel_parser.is_connected(); }
    /// The calls that wait for a telegram: reads under way and listens.
    std::size_t pending_calls() const { return tunnel_parser.pending_calls(); }

    /// Throws boost::system::system_error (invalid_argument) for a port
    /// outside 0..65535.
    static unsigned short checked_port(int port, const char* name);
    /// Throws boost::system::system_error (invalid_argument) for a host that
    /// is not dotted IPv4, naming the option and the value as checked_port does.
    static boost::asio::ip::address_v4 checked_address(const std::string& host, const char* name);

    /**
     * Sends one datagram to the gateway, synchronously, on the control socket
     * (`control`) or the data socket. Throws boost::system::system_error:
     * not_connected before the gateway has been resolved, or the socket's error.
     */
    void send(boost::asio::const_buffers_1 datagram, bool control);

    /**
     * Hands a tunnelling request to the delivery (detail::delivery::submit).
     * On the worker (a listen callback) it never waits, whatever `wait` says.
     * Throws boost::system::system_error (message_size) for a frame larger
     * than a request's record, before anything else.
     */
    clock::time_point deliver(boost::asio::const_buffers_1 frame, detail::wait_for wait,
                              std::function<void()> refused = std::function<void()>());
    void handle_resolve(const boost::system::error_code& error, udp::resolver::iterator result);
    void heartbeat(const boost::system::error_code& error);
    void handle_receive(const boost::system::error_code& error, unsigned long size, bool control);
    void prepare_control_receive();
    void prepare_data_receive();

    template <typename T>
    void set(group address, typename T::major_type::set_type value);

    /// Throws boost::system::system_error (resource_deadlock_would_occur) on
    /// the worker, where the answer could never be received; else as deliver.
    template <typename T>
    bool get(group address, typename T::major_type::set_type& value);

    /// Throws boost::system::system_error (resource_deadlock_would_occur) on
    /// the worker, which holds the pending calls while it serves them.
    template <typename T>
    bool listen(group address, boost::function<void(typename T::major_type::set_type&)> callback);

private:
    /// The same for a read or write frame, checked to fit a request's record.
    template <typename T>
    clock::time_point deliver(const knx::set<T>& frame, detail::wait_for wait,
                              std::function<void()> refused = std::function<void()>());

    /// The limit counts from the moment the acknowledged request left; a
    /// negative confirmation of the read ends it at once.
    template <typename T>
    bool sendreceive(knx::set<T>& frame, group address, typename T::major_type::set_type& value,
                     boost::posix_time::time_duration limit);

    /// One local socket and what belongs to it alone.
    struct socket_record
    {
        socket_record(boost::asio::io_service& service, const udp::endpoint& local, bool is_control)
            : local_endpoint(local), socket(service), retry_timer(service), control(is_control)
        {
        }

        boost::array<unsigned char, 4096> receive_buffer{};
        udp::endpoint local_endpoint;
        udp::socket socket;
        udp::endpoint sender; // of the datagram last received
        // Every timer runs on the steady clock: a wall clock stepped back
        // must not stretch a timeout, nor one stepped forward cut it short.
        boost::asio::steady_timer retry_timer;
        std::mutex send_mutex; // the socket's transmissions and its hex lines
        const bool control;

        const char* name() const { return control ? "local_control_socket" : "local_data_socket"; }
    };

    bool on_worker() { return io_service.get_executor().running_in_this_thread(); }
    /// A listen callback that calls `operation` would wait for ever on itself.
    void refuse_on_worker(const char* operation);
    socket_record& socket_of(bool control) { return control ? control_socket : data_socket; }
    void open(socket_record& record);
    void send_reporting(boost::asio::const_buffers_1 datagram, bool control, const char* what);
    /// The hex line and the send, taking the socket's lock.
    void transmit(socket_record& record, boost::asio::const_buffers_1 datagram);
    void write_hex_line(const unsigned char* bytes, std::size_t size);
    void arm_receive(socket_record& record);
    void rearm_after_error(socket_record& record);
    /// Sends the parser's acknowledgement of a gateway's request.
    void acknowledge(const tunneling_ack& ack);
    /// What handle_receive does with each kind of parsed datagram.
    struct acting_on;
    void send_disconnect_request();
    /// Why requests are refused after it: no answer yet, or the send's failure.
    std::string send_connect_request();
    /// "no answer to the CONNECT_REQUEST from 10.77.0.9:3671".
    std::string unanswered() const;
    void connect_wait_over(const boost::system::error_code& error);
    /// "10.77.0.9:3671": the gateway as it was resolved, or as configured before.
    std::string gateway_name() const;
    void connect_answered(const connection_response& response);

    // On the worker:
    void send_connectionstate_request();
    void arm_heartbeat(clock::time_point at);
    void connectionstate_answered(unsigned char status);
    /// Repeats the connection-state request while tries are left, at once
    /// or, when `put_off`, after the retry wait; then the connection ends,
    /// `what` saying why.
    void connectionstate_failed(const std::string& what, bool put_off);

    boost::asio::io_service io_service;
    socket_record control_socket;
    socket_record data_socket;
    udp::resolver resolver;
    udp::resolver::query gateway_query;
    udp::endpoint remote_endpoint;
    boost::asio::steady_timer heartbeat_timer;
    boost::asio::steady_timer connect_timer;
    std::ofstream log_file;
    parser tunnel_parser;
    config configuration;

    // Set once remote_endpoint holds the gateway; publishes it to other threads.
    std::atomic<bool> resolved;
    std::atomic<bool> stopping;
    // The configuration's switch, off when the file would not open.
    bool logging;
    const engine_timing timing;
    std::mutex log_mutex;
    std::string log_line;
    detail::delivery outgoing;
    // On the worker only: our CONNECT_REQUEST has left and no answer has come.
    bool awaiting_connect_response;
    // The heartbeat's state, on the worker only: the tries of the one under
    // way (0 between heartbeats), and whether the last one awaits its response.
    unsigned connectionstate_tries;
    bool awaiting_connectionstate;
    clock::time_point heartbeat_began;
};

} // namespace knx

#endif
