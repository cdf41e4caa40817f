// The client's connection to one KNXnet/IP gateway: typed writes, reads with
// a one-second limit, and listens on KNX group addresses.
#ifndef VARNEL_CONNECTION_HPP
#define VARNEL_CONNECTION_HPP

#include "config.hpp"
#include "dpt.hpp"
#include "group.hpp"

#include <boost/function.hpp>

namespace knx
{

class connection_private;

/**
 * One tunnelling connection. Run its loop with knx::handle, wait until the
 * gateway has answered (the library gives no signal; the examples wait two
 * seconds), then use set, get and listen with any of the 24 datapoint tags.
 *
 * Thread safety: set, get and listen may be called from any thread. Listen
 * callbacks run on the worker thread while the pending calls are locked: a
 * callback may call set; its get or listen throws (see below).
 */
class connection
{
public:
    /// Throws boost::system::system_error when a local host is not dotted IPv4.
    explicit connection(const config& configuration);
    ~connection();
    connection(const connection&) = delete;
    connection& operator=(const connection&) = delete;

    /// Runs the event loop on the calling thread until stop.
    void start();
    /// Refuses waiting writes and reads, lets the one in flight finish (two
    /// seconds at most), disconnects, pauses two seconds and stops the loop;
    /// not an interruption point.
    void stop();

    /**
     * Writes `value` to `address`. On a client thread it returns once the
     * gateway has acknowledged the write; from a listen callback it returns at
     * once, the write leaving after those before it, and a failure of it is
     * reported. A write the gateway does not acknowledge within a second is
     * sent once more; when that fails too the connection ends. Throws
     * boost::system::system_error: not_connected until the gateway has
     * accepted the connection, once either side has ended it or stop has
     * begun, and when its own write was given up; or the socket's error when
     * the send fails.
     */
    template <typename T>
    void set(group address, typename T::major_type::set_type value);

    /**
     * Reads `address` with a GroupValueRead: true with `value` set when a
     * write or response for it arrives within one second of the acknowledged
     * request, false (and `value` untouched) otherwise. Waits and throws as
     * set; from a listen callback, which would wait on itself for ever, throws
     * boost::system::system_error (resource_deadlock_would_occur) at once.
     */
    template <typename T>
    bool get(group address, typename T::major_type::set_type& value);

    /// Runs `callback` on the worker thread for every telegram to `address`.
    /// From a listen callback, throws as get does.
    template <typename T>
    bool listen(group address, boost::function<void(typename T::major_type::set_type&)> callback);

private:
    connection_private* engine;
};

} // namespace knx

#endif
