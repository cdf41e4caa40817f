// Listens to group 0/0/5 for 20 seconds and prints every value as one raw byte.
#include <varnel/connection.hpp>
#include <varnel/handle.hpp>

#include <boost/function.hpp>
#include <boost/thread/thread.hpp>

#include <csignal>
#include <exception>
#include <iostream>

void my_callback(unsigned char& value) { std::cout << "listened to " << value << std::endl; }

int main(int argc, char** argv)
try
{
    // Its lines go to standard output from the worker: with that output closed
    // (groupwatch | head -1) a write would raise SIGPIPE and end the process
    // before the handle's DISCONNECT_REQUEST. Ignored, the write fails and the
    // program runs to its end.
    std::signal(SIGPIPE, SIG_IGN);
    knx::config configuration(argc, argv);
    knx::connection connection(configuration);
    knx::handle handle(connection);
    // The library gives no signal once the gateway has answered.
    boost::this_thread::sleep(boost::posix_time::seconds(2));

    knx::group group("0/0/5");
    connection.listen<knx::dpt_5_001>(group, boost::function<void(unsigned char&)>(my_callback));

    boost::this_thread::sleep(boost::posix_time::seconds(20));
    return 0;
}
catch (const std::exception& e)
{
    std::cerr << "groupwatch: " << e.what() << std::endl;
    return 1;
}
