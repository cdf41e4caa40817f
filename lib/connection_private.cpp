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
// A connection-state request and its three repeats: then the connection is given up.
const unsigned CONNECTIONSTATE_TRIES = 4;
// How many requests that gave up waiting for their confirmation are kept at
// most; at one every confirmation timeout, the window holds far fewer.
const std::size_t UNCONFIRMED_KEPT = 16;

boost::posix_time::milliseconds posix(std::chrono::milliseconds duration)
{
    return boost::posix_time::milliseconds(duration.count());
}

std::chrono::steady_clock::time_point now_plus(std::chrono::milliseconds duration)
{
    return std::chrono::steady_clock::now() + duration;
}

/**
 * A dotted gateway is parsed, never looked up. A lookup asks only for the
 * address families configured on the machine, and loopback does not count:
 * where it is the only IPv4 address, 127.0.0.1 would "not resolve".
 */
boost::asio::ip::udp::resolver::query gateway_query_for(const std::string& host, const std::string& port)
{
    typedef boost::asio::ip::udp::resolver::query query;
    boost::system::error_code not_dotted;
    boost::asio::ip::make_address_v4(host, not_dotted);
    if (not_dotted)
        return query(boost::asio::ip::udp::v4(), host, port);
    return query(boost::asio::ip::udp::v4(), host, port, query::numeric_host | query::numeric_service);
}

/**
 * A gateway close by answers within tens of microseconds. Looking for the
 * answer that long before sleeping spares the waiter a sleep and the worker a
 * wake-up, which cost more than the answer itself.
 */
template <typename Ready>
bool look_eagerly(Ready ready, std::chrono::steady_clock::time_point since)
{
    const std::chrono::microseconds eager_look(100);
    while (!ready())
    {
        if (std::chrono::steady_clock::now() - since >= eager_look)
            return false;
        boost::this_thread::yield();
    }
    return true;
}

/// "10 s", "0.5 s".
std::string in_seconds(std::chrono::milliseconds duration) { return as_string(duration.count() / 1000.0) + " s"; }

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
    : control_socket(io_service,
                     udp::endpoint(checked_address(given.local_control_host, "local_host"),
                                   checked_port(given.local_control_port, "local_control_port")),
                     true),
      data_socket(io_service,
                  udp::endpoint(checked_address(given.local_data_host, "local_host"),
                                checked_port(given.local_data_port, "local_data_port")),
                  false),
      resolver(io_service),
      gateway_query(gateway_query_for(given.remote_host, as_string(checked_port(given.remote_port, "remote_port")))),
      remote_endpoint(boost::asio::ip::address_v4(), 0),
      heartbeat_timer(io_service),
      connect_timer(io_service),
      tunnel_parser(given),
      configuration(given),
      resolved(false),
      stopping(false),
      logging(given.logging),
      timing(timing_for_new_engines()),
      outgoing(
          io_service, tunnel_parser, timing,
          [this](boost::asio::const_buffers_1 frame) { transmit(data_socket, frame); },
          [this] { send_disconnect_request(); }),
      awaiting_connect_response(false),
      connectionstate_tries(0),
      awaiting_connectionstate(false)
{
    outgoing.refuse_because("the gateway " + gateway_name() + " is not resolved yet");
    tunnel_parser.acknowledge_with([this](const tunneling_ack& ack) { acknowledge(ack); });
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
            log_line.reserve(control_socket.receive_buffer.size() * 5 + 1);
    }
}

connection_private::~connection_private()
{
    if (logging)
        log_file.close();
}

void connection_private::open(socket_record& record)
{
    boost::system::error_code error;
    record.socket.open(udp::v4(), error);
    if (!error)
        record.socket.bind(record.local_endpoint, error);
    if (error)
    {
        KNX_ERROR(record.name() << " failure: " << error.message() << " ("
                                << record.local_endpoint.address().to_string() << ":" << record.local_endpoint.port()
                                << ")");
        exit_on_failure();
    }
}

void connection_private::start()
{
    open(control_socket);
    open(data_socket);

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
    outgoing.drain();

    boost::this_thread::sleep(posix(timing.disconnect_pause));
    stopping = true;
    io_service.stop();

    std::lock_guard<std::mutex> lock(log_mutex);
    log_file.close();
}

void connection_private::send(boost::asio::const_buffers_1 datagram, bool control)
{
    if (!resolved.load(std::memory_order_acquire))
        throw_not_connected();

    tunnel_parser.parse(datagram, true);
    transmit(socket_of(control), datagram);
}

void connection_private::transmit(socket_record& record, boost::asio::const_buffers_1 datagram)
{
    std::lock_guard<std::mutex> lock(record.send_mutex);
    if (logging)
        write_hex_line(static_cast<const unsigned char*>(datagram.data()), boost::asio::buffer_size(datagram));
    record.socket.send_to(datagram, remote_endpoint);
}

void connection_private::send_disconnect_request()
{
    // Only a granted channel can be closed: before the CONNECT_RESPONSE the
    // request would name channel 0 and no endpoint, which may be another's.
    if (resolved.load(std::memory_order_acquire) && tunnel_parser.is_connected())
        send_reporting(bytes_of(tunnel_parser.get_disconnection_request()), true, "disconnect request");
}

void connection_private::refuse_on_worker(const char* operation)
{
    if (on_worker())
        throw boost::system::system_error(make_error_code(boost::system::errc::resource_deadlock_would_occur),
                                          std::string(operation) + " called from a listen callback");
}

connection_private::clock::time_point connection_private::deliver(boost::asio::const_buffers_1 frame,
                                                                  detail::wait_for wait, std::function<void()> refused)
{
    // Cut to fit its record, it would leave as another telegram than asked.
    const std::size_t size = boost::asio::buffer_size(frame);
    if (size > detail::delivery::CAPACITY)
        throw boost::system::system_error(boost::asio::error::message_size,
                                          "a frame of " + std::to_string(size) + " bytes for a request's record of " +
                                              std::to_string(detail::delivery::CAPACITY));
    if (!tunnel_parser.is_connected())
        outgoing.refuse();
    // The telegram line shows no counter: it is written before the turn comes.
    tunnel_parser.parse(frame, true);
    return outgoing.submit(frame, on_worker() ? detail::wait_for::nothing : wait, std::move(refused));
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
    std::lock_guard<std::mutex> lock(log_mutex);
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

void connection_private::handle_resolve(const boost::system::error_code& error, udp::resolver::iterator result)
{
    if (result == udp::resolver::iterator())
    {
        KNX_ERROR("unable to resolve " << gateway_name() << ": "
                                       << (error ? error.message() : std::string("no IPv4 address")));
        exit_on_failure();
    }
    remote_endpoint = *result;
    resolved.store(true, std::memory_order_release);
    std::cout << "conneted to " << remote_endpoint.address().to_string() << std::endl;

    prepare_control_receive();
    prepare_data_receive();
    // Once stop has begun no tunnel is opened: nothing would close it.
    std::string refusal;
    if (outgoing.while_open([this, &refusal] { refusal = send_connect_request(); }))
    {
        outgoing.refuse_because(refusal);
        arm_heartbeat(now_plus(timing.first_heartbeat));
        if (awaiting_connect_response)
        {
            connect_timer.expires_after(timing.connect_timeout);
            connect_timer.async_wait(
                boost::bind(&connection_private::connect_wait_over, this, boost::placeholders::_1));
        }
    }
}

std::string connection_private::send_connect_request()
{
    try
    {
        send(bytes_of(tunnel_parser.get_connection_request()), true);
        awaiting_connect_response = true;
        return unanswered();
    }
    catch (const std::exception& e)
    {
        KNX_ERROR("connect request failed: " << e.what());
        return "the CONNECT_REQUEST to " + gateway_name() + " failed: " + e.what();
    }
}

std::string connection_private::unanswered() const { return "no answer to the CONNECT_REQUEST from " + gateway_name(); }

void connection_private::connect_wait_over(const boost::system::error_code& error)
{
    // Not sent again: a program that only listens is told once, and a
    // tunnel granted after this is closed at once.
    if (error != boost::asio::error::operation_aborted && awaiting_connect_response)
        outgoing.connect_unanswered(unanswered() + " within " + in_seconds(timing.connect_timeout));
}

std::string connection_private::gateway_name() const
{
    if (resolved.load(std::memory_order_acquire))
        return remote_endpoint.address().to_string() + ":" + as_string(remote_endpoint.port());
    return configuration.remote_host + ":" + as_string(configuration.remote_port);
}

void connection_private::connect_answered(const connection_response& response)
{
    awaiting_connect_response = false;
    if (response.get_status() == 0)
        outgoing.granted();
    else
        outgoing.refuse_because(gateway_name() + " refused the connection: " + status_text(response.get_status()));
}

// The timer starts the next heartbeat, ends a connection-state request's
// wait for its response, or sends the repeat that an error status put off.
void connection_private::heartbeat(const boost::system::error_code& error)
{
    if (error == boost::asio::error::operation_aborted)
        return;
    if (awaiting_connectionstate)
        connectionstate_failed("no connection state response", false);
    else if (connectionstate_tries > 0)
        send_connectionstate_request();
    else
    {
        heartbeat_began = clock::now();
        if (!tunnel_parser.is_connected())
        {
            // Nothing to keep alive, yet or any more.
            arm_heartbeat(now_plus(timing.heartbeat_period));
            return;
        }
        send_connectionstate_request();
    }
}

void connection_private::connectionstate_failed(const std::string& what, bool put_off)
{
    awaiting_connectionstate = false;
    if (connectionstate_tries < CONNECTIONSTATE_TRIES)
    {
        // A lost response has had its wait; a gateway that answers with an
        // error (its bus link down a moment, say) is given a second.
        if (put_off)
            arm_heartbeat(now_plus(timing.heartbeat_retry));
        else
            send_connectionstate_request();
        return;
    }
    connectionstate_tries = 0;
    heartbeat_timer.cancel();
    outgoing.end(what + " after " + std::to_string(CONNECTIONSTATE_TRIES) + " tries: the connection ends");
}

void connection_private::send_connectionstate_request()
{
    bool sent = false;
    outgoing.while_open([this, &sent] {
        if (!tunnel_parser.is_connected())
            return;
        send_reporting(bytes_of(tunnel_parser.get_connectionstate_request()), true, "connection state request");
        sent = true;
    });
    awaiting_connectionstate = sent;
    if (!sent)
        return;
    ++connectionstate_tries;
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
        connectionstate_tries = 0;
        arm_heartbeat(heartbeat_began + timing.heartbeat_period);
    }
    else
        connectionstate_failed("connection state " + status_text(status), true);
}

void connection_private::prepare_control_receive() { arm_receive(control_socket); }

void connection_private::prepare_data_receive() { arm_receive(data_socket); }

// Arming a receive writes the socket object's state (its first async operation
// makes it non-blocking), which a send on another thread reads: an Asio socket
// object is not safe for concurrent use, so arming takes the socket's send lock.
// No handler runs inside async_receive_from, so the lock is never held across one.
void connection_private::arm_receive(socket_record& record)
{
    std::lock_guard<std::mutex> lock(record.send_mutex);
    record.socket.async_receive_from(boost::asio::buffer(record.receive_buffer), record.sender,
                                     boost::bind(&connection_private::handle_receive, this, boost::placeholders::_1,
                                                 boost::placeholders::_2, record.control));
}

struct connection_private::acting_on
{
    connection_private& engine;

    void operator()(const received::nothing&) const {}
    void operator()(const connection_response& response) const { engine.connect_answered(response); }
    void operator()(const received::disconnect& request) const
    {
        engine.send_reporting(bytes_of(request.answer), true, "disconnect response");
        if (request.ends_tunnel)
            engine.outgoing.ended_by_gateway(request.answer.get_communication_channel_id());
    }
    void operator()(const received::acknowledgement& ack) const
    {
        engine.outgoing.acknowledged(ack.sequence, ack.status);
    }
    void operator()(const confirmation& received) const { engine.outgoing.confirmed(received); }
    void operator()(const received::connection_state& response) const
    {
        engine.connectionstate_answered(response.status);
    }
};

void connection_private::handle_receive(const boost::system::error_code& error, unsigned long size, bool control)
{
    socket_record& record = socket_of(control);
    if (error)
    {
        rearm_after_error(record);
        return;
    }

    if (record.sender.address() == remote_endpoint.address())
    {
        const unsigned char* bytes = record.receive_buffer.data();
        if (logging)
            write_hex_line(bytes, size);
        parsed found = received::nothing();
        try
        {
            // A datagram that fills the buffer may have been longer: its
            // tail is lost, so it is not taken for whole.
            if (size >= record.receive_buffer.size())
                KNX_ERROR("datagram cut at " << size << " bytes");
            else
                found = tunnel_parser.parse(boost::asio::const_buffers_1(bytes, size), false);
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
        std::visit(acting_on{*this}, found);
    }

    arm_receive(record);
}

void connection_private::acknowledge(const tunneling_ack& ack)
{
    // Every request of the gateway is acknowledged at once, whatever our own
    // requests wait for, until our DISCONNECT_REQUEST has closed the tunnel.
    outgoing.while_tunnel_open([this, &ack] { send_reporting(bytes_of(ack), false, "tunneling ack"); });
}

void connection_private::rearm_after_error(socket_record& record)
{
    if (stopping)
        return;
    // A lasting error (an ICMP refusal, say) must not keep the worker spinning.
    record.retry_timer.expires_after(RECEIVE_RETRY);
    record.retry_timer.async_wait([this, &record](const boost::system::error_code& error) {
        if (error || stopping)
            return;
        arm_receive(record);
    });
}

template <typename T>
connection_private::clock::time_point connection_private::deliver(const knx::set<T>& frame, detail::wait_for wait,
                                                                  std::function<void()> refused)
{
    static_assert(sizeof(knx::set<T>) <= detail::delivery::CAPACITY, "a frame fits a request's record");
    return deliver(boost::asio::const_buffers_1(frame), wait, refused);
}

template <typename T>
void connection_private::set(group address, typename T::major_type::set_type value)
{
    knx::set<T> frame(address, value);
    deliver(frame, detail::wait_for::confirmation);
}

template <typename T>
bool connection_private::get(group address, typename T::major_type::set_type& value)
{
    refuse_on_worker("get");
    knx::set<T> frame(address);
    return sendreceive<T>(frame, address, value, boost::posix_time::seconds(1));
}

template <typename T>
bool connection_private::listen(group address, boost::function<void(typename T::major_type::set_type&)> callback)
{
    refuse_on_worker("listen");
    tunnel_parser.register_call<T>(call<T>(address, callback));
    return true;
}

template <typename T>
bool connection_private::sendreceive(knx::set<T>& frame, group address, typename T::major_type::set_type& value,
                                     boost::posix_time::time_duration limit)
{
    typedef typename T::major_type::set_type value_type;
    boost::shared_ptr<call_handle> entry;
    boost::shared_ptr<boost::promise<value_type> > promise = tunnel_parser.register_call<T>(call<T>(address), entry);
    boost::unique_future<value_type> future = promise->get_future();
    // No device received the read, so none will answer it.
    const auto refused = [this, entry, promise] {
        if (tunnel_parser.withdraw_call(entry))
            promise->set_exception(boost::system::system_error(delivery_error::negative_confirmation));
    };
    clock::time_point sent;
    try
    {
        sent = deliver(frame, detail::wait_for::acknowledgement, refused);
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
    if (future.has_exception())
        return false;
    value = future.get();
    return true;
}

#define VARNEL_INSTANTIATE_ENGINE(tag)                                                                                 \
    template void connection_private::set<tag>(group, tag::major_type::set_type);                                      \
    template bool connection_private::get<tag>(group, tag::major_type::set_type&);                                     \
    template bool connection_private::listen<tag>(group, boost::function<void(tag::major_type::set_type&)>);
KNX_DPT_TAGS(VARNEL_INSTANTIATE_ENGINE)
#undef VARNEL_INSTANTIATE_ENGINE

namespace detail
{

// KNX_ERROR's report, raised under the lock and written once it is released.
#define KNX_ERROR_AFTER_UNLOCK(message) report_later(KNX_DETAIL_LINE(__LINE__), __func__, message)

delivery::delivery(boost::asio::io_service& service, parser& tunnel, const engine_timing& timing,
                   transmitter send_request, std::function<void()> send_disconnect)
    : protocol(tunnel),
      acknowledgement_timeout(timing.acknowledgement_timeout),
      worker_slack(timing.worker_slack),
      confirmation_timeout(timing.confirmation_timeout),
      late_confirmation_window(timing.late_confirmation_window),
      transmit(std::move(send_request)),
      disconnect(std::move(send_disconnect)),
      closing(false),
      disconnect_sent(false),
      watching(false),
      request_timer(service)
{
}

void delivery::lock_type::unlock()
{
    if (!held.owns_lock())
        return;
    std::vector<std::string> raised;
    raised.swap(owner.reports);
    held.unlock();
    for (const std::string& report : raised)
        std::cerr << report << std::endl;
}

void delivery::report_later(const char* line, const char* function, const std::string& message)
{
    std::ostringstream report;
    error_site(report, __FILE__, line, function) << message;
    reports.push_back(report.str());
}

std::string delivery::request::group_name() const
{
    return reinterpret_cast<const l_data*>(bytes + sizeof(tunneling_request))->get_destination().get_name();
}

bool delivery::request::confirmed_by(const knx::confirmation& received) const
{
    // Its destination with its address type, its APCI and its data. The
    // control field 1 carries the confirm flag, the source is the gateway's
    // to fill in, and gateways and routers rewrite the hop count.
    const l_data* link = reinterpret_cast<const l_data*>(bytes + sizeof(tunneling_request));
    const unsigned char* npdu = bytes + sizeof(tunneling_request) + sizeof(l_data);
    const std::size_t npdu_size = size - sizeof(tunneling_request) - sizeof(l_data);
    return received.npdu_size == npdu_size && (received.control_field_2 & 0x80) == (link->control_field_2 & 0x80) &&
           std::memcmp(received.destination, &link->destination, sizeof received.destination) == 0 &&
           received.npdu[0] == npdu[0] && (received.npdu[1] & 0x03) == (npdu[1] & 0x03) &&
           std::memcmp(received.npdu + 2, npdu + 2, npdu_size - 2) == 0;
}

delivery::clock::time_point delivery::submit(boost::asio::const_buffers_1 frame, wait_for wait,
                                             std::function<void()> refused)
{
    const request_pointer submitted = std::make_shared<request>();
    submitted->size = std::min(boost::asio::buffer_size(frame), CAPACITY);
    std::memcpy(submitted->bytes, frame.data(), submitted->size);
    submitted->wait = wait;
    submitted->refused = std::move(refused);

    lock_type lock(*this);
    if (!accepting())
        refuse(lock);
    if (in_flight || !queued.empty())
        queued.push_back(submitted);
    else
        transmit_first(submitted);
    if (wait == wait_for::nothing)
    {
        // A failed send on the worker throws here, as a client's does.
        if (submitted->outcome == request::FAILED)
            throw boost::system::system_error(submitted->error, submitted->what);
        return submitted->sent;
    }

    // An outcome seen while looking needs the lock no more, which the worker
    // then has to itself.
    lock.unlock();
    const auto decided = [&submitted] { return submitted->outcome != request::PENDING; };
    if (!look_eagerly(decided, clock::now()))
    {
        lock.lock();
        submitted->finished.wait(lock.waitable(), decided);
    }
    if (submitted->outcome == request::FAILED)
        throw boost::system::system_error(submitted->error, submitted->what);
    return submitted->sent;
}

void delivery::refuse_because(const std::string& why)
{
    lock_type lock(*this);
    // Once stop has begun, or the connection was given up, that reason
    // stands: a CONNECT_REQUEST's outcome learned after it is no news.
    if (!closing)
        refusal = why;
}

void delivery::refuse()
{
    lock_type lock(*this);
    refuse(lock);
}

void delivery::refuse(lock_type&) { throw boost::system::system_error(boost::asio::error::not_connected, refusal); }

bool delivery::while_open(const std::function<void()>& send) { return unless(closing, send); }

bool delivery::while_tunnel_open(const std::function<void()>& send) { return unless(disconnect_sent, send); }

bool delivery::unless(const bool& shut, const std::function<void()>& send)
{
    lock_type lock(*this);
    if (shut)
        return false;
    send();
    return true;
}

void delivery::transmit_first(const request_pointer& next)
{
    tunneling_request* head = reinterpret_cast<tunneling_request*>(next->bytes);
    head->channel_header = protocol.get_next_connection_header();
    try
    {
        transmit(boost::asio::const_buffers_1(next->bytes, next->size));
    }
    catch (const boost::system::system_error& e)
    {
        protocol.return_connection_header(head->channel_header);
        // The transmitter's operation is the socket's send_to.
        conclude(*next, request::FAILED, e.code(), next->group_name() + ": send_to");
        return;
    }
    next->sent = clock::now();
    next->deadline = next->sent + acknowledgement_timeout;
    in_flight = next;
    watch_in_flight();
}

void delivery::transmit_repeat()
{
    in_flight->repeated = true;
    try
    {
        transmit(boost::asio::const_buffers_1(in_flight->bytes, in_flight->size));
    }
    catch (const std::exception& e)
    {
        // It counts as sent: its second runs out like that of a lost one.
        KNX_ERROR_AFTER_UNLOCK("repeat of sequence counter " + std::to_string(in_flight->sequence()) +
                               " failed: " + e.what());
    }
    in_flight->sent = clock::now();
    in_flight->deadline = in_flight->sent + acknowledgement_timeout;
    watch_in_flight();
}

void delivery::transmit_queued()
{
    while (!in_flight && !queued.empty() && accepting())
    {
        const request_pointer next = queued.front();
        queued.pop_front();
        transmit_first(next);
        if (next->outcome == request::FAILED && next->wait == wait_for::nothing)
            KNX_ERROR_AFTER_UNLOCK(next->name() + " failed: " + next->error.message());
    }
}

void delivery::conclude(request& done, request::outcome_type result, boost::system::error_code error,
                        const std::string& what)
{
    if (done.outcome != request::PENDING)
        return;
    done.error = error;
    done.what = what;
    done.outcome = result;
    done.finished.notify_all();
}

void delivery::fail_delivery(request& done, delivery_error error)
{
    const boost::system::error_code code = make_error_code(error);
    if (done.wait == wait_for::nothing)
        KNX_ERROR_AFTER_UNLOCK(done.name() + ": " + code.message());
    conclude(done, request::FAILED, code, done.group_name());
}

void delivery::retire()
{
    in_flight.reset();
    in_flight_changed.notify_all();
}

std::function<void()> delivery::settle()
{
    const std::function<void()> after = settle(*in_flight);
    retire();
    transmit_queued();
    return after;
}

std::function<void()> delivery::settle(request& done)
{
    std::function<void()> after;
    if (done.confirmation == request::POSITIVE)
        conclude(done, request::SUCCEEDED);
    else if (done.wait == wait_for::acknowledgement)
    {
        // The read waits for a group response, which no device will send:
        // it ends now, as one that no response comes to.
        KNX_ERROR_AFTER_UNLOCK(done.name() + ": " + make_error_code(delivery_error::negative_confirmation).message());
        conclude(done, request::SUCCEEDED);
        after = std::move(done.refused);
    }
    else
        fail_delivery(done, delivery_error::negative_confirmation);
    return after;
}

void delivery::keep_unconfirmed()
{
    const clock::time_point now = clock::now();
    while (!unconfirmed.empty() && (unconfirmed.front().second <= now || unconfirmed.size() >= UNCONFIRMED_KEPT))
        unconfirmed.pop_front();
    unconfirmed.emplace_back(in_flight, now + late_confirmation_window);
}

bool delivery::taken_by_unconfirmed(const knx::confirmation& received)
{
    // The common case, every write's own confirmation: no clock read.
    if (unconfirmed.empty())
        return false;
    const clock::time_point now = clock::now();
    while (!unconfirmed.empty() && unconfirmed.front().second <= now)
        unconfirmed.pop_front();
    for (auto kept = unconfirmed.begin(); kept != unconfirmed.end(); ++kept)
        if (kept->first->confirmed_by(received))
        {
            // Its caller has been told already; the confirmation only comes
            // too late for it.
            unconfirmed.erase(kept);
            return true;
        }
    return false;
}

void delivery::fail_all(boost::system::error_code error, bool in_flight_reported)
{
    if (in_flight)
    {
        // A confirmation that came tells what became of it, though its
        // acknowledgement did not; a read still waits for its value. Once
        // the gateway has taken it, only its confirmation could have told.
        if (in_flight->confirmation != request::UNCONFIRMED)
            settle(*in_flight);
        else if (in_flight->acknowledged)
            fail_delivery(*in_flight, delivery_error::outcome_unknown);
        else
        {
            if (!in_flight_reported)
                report_dropped(*in_flight, error);
            conclude(*in_flight, request::FAILED, error, refusal);
        }
        retire();
    }
    fail_queued(error);
}

void delivery::fail_queued(boost::system::error_code error)
{
    for (const request_pointer& waiting : queued)
    {
        report_dropped(*waiting, error);
        conclude(*waiting, request::FAILED, error, refusal);
    }
    queued.clear();
}

void delivery::report_dropped(const request& dropped, boost::system::error_code error)
{
    // Nobody waits for a callback's request: its failure is reported.
    if (dropped.wait == wait_for::nothing)
        KNX_ERROR_AFTER_UNLOCK(dropped.name() + " dropped: " + error.message());
}

void delivery::watch_in_flight()
{
    // The timer follows the request in flight when it fires, and is armed
    // anew only for a deadline before its own: re-arming it for every
    // request would wake the worker for each.
    if (watching && watched_until <= in_flight->deadline)
        return;
    watching = true;
    watched_until = in_flight->deadline;
    request_timer.expires_at(watched_until);
    request_timer.async_wait(boost::bind(&delivery::request_timeout, this, boost::placeholders::_1));
}

void delivery::request_timeout(const boost::system::error_code& error)
{
    if (error == boost::asio::error::operation_aborted)
        return;
    lock_type lock(*this);
    watching = false;
    if (!in_flight)
        return;
    if (clock::now() < in_flight->deadline)
        watch_in_flight();
    else if (in_flight->acknowledged)
    {
        // Not sent again: a telegram that did reach the line would be written twice.
        if (in_flight->wait != wait_for::acknowledgement)
            fail_delivery(*in_flight, delivery_error::no_confirmation);
        keep_unconfirmed();
        retire();
        transmit_queued();
    }
    else if (!in_flight->repeated)
        transmit_repeat();
    else
        end_connection(lock,
                       "no acknowledgement for sequence counter " + std::to_string(in_flight->sequence()) +
                           " after its repeat (" + in_flight->name() + "): the connection ends",
                       true);
}

void delivery::acknowledged(unsigned char sequence, unsigned char status)
{
    lock_type lock(*this);
    if (!in_flight || sequence != in_flight->sequence() || in_flight->acknowledged)
        return;
    if (status == 0)
    {
        in_flight->acknowledged = true;
        std::function<void()> after;
        if (in_flight->confirmation != request::UNCONFIRMED)
            after = settle();
        else
        {
            if (in_flight->wait == wait_for::acknowledgement)
                conclude(*in_flight, request::SUCCEEDED);
            in_flight->deadline = clock::now() + confirmation_timeout;
            watch_in_flight();
            // Stop waits for no confirmation.
            in_flight_changed.notify_all();
        }
        lock.unlock();
        if (after)
            after();
    }
    else if (!in_flight->repeated)
        transmit_repeat();
    else
    {
        end_connection(lock,
                       "acknowledgement status " + status_text(status) + " for the repeat of sequence counter " +
                           std::to_string(sequence) + " (" + in_flight->name() + "): the connection ends",
                       true);
    }
}

void delivery::confirmed(const confirmation& received)
{
    lock_type lock(*this);
    // One for a frame not ours changes nothing; a late one is the oldest
    // matching request's, which may have given up waiting for it.
    if (taken_by_unconfirmed(received) || !in_flight || !in_flight->confirmed_by(received))
        return;
    in_flight->confirmation = received.positive ? request::POSITIVE : request::NEGATIVE;
    // One that overtook its acknowledgement waits for it.
    if (!in_flight->acknowledged)
        return;
    const std::function<void()> after = settle();
    lock.unlock();
    if (after)
        after();
}

void delivery::granted()
{
    lock_type lock(*this);
    // Our CONNECT_REQUEST left before stop began, or before we gave it up,
    // and its CONNECT_RESPONSE came after: the tunnel granted is closed at once.
    if (!closing)
        return;
    disconnect();
    protocol.set_disconnected();
}

void delivery::connect_unanswered(const std::string& why)
{
    lock_type lock(*this);
    // Once stop has begun nobody waits for the CONNECT_RESPONSE.
    if (closing)
        return;
    KNX_ERROR_AFTER_UNLOCK(why);
    closing = true;
    refusal = why;
}

void delivery::end(const std::string& why)
{
    lock_type lock(*this);
    end_connection(lock, why, false);
}

void delivery::end_connection(lock_type& lock, const std::string& why, bool in_flight_reported)
{
    // Once stop has closed the tunnel, or either side has ended it, only a
    // request still in flight is left to give up.
    if (!in_flight && (closing || !protocol.is_connected()))
        return;
    KNX_ERROR_AFTER_UNLOCK(why);
    closing = true;
    refusal = why;
    fail_all(boost::asio::error::not_connected, in_flight_reported);
    // Said before the DISCONNECT_REQUEST leaves, as it was raised: with
    // nothing in flight or queued and nothing taken, none of ours leaves between.
    lock.unlock();
    lock.lock();
    disconnect_once();
}

void delivery::ended_by_gateway(unsigned char channel)
{
    lock_type lock(*this);
    // Said once, as our own ends are: a program that only listens hears
    // nothing more after it.
    refusal = "the gateway ended the connection (DISCONNECT_REQUEST for channel " + std::to_string(channel) + ")";
    KNX_ERROR_AFTER_UNLOCK(refusal);
    fail_all(boost::asio::error::not_connected, false);
}

void delivery::disconnect_once()
{
    // Last, after every request of ours: the lock is held.
    if (!disconnect_sent)
    {
        disconnect_sent = true;
        disconnect();
    }
    protocol.set_disconnected();
}

void delivery::drain()
{
    lock_type lock(*this);
    closing = true;
    refusal = "stop has begun";
    // Nothing queued leaves any more; the request in flight gets its second
    // and its repeat from the worker, and the tunnel closes after.
    fail_queued(boost::asio::error::not_connected);
    // The dropped are reported now, not after the wait.
    lock.unlock();
    lock.lock();
    if (in_flight && !in_flight->acknowledged)
    {
        const clock::duration repeat = in_flight->repeated ? clock::duration::zero() : acknowledgement_timeout;
        const clock::time_point given_up = in_flight->deadline + repeat;
        in_flight_changed.wait_until(lock.waitable(), given_up + worker_slack,
                                     [this] { return !in_flight || in_flight->acknowledged; });
    }
    // Its confirmation is not waited for; a worker that no longer runs gives
    // nothing up.
    fail_all(boost::asio::error::not_connected, false);
    disconnect_once();
}

#undef KNX_ERROR_AFTER_UNLOCK

} // namespace detail

} // namespace knx
