// The engine behind knx::connection: event loop, the control and data
// sockets, the gateway resolve, the heartbeat, the hex log and the parser.
#ifndef VARNEL_CONNECTION_PRIVATE_HPP
#define VARNEL_CONNECTION_PRIVATE_HPP

#include "call.hpp"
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
#include <boost/thread/mutex.hpp>
#include <boost/thread/thread.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <fstream>
#include <locale>
#include <mutex>
#include <sstream>
#include <string>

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
    std::chrono::milliseconds first_heartbeat{1000};
    std::chrono::milliseconds heartbeat_period{60000};
    /// How long a connection-state request waits for its response.
    std::chrono::milliseconds heartbeat_timeout{10000};
    std::chrono::milliseconds disconnect_pause{2000};
};

/**
 * Thread safety: `start` and every completion handler run on the worker
 * thread; `send`, the typed operations and `stop` may run on any thread. Each
 * socket's transmissions are serialised by its own lock, which also covers
 * the datagram's hex line, so the log shows a socket's datagrams in wire
 * order. Tunnelling requests leave one at a time: the request in flight is
 * held in one place, under the data socket's lock, and whoever acts on it
 * (the sender, the worker on an acknowledgement or a timeout, stop) does so
 * there; the next request leaves only when it is acknowledged or given up.
 * No lock of the engine is held while the parser serves calls.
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
     * Sends a tunnelling request, stamped with the next connection header
     * once its turn comes. A request that is not acknowledged within a
     * second, or is acknowledged with an error status, is sent once more as
     * it stands; when that one fails too, the connection ends.
     *
     * On a client thread it returns once the gateway has acknowledged the
     * request, with the time its acknowledged transmission left. On the
     * worker (a listen callback) it never waits: the request leaves now or
     * after those before it, and a failure is reported. Throws
     * boost::system::system_error: not_connected unless the gateway has
     * accepted the connection and neither side has ended it nor stop begun,
     * also when the request is given up; or the socket's error.
     */
    clock::time_point deliver(boost::asio::const_buffers_1 frame);
    /// The same for a read or write frame, checked to fit a request's record.
    template <typename T>
    clock::time_point deliver(const knx::set<T>& frame)
    {
        static_assert(sizeof(knx::set<T>) <= request::CAPACITY, "a frame fits a request's record");
        return deliver(boost::asio::const_buffers_1(frame));
    }

    void handle_resolve(const boost::system::error_code& error, udp::resolver::iterator result);
    void heartbeat(const boost::system::error_code& error);
    void handle_receive(const boost::system::error_code& error, unsigned long size, bool control);
    void prepare_control_receive();
    void prepare_data_receive();

    template <typename T>
    void set(group address, typename T::major_type::set_type value)
    {
        knx::set<T> frame(address, value);
        deliver(frame);
    }

    /// Throws boost::system::system_error (resource_deadlock_would_occur) on
    /// the worker, where the answer could never be received; else as deliver.
    template <typename T>
    bool get(group address, typename T::major_type::set_type& value)
    {
        refuse_on_worker("get");
        knx::set<T> frame(address);
        return sendreceive<T>(frame, address, value, boost::posix_time::seconds(1));
    }

    /// Throws boost::system::system_error (resource_deadlock_would_occur) on
    /// the worker, which holds the pending calls while it serves them.
    template <typename T>
    bool listen(group address, boost::function<void(typename T::major_type::set_type&)> callback)
    {
        refuse_on_worker("listen");
        tunnel_parser.register_call<T>(call<T>(address, callback));
        return true;
    }

    /// The limit counts from the moment the acknowledged request left.
    template <typename T>
    bool sendreceive(knx::set<T>& frame, group address, typename T::major_type::set_type& value,
                     boost::posix_time::time_duration limit)
    {
        typedef typename T::major_type::set_type value_type;
        boost::shared_ptr<call_handle> entry;
        boost::shared_ptr<boost::promise<value_type> > promise = tunnel_parser.register_call<T>(call<T>(address), entry);
        boost::unique_future<value_type> future = promise->get_future();
        clock::time_point sent;
        try
        {
            sent = deliver(frame);
        }
        catch (...)
        {
            tunnel_parser.withdraw_call(entry);
            throw;
        }
        const clock::time_point deadline = sent + std::chrono::microseconds(limit.total_microseconds());
        if (!look_eagerly([&future] { return future.is_ready(); }, sent))
        {
            const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - clock::now());
            if (left.count() <= 0 || !future.timed_wait(boost::posix_time::microseconds(left.count())))
            {
                // A read nobody answers must leave nothing behind. A value that
                // came in meanwhile has served the call, so the read takes it.
                if (tunnel_parser.withdraw_call(entry) || !future.is_ready())
                    return false;
            }
        }
        value = future.get();
        return true;
    }

private:
    /// One tunnelling request from its submission to its outcome.
    struct request
    {
        enum outcome_type
        {
            PENDING,
            ACKNOWLEDGED,
            FAILED
        };
        static constexpr std::size_t CAPACITY = 64;

        unsigned char bytes[CAPACITY];
        std::size_t size = 0;
        bool waited_for = false; // a client thread waits for the outcome
        bool repeated = false;
        clock::time_point sent;
        clock::time_point deadline;
        std::atomic<int> outcome{PENDING};
        boost::system::error_code error; // why it failed
        std::condition_variable finished;

        unsigned char sequence() const { return bytes[8]; }
        /// "request to 1/2/3": how a report names it.
        std::string name() const;
    };
    typedef std::shared_ptr<request> request_pointer;
    typedef std::unique_lock<std::mutex> delivery_lock;

    /// A gateway close by answers within tens of microseconds. Looking for
    /// the answer that long before sleeping spares the client a sleep and the
    /// worker a wake-up, which cost more than the answer itself.
    template <typename Ready>
    static bool look_eagerly(Ready ready, clock::time_point since)
    {
        while (!ready())
        {
            if (clock::now() - since >= EAGER_LOOK)
                return false;
            boost::this_thread::yield();
        }
        return true;
    }

    bool on_worker() { return io_service.get_executor().running_in_this_thread(); }
    /// A listen callback that calls `operation` would wait for ever on itself.
    void refuse_on_worker(const char* operation);
    void send_reporting(boost::asio::const_buffers_1 datagram, bool control, const char* what);
    /// The hex line and the send, with the socket's lock held by the caller.
    void transmit(udp::socket& socket, boost::asio::const_buffers_1 datagram);
    void write_hex_line(const unsigned char* bytes, std::size_t size);
    void rearm_after_error(bool control);

    // With the delivery lock held:
    bool accepting() const { return !closing && tunnel_parser.is_connected(); }
    /// Stamps and sends `next` as the request in flight; a failed send gives
    /// the counter back and leaves nothing in flight.
    void transmit_first(const request_pointer& next);
    void transmit_repeat();
    /// Sends the queued requests' first in line, if nothing is in flight.
    void transmit_queued();
    void finish(const request_pointer& done, request::outcome_type outcome, boost::system::error_code error);
    /// Fails the request in flight and every queued one, reporting those of
    /// callbacks but for the one in flight when `in_flight_reported`.
    void fail_all(boost::system::error_code error, bool in_flight_reported);
    void fail_queued(boost::system::error_code error);
    static void report_dropped(const request& dropped, boost::system::error_code error);
    void watch_in_flight();
    /// Ends the connection from our side: a report, every request failed,
    /// the DISCONNECT_REQUEST.
    void end_connection(delivery_lock& lock, const std::string& why, bool in_flight_reported = false);

    // On the worker:
    void request_timeout(const boost::system::error_code& error);
    void acknowledged(unsigned char sequence, unsigned char status);
    void connectionstate_answered(unsigned char status);
    void connection_ended_by_gateway();
    void send_connectionstate_request();
    void arm_heartbeat(clock::time_point at);
    /// Tries the connection-state request again while tries are left; then
    /// the connection ends, `what` saying why.
    void connectionstate_failed(const std::string& what);

    static constexpr std::chrono::microseconds EAGER_LOOK{100};

    boost::asio::io_service io_service;
    boost::array<unsigned char, 4096> control_receive_buffer;
    boost::array<unsigned char, 4096> data_receive_buffer;
    udp::endpoint local_control_endpoint;
    udp::socket control_socket;
    udp::endpoint local_data_endpoint;
    udp::socket data_socket;
    udp::resolver resolver;
    udp::resolver::query gateway_query;
    udp::endpoint remote_endpoint;
    // Every timer runs on the steady clock: a wall clock stepped back must
    // not stretch a timeout, nor one stepped forward cut it short.
    boost::asio::steady_timer heartbeat_timer;
    std::ofstream log_file;

public:
    parser tunnel_parser;

private:
    config configuration;
    udp::endpoint control_sender;
    udp::endpoint data_sender;

    // Set once remote_endpoint holds the gateway; publishes it to other threads.
    std::atomic<bool> resolved;
    std::atomic<bool> stopping;
    // The configuration's switch, off when the file would not open.
    bool logging;
    const engine_timing timing;
    std::mutex control_send_mutex;
    // The delivery lock: the data socket, and everything below up to the log.
    std::mutex data_send_mutex;
    request_pointer in_flight;
    std::deque<request_pointer> queued;
    // Stop has begun, or we have ended the connection: nothing more leaves.
    bool closing;
    bool disconnect_sent;
    // The request timer is armed and will look at the request in flight.
    bool watching;
    std::condition_variable nothing_in_flight;
    boost::asio::steady_timer request_timer;
    boost::mutex log_mutex;
    std::string log_line;
    boost::asio::steady_timer control_retry_timer;
    boost::asio::steady_timer data_retry_timer;
    // The heartbeat's state, on the worker only.
    unsigned connectionstate_tries;
    bool awaiting_connectionstate;
    clock::time_point heartbeat_began;
};

} // namespace knx

#endif
