#include "connection.hpp"

#include "connection_private.hpp"

namespace knx
{

connection::connection(const config& configuration) : engine(new connection_private(configuration)) {}

connection::~connection() { delete engine; }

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

#define VARNEL_INSTANTIATE_CONNECTION(tag)                                                                  \
    template void connection::set<tag>(group, tag::major_type::set_type);                                   \
    template bool connection::get<tag>(group, tag::major_type::set_type&);                                  \
    template bool connection::listen<tag>(group, boost::function<void(tag::major_type::set_type&)>);
KNX_DPT_TAGS(VARNEL_INSTANTIATE_CONNECTION)
#undef VARNEL_INSTANTIATE_CONNECTION

} // namespace knx
