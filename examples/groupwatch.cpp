// Listens to group 0/0/5 for 20 seconds and prints every value as one raw byte.
#include <connection.hpp>
#include <handle.hpp>

#include <boost/function.hpp>
#include <boost/thread/thread.hpp>

#include <exception>
#include <iostream>

void my_callback(unsigned char& value)
{
    std::cout << "listened to " << value << std::endl;
}

int main(int argc, char** argv)
try
{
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
