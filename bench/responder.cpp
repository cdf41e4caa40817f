#include "responder.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sched.h>
#include <sys/time.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

namespace bench
{

namespace
{

// Service types are read from bytes 2 and 3 of the KNXnet/IP header, and message codes from byte
// 10 of a tunneling request.
constexpr unsigned short CONNECT_REQUEST = 0x0205;
constexpr unsigned short CONNECTIONSTATE_REQUEST = 0x0207;
constexpr unsigned short TUNNELING_REQUEST = 0x0420;
constexpr unsigned char L_DATA_CON = 0x2E;
constexpr unsigned short TUNNELING_ACK = 0x0421;
constexpr unsigned char L_DATA_REQ = 0x11;

// Big-endian: the bytes {0x04, 0x20} give 0x0420, a tunneling request.
unsigned short word_at(const unsigned char* bytes) { return static_cast<unsigned short>(bytes[0] << 8 | bytes[1]); }

} // namespace

// Binding to port 0 lets the kernel choose a free port, which getsockname then reads back into
// own_port.
udp_socket::udp_socket() : fd(::socket(AF_INET, SOCK_DGRAM, 0)), own_port(0)
{
    if (fd < 0)
        throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof local;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0)
    {
        // errno is saved before close, which could overwrite it. The descriptor is closed here
        // because no destructor runs when a constructor throws.
        const std::string reason = std::strerror(errno);
        ::close(fd);
        throw std::runtime_error("bind 127.0.0.1: " + reason);
    }
    own_port = ntohs(local.sin_port);
}

udp_socket::~udp_socket() { ::close(fd); }

void udp_socket::send_to(const void* data, std::size_t size, unsigned short to_port) const
{
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(to_port);
    ::sendto(fd, data, size, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
}

// The result is recvfrom's byte count, or a negative number when the time limit passes. `from` is
// zeroed so that a failed call reports port 0.
long udp_socket::receive(void* data, std::size_t size, std::chrono::milliseconds timeout,
                         unsigned short* from_port) const
{
    // A blocking receive with the socket's own time limit: no poll before it,
    // so the plain ping-pong costs what two sockets must.
    if (timeout != receive_timeout)
    {
        // 1000 ms gives 1 s and 0 us; 50 ms gives 0 s and 50000 us. The option is set again only
        // when the limit differs from the cached receive_timeout.
        timeval limit{};
        limit.tv_sec = static_cast<time_t>(timeout.count() / 1000);
        limit.tv_usec = static_cast<suseconds_t>(timeout.count() % 1000 * 1000);
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        receive_timeout = timeout;
    }
    sockaddr_in from{};
    socklen_t length = sizeof from;
    const ssize_t got = ::recvfrom(fd, data, size, 0, reinterpret_cast<sockaddr*>(&from), &length);
    if (from_port)
        *from_port = ntohs(from.sin_port);
    return got;
}

// The probe closes on return and releases the port it was given, for the caller to bind.
unsigned short free_udp_port()
{
    const udp_socket probe;
    return probe.port();
}

// Takes the highest-numbered allowed CPU out of the calling thread's mask, so threads created
// afterwards inherit a mask without it. Returns that CPU, or -1 when fewer than two are allowed or
// a call fails.
int reserve_gateway_processor()
{
    cpu_set_t allowed;
    if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0 || CPU_COUNT(&allowed) < 2)
        return -1;
    int last = -1;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
        if (CPU_ISSET(cpu, &allowed))
            last = cpu;
    CPU_CLR(last, &allowed);
    return ::sched_setaffinity(0, sizeof allowed, &allowed) == 0 ? last : -1;
}

// The thread starts at construction and serves at once.
responder::responder(int cpu, std::uint8_t channel) : cpu(cpu), channel(channel), thread([this] { run(); }) {}

// The loop checks `stopping` after each receive, so join waits at most about one 50 ms time limit.
responder::~responder()
{
    stopping = true;
    thread.join();
}

bool responder::wait_connected(std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, timeout, [this] { return connected; });
}

// This call sends the first indication, and `run` sends each next one when the last one is
// acknowledged. With count 1000, stream_left is 999 after the first send, and the 1000th
// acknowledgement notifies.
std::size_t responder::stream(std::uint16_t group, std::size_t count, std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> lock(mutex);
    stream_group = group;
    stream_left = count;
    stream_acked = 0;
    if (stream_left == 0)
        return 0;
    // The wait ends on completion, or when a full timeout passes with no new acknowledgements;
    // stream_acked is then returned.
    --stream_left;
    send_indication(group);
    // Woken once, at the end; a time-out without progress is a stall and ends the wait.
    for (std::size_t seen = 0;; seen = stream_acked)
        if (changed.wait_for(lock, timeout, [&] { return stream_acked == count; }) || stream_acked == seen)
            break;
    const std::size_t acked = stream_acked;
    // Clearing this stops `run` from sending more when a late acknowledgement comes in.
    stream_left = 0;
    return acked;
}

// requests_received is cumulative over the responder's life, so `n` must be a running total.
bool responder::wait_for_writes(std::size_t n, std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, timeout, [&] { return requests_received >= n; });
}

// The caller holds `mutex`: the pre-incremented sequence at byte 8 is what `run` compares
// acknowledgements against.
void responder::send_indication(std::uint16_t group)
{
    // GroupValueResponse of 21.5 as a 2-byte float.
    const unsigned char indication[] = {0x06,
                                        0x10,
                                        0x04,
                                        0x20,
                                        0x00,
                                        0x17,
                                        0x04,
                                        channel,
                                        ++sequence,
                                        0x00,
                                        0x29,
                                        0x00,
                                        0xBC,
                                        0xE0,
                                        0x11,
                                        0x01,
                                        static_cast<unsigned char>(group >> 8),
                                        static_cast<unsigned char>(group),
                                        0x03,
                                        0x00,
                                        0x40,
                                        0x0C,
                                        0x33};
    socket.send_to(indication, sizeof indication, data_port);
}

// Copying the request and changing its message code turns an L_Data.req into an L_Data.con with
// the gateway's own counter. Requests over 64 bytes get no confirmation.
void responder::send_confirmation(const unsigned char* request, std::size_t size)
{
    unsigned char confirmation[64];
    if (size > sizeof confirmation)
        return;
    std::memcpy(confirmation, request, size);
    confirmation[8] = ++sequence;
    confirmation[10] = L_DATA_CON;
    socket.send_to(confirmation, size, data_port);
}

void responder::run()
{
    // Named, so that a scheduler trace tells it from the client's threads.
    ::pthread_setname_np(::pthread_self(), "responder");
    if (cpu >= 0)
    {
        cpu_set_t only;
        CPU_ZERO(&only);
        CPU_SET(cpu, &only);
        ::sched_setaffinity(0, sizeof only, &only);
    }
    unsigned char datagram[512];
    while (!stopping)
    {
        unsigned short from = 0;
        // The 50 ms limit bounds how long the loop goes without checking `stopping`.
        const long size = socket.receive(datagram, sizeof datagram, std::chrono::milliseconds(50), &from);
        if (size <= 0)
            continue;
        // 0x06 is the KNXnet/IP header length; any other first byte is a baseline ping and is sent
        // straight back.
        if (datagram[0] != 0x06)
        {
            socket.send_to(datagram, static_cast<std::size_t>(size), from);
            continue;
        }
        // Ten bytes cover the header plus the channel and sequence bytes read below.
        if (size < 10)
            continue;
        const unsigned short service = word_at(datagram + 2);
        if (service == CONNECT_REQUEST && size >= 26)
        {
            // The data endpoint's port sits at bytes 20 and 21, after the 6-byte header and the
            // 8-byte control endpoint. Indications and confirmations go there.
            data_port = word_at(datagram + 20);
            const unsigned char response[] = {0x06,
                                              0x10,
                                              0x02,
                                              0x06,
                                              0x00,
                                              0x14,
                                              channel,
                                              0x00,
                                              0x08,
                                              0x01,
                                              0x7F,
                                              0x00,
                                              0x00,
                                              0x01,
                                              static_cast<unsigned char>(port() >> 8),
                                              static_cast<unsigned char>(port()),
                                              0x04,
                                              0x04,
                                              0x11,
                                              0x01};
            socket.send_to(response, sizeof response, from);
            // `connected` is set only after the response is sent, so a waiter never wakes before
            // it.
            std::lock_guard<std::mutex> lock(mutex);
            connected = true;
            changed.notify_all();
        }
        else if (service == CONNECTIONSTATE_REQUEST)
        {
            const unsigned char response[] = {0x06, 0x10, 0x02, 0x08, 0x00, 0x08, channel, 0x00};
            socket.send_to(response, sizeof response, from);
        }
        else if (service == TUNNELING_REQUEST)
        {
            // Acknowledged first, as a gateway does before it passes a frame on.
            const unsigned char ack[] = {0x06, 0x10, 0x04, 0x21, 0x00, 0x0A, 0x04, datagram[7], datagram[8], 0x00};
            // The acknowledgement repeats the request's channel and sequence from bytes 7 and 8.
            socket.send_to(ack, sizeof ack, from);
            std::lock_guard<std::mutex> lock(mutex);
            // Then confirmed at once, as knxd confirms what it accepts.
            if (size >= 21 && datagram[10] == L_DATA_REQ)
                send_confirmation(datagram, static_cast<std::size_t>(size));
            // A request whose APCI bits are all zero is a group read, answered with an indication
            // to the group at bytes 16 and 17. Everything else counts as a write.
            if (size >= 21 && datagram[10] == L_DATA_REQ && (datagram[19] & 0x03) == 0 && (datagram[20] & 0xC0) == 0)
                send_indication(word_at(datagram + 16));
            else
            {
                ++requests_received;
                changed.notify_all();
            }
        }
        else if (service == TUNNELING_ACK)
        {
            std::lock_guard<std::mutex> lock(mutex);
            // Only the acknowledgement of the stream's last indication paces
            // it; a late one of a read's answer does not.
            if (datagram[8] != sequence)
                continue;
            ++stream_acked;
            if (stream_left != 0)
            {
                --stream_left;
                send_indication(stream_group);
            }
            else
                changed.notify_all();
        }
    }
}

} // namespace bench
