#include "fake_gateway.hpp"

#include "support.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <fstream>
#include <stdexcept>

namespace test
{

namespace
{

/// The endpoint that the HPAI at `at` of `request` names, or `sender` where
/// it names none (0.0.0.0:0); the address in network order.
std::pair<std::uint32_t, unsigned short> named_endpoint(const bytes& request, std::size_t at, const sockaddr_in& sender)
{
    // An HPAI is laid out as length, protocol, four address bytes and a big-endian port; the
    // address is copied unchanged, so it stays in network order. With `at` = 6 that is bytes 8..11
    // and 12..13.
    std::uint32_t address = 0;
    std::memcpy(&address, &request[at + 2], sizeof address);
    const unsigned short port = static_cast<unsigned short>(request[at + 6] << 8 | request[at + 7]);
    if (address == 0 && port == 0)
        return {sender.sin_addr.s_addr, ntohs(sender.sin_port)};
    return {address, port};
}

std::string dotted(const in_addr& address)
{
    // Zero-filled, so a failed inet_ntop yields an empty string.
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &address, text, sizeof text);
    return text;
}

} // namespace

int bound_udp_socket(const char* address, unsigned short port, unsigned short* bound_port)
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0)
        throw std::runtime_error("socket");
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(port);
    ::inet_pton(AF_INET, address, &local.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0)
    {
        ::close(fd);
        throw std::runtime_error(std::string("bind ") + address);
    }
    // Reads back the port the kernel chose when `port` was 0.
    socklen_t length = sizeof local;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length);
    if (bound_port)
        *bound_port = ntohs(local.sin_port);
    return fd;
}

unsigned short free_udp_port()
{
    // Below the kernel's ephemeral range, which every bind to port 0 draws
    // from: a port handed out here cannot be taken by such a bind (knxd's,
    // another test's) before its user binds it. Processes start far apart.
    static const unsigned short low = 20000;
    // `high` is the first port of the ephemeral range, but at least 21000; when the file cannot be
    // read, `first` keeps 32768. With a range of "32768 60999", span is 12768.
    static const unsigned short high = [] {
        unsigned first = 32768, last = 0;
        std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> first >> last;
        return static_cast<unsigned short>(std::max(first, low + 1000u));
    }();
    static const unsigned span = high - low;
    // Nor is a port handed out twice by one process, where its first user
    // may not have bound it yet.
    static std::atomic<unsigned> next{static_cast<unsigned>(::getpid()) * 97u};
    // At most `span` tries, so each port of the range is tried once before giving up; the bind
    // only proves the port was free at that moment.
    for (unsigned tries = 0; tries < span; ++tries)
    {
        // The atomic increment gives concurrent callers distinct values, and the modulo wraps them
        // back into [low, high).
        const unsigned short port = static_cast<unsigned short>(low + next++ % span);
        try
        {
            ::close(bound_udp_socket("127.0.0.1", port, nullptr));
            return port;
        }
        catch (const std::runtime_error&)
        {
        }
    }
    throw std::runtime_error("no free UDP port below the ephemeral range");
}

std::vector<unsigned short> free_udp_ports(std::size_t n)
{
    std::vector<unsigned short> ports;
    // Distinct because free_udp_port does not repeat a port within a process until `next` has gone
    // once around the span.
    while (ports.size() < n)
        ports.push_back(free_udp_port());
    return ports;
}

knx::config make_config(const std::vector<std::string>& words)
{
    command_line line(words);
    return knx::config(line.argc(), line.argv());
}

bytes tunneling_request(std::uint16_t destination, const bytes& value, std::uint8_t sequence, std::uint8_t channel,
                        std::uint8_t message_code, std::uint16_t source)
{
    // A 6-byte KNXnet/IP header, a 4-byte connection header (channel, sequence) and a 10-byte cEMI
    // head come before `value`. A one-byte value gives total 21 with byte 18, the NPDU length,
    // equal to 1.
    const std::size_t total = 20 + value.size();
    const std::uint8_t head[20] = {0x06,
                                   0x10,
                                   0x04,
                                   0x20,
                                   static_cast<std::uint8_t>(total >> 8),
                                   static_cast<std::uint8_t>(total),
                                   0x04,
                                   channel,
                                   sequence,
                                   0x00,
                                   message_code,
                                   0x00,
                                   0xBC,
                                   0xE0,
                                   static_cast<std::uint8_t>(source >> 8),
                                   static_cast<std::uint8_t>(source),
                                   static_cast<std::uint8_t>(destination >> 8),
                                   static_cast<std::uint8_t>(destination),
                                   static_cast<std::uint8_t>(value.size()),
                                   0x00};
    bytes frame(total);
    std::copy(head, head + 20, frame.begin());
    std::copy(value.begin(), value.end(), frame.begin() + 20);
    return frame;
}

bytes confirmation_of(bytes request, bool positive)
{
    // Message code becomes L_Data.con and the source becomes the gateway's fixed address; a
    // negative confirmation sets bit 0 of control field 1. at() throws std::out_of_range on a
    // frame shorter than 16 bytes.
    request.at(10) = 0x2E;
    request.at(14) = 0x11;
    request.at(15) = 0x0F;
    if (!positive)
        request.at(12) |= 0x01;
    return request;
}

bytes with_additional_information(bytes frame, std::uint8_t size)
{
    // The filler bytes go in at index 12 and push the rest back; for example, a 21-byte frame with
    // size 3 becomes 24 bytes, and bytes 4 and 5 become 0x00 0x18.
    frame.insert(frame.begin() + 12, size, 0xAA);
    frame[11] = size;
    frame[4] = static_cast<std::uint8_t>(frame.size() >> 8);
    frame[5] = static_cast<std::uint8_t>(frame.size());
    return frame;
}

fake_gateway::fake_gateway(std::uint8_t granted_channel, const char* address) : channel(granted_channel)
{
    // Both sockets exist before the thread starts, since run() uses them at once; the foreign
    // socket makes a datagram come from an address other than the gateway's.
    own_socket = bound_udp_socket(address, 0, &own_port);
    foreign_socket = bound_udp_socket("127.0.0.2", 0, nullptr);
    thread = std::thread([this] { run(); });
}

fake_gateway::~fake_gateway()
{
    // poll never waits more than 20 ms, so the thread sees the flag and join returns soon after;
    // the sockets are closed only once the thread has ended.
    stopping = true;
    thread.join();
    ::close(own_socket);
    ::close(foreign_socket);
}

void fake_gateway::on_receive(std::function<void(const datagram&)> function)
{
    std::lock_guard<std::mutex> lock(mutex);
    handler = std::move(function);
}

void fake_gateway::acknowledge_with(std::function<int(const datagram&, std::size_t)> rule)
{
    std::lock_guard<std::mutex> lock(mutex);
    ack_rule = std::move(rule);
}

void fake_gateway::run()
{
    // 64 KiB holds any UDP payload.
    std::uint8_t buffer[65536];
    while (!stopping)
    {
        const auto now = std::chrono::steady_clock::now();
        // run_line sends what is due and names the next deadline; clamping the wait to 0..20 ms
        // keeps `stopping` and changed settings noticed.
        const auto next = run_line(now);
        const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count();
        pollfd ready{own_socket, POLLIN, 0};
        if (::poll(&ready, 1, static_cast<int>(std::clamp<long long>(wait, 0, 20))) <= 0)
            continue;
        sockaddr_in from{};
        socklen_t length = sizeof from;
        const ssize_t n = ::recvfrom(own_socket, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &length);
        if (n < 0)
            continue;
        // The arrival time stamped here is the base of a delayed CONNECT_RESPONSE.
        datagram d{bytes(buffer, buffer + n), ntohs(from.sin_port), std::chrono::steady_clock::now(),
                   dotted(from.sin_addr)};

        if (d.service() == CONNECT_REQUEST && d.data.size() >= 26)
        {
            // The control HPAI starts at byte 6 and the data HPAI at 14; the 26-byte check covers
            // both.
            const auto control = named_endpoint(d.data, 6, from);
            const auto data = named_endpoint(d.data, 14, from);
            // Stored in atomics so send_from can address the client without the mutex.
            control_address = control.first;
            control_port = control.second;
            data_address = data.first;
            data_port = data.second;
            const bytes response = {0x06,
                                    0x10,
                                    0x02,
                                    0x06,
                                    0x00,
                                    0x14,
                                    channel,
                                    status_of_connect,
                                    0x08,
                                    0x01,
                                    0x7F,
                                    0x00,
                                    0x00,
                                    0x01,
                                    static_cast<std::uint8_t>(own_port >> 8),
                                    static_cast<std::uint8_t>(own_port),
                                    0x04,
                                    0x04,
                                    0x11,
                                    0x01};
            {
                std::lock_guard<std::mutex> lock(mutex);
                // Queued with its due time and the client's control port; run_line sends it and
                // restarts the gateway's sequence counter.
                connect_answers.emplace_back(d.at + connect_delay.load(), response, control.second);
            }
            // Without a delay, answered before the request is logged.
            run_line(std::chrono::steady_clock::now());
        }
        else if (d.service() == CONNECTIONSTATE_REQUEST && d.data.size() >= 8 && status_of_connectionstate >= 0)
        {
            // The response echoes the channel from byte 6 of the request; a negative status leaves
            // the request unanswered (the test above).
            const bytes response = {0x06, 0x10, 0x02,      0x08,
                                    0x00, 0x08, d.data[6], static_cast<std::uint8_t>(status_of_connectionstate)};
            send_from(own_socket, response, d.from_port);
        }
        else if (d.service() == TUNNELING_REQUEST && d.data.size() >= 10)
        {
            // A rule, when set, overrides the default and is given the request's number, counted
            // from 1 over all tunneling requests.
            int status = acknowledge ? 0 : -1;
            {
                std::lock_guard<std::mutex> lock(mutex);
                ++requests_seen;
                if (ack_rule)
                    status = ack_rule(d, requests_seen);
            }
            // Only a request accepted with status 0 passes through the line model, which may
            // withdraw its acknowledgement; a non-zero status from the rule is acknowledged
            // without touching the line.
            if (status == 0 && !take_on_line(d))
                status = -1;
            if (status >= 0)
            {
                // The TUNNELING_ACK echoes the request's channel (byte 7) and sequence counter
                // (byte 8).
                const bytes ack = {0x06, 0x10, 0x04,      0x21,      0x00,
                                   0x0A, 0x04, d.data[7], d.data[8], static_cast<std::uint8_t>(status)};
                send_from(own_socket, ack, d.from_port);
            }
            // Confirmed on receipt: right after the acknowledgement.
            run_line(std::chrono::steady_clock::now());
        }

        // The handler is copied under the lock and called outside it, so it may call methods that
        // take `mutex`. Every datagram is counted, even unrecorded ones of any service.
        std::function<void(const datagram&)> call;
        {
            std::lock_guard<std::mutex> lock(mutex);
            ++counts[d.service()];
            if (recording)
                log.push_back(d);
            call = handler;
        }
        arrived.notify_all();
        if (call)
            call(d);
    }
}

void fake_gateway::model_line(const line_model& given)
{
    std::lock_guard<std::mutex> lock(mutex);
    model = given;
}

std::vector<bytes> fake_gateway::line() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return on_line;
}

std::size_t fake_gateway::dropped() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return lost;
}

bool fake_gateway::wait_for_line(std::size_t n, std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> lock(mutex);
    return arrived.wait_for(lock, timeout, [&] { return on_line.size() >= n; });
}

bool fake_gateway::take_on_line(const datagram& request)
{
    // Only an L_Data.req (message code 0x11) without additional information reaches the line
    // model; anything else is simply acknowledged.
    const bool data_request = request.data.size() > 20 && request.data[10] == 0x11 && request.data[11] == 0;
    std::lock_guard<std::mutex> lock(mutex);
    if (!data_request)
        return true;
    const auto now = std::chrono::steady_clock::now();
    // Without a queue the frame is on the line at once and confirmed at once.
    if (model.queue == 0)
    {
        on_line.push_back(request.data);
        if (model.confirms)
            confirm(request.data, now);
        return true;
    }
    // A full queue either refuses, so no acknowledgement is sent, or acknowledges and counts the
    // frame as lost.
    if (waiting.size() >= model.queue)
    {
        if (model.when_full == line_model::refuse)
            return false;
        ++lost;
        return true;
    }
    // The first frame into an empty queue starts the clock: it reaches the line one period after
    // it arrived.
    if (waiting.empty())
        next_on_line = now + model.period;
    waiting.push_back(request.data);
    return true;
}

void fake_gateway::confirm(bytes frame, std::chrono::steady_clock::time_point at)
{
    // Mutex held.
    const std::uint16_t destination = static_cast<std::uint16_t>(frame[16] << 8 | frame[17]);
    // The confirmation is negative only when the destination, bytes 16..17, is listed in
    // `negative`.
    frame = confirmation_of(std::move(frame), std::find(model.negative.begin(), model.negative.end(), destination) ==
                                                  model.negative.end());
    if (model.stray_first)
    {
        // The stray copy differs in its last byte and is due at `at`, before the real one; with a
        // zero delay both are due together and the stray, queued first, goes out first.
        bytes stray = frame;
        stray.back() ^= 0x3F;
        confirmations.emplace_back(at, stray);
    }
    confirmations.emplace_back(at + model.delay, std::move(frame));
}

std::chrono::steady_clock::time_point fake_gateway::run_line(std::chrono::steady_clock::time_point now)
{
    std::vector<bytes> due;
    std::vector<std::pair<bytes, unsigned short> > answers;
    // Nothing pending: look again in 20 ms; otherwise the earliest pending time wins.
    std::chrono::steady_clock::time_point next = now + std::chrono::milliseconds(20);
    bool moved = false;
    {
        std::lock_guard<std::mutex> lock(mutex);
        // At most one frame moves to the line per call, and each move restarts the period.
        if (!waiting.empty() && now >= next_on_line)
        {
            moved = true;
            on_line.push_back(waiting.front());
            if (model.confirms)
                confirm(waiting.front(), now);
            waiting.erase(waiting.begin());
            next_on_line = now + model.period;
        }
        if (!waiting.empty())
            next = std::min(next, next_on_line);
        for (auto it = connect_answers.begin(); it != connect_answers.end();)
        {
            if (std::get<0>(*it) <= now)
            {
                answers.emplace_back(std::move(std::get<1>(*it)), std::get<2>(*it));
                it = connect_answers.erase(it);
            }
            else
            {
                next = std::min(next, std::get<0>(*it));
                ++it;
            }
        }
        for (auto it = confirmations.begin(); it != confirmations.end();)
        {
            if (it->first <= now)
            {
                due.push_back(std::move(it->second));
                it = confirmations.erase(it);
            }
            else
            {
                next = std::min(next, it->first);
                ++it;
            }
        }
    }
    // Wakes wait_for_line.
    if (moved)
        arrived.notify_all();
    for (const auto& answer : answers)
    {
        // Each CONNECT_RESPONSE starts the gateway's own requests again from counter 0.
        next_sequence = 0;
        send_from(own_socket, answer.first, answer.second);
    }
    // Confirmations go through send_request so that they take sequence counters in the order they
    // are sent, to the client's data port.
    for (bytes& confirmation : due)
        send_request(std::move(confirmation), data_port);
    return next;
}

std::optional<datagram> fake_gateway::wait_for(unsigned short type, std::chrono::milliseconds timeout, std::size_t nth)
{
    std::unique_lock<std::mutex> lock(mutex);
    std::optional<datagram> found;
    // Rescans the whole log on each wake, counting only datagrams of `type`; with recording off
    // nothing new is found, and on timeout the result stays empty.
    arrived.wait_for(lock, timeout, [&] {
        std::size_t seen = 0;
        for (const datagram& d : log)
            if (d.service() == type && seen++ == nth)
            {
                found = d;
                return true;
            }
        return false;
    });
    return found;
}

bool fake_gateway::wait_for_count(unsigned short type, std::size_t n, std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> lock(mutex);
    // Uses `counts`, so datagrams that were not recorded count too.
    return arrived.wait_for(lock, timeout, [&] { return counts[type] >= n; });
}

std::vector<datagram> fake_gateway::received() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return log;
}

// Scans the log, so unlike wait_for_count it counts only recorded datagrams.
std::size_t fake_gateway::count(unsigned short type) const
{
    std::lock_guard<std::mutex> lock(mutex);
    std::size_t n = 0;
    for (const datagram& d : log)
        n += d.service() == type;
    return n;
}

void fake_gateway::send_from(int fd, const bytes& data, unsigned short to_port) const
{
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(to_port);
    // The data port is compared first, so when it equals the control port the data address wins;
    // an unknown port or an unnamed address means 127.0.0.1.
    to.sin_addr.s_addr = to_port == data_port      ? data_address.load()
                         : to_port == control_port ? control_address.load()
                                                   : 0u;
    if (to.sin_addr.s_addr == 0)
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::sendto(fd, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
}

void fake_gateway::send(const bytes& data, unsigned short to_port) { send_from(own_socket, data, to_port); }

void fake_gateway::send_request(bytes request, unsigned short to_port)
{
    // Stamped and sent as one: the client takes the counters in wire order.
    std::lock_guard<std::mutex> lock(request_mutex);
    // Byte 8 is the connection header's sequence counter; at() throws on a request shorter than 9
    // bytes.
    request.at(8) = next_sequence++;
    send_from(own_socket, request, to_port);
}

void fake_gateway::send_foreign(const bytes& data, unsigned short to_port) { send_from(foreign_socket, data, to_port); }

} // namespace test
