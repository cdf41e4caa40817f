// Writes the switching value "on" to group 0/0/1.
#include <varnel/connection.hpp>
#include <varnel/handle.hpp>

#include <boost/thread/thread.hpp>

#include <csignal>
#include <exception>
#include <iostream>

int main(int argc, char** argv)
try
{
    // A closed standard output must not end it before the handle disconnects.
    std::signal(SIGPIPE, SIG_IGN);
    knx::config configuration(argc, argv);
    knx::connection connection(configuration);
    knx::handle handle(connection);
    // The library gives no signal once the gateway has answered.
    boost::this_thread::sleep(boost::posix_time::seconds(2));

    knx::group group("0/0/1");
    connection.set<knx::dpt_1_001>(group, knx::dpt_1_001::ON);

    boost::this_thread::sleep(boost::posix_time::seconds(1));
    return 0;
}
catch (const std::exception& e)
{
    std::cerr << "groupwrite: " << e.what() << std::endl;
    return 1;
}
