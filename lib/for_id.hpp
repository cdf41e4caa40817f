// Turns a run-time index into a compile-time type of a Boost.MPL vector and
// calls a function object's member template for that type.
#ifndef VARNEL_FOR_ID_HPP
#define VARNEL_FOR_ID_HPP

#include <boost/mpl/at.hpp>
#include <boost/mpl/size.hpp>

#include <stdexcept>

/// One link of the chain: the link for `Position` serves index `Position`.
template <typename Vector, int Position, int End>
struct for_id_impl
{
    template <typename Function>
    static void execute(Function& function, int index)
    {
        if (index == Position)
        {
            function.template operator()<typename boost::mpl::at_c<Vector, Position>::type>();
            return;
        }
        if constexpr (Position + 1 < End)
            for_id_impl<Vector, Position + 1, End>::execute(function, index);
        else
            throw std::invalid_argument("");
    }
};

/**
 * Calls `function.operator()<T>()` with T the type at `index` of `Vector`.
 * Throws std::invalid_argument (empty message) for an index outside the vector.
 */
template <typename Vector, typename Function>
void for_id(Function& function, int index)
{
    for_id_impl<Vector, 0, boost::mpl::size<Vector>::value>::execute(function, index);
}

#endif
