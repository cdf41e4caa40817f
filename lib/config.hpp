// Settings of one tunnelling connection, merged from built-in defaults, the
// command line and the configuration file "/etc/knx/config".
#ifndef VARNEL_CONFIG_HPP
#define VARNEL_CONFIG_HPP

#include <string>

/// Marks what the shared library exports; it builds everything else hidden.
/// Each public header that includes none of the others defines it alike.
#ifndef VARNEL_API
#define VARNEL_API __attribute__((visibility("default")))
#endif

namespace knx
{

/**
 * Plain settings record; the connection keeps a copy of its own.
 * Build it on the client's thread before any connection exists.
 */
struct VARNEL_API config
{
    /**
     * Defaults, then the command line, then "/etc/knx/config" for the keys the
     * command line did not give. Throws the option library's exception for an
     * invalid command line, a word that is neither an option nor its value
     * included; ignores every error of the file. "help" prints the option
     * table and ends the process with status 0.
     */
    config(int argc, char** argv);

    std::string local_control_host;
    int local_control_port;
    std::string local_data_host;
    int local_data_port;
    std::string remote_host;
    int remote_port;
    std::string logging_filename;
    bool logging;

private:
    friend struct config_loader;
    config(int argc, char** argv, const char* file);
};

} // namespace knx

#endif
