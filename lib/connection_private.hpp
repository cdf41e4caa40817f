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
#include <boost/asio/deadline_timer.hpp>
#include <boost/asio/io_service.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/function.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/thread/thread.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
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
 * order. A tunnelling request takes its sequence counter under the data
 * socket's lock, so requests leave in counter order from any mix of threads;
 * no lock of the engine is held while the parser serves calls.
 */
class connection_private
{
public:
    typedef boost::asio::ip::udp udp;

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

    /**
     * Sends one datagram to the gateway, synchronously, on the control socket
     * (`control`) or the data socket. Throws boost::system::system_error:
     * not_connected before the gateway has been resolved, or the socket's error.
     */
    void send(boost::asio::const_buffers_1 datagram, bool control);

    /**
     * Stamps the tunnelling request that starts at `request` with the next
     * connection header and sends it on the data socket. On a client thread
     * it first waits until the gateway has acknowledged the previous request,
     * or one second has passed since it left; on the worker, which receives
     * the acknowledgements, it never waits. Throws boost::system::system_error:
     * not_connected unless the gateway has accepted the connection and
     * neither side has ended it, or the socket's error.
     */
    void send_request(tunneling_request& request, boost::asio::const_buffers_1 frame);

    void handle_resolve(const boost::system::error_code& error, udp::resolver::iterator result);
    void heartbeat();
    void handle_receive(const boost::system::error_code& error, unsigned long size, bool control);
    void prepare_control_receive();
    void prepare_data_receive();

    template <typename T>
    void set(group address, typename T::major_type::set_type value)
    {
        knx::set<T> frame(address, value);
        send_request(frame.request, frame);
    }

    template <typename T>
    bool get(group address, typename T::major_type::set_type& value)
    {
        knx::set<T> frame(address);
        return sendreceive<T>(frame, address, value, boost::posix_time::seconds(1));
    }

    template <typename T>
    bool listen(group address, boost::function<void(typename T::major_type::set_type&)> callback)
    {
        tunnel_parser.register_call<T>(call<T>(address, callback));
        return true;
    }

    /// The frame is stamped in place, so it is taken whole rather than as a buffer.
    template <typename T>
    bool sendreceive(knx::set<T>& frame, group address, typename T::major_type::set_type& value,
                     boost::posix_time::time_duration limit)
    {
        typedef typename T::major_type::set_type value_type;
        boost::shared_ptr<call_handle> entry;
        boost::shared_ptr<boost::promise<value_type> > promise = tunnel_parser.register_call<T>(call<T>(address), entry);
        boost::unique_future<value_type> future = promise->get_future();
        try
        {
            send_request(frame.request, frame);
        }
        catch (...)
        {
            tunnel_parser.withdraw_call(entry);
            throw;
        }
        // A gateway close by answers within tens of microseconds. Looking for
        // the answer that long before sleeping spares this thread a sleep and
        // the worker a wake-up, which cost more than the answer itself; the
        // look counts against the limit.
        const std::chrono::steady_clock::time_point sent = std::chrono::steady_clock::now();
        std::chrono::steady_clock::duration looked(0);
        while (!future.is_ready() && (looked = std::chrono::steady_clock::now() - sent) < EAGER_LOOK)
            boost::this_thread::yield();
        const auto looked_us = std::chrono::duration_cast<std::chrono::microseconds>(looked).count();
        if (!future.is_ready() && !future.timed_wait(limit - boost::posix_time::microseconds(looked_us)))
        {
            // A read nobody answers must leave nothing behind. A value that
            // came in meanwhile has served the call, so the read takes it.
            if (tunnel_parser.withdraw_call(entry) || !future.is_ready())
                return false;
        }
        value = future.get();
        return true;
    }

private:
    static constexpr std::chrono::microseconds EAGER_LOOK{100};

    typedef std::chrono::steady_clock clock;

    void send_reporting(boost::asio::const_buffers_1 datagram, bool control, const char* what);
    /// The hex line and the send, with the socket's lock held by the caller.
    void transmit(udp::socket& socket, boost::asio::const_buffers_1 datagram);
    void write_hex_line(const unsigned char* bytes, std::size_t size);
    void rearm_after_error(bool control);
    /// With the data socket's lock held: waits for the outstanding request's
    /// acknowledgement, reporting it when it does not come in time.
    void await_acknowledgement(std::unique_lock<std::mutex>& lock);
    void acknowledged(unsigned char sequence);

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
    boost::asio::deadline_timer heartbeat_timer;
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
    std::mutex control_send_mutex;
    // Also guards the outstanding request below.
    std::mutex data_send_mutex;
    std::condition_variable acknowledgement;
    bool awaiting_acknowledgement;
    unsigned char awaited_sequence;
    clock::time_point awaited_since;
    boost::mutex log_mutex;
    std::string log_line;
    const engine_timing timing;
    boost::asio::deadline_timer control_retry_timer;
    boost::asio::deadline_timer data_retry_timer;
};

} // namespace knx

#endif
