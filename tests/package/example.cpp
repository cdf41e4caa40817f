#include <varnel/connection.hpp>
#include <varnel/handle.hpp>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/thread/thread.hpp>

#include <csignal>
#include <exception>
#include <iostream>

int main(int argc, char** argv)
try
{
    knx::config configuration(argc, argv); // -r, -l, ... then /etc/knx/config; -h prints them and exits
    // From here on Ctrl-C and SIGTERM no longer end the process on the spot.
    boost::asio::io_context signals_loop;
    boost::asio::signal_set signals(signals_loop, SIGINT, SIGTERM);

    knx::connection connection(configuration);
    knx::handle handle(connection);                           // runs the worker thread
    boost::this_thread::sleep(boost::posix_time::seconds(2)); // no signal for "connected"

    connection.set<knx::dpt_9_001>(knx::group("1/2/3"), 21.5f);
    float temperature = 0;
    if (connection.get<knx::dpt_9_001>(knx::group("1/2/4"), temperature)) // a device must answer
        std::cout << "1/2/4 is " << temperature << std::endl;
    connection.listen<knx::dpt_1_001>(knx::group("1/2/5"), [](bool& on) {
        std::cout << "1/2/5 is " << (on ? "on" : "off") << std::endl; // on the worker thread
    });

    signals.async_wait([](const boost::system::error_code&, int) {});
    signals_loop.run(); // the callback runs until SIGINT or SIGTERM
    return 0;           // ~handle sends the DISCONNECT_REQUEST
}
catch (const std::exception& e)
{
    // The handle is gone by now, so the connection has ended.
    std::cerr << e.what() << std::endl;
    return 1;
}
