// 1000 writes in a row from one thread through a real gateway (knxd, started
// by scripts/bench-knxd.sh): the elapsed time and the rate. Takes the
// library's own options, e.g. -r 127.0.0.1 -p PORT -c PORT -d PORT. The
// warm-up write goes to 0/7/0 and the timed ones to 0/7/1, so that a count of
// the bus's telegrams to 0/7/1 is the timed writes alone.
#include "targets.hpp"

#include <varnel/config.hpp>
#include <varnel/connection.hpp>
#include <varnel/handle.hpp>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include <chrono>
#include <exception>
#include <iomanip>
#include <iostream>
#include <memory>
#include <thread>

namespace
{

typedef std::chrono::steady_clock clock_type;

const std::size_t WRITES = 1000;
const std::chrono::seconds CONNECTING(10);

/// Retries a first write while the connection is not up yet; false at the deadline.
bool first_write(knx::connection& client, const knx::group& address)
{
    const clock_type::time_point deadline = clock_type::now() + CONNECTING;
    for (;;)
    {
        try
        {
            client.set<knx::dpt_1_001>(address, knx::dpt_1_001::ON);
            return true;
        }
        catch (const boost::system::system_error& e)
        {
            if (e.code() != boost::asio::error::not_connected || clock_type::now() >= deadline)
                throw;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

} // namespace

int main(int argc, char** argv)
try
{
    const knx::config configuration(argc, argv);
    // Before the client exists: it prints every telegram it hears.
    const bench::quiet_standard_output quiet;
    knx::connection client(configuration);
    std::unique_ptr<knx::handle> worker(new knx::handle(client));

    first_write(client, knx::group("0/7/0"));

    const knx::group address("0/7/1");
    const clock_type::time_point start = clock_type::now();
    for (std::size_t i = 0; i < WRITES; ++i)
        client.set<knx::dpt_1_001>(address, (i & 1) != 0);
    const double seconds = std::chrono::duration<double>(clock_type::now() - start).count();

    bench::out() << WRITES << " writes in " << std::fixed << std::setprecision(3) << seconds * 1e3
                 << " ms: " << std::setprecision(0) << WRITES / seconds << " a second, " << std::setprecision(1)
                 << seconds / WRITES * 1e6 << " us each" << std::endl;
    // Disconnects before the connection goes.
    worker.reset();
    return 0;
}
catch (const std::exception& e)
{
    std::cerr << "knxd_writes: " << e.what() << std::endl;
    return 1;
}
