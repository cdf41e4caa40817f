// End to end through a real KNXnet/IP gateway: each test starts its own knxd
// on loopback and drives the example programs or library connections
// against it, with knxtool as an independent peer on the bus.
#include "knxd.hpp"

#include "client.hpp"
#include "fake_gateway.hpp"
#include "relay.hpp"
#include "short_timers.hpp"
#include "support.hpp"

#include <connection.hpp>
#include <handle.hpp>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace
{

using namespace std::chrono_literals;
// A datagram as the helpers below take it from a log or relay record; offsets into it are the
// KNXnet/IP offsets named further down.
typedef std::vector<std::uint8_t> bytes;

// Skips the calling test with the reason test::knxd_unavailable() gives; an empty reason means
// knxd can run. It expands to an unbraced if whose body is GTEST_SKIP, which returns from the
// enclosing function, so it must stand as a statement of its own.
#define REQUIRE_KNXD()                                                                                                 \
    if (!test::knxd_unavailable().empty())                                                                             \
    GTEST_SKIP() << test::knxd_unavailable()

/// The path of a built example program, or empty when the examples are not built.
std::string example(const std::string& name)
{
#ifdef VARNEL_EXAMPLES_DIR
    // The directory is fixed at build time; access with X_OK accepts only a file this process may
    // execute, so a program that exists but is not executable also counts as not built.
    const std::string path = std::string(VARNEL_EXAMPLES_DIR) + "/" + name;
    if (::access(path.c_str(), X_OK) == 0)
        return path;
#endif
    (void)name;
    // Callers treat the empty path as "skip", never as a program to run.
    return std::string();
}

// Declares `variable` in the calling scope, after the knxd check. `name` must be a string literal,
// since it is joined to " is not built" by literal concatenation.
#define REQUIRE_EXAMPLE(variable, name)                                                                                \
    REQUIRE_KNXD();                                                                                                    \
    const std::string variable = example(name);                                                                        \
    if (variable.empty())                                                                                              \
    GTEST_SKIP() << name " is not built"

/// Starts an example program against `server` from the `local` ports, logging
/// to file(name + ".log"), its output in file(name + ".out") and file(name + ".err").
test::child start_example(const std::string& path, const test::knxd& server, const std::string& name,
                          const std::vector<unsigned short>& local = test::free_udp_ports(2))
{
    // argv is the program path followed by the words test::options_for builds from the gateway
    // port, the two local ports and the log path. The default `local` is drawn afresh on each
    // call; the restart test passes its own pair so that two programs share the same ports.
    std::vector<std::string> argv{path};
    for (const std::string& word : test::options_for(server.port(), local[0], local[1], server.file(name + ".log")))
        argv.push_back(word);
    // Standard output and error go to name.out and name.err in the server's directory, which the
    // tests read or, in the pipe test, replace with a FIFO of that name.
    return test::child(argv, server.file(name + ".out"), server.file(name + ".err"));
}

// The KNXnet/IP service type of a datagram; a short wrapper so the code below can compare it with
// both test:: constants and CONNECTIONSTATE_RESPONSE.
std::uint16_t service(const bytes& datagram) { return test::service_of(datagram); }

// Offsets in a TUNNELING_REQUEST.
const std::size_t MESSAGE_CODE = 10;
// After the 6-octet header and the 4-octet connection header (7 is the channel, 8 the sequence
// counter), the cEMI frame starts at 10; the offsets hold when it carries no additional
// information, as in the frames this file builds (octet 11 is 00). 16 and 17 are the destination
// group address.
const std::size_t DESTINATION = 16;
// The octet that holds the low APCI bits and, for small values, the value itself; a request must
// reach it to be counted.
const std::size_t APCI = 20;
// cEMI message codes: the client's requests, the gateway's confirmations of them, and the
// indications of other devices' telegrams.
const std::uint8_t L_DATA_REQ = 0x11;
const std::uint8_t L_DATA_CON = 0x2E;
const std::uint8_t L_DATA_IND = 0x29;
// The service type of the gateway's answer to a heartbeat; its status is at octet 7, 0 for a live
// connection.
const std::uint16_t CONNECTIONSTATE_RESPONSE = 0x0208;

/// The tunnelling requests of a log with the given cEMI message code.
std::vector<bytes> requests(const std::vector<bytes>& log, std::uint8_t message_code)
{
    // Keeps log order, so callers can index the first, second, ... request. The size check also
    // guarantees that MESSAGE_CODE is in range before it is read.
    std::vector<bytes> found;
    for (const bytes& datagram : log)
        if (service(datagram) == test::TUNNELING_REQUEST && datagram.size() > APCI &&
            datagram[MESSAGE_CODE] == message_code)
            found.push_back(datagram);
    return found;
}

// How many datagrams of a log carry the given service type, whatever their direction.
std::size_t count(const std::vector<bytes>& log, std::uint16_t type)
{
    return std::count_if(log.begin(), log.end(), [type](const bytes& datagram) { return service(datagram) == type; });
}

// getline drops the newline, so the lines returned carry none; a line counts if `part` appears
// anywhere in it.
std::vector<std::string> lines_with(const std::string& text, const std::string& part)
{
    std::vector<std::string> found;
    std::istringstream stream(text);
    std::string line;
    while (std::getline(stream, line))
        if (line.find(part) != std::string::npos)
            found.push_back(line);
    return found;
}

/// For a test with several connections at once: each leaves the output
/// alone, and the test captures what it needs itself.
const test::client_options SEVERAL = test::client_options().passing_output();

/// Waits until the client's log shows a GroupValueRead of `group` sent.
bool wait_for_read(const test::client& reader, const knx::group& group, std::chrono::milliseconds timeout)
{
    // The cEMI frame a GroupValueRead request carries from offset 10: message code 0x11, no
    // additional information, the two control octets, a zero source, the group's two address
    // octets, length 1 and a zero APCI.
    const bytes read = {0x11,
                        0x00,
                        0xBC,
                        0xE0,
                        0x00,
                        0x00,
                        static_cast<std::uint8_t>(group.get_binary() >> 8),
                        static_cast<std::uint8_t>(group.get_binary()),
                        0x01,
                        0x00,
                        0x00};
    return test::eventually(
        [&] {
            const std::vector<bytes> log = reader.logged();
            return std::any_of(log.begin(), log.end(), [&read](const bytes& datagram) {
                // 21 octets are the 10 before the cEMI and these 11. A one-bit write to the same
                // group has the same length but 0x80 or 0x81 in the last octet, so only the read
                // matches.
                return datagram.size() == 21 && std::equal(read.begin(), read.end(), datagram.begin() + 10);
            });
        },
        timeout);
}

/// Expects a program's last words in its log: the DISCONNECT_REQUEST, answered
/// with status 0.
void expect_disconnected_last(const std::vector<bytes>& datagrams)
{
    // At least the connect request and response and the disconnect pair.
    ASSERT_GE(datagrams.size(), 4u);
    // The disconnect pair must be the last two logged datagrams: anything sent or received after
    // it, such as a late heartbeat, fails the check.
    const bytes& request = datagrams[datagrams.size() - 2];
    const bytes& response = datagrams.back();
    EXPECT_EQ(test::DISCONNECT_REQUEST, service(request)) << test::to_hex(request);
    ASSERT_EQ(8u, response.size()) << test::to_hex(response);
    EXPECT_EQ(test::DISCONNECT_RESPONSE, service(response));
    // Channel at 6 and status at 7 in both DISCONNECT_REQUEST and DISCONNECT_RESPONSE.
    EXPECT_EQ(request[6], response[6]) << "channel";
    EXPECT_EQ(0, response[7]) << "status";
}

/// Stops every client at once, so that their two-second pauses overlap.
void stop_all(const std::vector<std::unique_ptr<test::client>>& clients)
{
    // One thread per client, all joined before returning; eight stops then take about one pause in
    // all rather than eight. The lambdas hold references into `clients`, which stays unchanged
    // until the joins.
    std::vector<std::thread> stoppers;
    for (const std::unique_ptr<test::client>& each : clients)
        stoppers.emplace_back([&each] { each->stop(); });
    for (std::thread& stopper : stoppers)
        stopper.join();
}

// ---- the example programs

TEST(e2e_examples, help_exits_zero_and_a_library_exception_one_short_line_and_status_one)
{
    // None of these opens a socket: the configuration or the connection's
    // constructor ends them.
    const struct
    {
        // The words after the program path, the exit status expected, a text that must appear in
        // standard output, and the exact standard error after the program's name.
        std::vector<std::string> words;
        int status;
        const char* out;
        const char* err;
    } cases[] = {
        {{"--help"}, 0, "-r [ --remote_host ] arg", ""},
        {{"-h", "-r", "127.0.0.1"}, 0, "-f [ --logging_filename ] arg", ""},
        {{"--no_such_option"}, 1, "", ": unrecognised option '--no_such_option'\n"},
        {{"-p", "x"}, 1, "", ": the argument ('x') for option '--remote_port' is invalid\n"},
        {{"-l", "localhost", "-r", "127.0.0.1"}, 1, "", ": local_host localhost: Invalid argument\n"},
    };
    // GTEST_SKIP returns from the test, so the first program that is not built ends the test;
    // programs earlier in the list have already been checked.
    for (const char* name : {"groupwatch", "groupwrite", "groupread"})
    {
        const std::string path = example(name);
        if (path.empty())
            GTEST_SKIP() << name << " is not built";
        for (const auto& row : cases)
        {
            SCOPED_TRACE(std::string(name) + " " + row.words[0]);
            // A directory for each row, so no row reads output left by the one before.
            test::temp_dir dir;
            std::vector<std::string> argv{path};
            argv.insert(argv.end(), row.words.begin(), row.words.end());
            test::child program(argv, dir.file("out"), dir.file("err"));
            // An empty optional means the program was still running after ten seconds.
            const std::optional<int> status = program.wait(10s);
            ASSERT_TRUE(status) << "did not end";
            EXPECT_EQ(row.status, *status);
            // An empty `out` is found at position 0 in any output, so rows with "" check only the
            // status and standard error.
            EXPECT_NE(std::string::npos, program.out().find(row.out)) << program.out();
            // With a non-empty `err`, standard error must be the program's name followed by it,
            // e.g. "groupwatch: unrecognised option '--no_such_option'\n"; otherwise it must be
            // empty.
            EXPECT_EQ(*row.err ? name + std::string(row.err) : std::string(), program.err());
        }
    }
}

TEST(e2e_examples, a_bare_word_is_refused_with_the_word_named_and_status_one)
{
    const std::string groupwrite = example("groupwrite");
    if (groupwrite.empty())
        GTEST_SKIP() << "groupwrite is not built";
    // A gateway given without -r: were the word ignored, the program would
    // send to its default gateway, so it runs where only loopback exists.
    const test::child_result child = test::run_in_child([&] {
        // Runs inside test::run_in_child; a non-empty reason means there is no loopback-only
        // namespace here, and the child reports itself skipped with the reason on its standard
        // error.
        const std::string isolated = test::enter_loopback_namespace(false);
        if (!isolated.empty())
        {
            std::cerr << isolated;
            return test::child_skipped;
        }
        const test::temp_dir dir;
        test::child program({groupwrite, "127.0.0.9"}, dir.file("out"), dir.file("err"));
        const std::optional<int> status = program.wait(10s);
        std::cout << program.out();
        std::cerr << program.err();
        // 128 stands for "did not end within ten seconds", a status the check for 1 below does not
        // accept.
        return status ? *status : 128;
    });
    if (child.status == test::child_skipped)
        GTEST_SKIP() << child.err;
    EXPECT_EQ(1, child.status);
    EXPECT_EQ("groupwrite: unexpected argument '127.0.0.9'\n", child.err);
    EXPECT_EQ("", child.out);
}

TEST(e2e_examples, each_runs_to_its_disconnect_when_its_output_closes_after_the_first_line)
{
    // As `program | head -1`: standard output a pipe whose reader takes the
    // first line ("conneted to ...") and goes. The next line meets a closed
    // pipe; it must not end the program before its handle disconnects.
    REQUIRE_KNXD();
    // Each test starts its own gateway; `server.file` names paths in the directory it owns.
    test::knxd server;
    struct run
    {
        std::string name;
        int reader;
        std::optional<test::child> program;
    };
    std::vector<run> runs;
    for (const char* name : {"groupwatch", "groupwrite", "groupread"})
    {
        const std::string path = example(name);
        if (path.empty())
            GTEST_SKIP() << name << " is not built";
        const std::string pipe = server.file(std::string(name) + ".out");
        // The FIFO takes the name start_example gives the program's standard output, so the
        // program writes into this pipe.
        ASSERT_EQ(0, ::mkfifo(pipe.c_str(), 0600)) << pipe;
        // Opened before the program's end, which would wait for a reader;
        // kept from the programs started later, which would hold it open.
        const int reader = ::open(pipe.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_LE(0, reader) << pipe;
        // The program starts only after its reader exists, so its open of the FIFO does not wait
        // for one.
        runs.push_back({name, reader, start_example(path, server, name)});
    }
    for (run& each : runs)
    {
        SCOPED_TRACE(each.name);
        std::string first;
        // One octet at a time, stopping at the first newline, so later output stays in the pipe
        // unread. On an empty non-blocking pipe read fails at once and test::eventually calls
        // again.
        const bool line = test::eventually([&] {
            char c = 0;
            while (first.find('\n') == std::string::npos && ::read(each.reader, &c, 1) == 1)
                first += c;
            return first.find('\n') != std::string::npos;
        });
        ::close(each.reader);
        EXPECT_TRUE(line) << first << each.program->err();
        EXPECT_EQ("conneted to 127.0.0.1\n", first);
    }
    // groupwrite and groupread print their own requests; groupwatch prints a
    // telegram once its tunnel is up.
    const std::string watch_log = server.file("groupwatch.log");
    // One CONNECT_RESPONSE in groupwatch's log means its tunnel is up, so the write below reaches
    // it.
    ASSERT_TRUE(test::eventually([&] {
        const std::vector<bytes> log = test::read_log(watch_log);
        return count(log, test::CONNECT_RESPONSE) == 1;
    })) << runs[0].program->err();
    // Gives groupwatch a telegram to print after its pipe has closed.
    ASSERT_EQ(0, server.tool("groupwrite", {"0/0/5", "41"}));
    // An L_DATA_IND in the log means the telegram reached groupwatch, whose print then meets the
    // closed pipe.
    ASSERT_TRUE(test::eventually([&] { return !requests(test::read_log(watch_log), L_DATA_IND).empty(); }));

    for (run& each : runs)
    {
        SCOPED_TRACE(each.name);
        const std::optional<int> status = each.program->wait(40s);
        ASSERT_TRUE(status) << "did not end";
        // 128 + 13 is what a program ended by SIGPIPE reports; 0 means it survived the write and
        // went on to its disconnect, which the log check below confirms.
        EXPECT_EQ(0, *status) << "128 + 13 is SIGPIPE; " << each.program->err();
        expect_disconnected_last(test::read_log(server.file(each.name + ".log")));
    }
}

TEST(e2e, groupwatch_prints_the_values_of_its_group_only)
{
    REQUIRE_EXAMPLE(groupwatch, "groupwatch");
    test::knxd server;
    test::child program = start_example(groupwatch, server, "groupwatch");
    ASSERT_TRUE(program.wait_for_out("conneted to 127.0.0.1\n", 10s)) << program.err();

    // The program listens two seconds after that line; "0" written until it
    // shows says that the listen is registered, without guessing a pause.
    bool listening = false;
    // 0x30 is printed as "0": each try writes once and waits 200 ms for the line, for at most ten
    // seconds; several "listened to 0" lines are therefore allowed below.
    for (auto deadline = std::chrono::steady_clock::now() + 10s;
         !listening && std::chrono::steady_clock::now() < deadline;)
    {
        ASSERT_EQ(0, server.tool("groupwrite", {"0/0/5", "30"}));
        listening = program.wait_for_out("listened to 0\n", 200ms);
    }
    ASSERT_TRUE(listening) << program.out() << program.err();

    // Another group first: once the value of 0/0/5 is printed, the earlier
    // telegram has been handled too.
    ASSERT_EQ(0, server.tool("groupwrite", {"0/0/6", "42"}));
    ASSERT_EQ(0, server.tool("groupwrite", {"0/0/5", "41"}));
    EXPECT_TRUE(program.wait_for_out("listened to A\n", 5s)) << program.out();

    const std::optional<int> status = program.wait(40s);
    ASSERT_TRUE(status) << "groupwatch did not end";
    EXPECT_EQ(0, *status) << program.err();
    const std::string out = program.out();
    EXPECT_EQ(1u, lines_with(out, " to 0/0/6 ").size()) << "the other group's telegram reached the program:\n" << out;
    // Only the two values written to 0/0/5 may appear as "listened to" lines: nothing from 0/0/6.
    for (const std::string& line : lines_with(out, "listened to "))
        EXPECT_TRUE(line == "listened to 0" || line == "listened to A") << line;
    // 0x41 was written once, so exactly one "A" line: no duplicate delivery.
    EXPECT_EQ(1u, lines_with(out, "listened to A").size()) << out;
}

TEST(e2e, groupwrite_puts_on_to_0_0_1_on_the_bus_and_disconnects)
{
    REQUIRE_EXAMPLE(groupwrite, "groupwrite");
    test::knxd server;
    // knxtool watching the bus from the start, before the program writes, so its lines include the
    // write.
    test::bus_listener bus(server);
    test::child program = start_example(groupwrite, server, "groupwrite");

    // The bus line of a write of 01 to 0/0/1, as the listener prints it.
    EXPECT_TRUE(bus.wait_for("to 0/0/1: 01", 10s)) << program.out() << program.err();
    const std::optional<int> status = program.wait(15s);
    ASSERT_TRUE(status) << "groupwrite did not end";
    EXPECT_EQ(0, *status) << program.err();

    // Exactly one telegram to 0/0/1 on the bus: the program did not send its write twice.
    std::vector<std::string> writes;
    for (const std::string& line : bus.lines())
        if (line.find("to 0/0/1") != std::string::npos)
            writes.push_back(line);
    EXPECT_EQ(1u, writes.size());

    expect_disconnected_last(test::read_log(server.file("groupwrite.log")));
}

/// Runs groupread against `server` to its end; its log.
std::vector<bytes> run_groupread(const std::string& groupread, const test::knxd& server)
{
    // EXPECT rather than ASSERT because the function returns a value; the log is read whether or
    // not the program ended.
    test::child program = start_example(groupread, server, "groupread");
    const std::optional<int> status = program.wait(15s);
    EXPECT_TRUE(status) << "groupread did not end";
    if (status)
    {
        EXPECT_EQ(0, *status) << program.err();
    }
    return test::read_log(server.file("groupread.log"));
}

TEST(e2e, groupread_sends_one_read_and_exits_zero_without_an_answer)
{
    REQUIRE_EXAMPLE(groupread, "groupread");
    test::knxd server;
    test::bus_listener bus(server);
    const std::vector<bytes> log = run_groupread(groupread, server);

    // Exactly one L_DATA_REQ: groupread sends its read once even when no one answers.
    const std::vector<bytes> sent = requests(log, L_DATA_REQ);
    ASSERT_EQ(1u, sent.size());
    // From the destination on: 00 01 is 0/0/1, then length 01, TPCI 00 and APCI 00, a read.
    EXPECT_EQ(test::hex("00 01 01 00 00"), bytes(sent[0].begin() + DESTINATION, sent[0].end())) << "read of 0/0/1";
    // No indication in the log: no device answered.
    EXPECT_TRUE(requests(log, L_DATA_IND).empty());
    EXPECT_TRUE(bus.wait_for("Read from", 5s));
    std::size_t reads = 0;
    for (const std::string& line : bus.lines())
        reads += line.find("Read from") != std::string::npos && line.find("to 0/0/1") != std::string::npos;
    EXPECT_EQ(1u, reads);
}

TEST(e2e, groupread_exits_zero_when_answered)
{
    REQUIRE_EXAMPLE(groupread, "groupread");
    test::knxd server;
    test::bus_listener bus(server);
    // Another device answers groupread's request with a GroupValueResponse
    // of "on" as soon as the request is on the bus.
    test::child program = start_example(groupread, server, "groupread");
    // The answer is sent only once the read is on the bus, so it cannot arrive before groupread
    // waits for it.
    ASSERT_TRUE(bus.wait_for("Read from", 10s)) << program.out() << program.err();
    ASSERT_EQ(0, server.tool("groupsresponse", {"0/0/1", "1"}));

    const std::optional<int> status = program.wait(15s);
    ASSERT_TRUE(status) << "groupread did not end";
    EXPECT_EQ(0, *status) << program.err();
    const std::vector<bytes> answers = requests(test::read_log(server.file("groupread.log")), L_DATA_IND);
    ASSERT_EQ(1u, answers.size());
    // The last octet 0x41 is the response APCI bits 0x40 with the value 1 in the low bits.
    EXPECT_EQ(test::hex("00 01 01 00 41"), bytes(answers[0].begin() + DESTINATION, answers[0].end()))
        << "response of on to 0/0/1";
    // groupread prints the answer once, with its size and its value as "on".
    EXPECT_EQ(1u, lines_with(program.out(), " to 0/0/1 size 1 value on").size()) << program.out();
}

// ---- all datapoint types between two connections

template <typename V>
bool same(const V& a, const V& b)
{
    // Values of most types must compare equal with ==.
    return a == b;
}
// A float that went through an encoding and back may differ in its last bits; within 0.02 counts
// as the same.
bool same(const float& a, const float& b) { return std::fabs(a - b) <= 0.02f; }
// These overloads compare field by field through std::tie, so a difference in any listed field
// fails the exchange.
bool same(const knx::dpt_10::time& a, const knx::dpt_10::time& b)
{
    return std::tie(a.day, a.hour, a.minute, a.second) == std::tie(b.day, b.hour, b.minute, b.second);
}
bool same(const knx::dpt_11::date& a, const knx::dpt_11::date& b)
{
    return std::tie(a.day, a.month, a.year) == std::tie(b.day, b.month, b.year);
}
bool same(const knx::dpt_15::set_data& a, const knx::dpt_15::set_data& b)
{
    return std::tie(a.digit_6, a.digit_5, a.digit_4, a.digit_3, a.digit_2, a.digit_1, a.error, a.permission,
                    a.direction, a.encryption, a.index) == std::tie(b.digit_6, b.digit_5, b.digit_4, b.digit_3,
                                                                    b.digit_2, b.digit_1, b.error, b.permission,
                                                                    b.direction, b.encryption, b.index);
}
bool same(const knx::dpt_18::set_data& a, const knx::dpt_18::set_data& b)
{
    return std::tie(a.learn, a.scene) == std::tie(b.learn, b.scene);
}
bool same(const knx::dpt_19::set_data& a, const knx::dpt_19::set_data& b)
{
    return std::tie(a.year, a.month, a.day, a.day_of_week, a.hour, a.minute, a.second, a.fault, a.working_day,
                    a.no_working_day, a.no_year, a.no_date, a.no_day_of_week, a.no_time, a.summer_time,
                    a.clock_quality) == std::tie(b.year, b.month, b.day, b.day_of_week, b.hour, b.minute, b.second,
                                                 b.fault, b.working_day, b.no_working_day, b.no_year, b.no_date,
                                                 b.no_day_of_week, b.no_time, b.summer_time, b.clock_quality);
}
bool same(const knx::dpt_21::set_data& a, const knx::dpt_21::set_data& b)
{
    return std::tie(a.out_of_service, a.fault, a.overridden, a.in_alarm, a.alarm_unacknowledged) ==
           std::tie(b.out_of_service, b.fault, b.overridden, b.in_alarm, b.alarm_unacknowledged);
}
bool same(const knx::dpt_26::set_data& a, const knx::dpt_26::set_data& b)
{
    return std::tie(a.scene, a.active) == std::tie(b.scene, b.active);
}
// DPT 219 and 232 values are compared by their bytes as test::bytes_of gives them.
bool same(const knx::dpt_219::data& a, const knx::dpt_219::data& b) { return test::bytes_of(a) == test::bytes_of(b); }
bool same(const knx::dpt_232::data& a, const knx::dpt_232::data& b) { return test::bytes_of(a) == test::bytes_of(b); }

class e2e_two_connections : public ::testing::Test
{
public:
    // GTEST_SKIP in SetUp skips the test body and still runs TearDown, which must cope with
    // clients never made.
    void SetUp() override
    {
        REQUIRE_KNXD();
        server.reset(new test::knxd);
        // A skip inside the hook returns only from the hook, hence the IsSkipped check before any
        // client is made.
        before_connecting();
        if (IsSkipped())
            return;
        // SEVERAL for both, since two connections run at once and each test captures what it needs
        // itself.
        a.reset(new test::client(server->port(), SEVERAL));
        b.reset(new test::client(server->port(), SEVERAL));
        // A connect status of 0 means the gateway accepted the tunnel.
        ASSERT_EQ(0, a->connect_status());
        ASSERT_EQ(0, b->connect_status());
    }

    /// Runs once the gateway is up, before either client connects.
    virtual void before_connecting() {}

    void TearDown() override
    {
        // a and b may be null: never made after a skip, or already moved out and stopped by the
        // test, as e2e_captured does; the nulls are removed before the concurrent stop.
        std::vector<std::unique_ptr<test::client>> both;
        both.push_back(std::move(a));
        both.push_back(std::move(b));
        both.erase(std::remove(both.begin(), both.end(), nullptr), both.end());
        stop_all(both);
    }

    /**
     * A writes `sent` and B's listener must receive it; then A reads, and once
     * A's read request has left (A's log shows it), B writes `answer`, which
     * A's read returns. A read carries no value, so B's listener never sees it.
     */
    template <typename T>
    void exchange(const char* name, const typename T::major_type::set_type& sent,
                  const typename T::major_type::set_type& answer)
    {
        typedef typename T::major_type::set_type value_type;
        SCOPED_TRACE(name);
        // A fresh group for each call, 1/0/0, 1/0/1, ..., because listens stay registered after
        // their exchange and must not receive a later type's telegrams.
        const knx::group group("1/0/" + std::to_string(next_group++));
        // The listen outlives the exchange: the callback keeps what it fills.
        auto box = std::make_shared<test::inbox<value_type>>();
        // The box is captured by shared_ptr, so the callback keeps it alive after this exchange
        // returns.
        ASSERT_TRUE(b->connection.listen<T>(group, [box](value_type& value) { box->add(value); }));

        // A's write must reach B's listener within test::patience.
        a->connection.set<T>(group, sent);
        ASSERT_TRUE(box->wait_for_size(1, test::patience)) << "no write reached B";
        {
            const std::vector<value_type> received = box->taken();
            ASSERT_EQ(1u, received.size());
            EXPECT_TRUE(same(sent, received[0]))
                << "sent " << knx::dpt::describe<T>(sent) << ", received " << knx::dpt::describe<T>(received[0]);
        }

        // B answers only after A's log shows the read request sent, so the answer cannot arrive
        // before A's get waits for it; without that, the get has no answer and returns false.
        std::thread answering([&] {
            if (wait_for_read(*a, group, test::patience))
                b->connection.set<T>(group, answer);
        });
        // Starts as `sent`, which differs from `answer` in every row below, so a get that returned
        // without filling it fails the comparison.
        value_type read = sent;
        const bool answered = a->connection.get<T>(group, read);
        // Joined before any ASSERT can return, since the thread uses locals by reference.
        answering.join();
        ASSERT_TRUE(answered) << "no answer to the read";
        EXPECT_TRUE(same(answer, read)) << "answered " << knx::dpt::describe<T>(answer) << ", read "
                                        << knx::dpt::describe<T>(read);
        EXPECT_EQ(1u, box->taken().size()) << "A's read request reached B's listener";
    }

    std::unique_ptr<test::knxd> server;
    std::unique_ptr<test::client> a;
    std::unique_ptr<test::client> b;
    int next_group = 0;
};

// Builds a DPT 10 time from its four fields, e.g. time_of(3, 13, 45, 30).
knx::dpt_10::time time_of(unsigned char day, unsigned char hour, unsigned char minute, unsigned char second)
{
    knx::dpt_10::time value;
    value.day = day;
    value.hour = hour;
    value.minute = minute;
    value.second = second;
    return value;
}

knx::dpt_11::date date_of(unsigned char day, unsigned char month, unsigned char year)
{
    knx::dpt_11::date value;
    value.day = day;
    value.month = month;
    value.year = year;
    return value;
}

// Splits a six-digit number into its decimal digits: 123456 gives digit_6 = 1, digit_5 = 2, ...,
// digit_1 = 6; 987001 gives 9, 8, 7, 0, 0, 1.
knx::dpt_15::set_data access_of(unsigned digits, bool error, bool permission, bool direction, bool encryption,
                                unsigned char index)
{
    knx::dpt_15::set_data value;
    value.digit_6 = digits / 100000 % 10;
    value.digit_5 = digits / 10000 % 10;
    value.digit_4 = digits / 1000 % 10;
    value.digit_3 = digits / 100 % 10;
    value.digit_2 = digits / 10 % 10;
    value.digit_1 = digits % 10;
    value.error = error;
    value.permission = permission;
    value.direction = direction;
    value.encryption = encryption;
    value.index = index;
    return value;
}

// Year and hour vary; the other fields are fixed. Bit n of `flags` sets the n-th flag in the order
// listed below: 0x155 sets bits 0, 2, 4, 6 and 8 (fault, no_working_day, no_date, no_time,
// clock_quality), 0x0AA bits 1, 3, 5 and 7, so the two values used differ in every flag.
knx::dpt_19::set_data date_time_of(unsigned char year, unsigned char hour, unsigned flags)
{
    knx::dpt_19::set_data value;
    value.year = year;
    value.month = 12;
    value.day = 31;
    value.day_of_week = 5;
    value.hour = hour;
    value.minute = 59;
    value.second = 58;
    bool* bits[] = {&value.fault,   &value.working_day, &value.no_working_day,
                    &value.no_year, &value.no_date,     &value.no_day_of_week,
                    &value.no_time, &value.summer_time, &value.clock_quality};
    for (unsigned bit = 0; bit < 9; ++bit)
        *bits[bit] = (flags >> bit) & 1;
    return value;
}

// One bit per flag: 0x15 sets out_of_service, overridden and alarm_unacknowledged; 0x0A sets fault
// and in_alarm, the other two.
knx::dpt_21::set_data status_of(unsigned flags)
{
    knx::dpt_21::set_data value;
    value.out_of_service = flags & 1;
    value.fault = flags & 2;
    value.overridden = flags & 4;
    value.in_alarm = flags & 8;
    value.alarm_unacknowledged = flags & 16;
    return value;
}

/// Writes and reads a value of every datapoint type between A and B.
void exchange_every_type(e2e_two_connections& pair)
{
    // 24 exchanges, one group each; e2e_captured counts 24 reads and 72 requests from these calls.
    pair.exchange<knx::dpt_1_001>("dpt_1_001", true, false);
    pair.exchange<knx::dpt_2_001>("dpt_2_001", knx::dpt_2_001::CONTROL_VALUE_ONE, knx::dpt_2_001::CONTROL_VALUE_ZERO);
    pair.exchange<knx::dpt_3_007>("dpt_3_007", {true, 5}, {false, 2});
    pair.exchange<knx::dpt_4_001>("dpt_4_001", 'K', 'x');
    pair.exchange<knx::dpt_5_001>("dpt_5_001", 200, 17);
    pair.exchange<knx::dpt_6_001>("dpt_6_001", -100, 42);
    pair.exchange<knx::dpt_7_001>("dpt_7_001", 65000, 1234);
    pair.exchange<knx::dpt_8_001>("dpt_8_001", -30000, 1234);
    pair.exchange<knx::dpt_9_001>("dpt_9_001", 21.5f, -12.5f);
    pair.exchange<knx::dpt_10_001>("dpt_10_001", time_of(3, 13, 45, 30), time_of(7, 23, 59, 59));
    pair.exchange<knx::dpt_11_001>("dpt_11_001", date_of(24, 12, 25), date_of(1, 1, 0));
    pair.exchange<knx::dpt_12_001>("dpt_12_001", 4000000000u, 7u);
    pair.exchange<knx::dpt_13_001>("dpt_13_001", 123456789u, 4294967295u);
    pair.exchange<knx::dpt_14_000>("dpt_14_000", 16777216u, 1000u);
    pair.exchange<knx::dpt_15_000>("dpt_15_000", access_of(123456, true, false, true, false, 9),
                                   access_of(987001, false, true, false, true, 15));
    // Both strings fill 14 characters: "Kitchen 21.5 C" exactly, and "Door open" with five NULs,
    // kept because the length is given explicitly.
    pair.exchange<knx::dpt_16_000>("dpt_16_000", std::string("Kitchen 21.5 C"), std::string("Door open\0\0\0\0\0", 14));
    pair.exchange<knx::dpt_17_001>("dpt_17_001", 42, 7);
    pair.exchange<knx::dpt_18_001>("dpt_18_001", {true, 42}, {false, 1});
    pair.exchange<knx::dpt_19_001>("dpt_19_001", date_time_of(124, 23, 0x155), date_time_of(0, 0, 0x0AA));
    pair.exchange<knx::dpt_20_011>("dpt_20_011", 3, 250);
    pair.exchange<knx::dpt_21_001>("dpt_21_001", status_of(0x15), status_of(0x0A));
    pair.exchange<knx::dpt_26_001>("dpt_26_001", {12, true}, {63, false});
    // These types own the first octet; a write carries its APCI bits (0x80) there.
    pair.exchange<knx::dpt_219_001>("dpt_219_001", {0x80, 1, 2, 3, 4, 5, 6}, {0x80, 255, 0, 7, 64, 128, 3});
    pair.exchange<knx::dpt_232_600>("dpt_232_600", {0x80, 255, 128, 0}, {0x80, 1, 2, 3});
}

TEST_F(e2e_two_connections, every_datapoint_type_is_written_and_read_through_the_gateway)
{
    exchange_every_type(*this);
}

/// The same exchange, captured on the loopback interface from before the
/// connects to after the disconnects.
class e2e_captured : public e2e_two_connections
{
public:
    void before_connecting() override
    {
        // dumpcap captures and tshark decodes; both must be installed, and capturing on lo needs
        // root.
        if (::access("/usr/bin/tshark", X_OK) != 0 || ::access("/usr/bin/dumpcap", X_OK) != 0)
            GTEST_SKIP() << "tshark is not installed";
        if (::geteuid() != 0)
            GTEST_SKIP() << "capturing on lo needs root";
        capture_path = server->file("capture.pcapng");
        // Only UDP to or from this gateway's port is captured, so other tests' traffic stays out.
        capture.emplace(std::vector<std::string>{"dumpcap", "-i", "lo", "-f",
                                                 "udp port " + std::to_string(server->port()), "-w", capture_path},
                        server->file("dumpcap.out"), server->file("dumpcap.err"));
        // Polls dumpcap's standard error every 10 ms for up to ten seconds; a wait(0ms) that
        // returns a status means dumpcap has already ended, and the test is skipped.
        for (const auto deadline = std::chrono::steady_clock::now() + 10s;
             test::read_file(server->file("dumpcap.err")).find("Capturing on") == std::string::npos;
             std::this_thread::sleep_for(10ms))
            if (std::chrono::steady_clock::now() >= deadline || capture->wait(0ms))
                GTEST_SKIP() << "dumpcap does not capture: " << test::read_file(server->file("dumpcap.err"));
        std::this_thread::sleep_for(300ms); // the filter is in place once it says so; a margin for the kernel
    }

    /// What tshark prints, one line a frame, for the frames that match `filter`.
    std::vector<std::string> frames(const std::string& filter, const std::string& fields) const
    {
        // "-d" makes tshark decode the gateway's port as KNXnet/IP, "-Y" keeps frames that match
        // the filter, and "-T fields" prints one line per frame with a "-e" for each name in
        // `fields`.
        std::vector<std::string> argv{
            "tshark", "-r",   capture_path, "-d",    "udp.port==" + std::to_string(server->port()) + ",kip",
            "-Y",     filter, "-T",         "fields"};
        std::istringstream names(fields);
        for (std::string name; names >> name;)
            argv.insert(argv.end(), {"-e", name});
        // The exit status must be 0 within 60 s; the lines are returned even if it is not.
        test::child reader(argv, server->file("tshark.out"), server->file("tshark.err"));
        EXPECT_EQ(std::optional<int>(0), reader.wait(60s)) << reader.err();
        std::vector<std::string> lines;
        std::istringstream text(reader.out());
        for (std::string line; std::getline(text, line);)
            lines.push_back(line);
        // The output file is deleted once its lines have been read.
        std::remove(server->file("tshark.out").c_str());
        return lines;
    }

    std::string capture_path;
    std::optional<test::child> capture;
};

TEST_F(e2e_captured, every_frame_the_library_sends_decodes_without_an_expert_error)
{
    exchange_every_type(*this);
    // The clients are stopped here, inside the capture, so their disconnects are in it; TearDown
    // then finds a and b null.
    std::vector<std::unique_ptr<test::client>> both;
    both.push_back(std::move(a));
    both.push_back(std::move(b));
    stop_all(both);
    // A margin for the last frames to reach the capture before it stops.
    std::this_thread::sleep_for(300ms);
    capture->stop();

    // Frames not from the gateway's port are those the two clients sent.
    const std::string ours = "udp.srcport != " + std::to_string(server->port());
    const std::vector<std::string> sent = frames(ours, "frame.number knxip.service");
    const std::vector<std::string> requests = frames(ours + " && cemi.mc == 0x11", "frame.number");
    // A cEMI length of 1 with a zero APCI is a plain GroupValueRead, one for each of the 24 types.
    const std::vector<std::string> reads =
        frames(ours + " && cemi.mc == 0x11 && cemi.len == 1 && cemi.ac == 0", "frame.number");
    // 3 × 24 = 72: for each type, A's write, A's read and B's answer.
    EXPECT_EQ(3u * 24u, requests.size()) << "A's write and read and B's answer, of every type";
    EXPECT_EQ(24u, reads.size()) << "every read is a plain GroupValueRead";
    // Connects, acknowledgements, heartbeats and disconnects come on top of the requests.
    EXPECT_GT(sent.size(), requests.size());
    // Both lists must be empty: every frame the clients sent decodes as KNXnet/IP, with no expert
    // message of error severity.
    EXPECT_EQ(std::vector<std::string>{}, frames(ours + " && !kip", "frame.number udp.length"))
        << "frames that do not decode as KNXnet/IP";
    EXPECT_EQ(std::vector<std::string>{},
              frames(ours + " && _ws.expert.severity >= error", "frame.number _ws.expert.message knxip.service"));
}

// ---- delivery under load

/// How many of the bus's lines carry a telegram to `group`.
std::size_t on_the_bus(const test::bus_listener& bus, const std::string& group)
{
    // The colon ends the group, so " to 2/1/1:" does not also count lines for 2/1/10.
    std::size_t n = 0;
    for (const std::string& line : bus.lines())
        n += line.find(" to " + group + ":") != std::string::npos;
    return n;
}

/// Waits until the bus has carried `expected` telegrams to each group.
void expect_on_the_bus(const test::bus_listener& bus, const std::vector<std::pair<std::string, std::size_t>>& expected)
{
    // One deadline for all groups: thirty seconds in all, not per group.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    for (const auto& [group, n] : expected)
    {
        // Polls every 50 ms; the EXPECT after it reports the count reached when time ran out.
        while (on_the_bus(bus, group) < n && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(50ms);
        EXPECT_EQ(n, on_the_bus(bus, group)) << "telegrams to " << group;
    }
}

/// The tunnelling requests of a client's log carry 0, 1, 2, ... in the order
/// they left: a gateway drops everything after a counter out of turn.
void expect_counters_in_order(const std::string& log, std::size_t expected)
{
    // Only the client's own requests count; the counter is at octet 8.
    const std::vector<bytes> sent = requests(test::read_log(log), L_DATA_REQ);
    ASSERT_EQ(expected, sent.size());
    for (std::size_t i = 0; i < sent.size(); ++i)
        ASSERT_EQ(static_cast<std::uint8_t>(i), sent[i][8]) << "request " << i << ": " << test::to_hex(sent[i]);
}

TEST(e2e_delivery, a_thousand_writes_in_a_row_all_reach_the_bus)
{
    REQUIRE_KNXD();
    test::knxd server;
    test::bus_listener bus(server);
    test::client writer(server.port());
    ASSERT_EQ(0, writer.connect_status());

    // 1000 writes make the counter wrap three times, which the order check covers.
    const std::size_t writes = 1000;
    for (std::size_t i = 0; i < writes; ++i)
        writer.connection.set<knx::dpt_5_001>(knx::group("2/0/1"), static_cast<unsigned char>(i));
    expect_on_the_bus(bus, {{"2/0/1", writes}});
    writer.stop();
    expect_counters_in_order(writer.log_path(), writes);
}

TEST(e2e_delivery, writes_from_eight_threads_and_a_callback_all_reach_the_bus)
{
    REQUIRE_KNXD();
    test::knxd server;
    test::bus_listener bus(server);
    // Two connections: `trigger` writes to 2/1/0, and the writer's listener echoes each value to
    // 2/1/1 from the writer's worker, alongside the eight sender threads.
    test::client writer(server.port(), SEVERAL), trigger(server.port(), SEVERAL);
    ASSERT_EQ(0, writer.connect_status());
    ASSERT_EQ(0, trigger.connect_status());

    // Every telegram to 2/1/0 makes the writer's worker write to 2/1/1.
    knx::connection& echoing = writer.connection;
    std::atomic<std::size_t> echoed{0};
    // The callback writes through the same connection that calls it, from its worker thread.
    writer.connection.listen<knx::dpt_5_001>(knx::group("2/1/0"), [&](unsigned char& value) {
        echoing.set<knx::dpt_5_001>(knx::group("2/1/1"), value);
        ++echoed;
    });

    const std::size_t threads = 8, writes = 100, triggers = 100;
    std::vector<std::thread> senders;
    // Thread t writes to its own group 2/1/(2 + t), so each group's count on the bus shows that
    // thread's writes.
    for (std::size_t t = 0; t < threads; ++t)
        senders.emplace_back([&writer, t] {
            const knx::group to("2/1/" + std::to_string(2 + t));
            for (std::size_t i = 0; i < writes; ++i)
                writer.connection.set<knx::dpt_5_001>(to, static_cast<unsigned char>(i));
        });
    for (std::size_t i = 0; i < triggers; ++i)
        trigger.connection.set<knx::dpt_5_001>(knx::group("2/1/0"), static_cast<unsigned char>(i));
    for (std::thread& sender : senders)
        sender.join();

    std::vector<std::pair<std::string, std::size_t>> expected{{"2/1/0", triggers}, {"2/1/1", triggers}};
    for (std::size_t t = 0; t < threads; ++t)
        expected.emplace_back("2/1/" + std::to_string(2 + t), writes);
    expect_on_the_bus(bus, expected);
    EXPECT_EQ(triggers, echoed.load());
    writer.stop();
    trigger.stop();
    // The writer's requests: 8 × 100 from the threads plus 100 echoes, 900 in all, numbered in the
    // order they left.
    expect_counters_in_order(writer.log_path(), threads * writes + triggers);
}

TEST(e2e_delivery, a_connection_beyond_the_tunnels_is_refused_and_takes_no_requests)
{
    REQUIRE_KNXD();
    // Standard error is captured before the clients exist, so the refusal the library reports on
    // it is in `err`.
    test::capture err(std::cerr);
    // With 1 passed to the gateway, the second connection is the one beyond the tunnels.
    test::knxd server(1);
    test::client first(server.port(), SEVERAL), second(server.port(), SEVERAL);
    ASSERT_EQ(0, first.connect_status());
    // 0x24 is the status the gateway refuses the second connect with, as the message names it.
    EXPECT_EQ(0x24, second.connect_status()) << "E_NO_MORE_CONNECTIONS";

    bool value = false;
    EXPECT_TRUE(
        test::refused_as_not_connected([&] { second.connection.set<knx::dpt_1_001>(knx::group("0/0/1"), true); }));
    EXPECT_TRUE(
        test::refused_as_not_connected([&] { second.connection.get<knx::dpt_1_001>(knx::group("0/0/1"), value); }));
    // The accepted connection still writes; the refused one must not have sent anything.
    first.connection.set<knx::dpt_1_001>(knx::group("0/0/1"), true);
    second.stop();
    first.stop();
    // After stop, the first connection refuses writes too.
    EXPECT_TRUE(
        test::refused_as_not_connected([&] { first.connection.set<knx::dpt_1_001>(knx::group("0/0/1"), true); }));
    // Logs are read after both stops, so they are complete.
    EXPECT_TRUE(requests(second.logged(), L_DATA_REQ).empty());
    EXPECT_EQ(1u, requests(first.logged(), L_DATA_REQ).size());
    EXPECT_NE(std::string::npos, err.text().find("connection refused: E_NO_MORE_CONNECTIONS (0x24)")) << err.text();
}

// ---- delivery when datagrams are lost

/// The relay, built before the client and ended after it.
struct relay_first
{
    // A relay toward the gateway's port; clients connect to relay.port() instead of the gateway.
    explicit relay_first(const test::knxd& server) : relay(server.port()) {}
    test::relay relay;
};

/// One library connection (test::client) to a knxd through a relay of its own.
struct relayed_client : relay_first, test::client
{
    // Bases are built in declaration order and destroyed in reverse, so the relay exists before
    // the client connects through it and outlives the client's disconnect.
    explicit relayed_client(const test::knxd& server) : relay_first(server), test::client(relay.port()) {}
};

/// The data bytes of each telegram the bus carried to `group`, as one
/// big-endian number, in the order carried.
std::vector<unsigned> values_on_the_bus(const test::bus_listener& bus, const std::string& group)
{
    // Reads the hex octets after " to group: " as one number: "to 3/0/0: 12 34" gives 0x1234,
    // 4660.
    std::vector<unsigned> values;
    const std::string marker = " to " + group + ": ";
    for (const std::string& line : bus.lines())
    {
        const std::size_t at = line.find(marker);
        if (at == std::string::npos)
            continue;
        std::istringstream data(line.substr(at + marker.size()));
        unsigned value = 0;
        // std::hex stays set on the stream; the loop ends at the end of the line or at the first
        // word that is not hex.
        for (unsigned octet; data >> std::hex >> octet;)
            value = value << 8 | octet;
        values.push_back(value);
    }
    return values;
}

/// first, first + 1, ... `n` of them.
std::vector<unsigned> counting(unsigned first, std::size_t n)
{
    // counting(1000, 3) is {1000, 1001, 1002}.
    std::vector<unsigned> values(n);
    for (std::size_t i = 0; i < n; ++i)
        values[i] = first + static_cast<unsigned>(i);
    return values;
}

/// Each tunnelling request of `way` whose datagram was lost came again next,
/// byte for byte, a second or a little more after it was submitted, at the
/// time `submitted` gives for its counter. Returns how many were lost.
std::size_t expect_each_lost_request_repeated(
    const std::vector<test::relay::record>& requests,
    const std::map<std::uint8_t, std::chrono::steady_clock::time_point>& submitted)
{
    // `requests` are the relay's records of one direction in order, each marked passed or dropped.
    std::size_t lost = 0;
    for (std::size_t i = 0; i < requests.size(); ++i)
    {
        if (requests[i].passed)
            continue;
        ++lost;
        SCOPED_TRACE("lost request " + test::to_hex(requests[i].data));
        // A loss in the last record has no record after it that could be its repeat.
        if (i + 1 == requests.size())
        {
            ADD_FAILURE() << "was not repeated";
            break;
        }
        EXPECT_EQ(test::to_hex(requests[i].data), test::to_hex(requests[i + 1].data)) << "the next request";
        // The submission time is found by the counter at octet 8, which is why a run must stay
        // below 256 writes.
        const auto asked = submitted.find(requests[i].data.at(8));
        if (asked == submitted.end())
        {
            ADD_FAILURE() << "a request that no write submitted";
            continue;
        }
        // The repeat came at least a second after the write was submitted, and within a second
        // plus test::slack after the lost copy.
        EXPECT_GE(std::chrono::duration<double>(requests[i + 1].at - asked->second).count(), 1.0);
        EXPECT_LT(std::chrono::duration<double>(requests[i + 1].at - requests[i].at).count(), 1.0 + test::slack);
    }
    return lost;
}

/// The records of `log` for which `wanted` holds.
std::vector<test::relay::record> only(const std::vector<test::relay::record>& log,
                                      const std::function<bool(const test::relay::record&)>& wanted)
{
    // Keeps the relay log's order.
    std::vector<test::relay::record> found;
    std::copy_if(log.begin(), log.end(), std::back_inserter(found), wanted);
    return found;
}

/// A knxd and one library connection to it through a relay, connected;
/// standard error captured from before the connection's worker starts.
class through_relay : public ::testing::Test
{
public:
    // GTEST_SKIP in SetUp skips the test body; the client is made only with a gateway running.
    void SetUp() override
    {
        REQUIRE_KNXD();
        server.reset(new test::knxd);
        relayed.reset(new relayed_client(*server));
        // The first write uses counter 0 on the way out and brings back the gateway's
        // confirmation; the tests count both in their totals.
        ASSERT_TRUE(relayed->connected()) << "no connection through the relay";
        // The first write, which the tests count among the relay's datagrams.
        relayed->connection.set<knx::dpt_1_001>(knx::group("3/7/255"), true);
    }

    // What the callbacks saw: before the connection, whose worker may call
    // them until it stops.
    test::inbox<unsigned char> heard;
    // The listen on a "last word" group fills `done`, to tell a test that every telegram sent
    // before it has arrived.
    test::inbox<bool> done;
    std::unique_ptr<test::knxd> server;
    // Declared after the inboxes, so it is destroyed first and its worker stops before they go.
    std::unique_ptr<relayed_client> relayed;
};

// The relay alone, with the library as it is: everything passes both ways,
// and a lost acknowledgement makes knxd repeat its request.
class e2e_relay : public through_relay
{
};

TEST_F(e2e_relay, passing_everything_carries_writes_both_ways)
{
    test::bus_listener bus(*server);
    relayed->connection.listen<knx::dpt_5_001>(knx::group("3/0/1"), heard.callback());

    // 4660 is 0x1234, printed on the bus as "12 34".
    relayed->connection.set<knx::dpt_7_001>(knx::group("3/0/0"), 4660);
    EXPECT_TRUE(bus.wait_for(" to 3/0/0: 12 34", 5s)) << "the library's write did not reach the bus";
    // knxtool's write of 0x2a must come to the listener as that one value.
    ASSERT_EQ(0, server->tool("groupwrite", {"3/0/1", "2a"}));
    EXPECT_TRUE(heard.wait_for_size(1, 5s)) << "knxtool's write did not reach the listener";
    EXPECT_EQ(std::vector<unsigned char>{0x2a}, heard.taken());

    // The gateway answered the relay's endpoints: its replies came back through it.
    EXPECT_EQ(1u, relayed->relay.count(test::relay::to_client, test::CONNECT_RESPONSE));
    // At least the acknowledgements of the first write and of this one came back through the
    // relay.
    EXPECT_GE(relayed->relay.count(test::relay::to_client, test::TUNNELING_ACK), 2u);
    relayed->stop();
    // The disconnect response also came back through the relay.
    EXPECT_EQ(1u, relayed->relay.count(test::relay::to_client, test::DISCONNECT_RESPONSE));
}

TEST_F(e2e_relay, a_lost_acknowledgement_makes_knxd_send_its_request_again)
{
    // Acknowledgements from the client are dropped at intervals of two, as drop_every is given.
    relayed->relay.pass(test::drop_every(test::relay::to_gateway, test::TUNNELING_ACK, 2));
    for (const char* value : {"01", "02", "03"})
        ASSERT_EQ(0, server->tool("groupwrite", {"3/0/2", value}));

    // Each acknowledgement lost names a request that came again: wait for
    // the acknowledgement of the last repeat.
    ASSERT_TRUE(relayed->relay.wait_until(
        [](const std::vector<test::relay::record>& log) {
            const std::vector<test::relay::record> acks = only(log, [](const test::relay::record& datagram) {
                return datagram.way == test::relay::to_gateway && datagram.service == test::TUNNELING_ACK;
            });
            // Six acknowledgement records with the last one passed: the repeats caused by the lost
            // ones have been answered.
            return acks.size() >= 6 && acks.back().passed;
        },
        10s))
        << relayed->relay.transcript();
    std::size_t lost = 0;
    for (const test::relay::record& ack : relayed->relay.log(test::relay::to_gateway, test::TUNNELING_ACK))
    {
        if (ack.passed)
            continue;
        ++lost;
        // Fewer than 256 requests flow, so a counter names one request and its repeat only.
        const std::vector<test::relay::record> sent =
            only(relayed->relay.log(test::relay::to_client, test::TUNNELING_REQUEST),
                 [&ack](const test::relay::record& request) { return request.data[8] == ack.data[8]; });
        // Exactly two requests with that counter: the original and one repeat.
        ASSERT_EQ(2u, sent.size()) << "requests with counter " << unsigned(ack.data[8]) << "\n"
                                   << relayed->relay.transcript();
        EXPECT_EQ(test::to_hex(sent[0].data), test::to_hex(sent[1].data));
        // knxd waited about a second before repeating; 900 ms leaves a margin.
        EXPECT_GE(sent[1].at - sent[0].at, 900ms);
    }
    // With every second acknowledgement dropped, at least two are lost.
    EXPECT_GE(lost, 2u);
}

// What the library does with what the relay loses.
class e2e_lossy_delivery : public through_relay
{
};

TEST_F(e2e_lossy_delivery, writes_reach_the_bus_once_and_in_order_when_every_25th_request_is_lost)
{
    test::bus_listener bus(*server);
    // Requests toward the gateway are dropped at intervals of 25.
    relayed->relay.pass(test::drop_every(test::relay::to_gateway, test::TUNNELING_REQUEST, 25));

    // Each loss costs a second; without repeats every write after the first
    // loss would wait its second in vain.
    // Fewer than 256 in all with the first write: each counter names one write.
    const std::size_t writes = 250;
    std::size_t written = 0;
    std::map<std::uint8_t, std::chrono::steady_clock::time_point> submitted;
    for (const auto deadline = std::chrono::steady_clock::now() + 40s;
         written < writes && std::chrono::steady_clock::now() < deadline; ++written)
    {
        // Counter 1 for the first write of the loop, since the SetUp write took 0; the time is
        // noted before the call.
        submitted[static_cast<std::uint8_t>(1 + written)] = std::chrono::steady_clock::now();
        // A write refused as not connected means the connection ended, and the loop stops.
        if (test::refused_as_not_connected([&] {
                relayed->connection.set<knx::dpt_7_001>(knx::group("3/1/1"),
                                                        static_cast<unsigned short>(1000 + written));
            }))
        {
            ADD_FAILURE() << "the connection ended";
            break;
        }
    }
    EXPECT_EQ(writes, written) << "writes done within the deadline";

    // Waits up to ten seconds; its outcome is not checked here, the comparison below reports any
    // shortfall.
    test::eventually([&] { return values_on_the_bus(bus, "3/1/1").size() >= written; }, 10s);
    // 1000, 1001, ... in order, each once: lost requests were repeated, and no repeat reached the
    // bus twice.
    EXPECT_EQ(counting(1000, written), values_on_the_bus(bus, "3/1/1"));

    relayed->stop();
    const std::vector<test::relay::record> sent = relayed->relay.log(test::relay::to_gateway, test::TUNNELING_REQUEST);
    const std::size_t lost = expect_each_lost_request_repeated(sent, submitted);
    // With one request in 25 dropped, 250 writes lose at least 10.
    EXPECT_GE(lost, writes / 25);
    // 1 + 250 + lost: the SetUp write, each write once, and each lost one again.
    EXPECT_EQ(1 + written + lost, sent.size()) << "the first write, each write, and each lost one again";
}

TEST_F(e2e_lossy_delivery, values_from_another_device_reach_the_callback_once_and_in_order_when_every_10th_ack_is_lost)
{
    relayed->connection.listen<knx::dpt_5_001>(knx::group("3/2/1"), heard.callback());
    relayed->connection.listen<knx::dpt_1_001>(knx::group("3/2/2"), done.callback());
    // Acknowledgements from the client are dropped at intervals of ten.
    relayed->relay.pass(test::drop_every(test::relay::to_gateway, test::TUNNELING_ACK, 10));

    const std::size_t values = 40;
    for (std::size_t i = 0; i < values; ++i)
    {
        std::ostringstream value;
        // Values 0x40 to 0x67, written as hex text for knxtool.
        value << std::hex << 0x40 + i;
        ASSERT_EQ(0, server->tool("groupwrite", {"3/2/1", value.str()}));
    }
    // knxd sends its next request once the one before is acknowledged: when
    // the last word reaches the callback, every repeat has come before it.
    ASSERT_EQ(0, server->tool("groupswrite", {"3/2/2", "1"}));
    ASSERT_TRUE(done.wait_for_size(1, 30s)) << "the last word did not come";
    const std::vector<unsigned char> taken = heard.taken();
    // Each value once and in order, although knxd repeated every request whose acknowledgement was
    // lost.
    EXPECT_EQ(counting(0x40, values), std::vector<unsigned>(taken.begin(), taken.end()));

    // The last word's own acknowledgement may be lost too: then it comes again.
    const auto settled = [](const std::vector<test::relay::record>& log) {
        const std::vector<test::relay::record> acks = only(log, [](const test::relay::record& datagram) {
            return datagram.way == test::relay::to_gateway && datagram.service == test::TUNNELING_ACK;
        });
        const std::size_t requests = only(log, [](const test::relay::record& datagram) {
                                         return datagram.way == test::relay::to_client &&
                                                datagram.service == test::TUNNELING_REQUEST;
                                     }).size();
        return !acks.empty() && acks.back().passed && acks.size() == requests;
    };
    EXPECT_TRUE(relayed->relay.wait_until(settled, 5s)) << relayed->relay.transcript();
    const std::vector<test::relay::record> acks = relayed->relay.log(test::relay::to_gateway, test::TUNNELING_ACK);
    const std::size_t lost =
        std::count_if(acks.begin(), acks.end(), [](const test::relay::record& ack) { return !ack.passed; });
    // 40 values with every tenth acknowledgement dropped lose at least four.
    EXPECT_GE(lost, values / 10) << "acknowledgements lost\n" << relayed->relay.transcript();
    // The SetUp write's confirmation, the 40 values, the last word, and one repeat per lost
    // acknowledgement.
    EXPECT_EQ(1 + values + 1 + lost, relayed->relay.count(test::relay::to_client, test::TUNNELING_REQUEST))
        << "the first write's confirmation, the values, the last word, and each repeat";
}

TEST_F(e2e_lossy_delivery, a_request_lost_and_lost_again_ends_the_connection_within_two_seconds)
{
    for (unsigned char i = 0; i < 5; ++i)
        relayed->connection.set<knx::dpt_5_001>(knx::group("3/3/1"), i);
    // Six acknowledgements: the SetUp write's (counter 0) and the five writes' (1 to 5).
    ASSERT_TRUE(relayed->relay.wait_for(test::relay::to_client, test::TUNNELING_ACK, 6, 5s))
        << "the first write and the writes";
    // From here every request toward the gateway is dropped; all else still passes.
    relayed->relay.pass([](const test::relay::relayed& datagram) {
        return !(datagram.way == test::relay::to_gateway && datagram.service == test::TUNNELING_REQUEST);
    });

    const auto start = std::chrono::steady_clock::now();
    // This write carries counter 6; it is refused after a second for the request and a second for
    // its repeat.
    EXPECT_TRUE(
        test::refused_as_not_connected([&] { relayed->connection.set<knx::dpt_5_001>(knx::group("3/3/1"), 5); }));
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    EXPECT_GE(took.count(), 2000) << "ms: a second for the request, one for its repeat";
    EXPECT_LE(took.count(), 3500) << "ms";

    // The requests to the gateway from the first one lost on: that one, the
    // same again, the disconnect request.
    const auto to_gateway_after_the_last_passed = [](const std::vector<test::relay::record>& log) {
        std::vector<test::relay::record> after;
        for (const test::relay::record& datagram : log)
            if (datagram.way == test::relay::to_gateway &&
                (datagram.service == test::TUNNELING_REQUEST || datagram.service == test::DISCONNECT_REQUEST))
            {
                if (datagram.service == test::TUNNELING_REQUEST && datagram.passed)
                    after.clear();
                else
                    after.push_back(datagram);
            }
        return after;
    };
    // Waits up to three seconds for the disconnect; the ASSERT below checks what arrived.
    relayed->relay.wait_until(
        [&](const std::vector<test::relay::record>& log) {
            const std::vector<test::relay::record> after = to_gateway_after_the_last_passed(log);
            return !after.empty() && after.back().service == test::DISCONNECT_REQUEST;
        },
        3s);
    const std::vector<test::relay::record> after = to_gateway_after_the_last_passed(relayed->relay.log());
    std::vector<std::uint16_t> services;
    for (const test::relay::record& datagram : after)
        services.push_back(datagram.service);
    // Exactly the lost request, its repeat and the disconnect request.
    ASSERT_EQ((std::vector<std::uint16_t>{test::TUNNELING_REQUEST, test::TUNNELING_REQUEST, test::DISCONNECT_REQUEST}),
              services)
        << relayed->relay.transcript();
    EXPECT_EQ(test::to_hex(after[0].data), test::to_hex(after[1].data)) << "the repeat";

    // Once ended, the connection refuses every later write.
    EXPECT_TRUE(
        test::refused_as_not_connected([&] { relayed->connection.set<knx::dpt_5_001>(knx::group("3/3/1"), 6); }));
    const std::string report = relayed->err.text();
    // The report names the lost counter, 6 here, as after[0].data[8] gives it.
    EXPECT_NE(std::string::npos,
              report.find("no acknowledgement for sequence counter " + std::to_string(after[0].data[8])))
        << report;
    EXPECT_NE(std::string::npos, report.find("the connection ends")) << report;
}

TEST_F(e2e_lossy_delivery, stopping_under_a_silent_gateway_ends_writers_and_sends_nothing_after_the_disconnect)
{
    // Sixteen threads write to groups 3/4/0 to 3/4/15 without end; only an exception from set
    // stops one.
    const std::size_t threads = 16;
    std::mutex mutex;
    std::condition_variable ended;
    std::size_t finished = 0;
    std::vector<std::string> failures;
    // The writers told outcome_unknown, by their group: theirs may be the
    // request in flight, whose acknowledgement got through as the relay fell silent.
    std::map<std::uint16_t, std::string> unknown;
    std::vector<std::thread> writers;
    for (std::size_t t = 0; t < threads; ++t)
        writers.emplace_back([&, t] {
            std::string failure;
            const knx::group to("3/4/" + std::to_string(t));
            try
            {
                for (unsigned char i = 0;; ++i)
                    relayed->connection.set<knx::dpt_5_001>(to, i);
            }
            catch (const boost::system::system_error& e)
            {
                // outcome_unknown is recorded by the writer's group; not_connected is the expected
                // end; any other error is a failure.
                if (e.code() == knx::delivery_error::outcome_unknown)
                {
                    std::lock_guard<std::mutex> lock(mutex);
                    unknown[to.get_binary()] = e.what();
                }
                else if (e.code() != boost::asio::error::not_connected)
                    failure = e.what();
            }
            catch (const std::exception& e)
            {
                failure = e.what();
            }
            // Each thread counts itself finished under the mutex and wakes the waiter, whatever
            // ended it.
            std::lock_guard<std::mutex> lock(mutex);
            ++finished;
            if (!failure.empty())
                failures.push_back(failure);
            ended.notify_all();
        });

    // Writes flow; then the gateway falls silent under them.
    EXPECT_TRUE(relayed->relay.wait_for(test::relay::to_gateway, test::TUNNELING_REQUEST, 50, 10s));
    relayed->relay.pass(test::drop_all());
    // Waits until a request has been dropped, so stop begins with a request in flight.
    EXPECT_TRUE(relayed->relay.wait_until(
        [](const std::vector<test::relay::record>& log) {
            return std::any_of(log.begin(), log.end(), [](const test::relay::record& datagram) {
                return datagram.service == test::TUNNELING_REQUEST && !datagram.passed;
            });
        },
        5s));

    const auto start = std::chrono::steady_clock::now();
    relayed->stop();
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    // 5.5 s covers the request in flight, its repeat and the pause before the disconnect.
    EXPECT_LE(took.count(), 5500) << "ms: the request in flight, its repeat, the pause";

    {
        std::unique_lock<std::mutex> lock(mutex);
        // Every writer must end within five seconds of the stop.
        EXPECT_TRUE(ended.wait_for(lock, 5s, [&] { return finished == threads; }))
            << finished << " of " << threads << " writers ended";
    }
    // A writer that never ends cannot be left behind with the connection:
    // the join waits, and the test's own time limit ends the run.
    for (std::thread& each : writers)
        each.join();
    EXPECT_EQ(std::vector<std::string>{}, failures);

    const std::vector<test::relay::record> log = relayed->relay.log();
    // An outcome_unknown only for the writer of the last request sent, whose
    // acknowledgement passed and whose confirmation did not.
    EXPECT_LE(unknown.size(), 1u);
    // The last request toward the gateway, found from the end of the log.
    const auto last_request = std::find_if(log.rbegin(), log.rend(), [](const test::relay::record& datagram) {
        return datagram.way == test::relay::to_gateway && datagram.service == test::TUNNELING_REQUEST;
    });
    for (const auto& told : unknown)
    {
        SCOPED_TRACE(told.second);
        ASSERT_NE(log.rend(), last_request);
        const bytes& request = last_request->data;
        // Octets 16 and 17 are the destination, so it must equal the group of the writer told
        // outcome_unknown.
        EXPECT_EQ(told.first, request.at(16) << 8 | request.at(17)) << "not the last request's writer";
        bool acknowledged = false;
        bool confirmed = false;
        // base() of the reverse iterator points just past the found request, so this walks only
        // the records after it.
        for (auto later = last_request.base(); later != log.end(); ++later)
        {
            if (later->way != test::relay::to_client || !later->passed)
                continue;
            // An acknowledgement with the request's counter passed to the client.
            acknowledged |= later->service == test::TUNNELING_ACK && later->data.at(8) == request.at(8);
            // A confirmation is a request from the gateway with message code 0x2E and the same
            // destination.
            confirmed |= later->service == test::TUNNELING_REQUEST && later->data.size() > 17 &&
                         later->data[10] == 0x2E && later->data[16] == request[16] && later->data[17] == request[17];
        }
        EXPECT_TRUE(acknowledged) << relayed->relay.transcript();
        EXPECT_FALSE(confirmed) << relayed->relay.transcript();
    }

    // After the first disconnect request nothing more may go toward the gateway.
    const auto disconnect = std::find_if(log.begin(), log.end(), [](const test::relay::record& datagram) {
        return datagram.way == test::relay::to_gateway && datagram.service == test::DISCONNECT_REQUEST;
    });
    ASSERT_NE(log.end(), disconnect) << "no disconnect request";
    for (auto later = disconnect + 1; later != log.end(); ++later)
        EXPECT_NE(test::relay::to_gateway, later->way) << "after the disconnect: " << test::to_hex(later->data);
}

TEST(e2e_heartbeat, a_restarted_gateway_ends_a_listening_connection_after_four_heartbeat_tries)
{
    REQUIRE_KNXD();
    // Timings given to test::short_timers before the gateway and client start; the deadline below
    // is computed from the same values.
    knx::engine_timing timing;
    timing.first_heartbeat = 1s;
    timing.heartbeat_period = 3s;
    timing.heartbeat_timeout = 1s;
    timing.heartbeat_retry = 500ms;
    const test::short_timers shortened(timing);
    test::knxd server;
    test::client listener(server.port());
    const test::capture& err = listener.err;
    ASSERT_EQ(0, listener.connect_status());
    // A listen gives the connection a reason to stay up with nothing written.
    listener.connection.listen<knx::dpt_1_001>(knx::group("3/5/1"), [](bool&) {});

    // The heartbeat is answered before the restart.
    const auto answered = [](const bytes& datagram) {
        // A CONNECTIONSTATE_RESPONSE with status 0 at octet 7.
        return service(datagram) == CONNECTIONSTATE_RESPONSE && datagram.size() > 7 && datagram[7] == 0;
    };
    ASSERT_TRUE(test::eventually(
        [&] {
            const std::vector<bytes> log = listener.logged();
            return std::any_of(log.begin(), log.end(), answered);
        },
        5s))
        << "no answered heartbeat";
    // Before the restart the connection must still be up.
    ASSERT_EQ(std::string::npos, err.text().find("the connection ends")) << err.text();

    server.restart();
    const auto restarted = std::chrono::steady_clock::now();
    // The deadline is restart + 3 s + 4 × 1 s + 2 s, nine seconds after the restart.
    EXPECT_TRUE(test::eventually([&err] { return err.text().find("the connection ends") != std::string::npos; },
                                 restarted + timing.heartbeat_period + 4 * timing.heartbeat_timeout + 2s))
        << "a heartbeat period and four tries after the restart\n"
        << err.text() << test::read_file(listener.log_path());
    // The ended connection still sends its disconnect request.
    EXPECT_TRUE(test::eventually([&listener] { return count(listener.logged(), test::DISCONNECT_REQUEST) > 0; }))
        << "no disconnect request";
    EXPECT_TRUE(
        test::refused_as_not_connected([&] { listener.connection.set<knx::dpt_1_001>(knx::group("3/5/1"), true); }));

    // Four tries after the last answered one, then the disconnect request.
    const std::vector<bytes> log = listener.logged();
    std::vector<std::uint16_t> after_last_answer;
    // Each answered heartbeat clears the list, leaving what followed the last one: four unanswered
    // tries, then the disconnect.
    for (const bytes& datagram : log)
    {
        if (answered(datagram))
            after_last_answer.clear();
        else if (service(datagram) == test::CONNECTIONSTATE_REQUEST || service(datagram) == test::DISCONNECT_REQUEST)
            after_last_answer.push_back(service(datagram));
    }
    EXPECT_EQ((std::vector<std::uint16_t>{test::CONNECTIONSTATE_REQUEST, test::CONNECTIONSTATE_REQUEST,
                                          test::CONNECTIONSTATE_REQUEST, test::CONNECTIONSTATE_REQUEST,
                                          test::DISCONNECT_REQUEST}),
              after_last_answer);
}

// ---- the log file and the tunnel's lifetime

/// Appends `port`, big-endian.
void append_port(bytes& datagram, unsigned short port)
{
    // High octet first, then low: port 3671 becomes 0E 57.
    datagram.push_back(static_cast<std::uint8_t>(port >> 8));
    datagram.push_back(static_cast<std::uint8_t>(port));
}

TEST(e2e, log_holds_every_datagram_sent_and_received)
{
    REQUIRE_KNXD();
    test::knxd server;
    test::client one(server.port());
    const std::string log = one.log_path();
    ASSERT_TRUE(one.connected());
    // The indication comes before our own requests.
    ASSERT_EQ(0, server.tool("groupswrite", {"0/0/9", "1"})); // reaches us as L_DATA_IND
    one.connection.set<knx::dpt_1_001>(knx::group("0/0/1"), true);
    bool value = false;
    // get returns false when no device answers.
    EXPECT_FALSE(one.connection.get<knx::dpt_1_001>(knx::group("0/0/2"), value)) << "nobody answers 0/0/2";
    one.stop();

    const std::vector<bytes> datagrams = one.logged();
    ASSERT_GE(datagrams.size(), 2u);
    // An empty datagram is a log line that did not read as hex.
    for (const bytes& datagram : datagrams)
        ASSERT_FALSE(datagram.empty()) << "a line that is not a hex line:\n" << test::read_file(log);

    bytes connect = test::hex("06 10 02 05 00 1a 08 01 7f 00 00 01");
    append_port(connect, one.control_port());
    connect.insert(connect.end(), {0x08, 0x01, 0x7f, 0x00, 0x00, 0x01});
    append_port(connect, one.data_port());
    // 04 04 02 00: a tunnel connection on the link layer.
    connect.insert(connect.end(), {0x04, 0x04, 0x02, 0x00});
    EXPECT_EQ(test::to_hex(connect), test::to_hex(datagrams[0]));
    ASSERT_EQ(test::CONNECT_RESPONSE, service(datagrams[1]));
    // In the connect response, status is at octet 7 and the channel at octet 6.
    ASSERT_EQ(0, datagrams[1][7]) << "connect status";
    const std::uint8_t channel = datagrams[1][6];

    // Ours: the write and the read; the gateway's: a confirmation of each and
    // the indication of knxtool's write. Every one is acknowledged, and each
    // acknowledgement is a line of its own.
    const std::vector<bytes> ours = requests(datagrams, L_DATA_REQ);
    ASSERT_EQ(2u, ours.size());
    // Length 0x15 = 21; octet 7 takes the channel the gateway gave, octet 8 counter 0, and the
    // last octet 0x81 is a write of 1.
    bytes write = test::hex("06 10 04 20 00 15 04 00 00 00 11 00 BC E0 00 00 00 01 01 00 81");
    write[7] = channel;
    EXPECT_EQ(test::to_hex(write), test::to_hex(ours[0])) << "the write of on to 0/0/1, sequence 0";
    // A read of 0/0/2: 00 02, length 1, zero APCI.
    EXPECT_EQ(test::hex("00 02 01 00 00"), bytes(ours[1].begin() + DESTINATION, ours[1].end()));
    EXPECT_EQ(2u, requests(datagrams, L_DATA_CON).size());
    const std::vector<bytes> indications = requests(datagrams, L_DATA_IND);
    ASSERT_EQ(1u, indications.size());
    EXPECT_EQ(test::hex("00 09 01 00 81"), bytes(indications[0].begin() + DESTINATION, indications[0].end()));
    // Five requests each way to acknowledge: our write and read, their two confirmations, and the
    // indication.
    EXPECT_EQ(5u, count(datagrams, test::TUNNELING_ACK));
    EXPECT_EQ(5u, count(datagrams, test::TUNNELING_REQUEST));

    // The heartbeat one second after the connect, and the gateway's answer.
    EXPECT_GE(count(datagrams, test::CONNECTIONSTATE_REQUEST), 1u);
    EXPECT_EQ(count(datagrams, test::CONNECTIONSTATE_REQUEST), count(datagrams, CONNECTIONSTATE_RESPONSE));

    ASSERT_GE(datagrams.size(), 4u);
    EXPECT_EQ(test::DISCONNECT_REQUEST, service(datagrams[datagrams.size() - 2]));
    EXPECT_EQ(test::DISCONNECT_RESPONSE, service(datagrams.back()));
    // With one heartbeat: 1 + 1 + 2 + 5 + 5 + 2 = 16 datagrams.
    EXPECT_EQ(1u + 1u + 2u * count(datagrams, test::CONNECTIONSTATE_REQUEST) + 5u + 5u + 2u, datagrams.size())
        << "nothing more, nothing less:\n"
        << test::read_file(log);
}

TEST(e2e, disconnect_frees_the_tunnel)
{
    REQUIRE_KNXD();
    test::knxd server; // 8 tunnel addresses
    const std::size_t tunnels = 8;

    // Fill every tunnel; one more is refused, which shows the limit is real.
    std::vector<std::unique_ptr<test::client>> first;
    // All eight connect before any status is read.
    for (std::size_t i = 0; i < tunnels; ++i)
        first.emplace_back(new test::client(server.port(), SEVERAL));
    for (std::size_t i = 0; i < tunnels; ++i)
        EXPECT_EQ(0, first[i]->connect_status()) << "connection " << i;
    // A ninth connection must be refused; -1 would mean the gateway did not answer at all.
    first.emplace_back(new test::client(server.port(), SEVERAL));
    const int refused = first.back()->connect_status();
    EXPECT_NE(0, refused);
    EXPECT_NE(-1, refused) << "the gateway did not answer";
    // The stops run at once; the ninth, refused client is among them.
    stop_all(first);

    // Had a disconnect left its tunnel taken, one of these would be refused.
    std::vector<std::unique_ptr<test::client>> second;
    for (std::size_t i = 0; i < tunnels; ++i)
        second.emplace_back(new test::client(server.port(), SEVERAL));
    for (std::size_t i = 0; i < tunnels; ++i)
        EXPECT_EQ(0, second[i]->connect_status()) << "connection " << i << " after the disconnects";
    stop_all(second);
}

// ---- a program restarted on its ports

TEST(e2e_restart, a_program_killed_and_restarted_on_its_ports_takes_only_its_new_tunnels_requests)
{
    REQUIRE_EXAMPLE(groupwatch, "groupwatch");
    test::knxd server;
    test::bus_listener bus(server);
    // Both programs take these two ports, so the new one receives what knxd still sends to the old
    // tunnel.
    const std::vector<unsigned short> ports = test::free_udp_ports(2);

    // The first program's tunnel takes one request, and the program dies
    // without a word: knxd's next request on the dead tunnel carries 1.
    test::child first = start_example(groupwatch, server, "first", ports);
    const std::string first_log = server.file("first.log");
    const auto logged = [](const std::string& log, std::uint16_t type) { return count(test::read_log(log), type); };
    ASSERT_TRUE(test::eventually([&] { return logged(first_log, test::CONNECT_RESPONSE) == 1; }, 10s)) << first.err();
    // One request on the first tunnel, acknowledged with counter 0; the next one there carries 1.
    ASSERT_EQ(0, server.tool("groupwrite", {"0/0/5", "30"}));
    ASSERT_TRUE(test::eventually([&] { return logged(first_log, test::TUNNELING_ACK) == 1; }, 5s))
        << test::read_file(first_log);
    // SIGKILL gives the program no time to disconnect, so knxd keeps the tunnel; wait reports 128
    // + 9.
    ASSERT_EQ(0, ::kill(first.pid(), SIGKILL));
    ASSERT_EQ(std::optional<int>(128 + SIGKILL), first.wait(5s));
    // The channel from the connect response, the log's second datagram.
    const std::uint8_t dead_channel = test::read_log(first_log).at(1).at(6);

    // Restarted on the same ports while knxd still holds the dead tunnel and
    // sends its requests there too.
    test::inbox<unsigned char> heard; // before the connection, whose worker calls into them
    test::inbox<bool> done;
    // The same local ports as the killed program.
    test::client restarted(server.port(), test::client_options().on_ports(ports[0], ports[1]));
    const test::capture& err = restarted.err;
    restarted.connection.listen<knx::dpt_5_001>(knx::group("0/0/5"), heard.callback());
    restarted.connection.listen<knx::dpt_1_001>(knx::group("0/0/6"), done.callback());
    ASSERT_EQ(0, restarted.connect_status());
    // The new tunnel has a channel of its own.
    ASSERT_NE(dead_channel, restarted.connect_response().at(6));

    const std::size_t values = 8;
    const std::vector<unsigned> written = counting(100, values);
    // knxtool takes the value as hex: 100 is written as "64".
    const auto write = [&server](unsigned value) {
        std::ostringstream text;
        text << std::hex << value;
        return server.tool("groupwrite", {"0/0/5", text.str()});
    };
    // The dead tunnel's request for the first value comes before the new
    // tunnel's, with counter 1; knxd sends it again a second later, when 1
    // is the counter the new tunnel's next request carries.
    ASSERT_EQ(0, write(written[0]));
    // Counts datagrams of a type in the new client's log whose octet 7 holds the dead channel.
    const auto on_dead_channel = [&](std::uint16_t type) {
        std::size_t n = 0;
        for (const bytes& datagram : restarted.logged())
            n += service(datagram) == type && datagram.size() > 7 && datagram[7] == dead_channel;
        return n;
    };
    // Two requests on the dead channel: the original and knxd's repeat a second later.
    ASSERT_TRUE(test::eventually([&] { return on_dead_channel(test::TUNNELING_REQUEST) >= 2; }, 5s))
        << test::read_file(restarted.log_path());
    for (std::size_t i = 1; i < values; ++i)
        ASSERT_EQ(0, write(written[i]));
    // knxd serves a tunnel in order: the last word comes after every value.
    ASSERT_EQ(0, server.tool("groupswrite", {"0/0/6", "1"}));
    EXPECT_TRUE(done.wait_for_size(1, 10s)) << "the last word did not come\n" << err.text();

    // The new tunnel still sends after ignoring the dead one's requests.
    EXPECT_NO_THROW(restarted.connection.set<knx::dpt_5_001>(knx::group("0/0/7"), 42)) << err.text();
    EXPECT_TRUE(test::eventually([&bus] { return values_on_the_bus(bus, "0/0/7") == std::vector<unsigned>{42}; }, 5s))
        << "the new tunnel's write did not reach the bus";
    const std::vector<unsigned char> taken = heard.taken();
    // 100 to 107 once each and in order: nothing from the dead channel was taken, not even its
    // request with counter 1.
    EXPECT_EQ(written, std::vector<unsigned>(taken.begin(), taken.end()))
        << "each value once, in order, and none of the dead tunnel's\n"
        << err.text();
    // No acknowledgement went to the dead channel, which would have kept knxd sending there.
    EXPECT_EQ(0u, on_dead_channel(test::TUNNELING_ACK)) << "the dead tunnel was kept alive";
    restarted.stop();
}

} // namespace
