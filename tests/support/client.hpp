// One library connection as every test builds it: to a gateway on 127.0.0.1
// (a fake gateway, knxd or a relay), from free local ports, with its worker,
// its standard output and error captured and a log file of its own; and the
// one wait for the moment the client itself has the connection.
#ifndef VARNEL_TEST_CLIENT_HPP
#define VARNEL_TEST_CLIENT_HPP

#include "fake_gateway.hpp"
#include "support.hpp"

#include <connection.hpp>
#include <connection_private.hpp>
#include <handle.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

namespace test
{

/// The options of a library connection or an example program to the gateway
/// at 127.0.0.1:`gateway` from local `control` and `data` ports, logging to
/// `log` (none when empty) unless `more` names a file with "-f", then `more`;
/// the local host is 127.0.0.1 unless `more` gives one with "-l".
std::vector<std::string> options_for(unsigned short gateway, unsigned short control, unsigned short data,
                                     const std::string& log, const std::vector<std::string>& more = {});

/// How a client is built; each setter returns the options for the next.
struct client_options
{
    /// More command-line words after the fixture's own; a "-f" or "-l" among
    /// them names the log file or the local host instead of the fixture's.
    client_options& with(const std::vector<std::string>& more)
    {
        words.insert(words.end(), more.begin(), more.end());
        return *this;
    }
    /// These local control and data ports instead of free ones.
    client_options& on_ports(unsigned short control, unsigned short data)
    {
        control_port = control;
        data_port = data;
        return *this;
    }
    client_options& without_log()
    {
        log = false;
        return *this;
    }
    client_options& output_to(output out_is, output err_is)
    {
        out = out_is;
        err = err_is;
        return *this;
    }
    /// For a test with several clients at once, whose redirections would
    /// overlap their workers' writes: the test captures what it needs itself.
    client_options& passing_output() { return output_to(output::pass, output::pass); }
    /// Changes the configuration after the command line, for what it cannot say.
    client_options& adjusting(std::function<void(knx::config&)> change)
    {
        adjust = std::move(change);
        return *this;
    }

    std::vector<std::string> words;
    unsigned short control_port = 0; // 0: a free one
    unsigned short data_port = 0;
    bool log = true;
    output out = output::keep;
    output err = output::keep;
    std::function<void(knx::config&)> adjust;
};

/**
 * A knx::connection to 127.0.0.1:`gateway_port`, its worker a knx::handle
 * from start() to stop(). Standard output and error are captured (as the
 * options say) from before the connection is built until after the worker
 * has ended: members are destroyed in reverse order, the handle first.
 */
class client
{
public:
    explicit client(unsigned short gateway_port, client_options options = client_options());
    client(const client&) = delete;
    client& operator=(const client&) = delete;

    /// Starts the worker unless it runs.
    void start();
    /// Destroys the handle, which disconnects, pauses and joins the worker;
    /// the seconds that took (0 when the worker did not run).
    double stop();

    /**
     * Starts the worker unless it runs and waits until the client itself has
     * the connection: its worker has parsed the gateway's CONNECT_RESPONSE and
     * opened the tunnel. Whatever the gateway, nothing is sent for it.
     */
    bool connected(std::chrono::milliseconds timeout = patience);
    /// The same, running `meanwhile` between its looks.
    bool connected(const std::function<void()>& meanwhile, std::chrono::milliseconds timeout = patience);

    /// As connected(), but tells how the gateway answered: 0 once the client
    /// has the connection, the status of a refusal (read from the log, so
    /// only with one), -1 when no answer came within `timeout`.
    int connect_status(std::chrono::milliseconds timeout = patience,
                       const std::function<void()>& meanwhile = std::function<void()>());

    /// The engine behind the connection, for what the public interface does
    /// not show (the parser's pending calls).
    knx::connection_private& engine();

    unsigned short gateway_port() const { return remote_port; }
    unsigned short control_port() const { return control; }
    unsigned short data_port() const { return data; }
    /// The command line the connection was built from.
    const std::vector<std::string>& words() const { return command_line; }

    /// The log file; empty without one.
    const std::string& log_path() const { return log; }
    std::vector<std::string> log_lines() const;
    /// The log's datagrams, in the order logged.
    std::vector<bytes> logged() const;
    /// The first CONNECT_RESPONSE of the log; empty while there is none.
    bytes connect_response() const;

    capture out;
    capture err;

private:
    temp_dir directory;
    unsigned short remote_port;
    unsigned short control;
    unsigned short data;
    std::string log;
    std::vector<std::string> command_line;

public:
    knx::connection connection;

private:
    std::optional<knx::handle> worker;
};

/// The datagram of one line of a connection's log file ("0x06 0x10 ": each
/// byte as 0x, two lowercase digits and a blank). A line that is not of that
/// form comes back empty, so that it fails checks.
bytes log_datagram(const std::string& line);

/// The datagrams of a connection's log file, one per line, as log_datagram reads them.
std::vector<bytes> read_log(const std::string& path);

} // namespace test

#endif
