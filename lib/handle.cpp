#include "handle.hpp"

namespace knx
{

handle::handle(connection& client) : client_connection(client), worker(&connection::start, &client_connection) {}

handle::~handle()
{
    // The join is an interruption point too; see connection_private::stop.
    boost::this_thread::disable_interruption uninterruptible;
    client_connection.stop();
    worker.join();
}

} // namespace knx
