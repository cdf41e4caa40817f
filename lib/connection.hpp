// The client's connection to one KNXnet/IP gateway: typed writes, reads with
// a one-second limit, and listens on KNX group addresses.
#ifndef VARNEL_CONNECTION_HPP
#define VARNEL_CONNECTION_HPP

#include "config.hpp"
#include "dpt.hpp"
#include "group.hpp"

#include <boost/function.hpp>
#include <boost/system/error_code.hpp>

#include <memory>
#include <type_traits>

namespace knx
{

/**
 * Why a write's outcome is not a success, from the gateway's L_Data.con (the
 * line's own answer to the telegram): the codes of `delivery_category()`. The
 * connection goes on after each. A `boost::system::system_error` with one of
 * them names the group in its text:
 * - negative_confirmation: "1/2/3: negative L_Data.con: no device on the line
 *   acknowledged the telegram";
 * - no_confirmation: "1/2/3: no L_Data.con within 3 s: it may or may not have
 *   reached the line" (it is not sent again: that could write twice);
 * - outcome_unknown: "1/2/3: the connection closed before its L_Data.con: the
 *   outcome is unknown" (stop began, or the connection ended, while it waited).
 */
enum class delivery_error
{
    negative_confirmation = 1,
    no_confirmation,
    outcome_unknown
};

VARNEL_API const boost::system::error_category& delivery_category();
VARNEL_API boost::system::error_code make_error_code(delivery_error error);

class connection_private;

namespace detail
{
struct engine_access;
}

/**
 * One tunnelling connection. Run its loop with knx::handle, wait until the
 * gateway has answered (the library gives no signal; the examples wait two
 * seconds), then use set, get and listen with any of the 24 datapoint tags.
 *
 * Thread safety: set, get and listen may be called from any thread. Listen
 * callbacks run on the worker thread while the pending calls are locked: a
 * callback may call set; its get or listen throws (see below).
 */
class VARNEL_API connection
{
public:
    /// Throws boost::system::system_error (invalid_argument) when a local host
    /// is not dotted IPv4 or a port does not fit 16 bits, its message naming
    /// the option and the value ("local_host localhost: Invalid argument").
    explicit connection(const config& configuration);
    ~connection();
    connection(const connection&) = delete;
    connection& operator=(const connection&) = delete;

    /// Runs the event loop on the calling thread until stop.
    void start();
    /// Refuses waiting writes and reads, lets the one in flight have its
    /// acknowledgement (two seconds at most) but not its confirmation (its
    /// writer gets outcome_unknown), disconnects, pauses two seconds and
    /// stops the loop; not an interruption point.
    void stop();

    /**
     * Writes `value` to `address`. On a client thread it returns once the
     * gateway's positive L_Data.con says the telegram went onto the line and a
     * device there acknowledged it (a server that confirms on receipt, such as
     * knxd, says only that it took it); from a listen callback it returns at
     * once, the write leaving after those before it, and a failure of it is
     * reported with its group. The next request leaves only after the
     * confirmation, or 3 s after the acknowledgement without one. A write the
     * gateway does not acknowledge within a second is sent once more; when
     * that fails too the connection ends. Throws boost::system::system_error:
     * a delivery_error (above) for a negative, missing or abandoned
     * confirmation; not_connected until the gateway has accepted the
     * connection, once either side has ended it or stop has begun, and when
     * its own write was given up; or the socket's error when the send fails.
     */
    template <typename T>
    void set(group address, typename T::major_type::set_type value);

    /**
     * Reads `address` with a GroupValueRead: true with `value` set when a
     * write or response for it arrives within one second of the acknowledged
     * request, false (and `value` untouched) otherwise, at once on a negative
     * L_Data.con of the read (no device received it; reported). Its
     * confirmation paces the next request as a write's does, but the read
     * does not wait for it. Throws as set, but never a delivery_error; from a
     * listen callback, which would wait on itself for ever, throws
     * boost::system::system_error (resource_deadlock_would_occur) at once.
     */
    template <typename T>
    bool get(group address, typename T::major_type::set_type& value);

    /// Runs `callback` on the worker thread for every telegram to `address`.
    /// From a listen callback, throws as get does.
    template <typename T>
    bool listen(group address, boost::function<void(typename T::major_type::set_type&)> callback);

private:
    // The tests' way to the engine, for what the interface does not show.
    friend struct detail::engine_access;

    std::unique_ptr<connection_private> engine;
};

} // namespace knx

namespace boost
{
namespace system
{
template <>
struct is_error_code_enum<knx::delivery_error> : std::true_type
{
};
} // namespace system
} // namespace boost

#endif
