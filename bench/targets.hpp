// The benchmarks' common main: runs the registered benchmarks, reports them on
// the real standard output while std::cout (the library's telegram lines)
// goes to /dev/null, then checks every figure against its target.
#ifndef VARNEL_BENCH_TARGETS_HPP
#define VARNEL_BENCH_TARGETS_HPP

#include <iosfwd>
#include <string>

namespace bench
{

/// A measured figure: a counter of a run, or its real time per iteration in
/// nanoseconds when `counter` is empty. Runs are named as the console shows them.
struct figure
{
    std::string run;
    std::string counter;
};

/// The figure must stay below `limit`, in `unit`.
void below(const figure& measured, double limit, const std::string& unit);

/// Every run whose name starts with `prefix`, real time per iteration, must stay below `limit` nanoseconds.
void each_below(const std::string& prefix, double limit_ns);

/// measured / baseline must be at most `limit`; both are measured in the same run.
void ratio_at_most(const figure& measured, const figure& baseline, double limit);

/// measured / baseline must be at least `limit`; both are measured in the same run.
void ratio_at_least(const figure& measured, const figure& baseline, double limit);

/// The figure must equal the baseline's, both measured in the same run.
void equal(const figure& measured, const figure& baseline, const std::string& unit);

/**
 * For its lifetime the process's standard output (std::cout and stdout, so
 * the library's telegram lines) goes to /dev/null, and out() to the real
 * one. The C stream stays in charge, so threads may write lines at once as
 * they may on a real standard output. Nested instances do nothing.
 */
class quiet_standard_output
{
public:
    quiet_standard_output();
    ~quiet_standard_output();
    quiet_standard_output(const quiet_standard_output&) = delete;
    quiet_standard_output& operator=(const quiet_standard_output&) = delete;

private:
    int saved = -1; // the real standard output, while this instance redirects
};

/**
 * Runs the benchmarks selected by the command line, quieting the standard
 * output as above, then prints the target table. Returns 0 even when a
 * target is missed: the figures are for reading, and the table says which
 * ones miss.
 */
int run(int argc, char** argv);

/// Where the report goes: the real standard output.
std::ostream& out();

} // namespace bench

#endif
