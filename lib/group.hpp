// A KNX group address: the 16-bit value that travels in a telegram's
// destination field, together with its text in three-level ("1/2/3") or
// two-level ("1/515") form.
#ifndef VARNEL_GROUP_HPP
#define VARNEL_GROUP_HPP

#include <cstdint>
#include <string>

/// Marks what the shared library exports; it builds everything else hidden.
/// Each public header that includes none of the others defines it alike.
#ifndef VARNEL_API
#define VARNEL_API __attribute__((visibility("default")))
#endif

namespace knx
{

/**
 * A plain value, copied member by member. Every setter that succeeds writes
 * the value first and rebuilds the text from it, so the text always shows
 * exactly the value held; numbers too large for their field keep their low
 * bits. No member throws. One object is not guarded; distinct objects may be
 * used on distinct threads.
 */
class VARNEL_API group
{
public:
    /// "0/0/0", value 0.
    group();
    group(unsigned char main, unsigned char middle, unsigned char sub);
    group(unsigned char main, unsigned char sub);
    /// A rejected text is reported and leaves the default "0/0/0".
    group(std::string text);

    /// Three-level form: main 0-31, middle 0-7, sub 0-255.
    void set_by_number(unsigned short main, unsigned short middle, unsigned short sub);
    /// Two-level form: main 0-31, sub 0-2047.
    void set_by_number(unsigned short main, unsigned short sub);
    /**
     * Parses "main/middle/sub" or "main/sub" (decimal, leading zeros allowed).
     * Any other text writes the report "invalid destination : " and leaves the
     * group unchanged.
     */
    void set_by_name(std::string text);
    void set_by_binary_2(unsigned short value);
    void set_by_binary_3(unsigned short value);

    std::uint16_t get_binary() const { return binary; }
    std::string get_name() const { return name; }

    /// Compares the values only: "1/2" equals "1/0/2".
    bool operator==(group other) const { return binary == other.binary; }

private:
    std::string name;
    std::uint16_t binary;
};

} // namespace knx

#endif
