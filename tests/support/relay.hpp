// A UDP relay between one library connection and a gateway, both on
// 127.0.0.1, that loses the datagrams a rule of the test picks. A gateway
// answers the endpoints named in the client's requests, so the relay puts its
// own there and stays in the path both ways; it logs every datagram it sees.
#ifndef VARNEL_TEST_RELAY_HPP
#define VARNEL_TEST_RELAY_HPP

#include "fake_gateway.hpp"

#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace test
{

class relay
{
public:
    enum direction
    {
        to_gateway,
        to_client,
    };

    /// One datagram as the rule sees it.
    struct relayed
    {
        direction way;
        unsigned short service; ///< 0 for a datagram too short to name one
        /// 1-based, among the datagrams of this direction and service seen
        /// so far, passed or dropped.
        std::size_t nth;
        bytes data; ///< as its sender sent it, before any rewrite
        std::chrono::steady_clock::time_point at;
    };

    /// One datagram of the log, with the rule's decision.
    struct record : relayed
    {
        bool passed;
    };

    /// Decides whether a datagram passes (true) or is lost.
    typedef std::function<bool(const relayed&)> rule;

    /// Relays to the gateway at 127.0.0.1:`gateway_port`; passes everything.
    explicit relay(unsigned short gateway_port);
    ~relay();
    relay(const relay&) = delete;
    relay& operator=(const relay&) = delete;

    /// Where the client sends everything, control and data alike.
    unsigned short port() const { return front_port; }

    /// Replaces the rule, from any thread; an empty rule passes everything.
    /// The rule runs on the relay's thread and must not call the relay.
    void pass(rule decides);

    /// Every datagram seen so far, in the order seen.
    std::vector<record> log() const;
    /// Those of one direction and service.
    std::vector<record> log(direction way, unsigned short service) const;
    /// How many of one direction and service were seen, passed or not.
    std::size_t count(direction way, unsigned short service) const;

    /// The log as text, a line a datagram (milliseconds since the first,
    /// direction, service, nth, lost or not, the bytes), for failure messages.
    std::string transcript() const;

    /// Waits until `n` datagrams of this direction and service have been seen.
    bool wait_for(direction way, unsigned short service, std::size_t n, std::chrono::milliseconds timeout) const;
    /// Waits until `done` holds for the log; false at the deadline. `done`
    /// runs under the relay's lock and must not call the relay.
    bool wait_until(const std::function<bool(const std::vector<record>&)>& done,
                    std::chrono::milliseconds timeout) const;

private:
    void run();
    void from_client(bytes data, const sockaddr_in& source);
    void from_gateway(bytes data, bool control);
    /// Logs the datagram and asks the rule; true when it is to be sent.
    bool decide(direction way, const bytes& data, std::chrono::steady_clock::time_point at);

    int front = -1;
    int back_control = -1;
    int back_data = -1;
    unsigned short front_port = 0;
    unsigned short back_control_port = 0;
    unsigned short back_data_port = 0;
    sockaddr_in gateway{};
    // The client's endpoints, known from its CONNECT_REQUEST; the relay's
    // thread alone uses them.
    sockaddr_in client_control{};
    sockaddr_in client_data{};
    std::atomic<bool> stopping{false};
    mutable std::mutex mutex;
    mutable std::condition_variable arrived;
    rule decides;
    std::vector<record> seen;
    std::map<std::pair<direction, unsigned short>, std::size_t> counts;
    std::thread thread;
};

/// A rule that loses every `n`th datagram of one direction and service
/// (n = 1: all of them) and passes everything else.
relay::rule drop_every(relay::direction way, unsigned short service, std::size_t n);

/// A rule that loses everything: a gateway that has gone silent.
relay::rule drop_all();

} // namespace test

#endif
