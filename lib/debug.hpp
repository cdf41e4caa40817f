// Terminal colours and the one form in which the library reports an error:
// a red "file:line (function) ERROR >> " prefix, then the message, on stderr.
#ifndef VARNEL_DEBUG_HPP
#define VARNEL_DEBUG_HPP

#include <iostream>
#include <string>

namespace knx
{

// Internal linkage on purpose: every unit holds its own copy, so the
// constants are usable during any unit's static initialisation.
const std::string COLOR_OFF = "\033[0m";

const std::string Black = "\033[0;30m";
const std::string Red = "\033[0;31m";
const std::string Green = "\033[0;32m";
const std::string Yellow = "\033[0;33m";
const std::string Blue = "\033[0;34m";
const std::string Purple = "\033[0;35m";
const std::string Cyan = "\033[0;36m";
const std::string White = "\033[0;37m";

const std::string BBlack = "\033[1;30m";
const std::string BRed = "\033[1;31m";
const std::string BGreen = "\033[1;32m";
const std::string BYellow = "\033[1;33m";
const std::string BBlue = "\033[1;34m";
const std::string BPurple = "\033[1;35m";
const std::string BCyan = "\033[1;36m";
const std::string BWhite = "\033[1;37m";

const std::string UBlack = "\033[4;30m";
const std::string URed = "\033[4;31m";
const std::string UGreen = "\033[4;32m";
const std::string UYellow = "\033[4;33m";
const std::string UBlue = "\033[4;34m";
const std::string UPurple = "\033[4;35m";
const std::string UCyan = "\033[4;36m";
const std::string UWhite = "\033[4;37m";

const std::string On_Black = "\033[40m";
const std::string On_Red = "\033[41m";
const std::string On_Green = "\033[42m";
const std::string On_Yellow = "\033[43m";
const std::string On_Blue = "\033[44m";
const std::string On_Purple = "\033[45m";
const std::string On_Cyan = "\033[46m";
const std::string On_White = "\033[47m";

const std::string IBlack = "\033[0;90m";
const std::string IRed = "\033[0;91m";
const std::string IGreen = "\033[0;92m";
const std::string IYellow = "\033[0;93m";
const std::string IBlue = "\033[0;94m";
const std::string IPurple = "\033[0;95m";
const std::string ICyan = "\033[0;96m";
const std::string IWhite = "\033[0;97m";

const std::string BIBlack = "\033[1;90m";
const std::string BIRed = "\033[1;91m";
const std::string BIGreen = "\033[1;92m";
const std::string BIYellow = "\033[1;93m";
const std::string BIBlue = "\033[1;94m";
const std::string BIPurple = "\033[1;95m";
const std::string BICyan = "\033[1;96m";
const std::string BIWhite = "\033[1;97m";

const std::string On_IBlack = "\033[0;100m";
const std::string On_IRed = "\033[0;101m";
const std::string On_IGreen = "\033[0;102m";
const std::string On_IYellow = "\033[0;103m";
const std::string On_IBlue = "\033[0;104m";
const std::string On_IPurple = "\033[0;105m";
const std::string On_ICyan = "\033[0;106m";
const std::string On_IWhite = "\033[0;107m";

const std::string COLOR_RESET = COLOR_OFF;
const std::string COLOR_INFO = Green;
const std::string COLOR_WARNING = Yellow;
const std::string COLOR_ERROR = Red;
const std::string COLOR_SENDING = BBlue;
const std::string COLOR_RECEIVING = BYellow;

namespace detail
{
/// The text after the last '/' of a compile-time path.
constexpr const char* base_name(const char* path)
{
    const char* name = path;
    for (const char* p = path; *p != '\0'; ++p)
        if (*p == '/')
            name = p + 1;
    return name;
}
/// Writes a report's red "file:line (function) ERROR >> " prefix to `out`.
inline std::ostream& error_site(std::ostream& out, const char* file, const char* line, const char* function)
{
    return out << COLOR_ERROR << base_name(file) << ":" << line << " (" << function << ") ERROR >> " << COLOR_RESET;
}
} // namespace detail

} // namespace knx

#define KNX_DETAIL_TEXT(x) #x
#define KNX_DETAIL_LINE(line) KNX_DETAIL_TEXT(line)

/**
 * Writes one error report to std::cerr: the red site prefix, then `message`,
 * which may chain further insertions ("text " << value), then std::endl.
 * The line number is text from the preprocessor, so a base or locale that
 * the client set on std::cerr cannot change it. Takes no lock; reports from
 * two threads may interleave.
 */
#define KNX_ERROR(message)                                                                                             \
    (::knx::detail::error_site(std::cerr, __FILE__, KNX_DETAIL_LINE(__LINE__), __func__) << message << std::endl)

#endif
