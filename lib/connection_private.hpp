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
#include <fstream>
#include <locale>
#include <sstream>
#include <string>

namespace knx
{

/// The text a string stream writes for `value`, in the classic locale (a
/// port must not come out grouped as "3.671" under a national one).
template <typename T>
std::string as_string(T& value)
{
    std::ostringstream stream;
    stream.imbue(std::locale::classic());
    stream << value;
    return stream.str();
}

/**
 * Thread safety: `start` and every completion handler run on the worker
 * thread; `send`, the typed operations and `stop` may run on any thread. Each
 * socket's transmissions are serialised by its own lock, which also covers
 * the datagram's hex line, so the log shows a socket's datagrams in wire
 * order; no lock of the engine is held while the parser runs.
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

    /**
     * Sends one datagram to the gateway, synchronously, on the control socket
     * (`control`) or the data socket. Throws boost::system::system_error:
     * not_connected before the gateway has been resolved, or the socket's error.
     */
    void send(boost::asio::const_buffers_1 datagram, bool control);

    void handle_resolve(const boost::system::error_code& error, udp::resolver::iterator result);
    void heartbeat();
    void handle_receive(const boost::system::error_code& error, unsigned long size, bool control);
    void prepare_control_receive();
    void prepare_data_receive();

    template <typename T>
    void set(group address, typename T::major_type::set_type value)
    {
        knx::set<T> frame(address, value);
        frame.request.channel_header = tunnel_parser.get_next_connection_header();
        send(frame, false);
    }

    template <typename T>
    bool get(group address, typename T::major_type::set_type& value)
    {
        knx::set<T> frame(address);
        frame.request.channel_header = tunnel_parser.get_next_connection_header();
        return sendreceive<T>(frame, address, value, boost::posix_time::seconds(1));
    }

    template <typename T>
    bool listen(group address, boost::function<void(typename T::major_type::set_type&)> callback)
    {
        tunnel_parser.register_call<T>(call<T>(address, callback));
        return true;
    }

    template <typename T>
    bool sendreceive(boost::asio::const_buffers_1 frame, group address, typename T::major_type::set_type& value,
                     boost::posix_time::time_duration limit)
    {
        typedef typename T::major_type::set_type value_type;
        boost::shared_ptr<boost::promise<value_type> > promise = tunnel_parser.register_call<T>(call<T>(address));
        boost::unique_future<value_type> future = promise->get_future();
        send(frame, false);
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
            return false;
        value = future.get();
        return true;
    }

private:
    static constexpr std::chrono::microseconds EAGER_LOOK{100};

    void send_reporting(boost::asio::const_buffers_1 datagram, bool control, const char* what);
    void write_hex_line(const unsigned char* bytes, std::size_t size);
    void rearm_after_error(bool control);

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
    boost::mutex control_send_mutex;
    boost::mutex data_send_mutex;
    boost::mutex log_mutex;
    std::string log_line;
    boost::asio::deadline_timer control_retry_timer;
    boost::asio::deadline_timer data_retry_timer;
};

} // namespace knx

#endif
