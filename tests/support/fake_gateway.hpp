// A KNXnet/IP gateway of the tests' own, on 127.0.0.1 with a free port: it
// answers CONNECT_REQUEST, records every datagram with the client address and
// port it came from, and sends telegrams and requests from its own or a
// foreign address.
#ifndef VARNEL_TEST_FAKE_GATEWAY_HPP
#define VARNEL_TEST_FAKE_GATEWAY_HPP

#include <config.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace test
{

typedef std::vector<std::uint8_t> bytes;

/// A UDP socket bound to `address` and `port` (0: the kernel picks one), the
/// port it got in `bound_port` when given; std::runtime_error when it cannot be.
int bound_udp_socket(const char* address, unsigned short port, unsigned short* bound_port);

/// A datagram's service type, 0 when it is too short to name one.
inline unsigned short service_of(const bytes& data)
{
    return data.size() >= 4 ? static_cast<unsigned short>(data[2] << 8 | data[3]) : 0;
}

/// A UDP port on 127.0.0.1 that was free a moment ago, below the ephemeral
/// range and never handed out twice by one process.
unsigned short free_udp_port();

/// `n` such ports, different from each other.
std::vector<unsigned short> free_udp_ports(std::size_t n);

/// A configuration built from command-line words, as a client program would.
knx::config make_config(const std::vector<std::string>& words);

struct datagram
{
    bytes data;
    unsigned short from_port;
    std::chrono::steady_clock::time_point at;
    std::string from_host; // dotted
    unsigned short service() const { return service_of(data); }
};

enum service : unsigned short
{
    CONNECT_REQUEST = 0x0205,
    CONNECT_RESPONSE = 0x0206,
    CONNECTIONSTATE_REQUEST = 0x0207,
    CONNECTIONSTATE_RESPONSE = 0x0208,
    DISCONNECT_REQUEST = 0x0209,
    DISCONNECT_RESPONSE = 0x020A,
    TUNNELING_REQUEST = 0x0420,
    TUNNELING_ACK = 0x0421,
};

/// A TUNNELING_REQUEST carrying a cEMI frame to group `destination`; `value`
/// holds the NPDU bytes from the APCI octet on (its size is the NPDU length).
bytes tunneling_request(std::uint16_t destination, const bytes& value, std::uint8_t sequence = 0,
                        std::uint8_t channel = 7, std::uint8_t message_code = 0x29, std::uint16_t source = 0x1101);

/// The L_Data.con of our L_Data.req `request`: the same frame with the
/// gateway's address as its source, the confirm flag set when `positive` is
/// false; the gateway's send_request stamps its counter.
bytes confirmation_of(bytes request, bool positive = true);

/// `frame` with `size` bytes of cEMI additional information after its byte
/// 11, which says how many, and its total length to match.
bytes with_additional_information(bytes frame, std::uint8_t size);

/**
 * How the gateway confirms an L_Data.req it has acknowledged. The default
 * confirms positively at once, on receipt, as knxd does. With a queue it
 * behaves as an interface in front of a slow line: it keeps up to `queue`
 * frames, puts one on its line every `period` and confirms each `delay` after.
 */
struct line_model
{
    enum full_policy
    {
        drop,  // acknowledge a frame that finds the queue full, and lose it
        refuse // leave it unacknowledged
    };

    bool confirms = true;                 // false: never an L_Data.con
    std::size_t queue = 0;                // 0: no line, confirm on receipt
    std::chrono::milliseconds period{20}; // one telegram on the line this often
    std::chrono::milliseconds delay{0};   // from the line to the confirmation
    full_policy when_full = drop;
    std::vector<std::uint16_t> negative; // groups no device on the line acknowledges
    bool stray_first = false;            // before each, a confirmation of another frame
};

class fake_gateway
{
public:
    /// `channel` is the id granted in every CONNECT_RESPONSE.
    explicit fake_gateway(std::uint8_t channel = 7, const char* address = "127.0.0.1");
    ~fake_gateway();
    fake_gateway(const fake_gateway&) = delete;
    fake_gateway& operator=(const fake_gateway&) = delete;

    unsigned short port() const { return own_port; }

    /// The status of every CONNECT_RESPONSE: 0 accepts, anything else refuses.
    void connect_status(std::uint8_t status) { status_of_connect = status; }

    /// Sends each CONNECT_RESPONSE `delay` after its CONNECT_REQUEST arrived
    /// (0, the default: at once).
    void answer_connect_after(std::chrono::milliseconds delay) { connect_delay = delay; }

    /// Acknowledge every TUNNELING_REQUEST received, as a real gateway does
    /// (the default).
    void acknowledge_requests(bool on) { acknowledge = on; }

    /// Decides the acknowledgement of each TUNNELING_REQUEST instead: given
    /// the request and its number among them (from 1), the status to
    /// acknowledge it with, or -1 for none. An empty rule restores the default.
    void acknowledge_with(std::function<int(const datagram&, std::size_t)> rule);

    /// The status of every CONNECTIONSTATE_RESPONSE (0, the default, says
    /// the connection is well), or -1 to leave the requests unanswered.
    void connectionstate_status(int status) { status_of_connectionstate = status; }

    /// Sets how L_Data.req frames are confirmed; before the client connects.
    void model_line(const line_model& model);

    /// The L_Data.req frames that reached the line, in order (every one
    /// confirmed at once without a queue), and those a full queue dropped.
    std::vector<bytes> line() const;
    std::size_t dropped() const;

    /// Waits until `n` frames have reached the line.
    bool wait_for_line(std::size_t n, std::chrono::milliseconds timeout);

    /// Called on the gateway's thread for every datagram received.
    void on_receive(std::function<void(const datagram&)> handler);

    /// The nth (from 0) datagram of `type` received, waiting up to `timeout`.
    std::optional<datagram> wait_for(unsigned short type, std::chrono::milliseconds timeout, std::size_t nth = 0);

    std::vector<datagram> received() const;
    std::size_t count(unsigned short type) const;

    /// Keep (the default) or stop keeping received datagrams; counts go on.
    /// Off for long runs, whose log would grow with the traffic.
    void record(bool on) { recording = on; }

    /// Waits until `n` datagrams of `type` have arrived in all, kept or not.
    bool wait_for_count(unsigned short type, std::size_t n, std::chrono::milliseconds timeout);

    /// The client's control and data ports, learned from its CONNECT_REQUEST.
    unsigned short client_control_port() const { return control_port; }
    unsigned short client_data_port() const { return data_port; }

    /// Every send to a client port goes to 127.0.0.1, or to the address that
    /// the client's CONNECT_REQUEST named with that port, as a gateway answers
    /// the endpoints named there; the CONNECT_RESPONSE goes to the control
    /// endpoint named (its sender, for 0.0.0.0:0).
    void send(const bytes& data, unsigned short to_port);
    /// Sends a TUNNELING_REQUEST stamped with the gateway's next sequence
    /// counter, counted from 0 at each CONNECT_RESPONSE, as a gateway does;
    /// its confirmations take their counters from the same sequence.
    void send_request(bytes request, unsigned short to_port);
    void send_foreign(const bytes& data, unsigned short to_port);

private:
    void run();
    void send_from(int fd, const bytes& data, unsigned short to_port) const;
    /// Acknowledgement status for a request the rule accepted: whether it
    /// is acknowledged after the line model has had its say.
    bool take_on_line(const datagram& request);
    void confirm(bytes frame, std::chrono::steady_clock::time_point at);
    /// Puts due frames on the line and sends due confirmations; returns the
    /// time of the next thing to do.
    std::chrono::steady_clock::time_point run_line(std::chrono::steady_clock::time_point now);

    int own_socket = -1;
    int foreign_socket = -1;
    unsigned short own_port = 0;
    std::uint8_t channel;
    std::atomic<bool> acknowledge{true};
    std::atomic<std::uint8_t> status_of_connect{0};
    std::atomic<std::chrono::milliseconds> connect_delay{std::chrono::milliseconds(0)};
    std::atomic<int> status_of_connectionstate{0};
    std::function<int(const datagram&, std::size_t)> ack_rule;
    std::size_t requests_seen = 0;
    std::atomic<std::uint8_t> next_sequence{0};
    std::mutex request_mutex; // the counter's stamp and its send
    std::atomic<unsigned short> control_port{0};
    std::atomic<unsigned short> data_port{0};
    // The addresses named with them, in network order; 0 for 127.0.0.1.
    std::atomic<std::uint32_t> control_address{0};
    std::atomic<std::uint32_t> data_address{0};
    std::atomic<bool> stopping{false};
    std::atomic<bool> recording{true};
    mutable std::mutex mutex;
    std::condition_variable arrived;
    std::vector<datagram> log;
    std::map<unsigned short, std::size_t> counts;
    std::function<void(const datagram&)> handler;
    line_model model;
    std::vector<bytes> waiting; // in the interface's queue
    std::vector<bytes> on_line;
    std::size_t lost = 0;
    std::chrono::steady_clock::time_point next_on_line;
    std::vector<std::pair<std::chrono::steady_clock::time_point, bytes> > confirmations;
    // CONNECT_RESPONSEs to send, each with its time and control port.
    std::vector<std::tuple<std::chrono::steady_clock::time_point, bytes, unsigned short> > connect_answers;
    std::thread thread;
};

} // namespace test

#endif
