// A minimal gateway for the loopback benchmarks, on 127.0.0.1 with a free
// port: it grants the connection, acknowledges every tunnelling request and
// at once confirms it with an L_DATA_CON, answers every group read with an
// L_DATA_IND,
// streams L_DATA_INDs paced by the client's acknowledgements, and echoes any
// datagram that is not KNXnet/IP, which is the plain UDP ping-pong.
#ifndef VARNEL_BENCH_RESPONDER_HPP
#define VARNEL_BENCH_RESPONDER_HPP

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

namespace bench
{

/// A UDP port on 127.0.0.1 that was free a moment ago.
unsigned short free_udp_port();

/**
 * Keeps the calling thread, and the threads it starts from now on, off one
 * processor, which it returns for the gateway: so the gateway is as far from
 * the client as a remote one is, for the library and the baseline alike.
 * Returns -1, changing nothing, on a single processor.
 */
int reserve_gateway_processor();

/// A UDP socket bound to 127.0.0.1 on a free port; closed by the destructor.
class udp_socket
{
public:
    udp_socket();
    ~udp_socket();
    udp_socket(const udp_socket&) = delete;
    udp_socket& operator=(const udp_socket&) = delete;

    int descriptor() const { return fd; }
    unsigned short port() const { return own_port; }

    void send_to(const void* data, std::size_t size, unsigned short to_port) const;

    /// Blocks up to `timeout` for one datagram; returns its size, or -1 on
    /// time-out. One thread receives on a socket.
    long receive(void* data, std::size_t size, std::chrono::milliseconds timeout,
                 unsigned short* from_port = nullptr) const;

private:
    int fd;
    unsigned short own_port;
    mutable std::chrono::milliseconds receive_timeout{0}; // 0: none set yet
};

/**
 * Runs on a thread of its own from construction to destruction. Thread
 * safety: every member may be called from any thread; one stream at a time.
 */
class responder
{
public:
    /// Runs on processor `cpu` alone when it is not negative.
    explicit responder(int cpu = -1, std::uint8_t channel = 7);
    ~responder();
    responder(const responder&) = delete;
    responder& operator=(const responder&) = delete;

    unsigned short port() const { return socket.port(); }

    /// Waits up to `timeout` for the client's CONNECT_REQUEST to be answered.
    bool wait_connected(std::chrono::milliseconds timeout);

    /**
     * Sends `count` L_DATA_INDs to `group`, each one only after the client's
     * TUNNELING_ACK of the one before, and waits for the last acknowledgement.
     * Returns the number acknowledged: fewer when an acknowledgement has not
     * come within `timeout`.
     */
    std::size_t stream(std::uint16_t group, std::size_t count, std::chrono::milliseconds timeout);

    /// Waits up to `timeout` until `n` requests other than reads have come in all.
    bool wait_for_writes(std::size_t n, std::chrono::milliseconds timeout);

private:
    void run();
    void send_indication(std::uint16_t group);
    /// The L_Data.con of `request`, with the mutex held.
    void send_confirmation(const unsigned char* request, std::size_t size);

    udp_socket socket;
    int cpu;
    std::uint8_t channel;
    // The counter of the last indication sent, 0xFF before the first, which
    // carries 0; touched by one sender at a time.
    std::uint8_t sequence = 0xFF;
    std::atomic<bool> stopping{false};
    std::atomic<unsigned short> data_port{0};

    std::mutex mutex;
    std::condition_variable changed;
    bool connected = false;
    std::uint16_t stream_group = 0;
    std::size_t stream_left = 0;       // indications still to send
    std::size_t stream_acked = 0;      // acknowledgements of this stream so far
    std::size_t requests_received = 0; // writes, acknowledged

    std::thread thread;
};

} // namespace bench

#endif
