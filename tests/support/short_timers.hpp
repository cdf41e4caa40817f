// Shorter protocol timers for the connections a test builds, so that what
// takes minutes on a real installation takes seconds.
#ifndef VARNEL_TEST_SHORT_TIMERS_HPP
#define VARNEL_TEST_SHORT_TIMERS_HPP

#include <connection_private.hpp>

namespace test
{

/// Every engine built while this lives copies `timing`; the defaults come back after.
class short_timers
{
public:
    explicit short_timers(const knx::engine_timing& timing) : saved(knx::connection_private::timing_for_new_engines())
    {
        knx::connection_private::timing_for_new_engines() = timing;
    }
    ~short_timers() { knx::connection_private::timing_for_new_engines() = saved; }
    short_timers(const short_timers&) = delete;
    short_timers& operator=(const short_timers&) = delete;

private:
    knx::engine_timing saved;
};

} // namespace test

#endif
