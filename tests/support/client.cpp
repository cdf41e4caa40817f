/*
 * Runs a library connection against a loopback gateway for tests. The harness builds a command
 * line with the gateway port, local control and data ports, a local address and an optional log
 * file, turns it into a config through `make_config` and an optional adjustment, and drives the
 * connection from a worker held in an optional. `start` creates the worker and `stop` destroys it,
 * timing the destruction. `connect_status` starts the worker and polls the engine and the logged
 * CONNECT_RESPONSE until the tunnel is open or refused. Log lines are parsed back into datagram
 * bytes.
 */
#include "client.hpp"

#include <algorithm>
#include <cstring>
#include <thread>

namespace knx
{
namespace detail
{

struct engine_access
{
    // Returns the connection's `engine` member by reference; `client::engine` reaches it only
    // through here.
    static connection_private& of(connection& client) { return *client.engine; }
};

} // namespace detail
} // namespace knx

namespace test
{

namespace
{

/// What `option` names among `words`; empty without it.
std::string named(const std::vector<std::string>& words, const char* option)
{
    const auto at = std::find(words.begin(), words.end(), option);
    // Returns the word after the first occurrence of `option`; if the option is the last word, or
    // is absent, the result is empty.
    return at != words.end() && at + 1 != words.end() ? *(at + 1) : std::string();
}

std::string named_log(const std::vector<std::string>& words) { return named(words, "-f"); }

knx::config adjusted(knx::config configuration, const std::function<void(knx::config&)>& adjust)
{
    if (adjust)
        adjust(configuration);
    return configuration;
}

} // namespace

std::vector<std::string> options_for(unsigned short gateway, unsigned short control, unsigned short data,
                                     const std::string& log, const std::vector<std::string>& more)
{
    std::vector<std::string> words{
        "-r", "127.0.0.1", "-p", std::to_string(gateway), "-c", std::to_string(control), "-d", std::to_string(data)};
    // A default is added only when `more` lacks that option, so a caller's `-l` or `-f` is never
    // given twice. For example, more = {"-f", "x"} adds no default `-f`. `more` is appended last.
    if (named(more, "-l").empty())
        words.insert(words.end(), {"-l", "127.0.0.1"});
    if (!log.empty() && named_log(more).empty())
        words.insert(words.end(), {"-f", log});
    words.insert(words.end(), more.begin(), more.end());
    return words;
}

// `command_line` is built from `remote_port`, `control`, `data` and `log`, so those must already
// hold their values. The log is a `-f` given in the options if present, else log.txt in
// `directory` when logging is on, else empty.
client::client(unsigned short gateway_port, client_options options)
    : out(std::cout, options.out),
      err(std::cerr, options.err),
      remote_port(gateway_port),
      control(options.control_port ? options.control_port : free_udp_port()),
      data(options.data_port ? options.data_port : free_udp_port()),
      log(!named_log(options.words).empty() ? named_log(options.words)
          : options.log                     ? directory.file("log.txt")
                                            : std::string()),
      command_line(options_for(remote_port, control, data, log, options.words)),
      connection(adjusted(make_config(command_line), options.adjust))
{
}

void client::start()
{
    // Calling `start` again while a worker exists does nothing.
    if (!worker)
        worker.emplace(connection);
}

double client::stop()
{
    if (!worker)
        return 0;
    const auto stopping = std::chrono::steady_clock::now();
    // Destroying the worker is what stops the connection; the seconds this takes are returned.
    worker.reset();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - stopping).count();
}

knx::connection_private& client::engine() { return knx::detail::engine_access::of(connection); }

bool client::connected(std::chrono::milliseconds timeout) { return connect_status(timeout) == 0; }

bool client::connected(const std::function<void()>& meanwhile, std::chrono::milliseconds timeout)
{
    return connect_status(timeout, meanwhile) == 0;
}

int client::connect_status(std::chrono::milliseconds timeout, const std::function<void()>& meanwhile)
{
    start();
    const knx::connection_private& engine = this->engine();
    // -1 means still pending, 0 means the engine reports a connection, and any other value is the
    // nonzero status byte 7 of the gateway's CONNECT_RESPONSE. If neither happens before
    // `eventually` returns, the result stays -1.
    int status = -1;
    eventually(
        [&] {
            if (meanwhile)
                meanwhile();
            // The tunnel opens at the end of the parse, which logs the datagram first.
            const bytes response = connect_response();
            if (engine.is_connected())
                status = 0;
            else if (response.size() > 7 && response[7] != 0)
                status = response[7];
            return status >= 0;
        },
        timeout);
    return status;
}

std::vector<std::string> client::log_lines() const { return read_lines(log); }

std::vector<bytes> client::logged() const { return read_log(log); }

bytes client::connect_response() const
{
    // The first CONNECT_RESPONSE in the log wins; with none, or with no log, the result is empty.
    for (const bytes& datagram : logged())
        if (service_of(datagram) == CONNECT_RESPONSE)
            return datagram;
    return bytes();
}

bytes log_datagram(const std::string& line)
{
    static const char digits[] = "0123456789abcdef";
    bytes datagram;
    // Each byte is five characters: "0x", two lowercase hex digits and a space, so "0x06 0x10 "
    // gives {0x06, 0x10}. Uppercase digits, a missing trailing space or an empty line fail.
    bool well_formed = !line.empty() && line.size() % 5 == 0;
    for (std::size_t at = 0; well_formed && at < line.size(); at += 5)
    {
        const char* high = std::strchr(digits, line[at + 2]);
        const char* low = std::strchr(digits, line[at + 3]);
        // `strchr` also matches the terminating null, so the character itself must be checked as
        // nonzero.
        well_formed = line.compare(at, 2, "0x") == 0 && line[at + 4] == ' ' && line[at + 2] && high && line[at + 3] &&
                      low;
        if (well_formed)
            datagram.push_back(static_cast<std::uint8_t>((high - digits) << 4 | (low - digits)));
    }
    // One bad chunk empties the whole result rather than returning a prefix.
    return well_formed ? datagram : bytes();
}

std::vector<bytes> read_log(const std::string& path)
{
    std::vector<bytes> datagrams;
    for (const std::string& line : read_lines(path))
        datagrams.push_back(log_datagram(line));
    return datagrams;
}

} // namespace test
