// Pending calls: a read waiting for one value (one-shot, through a promise) or
// a listen taking every value (persistent, through a callback) of one
// datapoint type sent to one group address.
#ifndef VARNEL_CALL_HPP
#define VARNEL_CALL_HPP

#include "debug.hpp"
#include "dpt.hpp"
#include "group.hpp"

#include <boost/function.hpp>
#include <boost/mpl/find.hpp>
#include <boost/mpl/vector.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread/future.hpp>

#include <exception>

namespace knx
{

/// The 24 datapoint type tags; a tag's position is its datapoint index.
typedef boost::mpl::vector<dpt_1_001, dpt_2_001, dpt_3_007, dpt_4_001, dpt_5_001, dpt_6_001, dpt_7_001, dpt_8_001,
                           dpt_9_001, dpt_10_001, dpt_11_001, dpt_12_001, dpt_13_001, dpt_14_000, dpt_15_000,
                           dpt_16_000, dpt_17_001, dpt_18_001, dpt_19_001, dpt_20_011, dpt_21_001, dpt_26_001,
                           dpt_219_001, dpt_232_600>
    dpt_type_list;

/// The common base through which the parser holds calls of every type.
class call_handle
{
public:
    virtual ~call_handle() = default;
    virtual group get_group() const = 0;
    virtual int get_dpt_index() const = 0;
    virtual bool is_persistent() const = 0;
};

/**
 * A pending call of datapoint type T. Persistent exactly when it holds a
 * callback. Once registered, only code holding the parser's calls lock
 * touches it; the promise carries a read's value to the waiting thread.
 */
template <typename T>
class call : public call_handle
{
public:
    typedef typename T::major_type::set_type value_type;
    typedef boost::function<void(value_type&)> callback_type;
    typedef boost::shared_ptr<boost::promise<value_type> > promise_pointer;

    explicit call(group address) : group_address(address) {}
    call(group address, callback_type function) : group_address(address), callback(function) {}

    group get_group() const override { return group_address; }

    int get_dpt_index() const override { return index; }

    bool is_persistent() const override { return !callback.empty(); }

    void assign_promise(promise_pointer value) { promise = value; }

    /**
     * Hands one decoded value over: runs the callback, or fulfils the promise.
     * Nothing thrown here leaves: the gateway resends an unacknowledged
     * request and then drops the tunnel, so one bad callback must not block
     * the acknowledgement of the telegram.
     */
    void set(value_type value)
    {
        if (is_persistent())
        {
            try
            {
                callback(value);
            }
            catch (const std::exception& e)
            {
                KNX_ERROR("callback failed: " << e.what());
            }
            catch (...)
            {
                KNX_ERROR("callback failed: unknown exception");
            }
            return;
        }
        // Only a registered call has a promise; the caller's own object has none.
        bool delivered = false;
        try
        {
            if (promise)
            {
                promise->set_value(value);
                delivered = true;
            }
        }
        catch (...)
        {
        }
        if (!delivered)
            KNX_ERROR("promise setting failed");
    }

    static constexpr int index = boost::mpl::find<dpt_type_list, T>::type::pos::value;
    static_assert(index < 24, "not one of the library's datapoint types");

private:
    group group_address;
    promise_pointer promise;
    callback_type callback;
};

} // namespace knx

#endif
