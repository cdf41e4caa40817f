// Feeds arbitrary text to the two parsers of text the library has: group
// addresses (knx::group::set_by_name) and dotted IPv4 addresses
// (knx::hpai::set_ip_address). A rejected text must leave the object as it
// was; an accepted one must print a text that parses back to the same value.
#include "fuzz.hpp"

#include <group.hpp>
#include <message.hpp>

#include <string>

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::silence_streams();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);

    knx::group address(1, 2, 3);
    address.set_by_name(text);
    if (address.get_binary() != knx::group(1, 2, 3).get_binary())
    {
        knx::group again;
        again.set_by_name(address.get_name());
        fuzz::check(again.get_binary() == address.get_binary(), "a group's own name parses to another value");
        fuzz::check(again.get_name() == address.get_name(), "a group's own name prints differently");
    }
    const knx::group constructed(text);
    fuzz::check(knx::group(constructed.get_name()).get_binary() == constructed.get_binary(),
                "a constructed group's name parses to another value");

    knx::hpai endpoint;
    endpoint.set_ip_address("127.20.30.40");
    const std::string before = endpoint.get_ip_address();
    endpoint.set_ip_address(text);
    const std::string after = endpoint.get_ip_address();
    if (after != before)
    {
        knx::hpai again;
        again.set_ip_address(after);
        fuzz::check(again.get_ip_address() == after, "an address's own text parses to another address");
    }
    return 0;
}
