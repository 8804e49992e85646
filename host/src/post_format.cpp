// printf-style formatting for post() that never reads an argument for a
// conversion that isn't one.
//
// Externals post ready-made text as the format itself (post(text)), and
// such text may hold a unit such as "%" followed by "]" or ",". vsnprintf
// would be undefined there; here an incomplete or unknown conversion is
// copied as text and consumes no argument.

#include <algorithm>
#include <climits>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "state.h"

namespace maxhost {

namespace {

template <class T>
void append(std::string& out, const std::string& conversion, T value)
{
    int n = std::snprintf(nullptr, 0, conversion.c_str(), value);
    if (n <= 0) return;
    size_t at = out.size();
    out.resize(at + size_t(n) + 1);
    std::snprintf(&out[at], size_t(n) + 1, conversion.c_str(), value);
    out.resize(at + size_t(n));
}

// A width, or a precision but that of %s, past this is taken as this: no
// console line needs more, and one post must not ask for gigabytes. (A %s
// precision only shortens the text, which bounds it.)
constexpr long long kMaxField = 4096;

// A width or precision written out in digits; a huge one saturates.
long long digits(const char*& q)
{
    long long n = 0;
    for (; *q >= '0' && *q <= '9'; q++) n = std::min(n * 10 + (*q - '0'), (long long)INT_MAX);
    return n;
}

enum class Arg { none, int_, long_, llong, uint_, ulong, ullong, dbl, ldbl, str, ptr };

// The argument type a conversion reads, or none when it is not one we format.
Arg classify(char conv, const std::string& length)
{
    if (!conv) return Arg::none;
    const bool small = length.empty() || length == "h" || length == "hh";
    const bool lng = length == "l" || length == "z" || length == "t";
    const bool llong = length == "ll" || length == "q" || length == "j";
    if (std::strchr("di", conv)) return small ? Arg::int_ : lng ? Arg::long_ : llong ? Arg::llong : Arg::none;
    if (std::strchr("ouxX", conv)) return small ? Arg::uint_ : lng ? Arg::ulong : llong ? Arg::ullong : Arg::none;
    if (std::strchr("eEfFgGaA", conv))
        return (length.empty() || length == "l") ? Arg::dbl : length == "L" ? Arg::ldbl : Arg::none;
    if (!length.empty()) return Arg::none;
    return conv == 'c' ? Arg::int_ : conv == 's' ? Arg::str : conv == 'p' ? Arg::ptr : Arg::none;
}

}  // namespace

std::string format_post(const char* fmt, va_list ap)
{
    std::string out;
    const char* p = fmt;
    while (*p) {
        if (*p != '%') {
            out += *p++;
            continue;
        }
        if (p[1] == '%') {
            out += '%';
            p += 2;
            continue;
        }
        // % [flags] [width] [.precision] [length] conversion; a '*' width or
        // precision is read only once the whole conversion is known to be one.
        const char* q = p + 1;
        std::string flags;
        long long width = -1, precision = -1;  // -1: none written
        bool star_width = false, star_precision = false;
        while (*q && std::strchr("-+ #0'", *q)) flags += *q++;
        if (*q == '*') {
            star_width = true;
            q++;
        } else if (*q >= '0' && *q <= '9') {
            width = digits(q);
        }
        if (*q == '.') {
            q++;
            if (*q == '*') {
                star_precision = true;
                q++;
            } else {
                precision = digits(q);  // "." alone is a precision of 0
            }
        }
        std::string length;
        while (*q && std::strchr("hlLqjzt", *q)) length += *q++;
        const char conv = *q;
        const Arg kind = classify(conv, length);
        if (kind == Arg::none) {
            // Not a conversion, or %n, which would write through an
            // argument: the text as it stands.
            out += '%';
            p++;
            continue;
        }
        // As printf takes them: a negative '*' width left-justifies in its
        // magnitude, a negative '*' precision is none at all.
        if (star_width) {
            width = va_arg(ap, int);
            if (width < 0) {
                flags += '-';
                width = -width;
            }
        }
        if (star_precision) precision = std::max(va_arg(ap, int), -1);
        std::string conversion = "%" + flags;
        if (width >= 0) conversion += std::to_string(std::min(width, kMaxField));
        if (precision >= 0) conversion += "." + std::to_string(conv == 's' ? precision : std::min(precision, kMaxField));
        conversion += length;
        conversion += conv;
        switch (kind) {
            case Arg::int_: append(out, conversion, va_arg(ap, int)); break;
            case Arg::long_: append(out, conversion, va_arg(ap, long)); break;
            case Arg::llong: append(out, conversion, va_arg(ap, long long)); break;
            case Arg::uint_: append(out, conversion, va_arg(ap, unsigned)); break;
            case Arg::ulong: append(out, conversion, va_arg(ap, unsigned long)); break;
            case Arg::ullong: append(out, conversion, va_arg(ap, unsigned long long)); break;
            case Arg::dbl: append(out, conversion, va_arg(ap, double)); break;
            case Arg::ldbl: append(out, conversion, va_arg(ap, long double)); break;
            case Arg::str: {
                const char* text = va_arg(ap, const char*);
                append(out, conversion, text ? text : "(null)");
                break;
            }
            case Arg::ptr: append(out, conversion, va_arg(ap, void*)); break;
            case Arg::none: break;
        }
        p = q + 1;
    }
    return out;
}

}  // namespace maxhost
