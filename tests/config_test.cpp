#include <config.hpp>

#include "support.hpp"

#include <boost/program_options/errors.hpp>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <ostream>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <vector>

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

namespace knx
{

// Reaches the constructor that takes the file name, so that no test reads or
// writes the system's own configuration file.
struct config_loader
{
    static config load(const std::vector<std::string>& args, const char* file)
    {
        test::command_line line(args, "config_test");
        return config(line.argc(), line.argv(), file);
    }
};

} // namespace knx

namespace
{

namespace po = boost::program_options;

/// The eight members as plain values, with the defaults a record must start from.
struct record
{
    std::string local_control_host = "127.0.0.1";
    int local_control_port = 3672;
    std::string local_data_host = "127.0.0.1";
    int local_data_port = 3673;
    std::string remote_host = "192.168.0.10";
    int remote_port = 3671;
    std::string logging_filename = "libvarnel_logging.txt";
    bool logging = false;

    bool operator==(const record& o) const
    {
        return local_control_host == o.local_control_host && local_control_port == o.local_control_port &&
               local_data_host == o.local_data_host && local_data_port == o.local_data_port &&
               remote_host == o.remote_host && remote_port == o.remote_port && logging_filename == o.logging_filename &&
               logging == o.logging;
    }
};

std::ostream& operator<<(std::ostream& out, const record& r)
{
    return out << "{control " << r.local_control_host << ':' << r.local_control_port << ", data " << r.local_data_host
               << ':' << r.local_data_port << ", remote " << r.remote_host << ':' << r.remote_port << ", log "
               << r.logging_filename << (r.logging ? " on}" : " off}");
}

record record_of(const knx::config& c)
{
    return {c.local_control_host, c.local_control_port, c.local_data_host,  c.local_data_port,
            c.remote_host,        c.remote_port,        c.logging_filename, c.logging};
}

/// A configuration file under the build directory, removed with the object.
class temp_file
{
public:
    explicit temp_file(const std::string& text)
    {
        std::string pattern = VARNEL_BINARY_DIR "/config_test.XXXXXX";
        const int fd = ::mkstemp(&pattern[0]);
        if (fd < 0)
            throw std::runtime_error("cannot create " + pattern);
        ::close(fd);
        path_ = pattern;
        std::ofstream(path_) << text;
    }
    ~temp_file() { ::unlink(path_.c_str()); }
    temp_file(const temp_file&) = delete;
    temp_file& operator=(const temp_file&) = delete;
    const char* path() const { return path_.c_str(); }

private:
    std::string path_;
};

/// A file name that is certain not to exist.
std::string absent_file()
{
    const temp_file gone("");
    return gone.path();
}

knx::config load(const std::vector<std::string>& args, const char* file_text)
{
    if (file_text == nullptr)
        return knx::config_loader::load(args, absent_file().c_str());
    const temp_file file(file_text);
    return knx::config_loader::load(args, file.path());
}

TEST(config, no_arguments_and_no_file_give_the_defaults)
{
    const knx::config c = load({}, nullptr);
    EXPECT_EQ(c.local_control_host, "127.0.0.1");
    EXPECT_EQ(c.local_control_port, 3672);
    EXPECT_EQ(c.local_data_host, "127.0.0.1");
    EXPECT_EQ(c.local_data_port, 3673);
    EXPECT_EQ(c.remote_host, "192.168.0.10");
    EXPECT_EQ(c.remote_port, 3671);
    EXPECT_EQ(c.logging_filename, "libvarnel_logging.txt");
    EXPECT_FALSE(c.logging);
}

struct merge_case
{
    const char* name;
    std::vector<std::string> args;
    const char* file; // nullptr: no file at all
    void (*expect)(record&);
};

const merge_case merge_cases[] = {
    // Every option in its long and short form fills its own members only.
    {"remote_host long", {"--remote_host", "gw.local"}, nullptr, [](record& r) { r.remote_host = "gw.local"; }},
    {"remote_host short", {"-r", "127.0.0.2"}, nullptr, [](record& r) { r.remote_host = "127.0.0.2"; }},
    {"remote_port long", {"--remote_port", "4000"}, nullptr, [](record& r) { r.remote_port = 4000; }},
    {"remote_port long with equals", {"--remote_port=4002"}, nullptr, [](record& r) { r.remote_port = 4002; }},
    {"remote_port short", {"-p", "4001"}, nullptr, [](record& r) { r.remote_port = 4001; }},
    {"remote_port short attached", {"-p4003"}, nullptr, [](record& r) { r.remote_port = 4003; }},
    {"local_host long sets both hosts",
     {"--local_host", "127.0.0.5"},
     nullptr,
     [](record& r) { r.local_control_host = r.local_data_host = "127.0.0.5"; }},
    {"local_host short sets both hosts",
     {"-l", "127.0.0.6"},
     nullptr,
     [](record& r) { r.local_control_host = r.local_data_host = "127.0.0.6"; }},
    {"local_control_port long",
     {"--local_control_port", "5000"},
     nullptr,
     [](record& r) { r.local_control_port = 5000; }},
    {"local_control_port short", {"-c", "5001"}, nullptr, [](record& r) { r.local_control_port = 5001; }},
    {"local_data_port long", {"--local_data_port", "6000"}, nullptr, [](record& r) { r.local_data_port = 6000; }},
    {"local_data_port short", {"-d", "6001"}, nullptr, [](record& r) { r.local_data_port = 6001; }},
    {"logging_filename long turns logging on",
     {"--logging_filename", "trace.log"},
     nullptr,
     [](record& r) {
         r.logging_filename = "trace.log";
         r.logging = true;
     }},
    {"logging_filename short turns logging on",
     {"-f", "short.log"},
     nullptr,
     [](record& r) {
         r.logging_filename = "short.log";
         r.logging = true;
     }},
    {"ports are not range-checked",
     {"-p", "-1", "-c", "70000"},
     nullptr,
     [](record& r) {
         r.remote_port = -1;
         r.local_control_port = 70000;
     }},
    {"all options together",
     {"-r", "127.0.0.9", "-p", "13671", "-l", "127.0.0.7", "-c", "13672", "-d", "13673", "-f", "all.log"},
     nullptr,
     [](record& r) { r = {"127.0.0.7", 13672, "127.0.0.7", 13673, "127.0.0.9", 13671, "all.log", true}; }},

    // The file fills the keys the command line left out; the command line wins.
    {"empty file", {}, "", [](record&) {}},
    {"every key from the file",
     {},
     "# the test gateway\n"
     "remote_host=127.1.1.1\nremote_port=14000\nlocal_host=127.0.0.8\n"
     "local_control_port=14001\nlocal_data_port=14002\nlogging_filename=file.log\n",
     [](record& r) { r = {"127.0.0.8", 14001, "127.0.0.8", 14002, "127.1.1.1", 14000, "file.log", true}; }},
    {"command line wins over the file, file fills the rest",
     {"--remote_port", "4000", "-l", "127.0.0.9"},
     "remote_port=5000\nlocal_host=127.0.0.10\nremote_host=127.1.1.2\n",
     [](record& r) {
         r.remote_port = 4000;
         r.local_control_host = r.local_data_host = "127.0.0.9";
         r.remote_host = "127.1.1.2";
     }},
    // Nor here: the connection's constructor refuses them as it does the command line's.
    {"ports from the file are not range-checked either",
     {},
     "remote_port=70000\nlocal_data_port=-1\n",
     [](record& r) {
         r.remote_port = 70000;
         r.local_data_port = -1;
     }},
    {"logging name on the command line, port from the file",
     {"-f", "cli.log"},
     "logging_filename=file.log\nlocal_data_port=7001\n",
     [](record& r) {
         r.logging_filename = "cli.log";
         r.logging = true;
         r.local_data_port = 7001;
     }},

    // A parse fault anywhere in the file discards all of it.
    {"misspelt key discards the whole file", {}, "remote_host=127.1.1.3\nremote_prot=5000\n", [](record&) {}},
    {"short name as key discards the whole file", {}, "remote_host=127.1.1.3\np=5000\n", [](record&) {}},
    {"line without equals discards the whole file", {}, "remote_host=127.1.1.3\nremote_port\n", [](record&) {}},
    {"faulty file leaves the command line alone",
     {"-p", "4000"},
     "remote_prot=5000\n",
     [](record& r) { r.remote_port = 4000; }},

    // A store fault stops at its line: earlier lines stay, later ones are lost.
    {"non-numeric port keeps its default and stops at that line",
     {},
     "remote_host=127.1.1.4\nremote_port=abc\nlocal_data_port=7000\n",
     [](record& r) { r.remote_host = "127.1.1.4"; }},
    {"non-numeric port as the only line", {}, "remote_port=abc\n", [](record&) {}},
    {"port too large for an int stops at that line",
     {},
     "local_control_port=7002\nlocal_data_port=99999999999\nremote_host=127.1.1.5\n",
     [](record& r) { r.local_control_port = 7002; }},
    {"repeated key keeps its first value and stops at that line",
     {},
     "remote_port=4000\nremote_port=5000\nlocal_data_port=7000\n",
     [](record& r) { r.remote_port = 4000; }},
    // A key the command line gave is skipped before its value is converted,
    // so its faulty value stops nothing.
    {"faulty value for a key the command line gave is skipped",
     {"-p", "4000"},
     "remote_port=abc\nlocal_data_port=7000\n",
     [](record& r) {
         r.remote_port = 4000;
         r.local_data_port = 7000;
     }},
};

TEST(config, command_line_and_file_merge)
{
    for (const merge_case& c : merge_cases)
    {
        SCOPED_TRACE(c.name);
        record expected;
        c.expect(expected);
        try
        {
            EXPECT_EQ(record_of(load(c.args, c.file)), expected);
        }
        catch (const std::exception& e)
        {
            ADD_FAILURE() << "threw " << typeid(e).name() << ": " << e.what();
        }
    }
}

struct error_case
{
    const char* name;
    std::vector<std::string> args;
    bool (*is_expected)(const po::error&);
    const char* mentions; // a text the library's message must hold
};

// The library throws its errors wrapped, so match by base, not by exact type.
template <typename E>
bool is(const po::error& e)
{
    return dynamic_cast<const E*>(&e) != nullptr;
}

bool any_kind(const po::error&) { return true; }

const error_case error_cases[] = {
    {"control host alone", {"--control_host", "127.0.0.1"}, is<po::unknown_option>, "control_host"},
    {"data host alone", {"--data_host", "127.0.0.1"}, is<po::unknown_option>, "data_host"},
    {"undeclared short option", {"-x"}, is<po::unknown_option>, "-x"},
    {"help with an undeclared option",
     {"--help", "--control_host", "127.0.0.1"},
     is<po::unknown_option>,
     "control_host"},
    {"short help with an undeclared option", {"-h", "-x"}, is<po::unknown_option>, "-x"},
    {"non-numeric port long", {"--remote_port", "abc"}, is<po::invalid_option_value>, "abc"},
    {"non-numeric port short", {"-c", "12x"}, is<po::invalid_option_value>, "12x"},
    {"port beyond int", {"--local_data_port", "99999999999"}, is<po::invalid_option_value>, "99999999999"},
    {"missing value long", {"--remote_port"}, is<po::invalid_command_line_syntax>, "remote_port"},
    {"missing value short", {"-l"}, is<po::invalid_command_line_syntax>, "-l"},
    {"option given twice", {"-p", "1", "--remote_port", "2"}, is<po::multiple_occurrences>, "remote_port"},
    // A bare word is no option: a gateway given without -r must not leave the
    // default one in place.
    {"bare word alone", {"127.0.0.9"}, any_kind, "'127.0.0.9'"},
    {"bare word before options", {"127.0.0.9", "-p", "4000"}, any_kind, "'127.0.0.9'"},
    {"bare word after options", {"-r", "127.0.0.1", "-p", "4000", "127.0.0.9"}, any_kind, "'127.0.0.9'"},
    {"bare word after the end of options", {"-p", "4000", "--", "127.0.0.9"}, any_kind, "'127.0.0.9'"},
    {"help with a bare word", {"-h", "127.0.0.9"}, any_kind, "'127.0.0.9'"},
};

TEST(config, command_line_errors_throw_the_option_library_exception)
{
    // A valid file must not mask a command-line fault.
    const temp_file file("remote_port=5000\n");
    for (const error_case& c : error_cases)
    {
        SCOPED_TRACE(c.name);
        // In a child: a help taken before the fault would end the whole test
        // process with status 0, which passes.
        const test::child_result child = test::run_in_child([&] {
            try
            {
                knx::config_loader::load(c.args, file.path());
                std::cout << "no exception";
            }
            catch (const po::error& e)
            {
                std::cout << (c.is_expected(e) ? "expected: " : typeid(e).name() + std::string(": ")) << e.what();
            }
            return 0;
        });
        EXPECT_EQ(child.status, 0) << child.err;
        EXPECT_EQ(child.out.rfind("expected: ", 0), 0u) << child.out;
        EXPECT_NE(child.out.find(c.mentions), std::string::npos) << child.out;
    }
}

// The whole option table on standard output, as the option library lays it
// out, and the end of line after it.
const char* const option_table = "allowed options:\n"
                                 "  -h [ --help ]                   produce help message\n"
                                 "  -r [ --remote_host ] arg        address of the knx ip gateway\n"
                                 "  -p [ --remote_port ] arg        port number of the knx ip gateway\n"
                                 "  -l [ --local_host ] arg         address of the local control and data daemon \n"
                                 "                                  to be used for communication\n"
                                 "  -c [ --local_control_port ] arg port of the control daemon\n"
                                 "  -d [ --local_data_port ] arg    port of the data daemon\n"
                                 "  -f [ --logging_filename ] arg   name of the file to store logging information\n"
                                 "\n";

void expect_help(const std::vector<std::string>& args)
{
    SCOPED_TRACE(::testing::PrintToString(args));
    const test::child_result child = test::run_in_child([&] {
        knx::config_loader::load(args, absent_file().c_str());
        std::cerr << "constructor returned";
        return 1;
    });
    EXPECT_EQ(child.status, 0);
    EXPECT_EQ(child.out, option_table);
    EXPECT_EQ(child.err, "");
}

TEST(config, help_prints_the_table_on_standard_output_and_exits_with_zero)
{
    expect_help({"--help"});
    expect_help({"-h"});
    expect_help({"-p", "4000", "--help", "-f", "x.log"});
}

// The file is proved in a child with a private mount namespace and a tmpfs
// of its own over /etc: the machine's /etc is neither read nor written, and
// runs at the same time each have their own.
TEST(config, public_constructor_reads_etc_knx_config)
{
    const test::child_result child = test::run_in_child([&] {
        if (::unshare(CLONE_NEWNS) != 0)
            return test::skip_because("unshare(CLONE_NEWNS)");
        // Private first, or the mount would propagate to the machine's namespace.
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            return test::skip_because("making / private");
        if (::mount("tmpfs", "/etc", "tmpfs", 0, "mode=0755") != 0)
            return test::skip_because("mounting a tmpfs over /etc");
        if (::mkdir("/etc/knx", 0755) != 0)
            throw std::runtime_error("mkdir /etc/knx in the private tmpfs failed");
        std::ofstream("/etc/knx/config") << "remote_host=127.3.2.1\nremote_port=14321\n";
        test::command_line line({}, "config_test");
        const knx::config c(line.argc(), line.argv());
        std::cout << c.remote_host << ':' << c.remote_port;
        return 0;
    });
    if (child.status == test::child_skipped)
        GTEST_SKIP() << child.err;
    EXPECT_EQ(child.status, 0) << child.err;
    EXPECT_EQ(child.out, "127.3.2.1:14321");
}

} // namespace
