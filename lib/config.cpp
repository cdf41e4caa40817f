#include "config.hpp"

#include <boost/program_options.hpp>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

namespace po = boost::program_options;

namespace knx
{

namespace
{
const char* const CONFIG_FILE = "/etc/knx/config";

// A file value that fails to convert still leaves an empty entry for its key
// in the map, so presence means holding a value, not having an entry.
bool present(const po::variables_map& map, const char* key)
{
    const auto entry = map.find(key);
    return entry != map.end() && !entry->second.empty();
}
} // namespace

config::config(int argc, char** argv) : config(argc, argv, CONFIG_FILE) {}

config::config(int argc, char** argv, const char* file)
    : local_control_host("127.0.0.1"),
      local_control_port(3672),
      local_data_host("127.0.0.1"),
      local_data_port(3673),
      remote_host("192.168.0.10"),
      remote_port(3671),
      logging_filename("libvarnel_logging.txt"),
      logging(false)
{
    po::options_description description("allowed options");
    description.add_options()("help,h", "produce help message")("remote_host,r", po::value<std::string>(),
                                                                "address of the knx ip gateway")(
        "remote_port,p", po::value<int>(), "port number of the knx ip gateway")(
        "local_host,l", po::value<std::string>(),
        "address of the local control and data daemon to be used for communication")(
        "local_control_port,c", po::value<int>(), "port of the control daemon")("local_data_port,d", po::value<int>(),
                                                                                "port of the data daemon")(
        "logging_filename,f", po::value<std::string>(), "name of the file to store logging information");

    // The parser keeps a bare word as a nameless value, which a store would
    // drop: a gateway given without -r would leave the default in place.
    const po::parsed_options parsed = po::parse_command_line(argc, argv, description);
    const std::vector<std::string> bare = po::collect_unrecognized(parsed.options, po::include_positional);
    if (!bare.empty())
        throw po::error("unexpected argument '" + bare.front() + "'");
    po::variables_map map;
    po::store(parsed, map);

    // The file is optional and advisory: any fault in it is ignored. A store
    // keeps values already present, so the command line wins.
    try
    {
        std::ifstream in(file);
        if (in)
            po::store(po::parse_config_file(in, description), map);
    }
    catch (...)
    {
    }

    po::notify(map);

    if (present(map, "help"))
    {
        std::cout << description << std::endl;
        std::exit(0);
    }

    if (present(map, "remote_host"))
        remote_host = map["remote_host"].as<std::string>();
    if (present(map, "remote_port"))
        remote_port = map["remote_port"].as<int>();
    if (present(map, "local_host"))
    {
        local_control_host = map["local_host"].as<std::string>();
        local_data_host = map["local_host"].as<std::string>();
    }
    if (present(map, "local_control_port"))
        local_control_port = map["local_control_port"].as<int>();
    if (present(map, "local_data_port"))
        local_data_port = map["local_data_port"].as<int>();
    if (present(map, "logging_filename"))
    {
        logging_filename = map["logging_filename"].as<std::string>();
        logging = true;
    }
}

} // namespace knx
