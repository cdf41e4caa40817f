// Runs a connection's event loop on a worker thread for the handle's lifetime.
#ifndef VARNEL_HANDLE_HPP
#define VARNEL_HANDLE_HPP

#include "connection.hpp"

#include <boost/thread/thread.hpp>

namespace knx
{

/**
 * Starts the worker on construction; on destruction stops the connection
 * (about two seconds) and joins the worker. Destroy it before its connection.
 * An interruption of the destroying thread waits until the destructor returns.
 */
class VARNEL_API handle
{
public:
    explicit handle(connection& client);
    ~handle();
    handle(const handle&) = delete;
    handle& operator=(const handle&) = delete;

private:
    connection& client_connection;
    boost::thread worker;
};

} // namespace knx

#endif
