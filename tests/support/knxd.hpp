// A private knxd for end-to-end tests: a KNXnet/IP tunnelling server on a free
// UDP port over a dummy bus, with its own unix socket for knxtool; plus child
// processes whose output lands in files and which are stopped by their pid.
#ifndef VARNEL_TEST_KNXD_HPP
#define VARNEL_TEST_KNXD_HPP

#include "support.hpp"

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace test
{

/**
 * A program started with posix_spawn, standard input from /dev/null and its
 * standard output and error appended to the given files. The destructor stops
 * it (SIGTERM, then SIGKILL) if it still runs; nothing else is ever signalled.
 */
class child
{
public:
    child(const std::vector<std::string>& argv, const std::string& out_path, const std::string& err_path);
    ~child();
    child(child&& other) noexcept;
    child(const child&) = delete;
    child& operator=(const child&) = delete;

    pid_t pid() const { return own_pid; }

    /// The exit status once it has ended within `timeout`, 128 + the signal
    /// number when a signal ended it, nothing while it still runs.
    std::optional<int> wait(std::chrono::milliseconds timeout);

    /// SIGTERM, up to `grace` to end, then SIGKILL; reaps it in any case.
    void stop(std::chrono::milliseconds grace = std::chrono::milliseconds(3000));

    std::string out() const { return read_file(out_path); }
    std::string err() const { return read_file(err_path); }

    /// Waits until the standard output holds `text`; false at the deadline.
    bool wait_for_out(const std::string& text, std::chrono::milliseconds timeout) const;

private:
    pid_t own_pid = -1;
    std::optional<int> status;
    std::string out_path;
    std::string err_path;
};

/**
 * Why knxd cannot run here (it or knxtool is not installed), or an empty text.
 * Its server joins a multicast group whatever interface it is given, and the
 * kernel reports that membership on the default route, off loopback; so a
 * process that links this fixture moves into a loopback-only network
 * namespace as it starts. Where none can be made (a default container, a
 * kernel without user namespaces for a user without root), knxd runs on the
 * host's loopback after a notice on stderr, and that report is all that
 * leaves loopback.
 */
std::string knxd_unavailable();

/**
 * knxd serving KNXnet/IP tunnelling (`tunnels` addresses) on 127.0.0.1:port()
 * over a dummy bus. Each client's group telegrams reach the other clients as
 * L_DATA_IND; a client's own L_DATA_REQ is answered with L_DATA_CON only.
 * The constructor returns once the UDP port and the unix socket are bound, and
 * throws std::runtime_error when knxd does not come up within its deadline.
 */
class knxd
{
public:
    explicit knxd(unsigned tunnels = 8);
    ~knxd();
    knxd(const knxd&) = delete;
    knxd& operator=(const knxd&) = delete;

    unsigned short port() const { return own_port; }
    /// knxtool's address of this knxd: "local:" and the unix socket's path.
    std::string url() const { return "local:" + dir.file("knxd.sock"); }
    /**
     * Stops the daemon (SIGTERM, by its pid) and starts the same command on
     * the same UDP port and unix socket; returns once both are bound again, or
     * throws std::runtime_error. The new daemon knows none of the old tunnels.
     */
    void restart();

    /// A path for a file of the test's own, removed with the knxd's directory.
    std::string file(const std::string& name) const { return dir.file(name); }

    /// Runs `knxtool COMMAND url() ARGS...` to its end; its exit status, or
    /// std::runtime_error when it takes longer than `timeout`.
    int tool(const std::string& command, const std::vector<std::string>& args,
             std::chrono::milliseconds timeout = std::chrono::milliseconds(5000)) const;

    /// Starts `knxtool COMMAND url() ARGS...` in the background, its output in
    /// file(name + ".out") and file(name + ".err").
    child start_tool(const std::string& name, const std::string& command, const std::vector<std::string>& args) const;

private:
    temp_dir dir;
    unsigned short own_port = 0;
    std::optional<child> daemon;
};

/// A `knxtool groupsocketlisten` on a knxd, returned once it provably receives
/// what the bus carries (its own probe telegrams to `probe_group` show up).
class bus_listener
{
public:
    explicit bus_listener(const knxd& server, const std::string& probe_group = "0/7/255");
    /// Waits until the bus has carried a line holding `text`.
    bool wait_for(const std::string& text, std::chrono::milliseconds timeout) const;
    /// Every line seen so far, probes excluded.
    std::vector<std::string> lines() const;

private:
    std::string probe_group;
    child listener;
};

} // namespace test

#endif
