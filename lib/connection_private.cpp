#include "connection_private.hpp"

#include <boost/asio/placeholders.hpp>
#include <boost/bind/bind.hpp>
#include <boost/thread/lock_guard.hpp>
#include <boost/thread/thread.hpp>

#include <algorithm>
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

const std::chrono::milliseconds RECEIVE_RETRY(100);
// How long a tunnelling request waits for its acknowledgement, each time it is sent.
const std::chrono::seconds ACKNOWLEDGEMENT_TIMEOUT(1);
// A connection-state request is sent this often in all before the connection is given up.
const unsigned CONNECTIONSTATE_TRIES = 3;
// Slack for stop's wait on the worker, which gives the request in flight up.
const std::chrono::milliseconds WORKER_SLACK(250);

boost::posix_time::milliseconds posix(std::chrono::milliseconds duration)
{
    return boost::posix_time::milliseconds(duration.count());
}

std::chrono::steady_clock::time_point now_plus(std::chrono::milliseconds duration)
{
    return std::chrono::steady_clock::now() + duration;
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

boost::asio::ip::address_v4 connection_private::checked_address(const std::string& host, const char* name)
{
    boost::system::error_code error;
    const boost::asio::ip::address_v4 address = boost::asio::ip::make_address_v4(host, error);
    if (error)
        throw boost::system::system_error(error, std::string(name) + " " + host);
    return address;
}

connection_private::connection_private(const config& given)
    : control_receive_buffer(),
      data_receive_buffer(),
      local_control_endpoint(checked_address(given.local_control_host, "local_host"),
                             checked_port(given.local_control_port, "local_control_port")),
      control_socket(io_service),
      local_data_endpoint(checked_address(given.local_data_host, "local_host"),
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
      timing(timing_for_new_engines()),
      closing(false),
      disconnect_sent(false),
      watching(false),
      request_timer(io_service),
      control_retry_timer(io_service),
      data_retry_timer(io_service),
      connectionstate_tries(0),
      awaiting_connectionstate(false)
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
    bool disconnect = false;
    {
        delivery_lock lock(data_send_mutex);
        closing = true;
        // Nothing queued leaves any more; the request in flight gets its
        // second and its repeat from the worker, and the tunnel closes after.
        fail_queued(boost::asio::error::not_connected);
        if (in_flight)
        {
            const clock::time_point given_up =
                in_flight->deadline + (in_flight->repeated ? clock::duration::zero() : clock::duration(ACKNOWLEDGEMENT_TIMEOUT));
            nothing_in_flight.wait_until(lock, given_up + WORKER_SLACK, [this] { return !in_flight; });
            // A worker that no longer runs gives nothing up.
            if (in_flight)
                fail_all(boost::asio::error::not_connected, false);
        }
        disconnect = !disconnect_sent;
        disconnect_sent = true;
    }
    if (disconnect)
    {
        try
        {
            const disconnect_request request = tunnel_parser.get_disconnection_request();
            send(bytes_of(request), true);
        }
        catch (const std::exception& e)
        {
            KNX_ERROR("disconnect request failed: " << e.what());
        }
    }
    tunnel_parser.set_disconnected();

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

void connection_private::refuse_on_worker(const char* operation)
{
    if (on_worker())
        throw boost::system::system_error(make_error_code(boost::system::errc::resource_deadlock_would_occur),
                                          std::string(operation) + " called from a listen callback");
}

std::string connection_private::request::name() const
{
    return "request to " + reinterpret_cast<const l_data*>(bytes + sizeof(tunneling_request))->get_destination().get_name();
}

connection_private::clock::time_point connection_private::deliver(boost::asio::const_buffers_1 frame)
{
    if (!tunnel_parser.is_connected())
        throw_not_connected();
    // The telegram line shows no counter: it is written before the lock.
    tunnel_parser.parse(frame, true);

    const request_pointer submitted = std::make_shared<request>();
    submitted->size = std::min(boost::asio::buffer_size(frame), request::CAPACITY);
    std::memcpy(submitted->bytes, frame.data(), submitted->size);
    submitted->waited_for = !on_worker();

    delivery_lock lock(data_send_mutex);
    if (!accepting())
        throw_not_connected();
    if (in_flight || !queued.empty())
        queued.push_back(submitted);
    else
        transmit_first(submitted);
    if (!submitted->waited_for)
    {
        // A failed send on the worker throws here, as a client's does.
        if (submitted->outcome == request::FAILED)
            throw boost::system::system_error(submitted->error);
        return submitted->sent;
    }

    // The outcome is stored last, after what it publishes; an outcome seen
    // while looking needs the lock no more, which the worker then has to itself.
    lock.unlock();
    const auto decided = [&submitted] { return submitted->outcome != request::PENDING; };
    if (!look_eagerly(decided, clock::now()))
    {
        lock.lock();
        submitted->finished.wait(lock, decided);
    }
    if (submitted->outcome == request::FAILED)
        throw boost::system::system_error(submitted->error);
    return submitted->sent;
}

void connection_private::transmit_first(const request_pointer& next)
{
    tunneling_request* head = reinterpret_cast<tunneling_request*>(next->bytes);
    head->channel_header = tunnel_parser.get_next_connection_header();
    try
    {
        transmit(data_socket, boost::asio::const_buffers_1(next->bytes, next->size));
    }
    catch (const boost::system::system_error& e)
    {
        tunnel_parser.return_connection_header(head->channel_header);
        finish(next, request::FAILED, e.code());
        return;
    }
    next->sent = clock::now();
    next->deadline = next->sent + ACKNOWLEDGEMENT_TIMEOUT;
    in_flight = next;
    watch_in_flight();
}

void connection_private::transmit_repeat()
{
    in_flight->repeated = true;
    try
    {
        transmit(data_socket, boost::asio::const_buffers_1(in_flight->bytes, in_flight->size));
    }
    catch (const std::exception& e)
    {
        // It counts as sent: its second runs out like that of a lost one.
        KNX_ERROR("repeat of sequence counter " << unsigned(in_flight->sequence()) << " failed: " << e.what());
    }
    in_flight->sent = clock::now();
    in_flight->deadline = in_flight->sent + ACKNOWLEDGEMENT_TIMEOUT;
    watch_in_flight();
}

void connection_private::transmit_queued()
{
    while (!in_flight && !queued.empty() && accepting())
    {
        const request_pointer next = queued.front();
        queued.pop_front();
        transmit_first(next);
        if (next->outcome == request::FAILED && !next->waited_for)
            KNX_ERROR(next->name() << " failed: " << next->error.message());
    }
}

void connection_private::finish(const request_pointer& done, request::outcome_type outcome,
                                boost::system::error_code error)
{
    done->error = error;
    done->outcome = outcome;
    done->finished.notify_all();
    if (done == in_flight)
    {
        in_flight.reset();
        nothing_in_flight.notify_all();
    }
}

void connection_private::fail_all(boost::system::error_code error, bool in_flight_reported)
{
    if (in_flight)
    {
        if (!in_flight_reported)
            report_dropped(*in_flight, error);
        finish(in_flight, request::FAILED, error);
    }
    fail_queued(error);
}

void connection_private::fail_queued(boost::system::error_code error)
{
    for (const request_pointer& waiting : queued)
    {
        report_dropped(*waiting, error);
        finish(waiting, request::FAILED, error);
    }
    queued.clear();
}

void connection_private::report_dropped(const request& dropped, boost::system::error_code error)
{
    // Nobody waits for a callback's request: its failure is reported.
    if (!dropped.waited_for)
        KNX_ERROR(dropped.name() << " dropped: " << error.message());
}

void connection_private::watch_in_flight()
{
    // The timer is armed once and follows the request in flight when it
    // fires: re-arming it for every request would wake the worker for each.
    if (watching)
        return;
    watching = true;
    request_timer.expires_at(in_flight->deadline);
    request_timer.async_wait(boost::bind(&connection_private::request_timeout, this, boost::placeholders::_1));
}

void connection_private::request_timeout(const boost::system::error_code& error)
{
    if (error == boost::asio::error::operation_aborted)
        return;
    delivery_lock lock(data_send_mutex);
    watching = false;
    if (!in_flight)
        return;
    if (clock::now() < in_flight->deadline)
        watch_in_flight();
    else if (!in_flight->repeated)
        transmit_repeat();
    else
        end_connection(lock,
                       "no acknowledgement for sequence counter " + std::to_string(in_flight->sequence()) +
                           " after its repeat (" + in_flight->name() + "): the connection ends",
                       true);
}

void connection_private::acknowledged(unsigned char sequence, unsigned char status)
{
    delivery_lock lock(data_send_mutex);
    if (!in_flight || sequence != in_flight->sequence())
        return;
    if (status == 0)
    {
        finish(in_flight, request::ACKNOWLEDGED, boost::system::error_code());
        transmit_queued();
    }
    else if (!in_flight->repeated)
        transmit_repeat();
    else
    {
        char code[8];
        std::snprintf(code, sizeof code, "0x%02X", status);
        end_connection(lock,
                       std::string("acknowledgement status ") + code + " for the repeat of sequence counter " +
                           std::to_string(sequence) + " (" + in_flight->name() + "): the connection ends",
                       true);
    }
}

void connection_private::end_connection(delivery_lock&, const std::string& why, bool in_flight_reported)
{
    // Once stop has closed the tunnel, or either side has ended it, only a
    // request still in flight is left to give up.
    if (!in_flight && (closing || !tunnel_parser.is_connected()))
        return;
    KNX_ERROR(why);
    closing = true;
    fail_all(boost::asio::error::not_connected, in_flight_reported);
    if (!disconnect_sent)
    {
        disconnect_sent = true;
        // Last, after every request of ours: the data socket's lock is held.
        send_reporting(bytes_of(tunnel_parser.get_disconnection_request()), true, "disconnect request");
    }
    tunnel_parser.set_disconnected();
}

void connection_private::connection_ended_by_gateway()
{
    delivery_lock lock(data_send_mutex);
    fail_all(boost::asio::error::not_connected, false);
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

    arm_heartbeat(now_plus(timing.first_heartbeat));
}

// The timer either starts the next heartbeat or, while a connection-state
// request awaits its response, ends that request's wait.
void connection_private::heartbeat(const boost::system::error_code& error)
{
    if (error == boost::asio::error::operation_aborted)
        return;
    if (!awaiting_connectionstate)
    {
        heartbeat_began = clock::now();
        connectionstate_tries = 0;
        if (!tunnel_parser.is_connected())
        {
            // Nothing to keep alive, yet or any more.
            arm_heartbeat(now_plus(timing.heartbeat_period));
            return;
        }
        send_connectionstate_request();
    }
    else
        connectionstate_failed("no connection state response");
}

void connection_private::connectionstate_failed(const std::string& what)
{
    if (connectionstate_tries < CONNECTIONSTATE_TRIES)
    {
        send_connectionstate_request();
        return;
    }
    awaiting_connectionstate = false;
    heartbeat_timer.cancel();
    delivery_lock lock(data_send_mutex);
    end_connection(lock, what + " after " + std::to_string(CONNECTIONSTATE_TRIES) + " tries: the connection ends");
}

void connection_private::send_connectionstate_request()
{
    {
        delivery_lock lock(data_send_mutex);
        if (!accepting())
        {
            awaiting_connectionstate = false;
            return;
        }
        ++connectionstate_tries;
        awaiting_connectionstate = true;
        // Under the delivery lock, so that it never follows our DISCONNECT_REQUEST.
        send_reporting(bytes_of(tunnel_parser.get_connectionstate_request()), true, "connection state request");
    }
    arm_heartbeat(now_plus(timing.heartbeat_timeout));
}

void connection_private::arm_heartbeat(clock::time_point at)
{
    heartbeat_timer.expires_at(at);
    heartbeat_timer.async_wait(boost::bind(&connection_private::heartbeat, this, boost::placeholders::_1));
}

void connection_private::connectionstate_answered(unsigned char status)
{
    if (!awaiting_connectionstate)
        return;
    if (status == 0)
    {
        awaiting_connectionstate = false;
        arm_heartbeat(heartbeat_began + timing.heartbeat_period);
    }
    else
    {
        connectionstate_response answer;
        answer.status = status;
        connectionstate_failed("connection state " + answer.get_status_description());
    }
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
            if (!tunnel_parser.is_connected())
                connection_ended_by_gateway();
        }
        unsigned char sequence = 0, status = 0;
        if (tunnel_parser.is_tunneling_ack_received(sequence, status))
            acknowledged(sequence, status);
        if (tunnel_parser.is_connectionstate_response_received(status))
            connectionstate_answered(status);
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
    boost::asio::steady_timer& timer = control ? control_retry_timer : data_retry_timer;
    timer.expires_after(RECEIVE_RETRY);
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
