#include "handle.hpp"

namespace knx
{

handle::handle(connection& client)
    : client_connection(client), worker(&connection::start, &client_connection)
{
}

handle::~handle()
{
    client_connection.stop();
    worker.join();
}

} // namespace knx
