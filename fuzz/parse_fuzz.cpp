// Feeds arbitrary datagrams to knx::parser::parse, received and sent, with
// one-shot and persistent calls of every datapoint type pending for the
// datagram's own destination, so that the dispatch and every decoder run.
#include "fuzz.hpp"

#include <config.hpp>
#include <parser.hpp>

#include <stdexcept>
#include <string>
#include <vector>

namespace
{

const knx::config& configuration()
{
    static const char* words[] = {"fuzz", nullptr};
    static const knx::config value(1, const_cast<char**>(words));
    return value;
}

struct registrar
{
    knx::parser& target;
    knx::group address;
    bool persistent;
    int* delivered;

    template <typename T>
    void operator()()
    {
        typedef typename T::major_type::set_type value_type;
        if (!persistent)
        {
            target.register_call<T>(knx::call<T>(address));
            return;
        }
        int* count = delivered;
        target.register_call<T>(knx::call<T>(address, [count](value_type&) { ++*count; }));
    }
};

void register_every_type(knx::parser& target, knx::group address, bool persistent, int* delivered)
{
    registrar add{target, address, persistent, delivered};
    for (int index = 0; index < 24; ++index)
        for_id<knx::dpt_type_list>(add, index);
}

/// Our CONNECT_REQUEST and the gateway's acceptance on `channel`.
void connect(knx::parser& target, std::uint8_t channel)
{
    target.parse(boost::asio::const_buffers_1(&target.get_connection_request(), sizeof(knx::connection_request)), true);
    const std::uint8_t response[] = {0x06, 0x10, 0x02, 0x06, 0x00, 0x14, channel, 0x00, 0x08, 0x01,
                                     0x7F, 0x00, 0x00, 0x01, 0x0E, 0x57, 0x04,    0x04, 0x11, 0x01};
    target.parse(boost::asio::const_buffers_1(response, sizeof response), false);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::silence_streams();
    configuration();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // The exact bytes in a buffer of their own, so any read past the end is caught.
    const std::vector<std::uint8_t> datagram(data, data + size);
    const boost::asio::const_buffers_1 buffer(datagram.data(), datagram.size());

    knx::parser target(configuration());
    // On the datagram's own channel, so that a request reaches the dispatch.
    connect(target, size > 7 ? data[7] : 0);
    // The destination follows the cEMI additional information, whose length is byte 11.
    knx::group destination;
    const std::size_t at = 16 + (size > 11 ? data[11] : 0);
    if (size >= at + 2)
        destination.set_by_binary_2(static_cast<unsigned short>(data[at] << 8 | data[at + 1]));

    int delivered = 0;
    register_every_type(target, destination, false, &delivered);
    register_every_type(target, destination, true, &delivered);
    // A listener that throws must not take the dispatch or the lock with it.
    target.register_call<knx::dpt_1_001>(
        knx::call<knx::dpt_1_001>(destination, [](bool&) { throw std::runtime_error("listener"); }));
    register_every_type(target, knx::group(31, 7, 255), false, &delivered);

    target.parse(buffer, false);
    const bool ack = target.is_reply_tunneling_ack_set();
    target.is_reply_disconnect_response_set();
    fuzz::check(!target.is_reply_tunneling_ack_set(), "reply flag survived its test");
    fuzz::check(delivered == 0 || delivered == 24, "a telegram reached only some listeners");

    // The same request again is the gateway's repeat: acknowledged, if the
    // first was, and delivered to nobody.
    const int first_delivered = delivered;
    target.parse(buffer, false);
    fuzz::check(target.is_reply_tunneling_ack_set() == ack, "the same datagram armed a different reply");
    fuzz::check(delivered == first_delivered, "a repeated request was delivered again");

    target.parse(buffer, true);
    fuzz::check(!target.is_reply_tunneling_ack_set(), "an outgoing datagram armed an acknowledgement");

    const knx::connection_header first = target.get_next_connection_header();
    const knx::connection_header second = target.get_next_connection_header();
    fuzz::check(static_cast<unsigned char>(first.get_sequence_counter() + 1) == second.get_sequence_counter(),
                "the send counter skipped");
    return 0;
}
