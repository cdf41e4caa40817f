#include "connection_private.hpp"

#include <boost/asio/placeholders.hpp>
#include <boost/bind/bind.hpp>
#include <boost/thread/lock_guard.hpp>
#include <boost/thread/thread.hpp>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>

namespace knx
{

namespace
{

template <typename Record>
boost::asio::const_buffers_1 bytes_of(const Record& record)
{
    return boost::asio::const_buffers_1(&record, sizeof record);
}

/// Ends the process from the worker thread. Skipping static destructors keeps
/// them from running under the client's thread, which may still use them.
[[noreturn]] void exit_on_failure()
{
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
    std::_Exit(-1);
}

[[noreturn]] void throw_not_connected() { throw boost::system::system_error(boost::asio::error::not_connected); }

const boost::posix_time::milliseconds RECEIVE_RETRY(100);
// How long a tunnelling request may wait for its acknowledgement before the
// next one leaves regardless.
const std::chrono::seconds ACKNOWLEDGEMENT_TIMEOUT(1);

boost::posix_time::milliseconds posix(std::chrono::milliseconds duration)
{
    return boost::posix_time::milliseconds(duration.count());
}

} // namespace

engine_timing& connection_private::timing_for_new_engines()
{
    static engine_timing timing;
    return timing;
}

unsigned short connection_private::checked_port(int port, const char* name)
{
    // Cutting it to 16 bits would bind, or send to, another port than asked.
    if (port < 0 || port > 65535)
        throw boost::system::system_error(boost::asio::error::invalid_argument,
                                          std::string(name) + " " + std::to_string(port));
    return static_cast<unsigned short>(port);
}

connection_private::connection_private(const config& given)
    : control_receive_buffer(),
      data_receive_buffer(),
      local_control_endpoint(boost::asio::ip::make_address_v4(given.local_control_host),
                             checked_port(given.local_control_port, "local_control_port")),
      control_socket(io_service),
      local_data_endpoint(boost::asio::ip::make_address_v4(given.local_data_host),
                          checked_port(given.local_data_port, "local_data_port")),
      data_socket(io_service),
      resolver(io_service),
      gateway_query(udp::v4(), given.remote_host, as_string(checked_port(given.remote_port, "remote_port"))),
      remote_endpoint(boost::asio::ip::address_v4(), 0),
      heartbeat_timer(io_service),
      tunnel_parser(given),
      configuration(given),
      resolved(false),
      stopping(false),
      logging(given.logging),
      awaiting_acknowledgement(false),
      awaited_sequence(0),
      timing(timing_for_new_engines()),
      control_retry_timer(io_service),
      data_retry_timer(io_service)
{
    if (logging)
    {
        errno = 0;
        log_file.open(given.logging_filename.c_str(), std::ios::out | std::ios::app);
        if (!log_file.is_open())
        {
            KNX_ERROR("logging_filename failure: " << given.logging_filename << ": "
                                                   << (errno ? std::strerror(errno) : "cannot open"));
            logging = false;
        }
        else
            log_line.reserve(control_receive_buffer.size() * 5 + 1);
    }
}

connection_private::~connection_private()
{
    if (logging)
        log_file.close();
}

void connection_private::start()
{
    boost::system::error_code error;
    control_socket.open(udp::v4(), error);
    if (!error)
        control_socket.bind(local_control_endpoint, error);
    if (error)
    {
        KNX_ERROR("local_control_socket failure: " << error.message());
        exit_on_failure();
    }
    data_socket.open(udp::v4(), error);
    if (!error)
        data_socket.bind(local_data_endpoint, error);
    if (error)
    {
        KNX_ERROR("local_data_socket failure: " << error.message());
        exit_on_failure();
    }

    resolver.async_resolve(gateway_query, boost::bind(&connection_private::handle_resolve, this,
                                                      boost::placeholders::_1, boost::placeholders::_2));

    // A client may be waiting on this loop: a handler's exception is reported
    // and the loop goes on.
    for (;;)
    {
        try
        {
            io_service.run();
            return;
        }
        catch (const std::exception& e)
        {
            KNX_ERROR("handler failed: " << e.what());
        }
        catch (...)
        {
            KNX_ERROR("handler failed: unknown exception");
        }
    }
}

void connection_private::stop()
{
    // Stop runs from the handle's destructor: an interruption of the stopping
    // thread must neither cut the pause nor throw out; it stays pending.
    boost::this_thread::disable_interruption uninterruptible;
    {
        // The last request gets its second to be acknowledged, or reported,
        // before the tunnel closes under it.
        std::unique_lock<std::mutex> lock(data_send_mutex);
        await_acknowledgement(lock);
    }
    try
    {
        const disconnect_request request = tunnel_parser.get_disconnection_request();
        send(bytes_of(request), true);
    }
    catch (const std::exception& e)
    {
        KNX_ERROR("disconnect request failed: " << e.what());
    }
    tunnel_parser.set_disconnected();
    acknowledgement.notify_all();

    boost::this_thread::sleep(posix(timing.disconnect_pause));
    stopping = true;
    io_service.stop();

    boost::lock_guard<boost::mutex> lock(log_mutex);
    log_file.close();
}

void connection_private::send(boost::asio::const_buffers_1 datagram, bool control)
{
    if (!resolved.load(std::memory_order_acquire))
        throw_not_connected();

    tunnel_parser.parse(datagram, true);

    std::lock_guard<std::mutex> lock(control ? control_send_mutex : data_send_mutex);
    transmit(control ? control_socket : data_socket, datagram);
}

void connection_private::transmit(udp::socket& socket, boost::asio::const_buffers_1 datagram)
{
    if (logging)
        write_hex_line(static_cast<const unsigned char*>(datagram.data()), boost::asio::buffer_size(datagram));
    socket.send_to(datagram, remote_endpoint);
}

void connection_private::send_request(tunneling_request& request, boost::asio::const_buffers_1 frame)
{
    if (!tunnel_parser.is_connected())
        throw_not_connected();
    // The telegram line shows no counter: it is written before the lock.
    tunnel_parser.parse(frame, true);

    std::unique_lock<std::mutex> lock(data_send_mutex);
    if (!io_service.get_executor().running_in_this_thread())
        await_acknowledgement(lock);
    if (!tunnel_parser.is_connected())
        throw_not_connected();

    request.channel_header = tunnel_parser.get_next_connection_header();
    try
    {
        transmit(data_socket, frame);
    }
    catch (...)
    {
        tunnel_parser.return_connection_header(request.channel_header);
        throw;
    }
    awaiting_acknowledgement = true;
    awaited_sequence = request.channel_header.get_sequence_counter();
    awaited_since = clock::now();
}

void connection_private::await_acknowledgement(std::unique_lock<std::mutex>& lock)
{
    while (awaiting_acknowledgement && tunnel_parser.is_connected())
    {
        const clock::time_point deadline = awaited_since + ACKNOWLEDGEMENT_TIMEOUT;
        if (acknowledgement.wait_until(lock, deadline) == std::cv_status::timeout && awaiting_acknowledgement &&
            clock::now() >= awaited_since + ACKNOWLEDGEMENT_TIMEOUT)
        {
            KNX_ERROR("no acknowledgement for sequence counter " << unsigned(awaited_sequence));
            awaiting_acknowledgement = false;
        }
    }
}

void connection_private::acknowledged(unsigned char sequence)
{
    {
        std::lock_guard<std::mutex> lock(data_send_mutex);
        if (!awaiting_acknowledgement || sequence != awaited_sequence)
            return;
        awaiting_acknowledgement = false;
    }
    acknowledgement.notify_all();
}

void connection_private::send_reporting(boost::asio::const_buffers_1 datagram, bool control, const char* what)
{
    try
    {
        send(datagram, control);
    }
    catch (const std::exception& e)
    {
        KNX_ERROR(what << " failed: " << e.what());
    }
    catch (...)
    {
        KNX_ERROR(what << " failed: unknown exception");
    }
}

void connection_private::write_hex_line(const unsigned char* bytes, std::size_t size)
{
    static const char digits[] = "0123456789abcdef";
    boost::lock_guard<boost::mutex> lock(log_mutex);
    log_line.resize(size * 5 + 1);
    char* out = &log_line[0];
    for (std::size_t i = 0; i < size; ++i)
    {
        *out++ = '0';
        *out++ = 'x';
        *out++ = digits[bytes[i] >> 4];
        *out++ = digits[bytes[i] & 0x0F];
        *out++ = ' ';
    }
    *out = '\n';
    log_file.write(log_line.data(), static_cast<std::streamsize>(log_line.size()));
    log_file.flush();
}

void connection_private::handle_resolve(const boost::system::error_code&, udp::resolver::iterator result)
{
    if (result == udp::resolver::iterator())
    {
        KNX_ERROR("unable to resolve");
        exit_on_failure();
    }
    remote_endpoint = *result;
    resolved.store(true, std::memory_order_release);
    std::cout << "conneted to " << remote_endpoint.address().to_string() << std::endl;

    prepare_control_receive();
    prepare_data_receive();
    send_reporting(bytes_of(tunnel_parser.get_connection_request()), true, "connect request");

    heartbeat_timer.expires_from_now(posix(timing.first_heartbeat));
    heartbeat_timer.async_wait(boost::bind(&connection_private::heartbeat, this));
}

void connection_private::heartbeat()
{
    heartbeat_timer.expires_from_now(posix(timing.heartbeat_period));
    heartbeat_timer.async_wait(boost::bind(&connection_private::heartbeat, this));
    send_reporting(bytes_of(tunnel_parser.get_connectionstate_request()), true, "connection state request");
}

// Arming a receive writes the socket object's state (its first async operation
// makes it non-blocking), which a send on another thread reads: an Asio socket
// object is not safe for concurrent use, so arming takes the socket's send lock.
// No handler runs inside async_receive_from, so the lock is never held across one.
void connection_private::prepare_control_receive()
{
    std::lock_guard<std::mutex> lock(control_send_mutex);
    control_socket.async_receive_from(boost::asio::buffer(control_receive_buffer), control_sender,
                                      boost::bind(&connection_private::handle_receive, this, boost::placeholders::_1,
                                                  boost::placeholders::_2, true));
}

void connection_private::prepare_data_receive()
{
    std::lock_guard<std::mutex> lock(data_send_mutex);
    data_socket.async_receive_from(boost::asio::buffer(data_receive_buffer), data_sender,
                                   boost::bind(&connection_private::handle_receive, this, boost::placeholders::_1,
                                               boost::placeholders::_2, false));
}

void connection_private::handle_receive(const boost::system::error_code& error, unsigned long size, bool control)
{
    if (error)
    {
        rearm_after_error(control);
        return;
    }

    const udp::endpoint& sender = control ? control_sender : data_sender;
    if (sender.address() == remote_endpoint.address())
    {
        const unsigned char* bytes = control ? control_receive_buffer.data() : data_receive_buffer.data();
        if (logging)
            write_hex_line(bytes, size);
        try
        {
            // A datagram that fills the buffer may have been longer: its
            // tail is lost, so it is not taken for whole.
            if (size >= control_receive_buffer.size())
                KNX_ERROR("datagram cut at " << size << " bytes");
            else
                tunnel_parser.parse(boost::asio::const_buffers_1(bytes, size), false);
        }
        catch (const std::exception& e)
        {
            KNX_ERROR("parse failed: " << e.what());
        }
        catch (...)
        {
            // Whatever it was, the socket must be armed again below.
            KNX_ERROR("parse failed: unknown exception");
        }
        if (tunnel_parser.is_reply_tunneling_ack_set())
            send_reporting(bytes_of(tunnel_parser.get_tunneling_ack()), false, "tunneling ack");
        if (tunnel_parser.is_reply_disconnect_response_set())
        {
            send_reporting(bytes_of(tunnel_parser.get_disconnect_response_message()), true, "disconnect response");
            acknowledgement.notify_all(); // waiting senders learn that the tunnel is gone
        }
        unsigned char sequence = 0;
        if (tunnel_parser.is_tunneling_ack_received(sequence))
            acknowledged(sequence);
    }

    if (control)
        prepare_control_receive();
    else
        prepare_data_receive();
}

void connection_private::rearm_after_error(bool control)
{
    if (stopping)
        return;
    // A lasting error (an ICMP refusal, say) must not keep the worker spinning.
    boost::asio::deadline_timer& timer = control ? control_retry_timer : data_retry_timer;
    timer.expires_from_now(RECEIVE_RETRY);
    timer.async_wait([this, control](const boost::system::error_code& error) {
        if (error || stopping)
            return;
        if (control)
            prepare_control_receive();
        else
            prepare_data_receive();
    });
}

} // namespace knx
