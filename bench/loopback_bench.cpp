// The library against a gateway stand-in in the same process, over UDP on
// 127.0.0.1: the round trip of `get`, the rate of a burst of `set` calls
// (each returns on its own confirmation, which the stand-in sends right after
// the acknowledgement, as knxd does) and the rate of listened telegrams paced
// by acknowledgements, each next to a plain UDP ping-pong of the same sizes
// measured in turns with it.
#include "responder.hpp"
#include "targets.hpp"

#include <varnel/config.hpp>
#include <varnel/connection.hpp>
#include <varnel/group.hpp>
#include <varnel/handle.hpp>

#include <benchmark/benchmark.h>

#include <boost/system/system_error.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace
{

typedef std::chrono::steady_clock clock_type;

const std::uint16_t READ_GROUP = 0x0901;   // 1/1/1
const std::uint16_t LISTEN_GROUP = 0x0902; // 1/1/2
const std::uint16_t WRITE_GROUP = 0x0903;  // 1/1/3
const std::size_t STREAM_BATCH = 1000;
const std::chrono::milliseconds STALL(1000);
const std::chrono::seconds CONNECTING(5);

/// Gateway, client and worker for the whole process, set up once.
struct loopback
{
    bench::responder gateway;
    knx::config configuration;
    knx::connection client;
    knx::handle worker;
    std::atomic<std::size_t> heard{0};
    std::size_t writes_before = 0; // writes the gateway has had from earlier runs

    static knx::config make_configuration(unsigned short gateway_port)
    {
        std::vector<std::string> words{"loopback_bench",
                                       "-r",
                                       "127.0.0.1",
                                       "-p",
                                       std::to_string(gateway_port),
                                       "-c",
                                       std::to_string(bench::free_udp_port()),
                                       "-d",
                                       std::to_string(bench::free_udp_port())};
        std::vector<char*> argv;
        for (std::string& word : words)
            argv.push_back(&word[0]);
        argv.push_back(nullptr);
        return knx::config(static_cast<int>(words.size()), argv.data());
    }

    explicit loopback(int gateway_cpu)
        : gateway(gateway_cpu), configuration(make_configuration(gateway.port())), client(configuration), worker(client)
    {
    }

    /**
     * The client itself has the connection and a first read has come back.
     * The gateway's having sent the CONNECT_RESPONSE is not enough: until the
     * client's worker has taken it, every request throws not_connected.
     */
    bool ready()
    {
        if (!gateway.wait_connected(CONNECTING))
            return false;
        knx::group address;
        address.set_by_binary_3(READ_GROUP);
        float value = 0;
        const clock_type::time_point deadline = clock_type::now() + CONNECTING;
        do
        {
            try
            {
                if (client.get<knx::dpt_9_001>(address, value))
                    return true;
            }
            catch (const boost::system::system_error&)
            {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        } while (clock_type::now() < deadline);
        return false;
    }
};

loopback* setup = nullptr;

/// A lost connection is the benchmark's error, not the end of the process.
void skip_lost(benchmark::State& state, const char* call, const boost::system::system_error& error)
{
    state.SkipWithError((std::string(call) + " failed: " + error.what()).c_str());
}

double seconds_between(clock_type::time_point start, clock_type::time_point stop)
{
    return std::chrono::duration<double>(stop - start).count();
}

/// Median and 99th percentile, in microseconds, under `prefix`.
void report_percentiles(benchmark::State& state, const std::string& prefix, std::vector<double>& samples)
{
    if (samples.empty())
        return;
    std::sort(samples.begin(), samples.end());
    state.counters[prefix + "median_us"] = samples[samples.size() / 2] * 1e6;
    state.counters[prefix + "p99_us"] = samples[std::min(samples.size() - 1, samples.size() * 99 / 100)] * 1e6;
}

/**
 * The baseline: a datagram of the read request's size out and one of the
 * answer's size back, between two plain sockets, through the same gateway
 * thread. Returns the round trip in seconds, or a negative number on loss.
 */
double udp_ping_pong(const bench::udp_socket& client)
{
    unsigned char ping[23] = {}; // not KNXnet/IP: the gateway echoes it
    unsigned char pong[64];
    const clock_type::time_point start = clock_type::now();
    client.send_to(ping, sizeof ping, setup->gateway.port());
    const long got = client.receive(pong, sizeof pong, STALL);
    const clock_type::time_point stop = clock_type::now();
    return got == sizeof ping ? seconds_between(start, stop) : -1.0;
}

/// STREAM_BATCH ping-pongs, their time added to `total`; false on a loss,
/// which is the state's error.
bool ping_pong_batch(const bench::udp_socket& client, benchmark::State& state, double& total)
{
    for (std::size_t i = 0; i < STREAM_BATCH; ++i)
    {
        const double ping = udp_ping_pong(client);
        if (ping < 0)
        {
            state.SkipWithError("no echo within a second");
            return false;
        }
        total += ping;
    }
    return true;
}

// The machine's load changes from second to second, so each benchmark takes
// its baseline in turns with its own figure: both see the same conditions.

/// A get and a plain ping-pong in turn; the time shown is the get's.
void round_trip(benchmark::State& state)
{
    const bench::udp_socket client;
    knx::group address;
    address.set_by_binary_3(READ_GROUP);
    float value = 0;
    std::vector<double> gets;
    std::vector<double> pings;
    for (auto _ : state)
    {
        const double ping = udp_ping_pong(client);
        const clock_type::time_point start = clock_type::now();
        bool answered = false;
        try
        {
            answered = setup->client.get<knx::dpt_9_001>(address, value);
        }
        catch (const boost::system::system_error& e)
        {
            skip_lost(state, "get", e);
            break;
        }
        const clock_type::time_point stop = clock_type::now();
        if (!answered || ping < 0)
        {
            state.SkipWithError(answered ? "no echo within a second" : "get timed out");
            break;
        }
        pings.push_back(ping);
        gets.push_back(seconds_between(start, stop));
        state.SetIterationTime(gets.back());
    }
    report_percentiles(state, "get_", gets);
    report_percentiles(state, "udp_", pings);
}

/// A burst of writes from one thread and as many plain ping-pongs, in turn;
/// the time shown is the burst's, until the gateway has the last write.
void write_burst(benchmark::State& state)
{
    const bench::udp_socket client;
    knx::group address;
    address.set_by_binary_3(WRITE_GROUP);
    std::size_t written = 0;
    double writing = 0;
    double pinging = 0;
    for (auto _ : state)
    {
        if (!ping_pong_batch(client, state, pinging))
            break;
        const clock_type::time_point start = clock_type::now();
        try
        {
            for (std::size_t i = 0; i < STREAM_BATCH; ++i)
                setup->client.set<knx::dpt_9_001>(address, 21.5f);
        }
        catch (const boost::system::system_error& e)
        {
            skip_lost(state, "set", e);
            break;
        }
        written += STREAM_BATCH;
        const bool arrived = setup->gateway.wait_for_writes(setup->writes_before + written, STALL);
        const clock_type::time_point stop = clock_type::now();
        if (!arrived)
        {
            state.SkipWithError("the gateway missed writes");
            break;
        }
        writing += seconds_between(start, stop);
        state.SetIterationTime(seconds_between(start, stop));
    }
    if (writing > 0 && pinging > 0)
    {
        const double count = static_cast<double>(state.iterations()) * STREAM_BATCH;
        state.counters["set_per_s"] = count / writing;
        state.counters["udp_per_s"] = count / pinging;
    }
    setup->writes_before += written;
}

/// A stream of listened telegrams paced by acknowledgements and as many
/// plain ping-pongs, in turn; the time shown is the stream's.
void listen_throughput(benchmark::State& state)
{
    const bench::udp_socket client;
    const std::size_t heard_before = setup->heard.load();
    double listening = 0;
    double pinging = 0;
    for (auto _ : state)
    {
        if (!ping_pong_batch(client, state, pinging))
            break;
        const clock_type::time_point start = clock_type::now();
        const std::size_t acknowledged = setup->gateway.stream(LISTEN_GROUP, STREAM_BATCH, STALL);
        const clock_type::time_point stop = clock_type::now();
        if (acknowledged != STREAM_BATCH)
        {
            state.SkipWithError("an acknowledgement did not come within a second");
            break;
        }
        listening += seconds_between(start, stop);
        state.SetIterationTime(seconds_between(start, stop));
    }
    const double count = static_cast<double>(state.iterations()) * STREAM_BATCH;
    if (static_cast<double>(setup->heard.load() - heard_before) != count && !state.error_occurred())
        state.SkipWithError("the listener missed telegrams");
    if (listening > 0 && pinging > 0)
    {
        state.counters["listened_per_s"] = count / listening;
        state.counters["udp_per_s"] = count / pinging;
    }
}

} // namespace

BENCHMARK(round_trip)->UseManualTime();
BENCHMARK(write_burst)->UseManualTime();
BENCHMARK(listen_throughput)->UseManualTime();

int main(int argc, char** argv)
{
    // Before the client exists: it prints from its first datagram on.
    const bench::quiet_standard_output quiet;
    // Before the client's worker starts, so that it keeps off the gateway's processor.
    const int gateway_cpu = bench::reserve_gateway_processor();
    std::unique_ptr<loopback> fixture(new loopback(gateway_cpu));
    if (!fixture->ready())
    {
        std::cerr << "loopback_bench: the client did not connect to the responder\n";
        return 1;
    }
    knx::group listened;
    listened.set_by_binary_3(LISTEN_GROUP);
    fixture->client.listen<knx::dpt_9_001>(listened, [](float&) { setup->heard.fetch_add(1); });
    setup = fixture.get();

    bench::ratio_at_most({"round_trip/manual_time", "get_median_us"}, {"round_trip/manual_time", "udp_median_us"}, 2.0);
    // A write waits for two datagrams of the gateway's, its acknowledgement and
    // its L_Data.con, and sends two, its request and the confirmation's
    // acknowledgement: twice the traffic of one ping-pong exchange.
    bench::ratio_at_least({"write_burst/manual_time", "set_per_s"}, {"write_burst/manual_time", "udp_per_s"}, 0.35);
    bench::ratio_at_least({"listen_throughput/manual_time", "listened_per_s"},
                          {"listen_throughput/manual_time", "udp_per_s"}, 0.5);
    const int status = bench::run(argc, argv);
    setup = nullptr;
    return status;
}
