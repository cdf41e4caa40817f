/*
 * Puts the public connection in front of connection_private: each of its calls is passed straight
 * to that engine. It also defines the error category for delivery_error, whose messages form the
 * text after the group name in a failed write's exception. The set, get and listen templates are
 * defined only here, so they are explicitly instantiated for the datapoint tags.
 */
#include "connection.hpp"

#include "connection_private.hpp"

namespace knx
{

namespace
{

class delivery_category_type : public boost::system::error_category
{
public:
    const char* name() const noexcept override { return "knx.delivery"; }

    std::string message(int code) const override
    {
        // A code outside the three enumerators matches no case and falls through to the generic
        // text below.
        switch (static_cast<delivery_error>(code))
        {
        case delivery_error::negative_confirmation:
            return "negative L_Data.con: no device on the line acknowledged the telegram";
        case delivery_error::no_confirmation:
            return "no L_Data.con within 3 s: it may or may not have reached the line";
        case delivery_error::outcome_unknown:
            return "the connection closed before its L_Data.con: the outcome is unknown";
        }
        return "unknown delivery error";
    }
};

} // namespace

const boost::system::error_category& delivery_category()
{
    // One static object: error codes compare categories by identity, so every code must refer to
    // this same instance.
    static const delivery_category_type category;
    return category;
}

boost::system::error_code make_error_code(delivery_error error)
{
    return boost::system::error_code(static_cast<int>(error), delivery_category());
}

connection::connection(const config& configuration) : engine(new connection_private(configuration)) {}

// Defaulted here, where connection_private is a complete type, because unique_ptr can only destroy
// a complete type.
connection::~connection() = default;

void connection::start() { engine->start(); }

void connection::stop() { engine->stop(); }

template <typename T>
void connection::set(group address, typename T::major_type::set_type value)
{
    engine->set<T>(address, value);
}

template <typename T>
bool connection::get(group address, typename T::major_type::set_type& value)
{
    return engine->get<T>(address, value);
}

template <typename T>
bool connection::listen(group address, boost::function<void(typename T::major_type::set_type&)> callback)
{
    return engine->listen<T>(address, callback);
}

// Without these explicit instantiations for each tag that KNX_DPT_TAGS supplies, client code
// calling set, get or listen would fail to link.
#define VARNEL_INSTANTIATE_CONNECTION(tag)                                                                             \
    template void connection::set<tag>(group, tag::major_type::set_type);                                              \
    template bool connection::get<tag>(group, tag::major_type::set_type&);                                             \
    template bool connection::listen<tag>(group, boost::function<void(tag::major_type::set_type&)>);
KNX_DPT_TAGS(VARNEL_INSTANTIATE_CONNECTION)
#undef VARNEL_INSTANTIATE_CONNECTION

} // namespace knx
