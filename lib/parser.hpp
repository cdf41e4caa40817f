// Protocol state of one tunnelling connection: the control messages it sends,
// the connection header that stamps outgoing requests, the replies to arm, and
// the pending calls that received group telegrams are dispatched to.
#ifndef VARNEL_PARSER_HPP
#define VARNEL_PARSER_HPP

#include "call.hpp"
#include "config.hpp"
#include "data_point.hpp"
#include "for_id.hpp"
#include "frame.hpp"
#include "message.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <cstring>
#include <list>
#include <mutex>
#include <variant>

namespace knx
{

/// A received L_Data.con: the gateway's answer to one of our telegrams, with
/// what it takes to tell which one.
struct confirmation
{
    static constexpr std::size_t CAPACITY = 48;

    bool positive = false;             // the confirm flag clear: a device acknowledged it
    unsigned char control_field_2 = 0; // the address type and the hop count
    unsigned char destination[2] = {}; // as on the wire
    std::size_t npdu_size = 0;         // bytes held from the length octet on; 0 when it did not fit
    unsigned char npdu[CAPACITY] = {}; // the length octet, the TPCI and APCI octet, the data
};

/// What a received datagram asks of the engine besides the acknowledgement
/// of a gateway's request, which leaves through the hook of
/// `parser::acknowledge_with` as soon as it is armed.
namespace received
{
/// Nothing to act on: ours, not for this connection, cut, or out of turn.
struct nothing
{
};
/// The gateway's DISCONNECT_REQUEST: `answer` is to be sent on the control
/// socket; `ends_tunnel` when it closed our connection.
struct disconnect
{
    disconnect_response answer;
    bool ends_tunnel;
};
/// A whole TUNNELING_ACK for our channel.
struct acknowledgement
{
    unsigned char sequence;
    unsigned char status; // 0 for E_NO_ERROR
};
/// A whole CONNECTIONSTATE_RESPONSE for our channel.
struct connection_state
{
    unsigned char status;
};
} // namespace received

/// One value per datagram: the answer to our CONNECT_REQUEST, an L_Data.con
/// taken in its turn, or one of the above.
typedef std::variant<received::nothing, connection_response, received::disconnect, received::acknowledgement,
                     confirmation, received::connection_state>
    parsed;

/**
 * Thread safety: `parse` of received datagrams, the acknowledgement it arms,
 * the gateway's expected counter and the connection's grant belong to the
 * worker thread. `get_next_connection_header`, `get_disconnection_request`,
 * `is_connected`, the registration and withdrawal of calls may be called from
 * any thread. The pending calls are guarded by `calls_mutex`, held while they
 * are served, so a callback must not call `register_call` (the engine refuses
 * get and listen on the worker for this).
 */
class parser
{
public:
    typedef std::list<boost::shared_ptr<call_handle> > call_list;

    explicit parser(const config& configuration);
    parser(const parser&) = delete;
    parser& operator=(const parser&) = delete;

    connection_request& get_connection_request() { return connection_request_message; }
    connectionstate_request& get_connectionstate_request() { return connectionstate_request_message; }
    tunneling_ack& get_tunneling_ack() { return tunneling_ack_message; }
    disconnect_response& get_disconnect_response_message() { return disconnect_response_message; }

    /// A snapshot: the worker rewrites the request when the gateway connects.
    disconnect_request get_disconnection_request() const;

    /// Advances the send counter; never hands out one counter twice.
    connection_header get_next_connection_header();

    /// Gives `header` back when the request it stamped never left, so that
    /// the gateway sees no gap in the counters; only the last one handed out.
    void return_connection_header(const connection_header& header);

    /// Test and clear: the last parse armed a TUNNELING_ACK (get_tunneling_ack).
    bool is_reply_tunneling_ack_set();
    /// Test and clear: the last parse armed a DISCONNECT_RESPONSE.
    bool is_reply_disconnect_response_set();

    /**
     * `send` runs on the worker with every acknowledgement `parse` arms, at
     * once: a request taken in turn is acknowledged before its telegram
     * reaches any call, since a slow callback must not hold the
     * acknowledgement back past the gateway's repeat; the repeat of one taken
     * already is acknowledged again. Set before the worker starts.
     */
    void acknowledge_with(std::function<void(const tunneling_ack&)> send) { acknowledge = std::move(send); }

    /**
     * True from the gateway's acceptance of the connection (a CONNECT_RESPONSE
     * with status 0) until the gateway's DISCONNECT_REQUEST for this channel,
     * or `set_disconnected` once our own has left.
     */
    bool is_connected() const { return connected.load(std::memory_order_acquire); }
    void set_disconnected() { connected.store(false, std::memory_order_release); }

    /**
     * Validates and interprets one datagram, sent (`outgoing`) or received,
     * serving the calls its telegram is for, and returns what else it asks
     * for. Reads only inside `buffer`; fields beyond its end read as zero.
     */
    parsed parse(boost::asio::const_buffers_1 buffer, bool outgoing);

    /// Enters a copy of `pending` in the list and returns its new promise.
    template <typename T>
    boost::shared_ptr<boost::promise<typename T::major_type::set_type> > register_call(call<T> pending)
    {
        boost::shared_ptr<call_handle> entry;
        return register_call<T>(pending, entry);
    }

    /// The same, also handing out the list's entry, by which it can be withdrawn.
    template <typename T>
    boost::shared_ptr<boost::promise<typename T::major_type::set_type> > register_call(
        call<T> pending, boost::shared_ptr<call_handle>& entry)
    {
        typedef boost::promise<typename T::major_type::set_type> promise_type;
        boost::shared_ptr<promise_type> result = boost::make_shared<promise_type>();
        pending.assign_promise(result);
        // Built whole before it is published: the walk never meets a half-made call.
        entry = boost::make_shared<call<T> >(pending);
        std::lock_guard<std::mutex> lock(calls_mutex);
        calls.push_back(entry);
        return result;
    }

    /// Removes `entry` unless a telegram has served it already; true if removed.
    bool withdraw_call(const boost::shared_ptr<call_handle>& entry);

    std::size_t pending_calls() const;

    /// Decodes the value for the call under `call_iterator` with its own type.
    struct caller
    {
        caller(call_list::iterator& iterator, const unsigned char* npdu) : call_iterator(iterator), npdu_bytes(npdu) {}

        template <typename T>
        void operator()()
        {
            call<T>* pending = static_cast<call<T>*>(call_iterator->get());
            data_point<T> value;
            std::memcpy(static_cast<void*>(&value), npdu_bytes + 2, sizeof value);
            pending->set(value.get());
        }

        call_list::iterator& call_iterator;
        const unsigned char* npdu_bytes;
    };

private:
    void parse_connect_response(const unsigned char* datagram);
    /// Whether the received request is the gateway's next one; a repeat of
    /// the last one is acknowledged again. One ahead is taken once the
    /// gateway has had its time to repeat the missing ones; anything else is
    /// discarded.
    bool take_in_turn(const unsigned char* request);
    /// Whether the received request belongs to the channel granted to us;
    /// one of any other is reported and neither taken nor acknowledged.
    bool of_this_channel(const unsigned char* request);
    void arm_tunneling_ack(const unsigned char* request);
    /// `available`: the datagram's bytes from the NPDU's length octet on.
    static confirmation confirmation_of(const unsigned char* link_data, unsigned length, std::size_t available);
    void dispatch(const group& destination, const unsigned char* npdu);

    connection_request connection_request_message;
    connection_response connection_response_message;
    connectionstate_request connectionstate_request_message;
    connection_header send_header;
    tunneling_ack tunneling_ack_message;
    disconnect_response disconnect_response_message;
    disconnect_request disconnection_request;
    bool reply_tunneling_ack;
    bool reply_disconnect_response;
    // The counter of the gateway's next request: the one before it is a
    // repeat of a request whose acknowledgement the gateway missed.
    unsigned char expected_sequence;
    // When a request was last taken in turn, or the CONNECT_RESPONSE came.
    std::chrono::steady_clock::time_point last_taken;
    std::function<void(const tunneling_ack&)> acknowledge;
    // Our CONNECT_REQUEST has left and its answer has not come.
    bool awaiting_connect_response;
    // The gateway has accepted a connection and granted its channel.
    bool channel_granted;
    std::atomic<bool> connected;
    call_list calls;
    mutable std::mutex calls_mutex;
    // Guards send_header and disconnection_request, which the client's thread
    // reads while the worker may rewrite them; never held while calls are served.
    mutable std::mutex header_mutex;
};

} // namespace knx

#endif
