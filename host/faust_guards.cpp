// The messages that the Faust Max/MSP architecture would mishandle, and why.
//
// - Its message handlers take the atom count as a short: a longer message
//   would reach them with a wrong count.
// - The control tables clamp a value to its range with comparisons, which a
//   NaN passes: in a zone, it leaves the DSP's smoothers NaN, and the object
//   silent, until a rebuild. Max's text cannot make a NaN, but other objects
//   can; a NaN float atom is refused.
// - A control's value is read through the number views of its atom whatever
//   the atom holds: in Max a word sets the control from the bits of the
//   symbol's address, in the stand-in host from 0 ("Freq foo" to its minimum,
//   "Gain loud" to silence), and in a list it stops the list part-way. A word
//   among the arguments of a message that goes to the control handler (one
//   the class has no method of its own for) is refused.
// - A name holding a digit, with several atoms, is taken as a list of
//   controls numbered from the name's trailing number (atoi of its trailing
//   run of digits and spaces), in int: a count that would pass INT_MAX
//   overflows, and is refused.
// - "polyphony" n makes all n voices at once and catches no failed
//   allocation: more than kMaxVoices is refused.
// - A DSP of two or more voices adds a "Panic" button, whose zone the table
//   of saved values keeps after a rebuild to one instance or voice; "init"
//   would then write into the freed DSP, so it is refused until a rebuild to
//   two or more voices makes the saved zone a live one again.

#include "maxhost/faust_guards.h"

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace maxhost {

namespace {

// Names and words are cut to this in the errors: a message may be huge.
std::string shown(const std::string& text) { return text.substr(0, 64); }

}  // namespace

FaustGuards::FaustGuards(Host& host)
    : host_(host), polyphony_(host.symbol("polyphony")), init_(host.symbol("init"))
{
    host_.guard_messages(this);
}

FaustGuards::~FaustGuards() { host_.guard_messages(nullptr); }

void FaustGuards::forget(t_object* x) { rebuilds_.erase(x); }

std::string FaustGuards::refuse(t_object* x, t_symbol* s, long ac, const t_atom* av)
{
    if (!host_.responds_to(x, polyphony_)) return "";
    const std::string name = s->s_name;
    if (ac > std::numeric_limits<short>::max()) return "too many atoms in \"" + name + "\"";
    for (long i = 0; i < ac; i++)
        if (av[i].a_type == A_FLOAT && std::isnan(av[i].a_w.w_float)) return shown(name) + ": NaN argument";

    const bool control = !host_.responds_to(x, s);
    for (long i = 0; control && i < ac; i++)
        if (av[i].a_type == A_SYM) return shown(name) + ": \"" + shown(av[i].a_w.w_sym->s_name) + "\" is not a number";
    if (ac >= 2 && control && name.find_first_of("0123456789") != std::string::npos) {
        size_t run = name.size();
        while (run > 0 && (std::isdigit(static_cast<unsigned char>(name[run - 1])) || name[run - 1] == ' ')) run--;
        const long first = std::atoi(name.c_str() + run);
        if (first > long(std::numeric_limits<int>::max()) - (ac - 1))
            return shown(name) + ": numbering " + std::to_string(ac) + " atoms from " + std::to_string(first) +
                   " would pass the int limit";
    }

    Rebuilds& r = rebuilds_[x];
    if (s == polyphony_) {
        // The architecture reads the long view of av[0] as an int: the host
        // makes that 0 for a float or a symbol, and for the spare atom it
        // passes when there is none.
        const int voices = int(ac > 0 && av[0].a_type == A_LONG ? av[0].a_w.w_long : 0);
        if (voices > kMaxVoices) return "polyphony: more than " + std::to_string(kMaxVoices) + " voices";
        if (voices >= 2) r.stale_panic = false;
        else if (r.voices >= 2) r.stale_panic = true;
        r.voices = voices;
    } else if (s == init_ && r.stale_panic) {
        return "init: refused after a rebuild from several voices to one (it would write into the freed DSP)";
    }
    return "";
}

}  // namespace maxhost
