/*
 * Collects the benchmark library's results and judges them against targets registered beforehand.
 * Each of below, each_below, ratio_at_most, ratio_at_least and equal appends a target whose check
 * closure runs only after run has let collecting_reporter record every run into the shared runs()
 * table, keyed by the name the console shows. run quiets the process's standard output for its
 * whole length, so the console report and the final table reach the real output through out().
 * Targets must therefore be registered before run is called; a check that finds no usable figure
 * shows as not measured.
 */
#include "targets.hpp"

#include <benchmark/benchmark.h>

#include <ext/stdio_filebuf.h>
#include <fcntl.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <iomanip>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <unistd.h>
#include <vector>

namespace bench
{

namespace
{

// One reported run: real time per iteration in nanoseconds, its user counters by name, and whether
// it reported an error, in which case value_of treats it as absent.
struct measured_run
{
    double real_ns;
    std::map<std::string, double> counters;
    bool failed;
};

// A function-local static, built on first use whatever order other translation units' static
// objects start in.
std::map<std::string, measured_run>& runs()
{
    static std::map<std::string, measured_run> table;
    return table;
}

struct target
{
    std::string label;
    // The closure returns the figure text, or an empty string when the figure is missing, and
    // writes the limit text and whether it was met.
    std::function<std::string(std::string&, bool&)> check; // figure text, limit text, met
};

std::vector<target>& targets()
{
    static std::vector<target> table;
    return table;
}

/// Keeps every run it shows; with repetitions the median stands for the name.
class collecting_reporter : public benchmark::ConsoleReporter
{
public:
    // Colours only on a terminal, as the library's own default reporter does.
    collecting_reporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular) {}

    // A plain run is stored under its own name; a median aggregate is stored under run_name, the
    // same name without the aggregate suffix, so it overwrites the last repetition. Every other
    // aggregate is skipped.
    void ReportRuns(const std::vector<Run>& reports) override
    {
        for (const Run& report : reports)
        {
            const bool aggregate = report.run_type == Run::RT_Aggregate;
            if (aggregate && report.aggregate_name != "median")
                continue;
            measured_run entry;
            entry.failed = report.error_occurred;
            // The adjusted time is per iteration in the run's unit; dividing by the unit's
            // multiplier gives seconds. For example 2.5 in microseconds is 2.5 / 1e6 * 1e9 = 2500
            // ns.
            entry.real_ns = report.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(report.time_unit) * 1e9;
            for (const auto& counter : report.counters)
                entry.counters[counter.first] = counter.second.value;
            runs()[aggregate ? report.run_name.str() : report.benchmark_name()] = entry;
        }
        // Recording comes first; the console output itself is left as the base reporter makes it.
        ConsoleReporter::ReportRuns(reports);
    }
};

// Returns false, leaving value untouched, when the run is absent, failed, or lacks the counter.
bool value_of(const figure& wanted, double& value)
{
    const auto found = runs().find(wanted.run);
    if (found == runs().end() || found->second.failed)
        return false;
    if (wanted.counter.empty())
    {
        value = found->second.real_ns;
        return true;
    }
    const auto counter = found->second.counters.find(wanted.counter);
    if (counter == found->second.counters.end())
        return false;
    value = counter->second;
    return true;
}

std::string name_of(const figure& wanted)
{
    return wanted.counter.empty() ? wanted.run : wanted.run + " " + wanted.counter;
}

// Three significant digits below 10 and four above: 3.14159 prints as 3.14, 21.456 as 21.46, and
// 123456 as 1.235e+05.
std::string number(double value)
{
    std::ostringstream text;
    text << std::setprecision(value < 10 ? 3 : 4) << value;
    return text.str();
}

// Points at std::cout until quiet_standard_output switches it to the real output.
std::ostream* report_stream = &std::cout;
std::unique_ptr<__gnu_cxx::stdio_filebuf<char>> report_buffer;
std::unique_ptr<std::ostream> report_console;

} // namespace

void below(const figure& measured, double limit, const std::string& unit)
{
    // Captured by value, as the closure runs long after this call returns; the limit text is
    // written even when the figure is missing.
    targets().push_back({name_of(measured), [=](std::string& limit_text, bool& met) {
                             limit_text = "< " + number(limit) + " " + unit;
                             double value = 0;
                             if (!value_of(measured, value))
                                 return std::string();
                             met = value < limit;
                             return number(value) + " " + unit;
                         }});
}

void each_below(const std::string& prefix, double limit_ns)
{
    targets().push_back({"every " + prefix + "*", [=](std::string& limit_text, bool& met) {
                             limit_text = "< " + number(limit_ns) + " ns";
                             // Real times are never negative, so -1 marks that no run matched the
                             // prefix or that every match failed, which then reads as not
                             // measured.
                             double worst = -1;
                             std::string worst_name;
                             for (const auto& entry : runs())
                                 if (entry.first.compare(0, prefix.size(), prefix) == 0 && !entry.second.failed &&
                                     entry.second.real_ns > worst)
                                 {
                                     worst = entry.second.real_ns;
                                     worst_name = entry.first;
                                 }
                             if (worst < 0)
                                 return std::string();
                             met = worst < limit_ns;
                             // Only the part of the name after the prefix is shown.
                             return "worst " + number(worst) + " ns (" + worst_name.substr(prefix.size()) + ")";
                         }});
}

namespace
{
// The ratio a/b is judged with <= when at_most is set and with >= otherwise; value 150 over base
// 100 reads "1.5 (150 / 100)".
void ratio(const figure& measured, const figure& baseline, double limit, bool at_most)
{
    const std::string label = name_of(measured) + " / " + name_of(baseline);
    targets().push_back({label, [=](std::string& limit_text, bool& met) {
                             limit_text = (at_most ? "<= " : ">= ") + number(limit);
                             double value = 0;
                             double base = 0;
                             // A zero baseline counts as not measured rather than dividing by
                             // zero.
                             if (!value_of(measured, value) || !value_of(baseline, base) || base == 0)
                                 return std::string();
                             const double quotient = value / base;
                             met = at_most ? quotient <= limit : quotient >= limit;
                             return number(quotient) + " (" + number(value) + " / " + number(base) + ")";
                         }});
}
} // namespace

void ratio_at_most(const figure& measured, const figure& baseline, double limit)
{
    ratio(measured, baseline, limit, true);
}

void ratio_at_least(const figure& measured, const figure& baseline, double limit)
{
    ratio(measured, baseline, limit, false);
}

void equal(const figure& measured, const figure& baseline, const std::string& unit)
{
    targets().push_back({name_of(measured), [=](std::string& limit_text, bool& met) {
                             double value = 0;
                             double base = 0;
                             if (!value_of(measured, value) || !value_of(baseline, base))
                                 return std::string();
                             // Written only once both figures exist, so a missing one leaves the
                             // limit column empty.
                             limit_text = "= " + number(base) + " " + unit + " (" + name_of(baseline) + ")";
                             // An absolute tolerance of 1e-9 stands in for exact equality of the
                             // two doubles.
                             met = std::fabs(value - base) < 1e-9;
                             return number(value) + " " + unit;
                         }});
}

std::ostream& out() { return *report_stream; }

// With another instance already redirecting, this one leaves saved at -1, so its destructor does
// nothing.
quiet_standard_output::quiet_standard_output()
{
    if (report_console)
        return;
    // Both the C++ and the C buffers are flushed, so pending text reaches the real output before
    // the descriptor is swapped.
    std::cout.flush();
    std::fflush(stdout);
    saved = ::dup(STDOUT_FILENO);
    const int null_sink = ::open("/dev/null", O_WRONLY);
    if (saved < 0 || null_sink < 0)
        throw std::runtime_error("cannot redirect the standard output");
    ::dup2(null_sink, STDOUT_FILENO);
    ::close(null_sink);
    // The buffer owns a second duplicate and closes it when destroyed, keeping saved for the
    // restore.
    report_buffer.reset(new __gnu_cxx::stdio_filebuf<char>(::dup(saved), std::ios::out));
    report_console.reset(new std::ostream(report_buffer.get()));
    report_stream = report_console.get();
}

// The stream pointer is reset before the stream is deleted, and the stream before the buffer it
// writes to; the final flushes send text still pending to /dev/null before the real descriptor
// returns.
quiet_standard_output::~quiet_standard_output()
{
    if (saved < 0)
        return;
    report_console->flush();
    report_stream = &std::cout;
    report_console.reset();
    report_buffer.reset();
    std::cout.flush();
    std::fflush(stdout);
    ::dup2(saved, STDOUT_FILENO);
    ::close(saved);
}

int run(int argc, char** argv)
{
    // Constructed first, so the console reference taken next is the real output and the
    // benchmarks' own lines go nowhere.
    const quiet_standard_output quiet;
    std::ostream& console = out();

    benchmark::Initialize(&argc, argv);
    // Initialize has removed the flags it knows; anything left over ends the run with 1.
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    collecting_reporter reporter;
    reporter.SetOutputStream(&console);
    reporter.SetErrorStream(&std::cerr);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    struct row
    {
        std::string label, value, limit, result;
    };
    // The header comes first, so more than one row means at least one target.
    std::vector<row> rows{{"target", "figure", "limit", "result"}};
    for (const target& each : targets())
    {
        row line{each.label, "", "", ""};
        bool met = false;
        line.value = each.check(line.limit, met);
        line.result = line.value.empty() ? "-" : met ? "met" : "MISSED";
        if (line.value.empty())
            line.value = "not measured";
        rows.push_back(line);
    }
    // Each padded column is its widest entry plus two spaces; the result column comes last and is
    // not padded.
    std::size_t widths[3] = {};
    for (const row& line : rows)
    {
        widths[0] = std::max(widths[0], line.label.size() + 2);
        widths[1] = std::max(widths[1], line.value.size() + 2);
        widths[2] = std::max(widths[2], line.limit.size() + 2);
    }
    if (rows.size() > 1)
    {
        console << "\n";
        for (const row& line : rows)
            console << std::left << std::setw(static_cast<int>(widths[0])) << line.label
                    << std::setw(static_cast<int>(widths[1])) << line.value << std::setw(static_cast<int>(widths[2]))
                    << line.limit << line.result << "\n";
    }
    // Flushed before quiet's destructor gives the descriptor back.
    console.flush();
    return 0;
}

} // namespace bench
