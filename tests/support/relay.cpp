/*
 * Relays UDP datagrams between a client and a gateway on loopback, logging each and dropping those
 * the test's rule rejects. The constructor binds three loopback sockets (front for the client,
 * back_control and back_data toward the gateway) and then starts run(), which polls all three.
 * from_client rewrites the endpoints named in connection requests so that the gateway answers the
 * back sockets, while from_gateway forwards replies to the client endpoints learned that way. Both
 * directions go through decide, which counts, logs and judges each datagram under the mutex and
 * wakes the waiters that read the log.
 */
#include "relay.hpp"

#include "support.hpp"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <sstream>
#include <stdexcept>

namespace test
{

namespace
{

// Where the client's requests name its endpoints (HPAI: length, protocol,
// IPv4 address, port).
const std::size_t CONNECT_CONTROL_HPAI = 6;
// The data HPAI follows the control HPAI directly: 6 + HPAI_SIZE = 14.
const std::size_t CONNECT_DATA_HPAI = 14;
const std::size_t CONTROL_HPAI_AFTER_CHANNEL = 8;
const std::size_t HPAI_SIZE = 8;

sockaddr_in loopback(unsigned short port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

/// Learns the endpoint that the HPAI at `at` names, or the datagram's source
/// where it names none (0.0.0.0:0), and puts 127.0.0.1:`own_port` there.
void swap_endpoint(bytes& data, std::size_t at, const sockaddr_in& source, sockaddr_in& learned,
                   unsigned short own_port)
{
    // A datagram too short for the HPAI keeps both its bytes and the learned endpoint unchanged.
    if (data.size() < at + HPAI_SIZE)
        return;
    std::uint8_t* hpai = &data[at];
    sockaddr_in named{};
    named.sin_family = AF_INET;
    // The bytes are copied as they stand, so address and port stay in network order, as
    // sockaddr_in holds them.
    std::copy(hpai + 2, hpai + 6, reinterpret_cast<std::uint8_t*>(&named.sin_addr.s_addr));
    std::copy(hpai + 6, hpai + 8, reinterpret_cast<std::uint8_t*>(&named.sin_port));
    learned = named.sin_addr.s_addr == 0 && named.sin_port == 0 ? source : named;

    // The relay's own back port goes into the HPAI, so the gateway's answers come back through the
    // relay.
    const sockaddr_in own = loopback(own_port);
    std::copy(reinterpret_cast<const std::uint8_t*>(&own.sin_addr.s_addr),
              reinterpret_cast<const std::uint8_t*>(&own.sin_addr.s_addr) + 4, hpai + 2);
    std::copy(reinterpret_cast<const std::uint8_t*>(&own.sin_port),
              reinterpret_cast<const std::uint8_t*>(&own.sin_port) + 2, hpai + 6);
}

void send_to(int fd, const bytes& data, const sockaddr_in& to)
{
    ::sendto(fd, data.data(), data.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
}

} // namespace

relay::relay(unsigned short gateway_port) : gateway(loopback(gateway_port))
{
    // Port 0 lets the kernel pick a free port for each socket.
    front = bound_udp_socket("127.0.0.1", 0, &front_port);
    back_control = bound_udp_socket("127.0.0.1", 0, &back_control_port);
    back_data = bound_udp_socket("127.0.0.1", 0, &back_data_port);
    // The thread starts only after every socket exists, because run reads all three.
    thread = std::thread([this] { run(); });
}

relay::~relay()
{
    // run rechecks stopping at least every 20 ms poll timeout; the sockets are closed only after
    // join, so the thread never uses a closed descriptor.
    stopping = true;
    thread.join();
    ::close(front);
    ::close(back_control);
    ::close(back_data);
}

void relay::pass(rule given)
{
    std::lock_guard<std::mutex> lock(mutex);
    // decide copies this rule under the same lock and calls the copy outside it.
    decides = std::move(given);
}

void relay::run()
{
    // Large enough for any UDP datagram.
    std::uint8_t buffer[65536];
    while (!stopping)
    {
        pollfd ready[3] = {{front, POLLIN, 0}, {back_control, POLLIN, 0}, {back_data, POLLIN, 0}};
        // On a timeout or an error the loop goes round again, so stopping is rechecked.
        if (::poll(ready, 3, 20) <= 0)
            continue;
        for (const pollfd& socket : ready)
        {
            if (!(socket.revents & POLLIN))
                continue;
            sockaddr_in source{};
            socklen_t length = sizeof source;
            // MSG_DONTWAIT keeps a spurious readiness from blocking the loop.
            const ssize_t n = ::recvfrom(socket.fd, buffer, sizeof buffer, MSG_DONTWAIT,
                                         reinterpret_cast<sockaddr*>(&source), &length);
            if (n < 0)
                continue;
            bytes data(buffer, buffer + n);
            if (socket.fd == front)
                from_client(std::move(data), source);
            else
                from_gateway(std::move(data), socket.fd == back_control);
        }
    }
}

void relay::from_client(bytes data, const sockaddr_in& source)
{
    const auto at = std::chrono::steady_clock::now();
    const unsigned short service = service_of(data);
    // A lost CONNECT_REQUEST teaches no endpoints, because the rewrite only happens after it
    // passes.
    if (!decide(to_gateway, data, at))
        return;
    if (service == CONNECT_REQUEST)
    {
        swap_endpoint(data, CONNECT_CONTROL_HPAI, source, client_control, back_control_port);
        swap_endpoint(data, CONNECT_DATA_HPAI, source, client_data, back_data_port);
    }
    else if (service == CONNECTIONSTATE_REQUEST || service == DISCONNECT_REQUEST)
        swap_endpoint(data, CONTROL_HPAI_AFTER_CHANNEL, source, client_control, back_control_port);
    // Tunnelling traffic leaves from back_data, so the gateway sees it on the data endpoint;
    // everything else leaves from back_control.
    const bool data_channel = service == TUNNELING_REQUEST || service == TUNNELING_ACK;
    send_to(data_channel ? back_data : back_control, data, gateway);
}

void relay::from_gateway(bytes data, bool control)
{
    const auto at = std::chrono::steady_clock::now();
    // The back socket a reply arrived on selects which client endpoint receives it.
    const sockaddr_in& to = control ? client_control : client_data;
    // A zero port means no CONNECT_REQUEST has passed yet; the datagram is logged but goes
    // nowhere.
    if (decide(to_client, data, at) && to.sin_port != 0)
        send_to(front, data, to);
}

bool relay::decide(direction way, const bytes& data, std::chrono::steady_clock::time_point at)
{
    record entry;
    entry.way = way;
    entry.service = service_of(data);
    entry.data = data;
    entry.at = at;
    rule current;
    {
        std::lock_guard<std::mutex> lock(mutex);
        // Counted before the rule runs, dropped or not, so the first datagram of a kind has nth 1.
        entry.nth = ++counts[{way, entry.service}];
        current = decides;
    }
    // The rule runs outside the lock, so it may take its time without blocking readers of the log.
    entry.passed = !current || current(entry);
    {
        std::lock_guard<std::mutex> lock(mutex);
        seen.push_back(entry);
    }
    // Wakes wait_until callers to re-evaluate their predicate.
    arrived.notify_all();
    return entry.passed;
}

std::vector<relay::record> relay::log() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return seen;
}

std::vector<relay::record> relay::log(direction way, unsigned short service) const
{
    std::vector<record> found;
    for (const record& entry : log())
        if (entry.way == way && entry.service == service)
            found.push_back(entry);
    return found;
}

std::size_t relay::count(direction way, unsigned short service) const { return log(way, service).size(); }

std::string relay::transcript() const
{
    const std::vector<record> entries = log();
    std::ostringstream text;
    for (const record& entry : entries)
    {
        char head[64];
        // Times are relative to the first entry; the loop only runs when entries holds one.
        std::snprintf(head, sizeof head, "%7lld %s %04x #%zu %s ",
                      static_cast<long long>(
                          std::chrono::duration_cast<std::chrono::milliseconds>(entry.at - entries.front().at).count()),
                      entry.way == to_gateway ? "->" : "<-", entry.service, entry.nth,
                      entry.passed ? "passed" : "LOST  ");
        text << head << to_hex(entry.data) << '\n';
    }
    return text.str();
}

bool relay::wait_for(direction way, unsigned short service, std::size_t n, std::chrono::milliseconds timeout) const
{
    return wait_until(
        [&](const std::vector<record>& entries) {
            // Each wake-up counts across the whole log.
            return static_cast<std::size_t>(std::count_if(entries.begin(), entries.end(), [&](const record& entry) {
                       return entry.way == way && entry.service == service;
                   })) >= n;
        },
        timeout);
}

bool relay::wait_until(const std::function<bool(const std::vector<record>&)>& done,
                       std::chrono::milliseconds timeout) const
{
    std::unique_lock<std::mutex> lock(mutex);
    // The predicate is tested before waiting and at every notify; the result is false only when
    // the timeout passes with it still false.
    return arrived.wait_for(lock, timeout, [&] { return done(seen); });
}

relay::rule drop_every(relay::direction way, unsigned short service, std::size_t n)
{
    return [way, service, n](const relay::relayed& datagram) {
        // With n = 3 the 3rd, 6th, 9th and so on are lost.
        return !(datagram.way == way && datagram.service == service && datagram.nth % n == 0);
    };
}

relay::rule drop_all()
{
    return [](const relay::relayed&) { return false; };
}

} // namespace test
