#include "knxd.hpp"

#include "fake_gateway.hpp"
#include "support.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace test
{

namespace
{

typedef std::chrono::steady_clock steady;

const std::chrono::milliseconds poll_interval(10);

bool exists(const std::string& path)
{
    struct stat info;
    return ::stat(path.c_str(), &info) == 0;
}

/// Whether some socket is bound to UDP `port` on any IPv4 address.
bool udp_port_bound(unsigned short port)
{
    char suffix[8];
    std::snprintf(suffix, sizeof suffix, ":%04X", port);
    std::ifstream table("/proc/net/udp");
    std::string line;
    std::getline(table, line); // column titles
    while (std::getline(table, line))
    {
        std::istringstream fields(line);
        std::string slot, local;
        fields >> slot >> local;
        if (local.size() > 5 && local.compare(local.size() - 5, 5, suffix) == 0)
            return true;
    }
    return false;
}

} // namespace

child::child(const std::vector<std::string>& argv, const std::string& out_path, const std::string& err_path)
    : out_path(out_path), err_path(err_path)
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);

    std::vector<std::string> words(argv);
    std::vector<char*> pointers;
    for (std::string& word : words)
        pointers.push_back(&word[0]);
    pointers.push_back(nullptr);

    const int failure = ::posix_spawnp(&own_pid, pointers[0], &actions, nullptr, pointers.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (failure != 0)
        throw std::runtime_error("cannot start " + argv[0]);
}

child::child(child&& other) noexcept
    : own_pid(other.own_pid),
      status(other.status),
      out_path(std::move(other.out_path)),
      err_path(std::move(other.err_path))
{
    other.own_pid = -1;
}

child::~child()
{
    if (own_pid > 0)
        stop();
}

std::optional<int> child::wait(std::chrono::milliseconds timeout)
{
    const steady::time_point deadline = steady::now() + timeout;
    while (!status && own_pid > 0)
    {
        int raw = 0;
        if (::waitpid(own_pid, &raw, WNOHANG) == own_pid)
            status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
        else if (steady::now() >= deadline)
            break;
        else
            std::this_thread::sleep_for(poll_interval);
    }
    return status;
}

void child::stop(std::chrono::milliseconds grace)
{
    // Until it is reaped the pid cannot belong to anyone else.
    if (own_pid <= 0 || wait(std::chrono::milliseconds(0)))
        return;
    ::kill(own_pid, SIGTERM);
    if (wait(grace))
        return;
    ::kill(own_pid, SIGKILL);
    wait(std::chrono::milliseconds(5000));
}

bool child::wait_for_out(const std::string& text, std::chrono::milliseconds timeout) const
{
    const steady::time_point deadline = steady::now() + timeout;
    for (;;)
    {
        if (out().find(text) != std::string::npos)
            return true;
        if (steady::now() >= deadline)
            return false;
        std::this_thread::sleep_for(poll_interval);
    }
}

namespace
{
// Before main, while the process has one thread: the namespace is inherited
// by the threads and processes started later, and by nothing before.
// knxd's server will not start without a default route to take its own
// address from. Where no namespace can be made, knxd runs on the host's
// loopback: its server's membership report for its multicast group is then
// the one thing that leaves loopback, and a harmless one.
const std::string isolation = enter_loopback_namespace(true);

/// Says once per process, before the first knxd starts there, that it runs
/// on the host's loopback and why. Straight to stderr: tests redirect std::cerr.
void notice_host_loopback()
{
    static std::once_flag once;
    if (!isolation.empty())
        std::call_once(once, [] {
            std::fprintf(
                stderr,
                "knxd runs on the host's loopback, as no loopback-only network namespace can be made here (%s); "
                "only its multicast membership report leaves loopback\n",
                isolation.c_str());
        });
}
} // namespace

std::string knxd_unavailable()
{
    if (::access("/usr/bin/knxd", X_OK) != 0 || ::access("/usr/bin/knxtool", X_OK) != 0)
        return "knxd and knxtool are not installed";
    return std::string();
}

knxd::knxd(unsigned tunnels)
{
    if (!knxd_unavailable().empty())
        throw std::runtime_error(knxd_unavailable());
    notice_host_loopback();
    // Another process may take the free port before knxd binds it; knxd then
    // exits and a fresh port is tried.
    std::string failures;
    for (int attempt = 0; attempt < 3; ++attempt)
    {
        own_port = free_udp_port();
        const std::string name = "knxd-" + std::to_string(attempt);
        daemon.emplace(std::vector<std::string>{"knxd", "-e", "0.0.1", "-E", "0.0.2:" + std::to_string(tunnels), "-u",
                                                dir.file("knxd.sock"), "-I", "lo", "-T",
                                                "-S224.0.23.12:" + std::to_string(own_port), "-b", "dummy:"},
                       file(name + ".out"), file(name + ".err"));
        const steady::time_point deadline = steady::now() + std::chrono::seconds(10);
        while (!daemon->wait(std::chrono::milliseconds(0)) && steady::now() < deadline)
        {
            if (exists(dir.file("knxd.sock")) && udp_port_bound(own_port))
                return;
            std::this_thread::sleep_for(poll_interval);
        }
        failures += daemon->err();
        daemon.reset();
    }
    throw std::runtime_error("knxd did not start: " + failures);
}

knxd::~knxd() { daemon.reset(); }

void knxd::restart()
{
    // The running daemon's own command line: the port, the socket and
    // whatever else the constructor gave it, without a second copy here.
    if (!daemon || daemon->wait(std::chrono::milliseconds(0)))
        throw std::runtime_error("knxd is not running");
    std::istringstream line(read_file("/proc/" + std::to_string(daemon->pid()) + "/cmdline"));
    std::vector<std::string> argv;
    for (std::string word; std::getline(line, word, '\0');)
        argv.push_back(word);
    if (argv.empty())
        throw std::runtime_error("knxd's command line is unreadable");
    daemon.reset();
    std::remove(dir.file("knxd.sock").c_str());

    static std::atomic<int> restarts{0};
    const std::string name = "knxd-restart-" + std::to_string(restarts++);
    daemon.emplace(argv, file(name + ".out"), file(name + ".err"));
    const steady::time_point deadline = steady::now() + std::chrono::seconds(10);
    while (!daemon->wait(std::chrono::milliseconds(0)) && steady::now() < deadline)
    {
        if (exists(dir.file("knxd.sock")) && udp_port_bound(own_port))
            return;
        std::this_thread::sleep_for(poll_interval);
    }
    throw std::runtime_error("knxd did not restart: " + daemon->err());
}

int knxd::tool(const std::string& command, const std::vector<std::string>& args,
               std::chrono::milliseconds timeout) const
{
    static std::atomic<int> runs{0};
    child run = start_tool("tool-" + std::to_string(runs++), command, args);
    if (const std::optional<int> status = run.wait(timeout))
        return *status;
    throw std::runtime_error("knxtool " + command + " did not end");
}

child knxd::start_tool(const std::string& name, const std::string& command, const std::vector<std::string>& args) const
{
    std::vector<std::string> argv{"knxtool", command, url()};
    argv.insert(argv.end(), args.begin(), args.end());
    return child(argv, file(name + ".out"), file(name + ".err"));
}

bus_listener::bus_listener(const knxd& server, const std::string& probe_group)
    : probe_group(probe_group), listener(server.start_tool("groupsocketlisten", "groupsocketlisten", {}))
{
    // The listener prints nothing when it is ready: probe until it hears one.
    const steady::time_point deadline = steady::now() + std::chrono::seconds(10);
    while (steady::now() < deadline)
    {
        server.tool("groupswrite", {probe_group, "1"});
        if (listener.wait_for_out("to " + probe_group + ":", std::chrono::milliseconds(200)))
            return;
    }
    throw std::runtime_error("groupsocketlisten does not hear the bus");
}

bool bus_listener::wait_for(const std::string& text, std::chrono::milliseconds timeout) const
{
    return listener.wait_for_out(text, timeout);
}

std::vector<std::string> bus_listener::lines() const
{
    std::vector<std::string> result;
    std::istringstream text(listener.out());
    std::string line;
    while (std::getline(text, line))
        if (line.find("to " + probe_group + ":") == std::string::npos)
            result.push_back(line);
    return result;
}

} // namespace test
