// Message-box text to atoms and back, as Max's message boxes and console
// read and show them.

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "state.h"

namespace maxhost {

namespace {

// Expects a non-empty token, since t[0] is read first. Callers keep to this: parse passes it only
// unquoted tokens, which always hold at least one character, and reads_as_number checks for empty
// text first.
bool is_integer_text(const std::string& t)
{
    // An optional sign, then digits only. "-12" passes, while "-", "1.0" and "12a" fail. A lone
    // sign is refused at the size check below.
    size_t i = (t[0] == '+' || t[0] == '-') ? 1 : 0;
    if (i == t.size()) return false;
    for (; i < t.size(); i++)
        if (!std::isdigit(static_cast<unsigned char>(t[i]))) return false;
    return true;
}

// Decimal numbers only: "inf", "nan" and hexadecimal stay symbols, as in Max.
bool is_float_text(const std::string& t)
{
    size_t i = (t[0] == '+' || t[0] == '-') ? 1 : 0;
    // Digits on both sides of the point count together, so "5." and ".5" pass. A bare "." has none
    // and fails at the check below.
    size_t digits = 0;
    while (i < t.size() && std::isdigit(static_cast<unsigned char>(t[i]))) i++, digits++;
    if (i < t.size() && t[i] == '.') {
        i++;
        while (i < t.size() && std::isdigit(static_cast<unsigned char>(t[i]))) i++, digits++;
    }
    if (digits == 0) return false;
    // An exponent needs at least one digit after its optional sign. "1e5" and "2.5E-3" pass; "1e"
    // and "1e+" fail.
    if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
        i++;
        if (i < t.size() && (t[i] == '+' || t[i] == '-')) i++;
        size_t exp_digits = 0;
        while (i < t.size() && std::isdigit(static_cast<unsigned char>(t[i]))) i++, exp_digits++;
        if (exp_digits == 0) return false;
    }
    // Any character left over makes the token a symbol, as with "1.5.2" or "3x".
    return i == t.size();
}

t_atom long_atom(t_atom_long v)
{
    t_atom a{};
    a.a_type = A_LONG;
    a.a_w.w_long = v;
    return a;
}

t_atom float_atom(double v)
{
    t_atom a{};
    atom_setfloat(&a, v);
    return a;
}

t_atom sym_atom(t_symbol* s)
{
    t_atom a{};
    atom_setsym(&a, s);
    return a;
}

// %g drops a trailing ".0", so a point is added when the text has none. That way 3.0 prints as
// "3." and reads back as a float, not an int. Text holding 'e', 'i' or 'n', such as "1e+20", "inf"
// or "nan", is left as %g wrote it.
std::string format_float(double v)
{
    char buf[64];
    std::snprintf(buf, sizeof buf, "%g", v);
    std::string t = buf;
    if (t.find_first_of(".ein") == std::string::npos) t += '.';
    return t;
}

}  // namespace

// Whitespace outside double quotes ends a token. Quotes join words and are themselves dropped, and
// any token that had a quote becomes a symbol even if it reads as a number. For example, '"Grain
// Size" 500' gives the symbol Grain Size and the long 500, while '"500"' gives the symbol 500. A
// quote left open runs to the end of the text.
std::vector<t_atom> Host::parse(const std::string& text)
{
    std::vector<t_atom> atoms;
    size_t i = 0;
    const size_t n = text.size();
    auto space = [&](size_t k) { return std::isspace(static_cast<unsigned char>(text[k])) != 0; };
    while (i < n) {
        if (space(i)) {
            i++;
            continue;
        }
        std::string token;
        bool quoted = false;
        bool in_quotes = false;
        while (i < n && (in_quotes || !space(i))) {
            if (text[i] == '"') {
                in_quotes = !in_quotes;
                quoted = true;
            } else {
                token += text[i];
            }
            i++;
        }
        if (!quoted && is_integer_text(token)) {
            errno = 0;
            long long v = std::strtoll(token.c_str(), nullptr, 10);
            // An integer too large for long long sets ERANGE and is kept as a float instead:
            // "99999999999999999999" becomes 1e+20.
            atoms.push_back(errno == ERANGE ? float_atom(std::strtod(token.c_str(), nullptr)) : long_atom(v));
        } else if (!quoted && is_float_text(token)) {
            atoms.push_back(float_atom(std::strtod(token.c_str(), nullptr)));
        } else {
            atoms.push_back(sym_atom(symbol(token)));
        }
    }
    return atoms;
}

// A comma outside quotes ends a message. Quote characters are kept so that parse can still group
// by them, and each message is then trimmed of whitespace at both ends.
std::vector<std::string> split_messages(const std::string& text)
{
    std::vector<std::string> messages(1);
    bool in_quotes = false;
    for (char c : text) {
        if (c == '"') in_quotes = !in_quotes;
        if (c == ',' && !in_quotes) messages.emplace_back();
        else messages.back() += c;
    }
    for (std::string& m : messages) {
        auto space = [](unsigned char c) { return std::isspace(c) != 0; };
        m.erase(std::find_if_not(m.rbegin(), m.rend(), space).base(), m.end());
        m.erase(m.begin(), std::find_if_not(m.begin(), m.end(), space));
    }
    // Empty pieces are dropped only when there are several: "a,,b" gives a and b. An empty or
    // all-space text stays one empty message, which Host::message reads as bang.
    if (messages.size() > 1)
        messages.erase(std::remove(messages.begin(), messages.end(), std::string()), messages.end());
    return messages;
}

bool reads_as_number(const std::string& word)
{
    return !word.empty() && (is_integer_text(word) || is_float_text(word));
}

// When the text is longer than `bytes`, text[bytes] is the first byte cut. Stepping back over
// UTF-8 continuation bytes keeps a character whole by cutting before it. For "aé" (3 bytes) with
// bytes 2, index 2 is é's second byte, so the cut moves to 1 and gives "a" plus the mark.
std::string cut_text(const std::string& text, size_t bytes, const char* mark)
{
    if (text.size() <= bytes) return text;
    // Back over continuation bytes (10xxxxxx) to the start of the character
    // that would be cut.
    while (bytes > 0 && (static_cast<unsigned char>(text[bytes]) & 0xC0) == 0x80) bytes--;
    return text.substr(0, bytes) + mark;
}

// Atoms are joined by single spaces. A symbol that is empty or holds a space, tab or newline is
// quoted so that parse reads it back as one word, and a null symbol shows as "".
std::string format_atoms(const std::vector<t_atom>& atoms)
{
    std::string out;
    for (const t_atom& a : atoms) {
        if (!out.empty()) out += ' ';
        switch (a.a_type) {
            case A_LONG: out += std::to_string(a.a_w.w_long); break;
            case A_FLOAT: out += format_float(a.a_w.w_float); break;
            case A_SYM: {
                std::string name = a.a_w.w_sym ? a.a_w.w_sym->s_name : "";
                bool quote = name.empty() || name.find_first_of(" \t\n") != std::string::npos;
                out += quote ? "\"" + name + "\"" : name;
                break;
            }
            default: out += "(nothing)"; break;
        }
    }
    return out;
}

}  // namespace maxhost
