// The messages that the Faust Max/MSP architecture would mishandle, and why.
//
// Harm, refused by the host whenever such a message is sent:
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
//
// Not taken, though harmless, judged by unfit() before a message is sent:
// - A control's name alone is taken as a button press that ends at 0: a
//   slider drops to its minimum. Several values set the first by label and
//   the last by path. A control takes one number.
// - A name ending in a digit, with no value, is taken as an empty list of
//   numbered controls: nothing happens and nothing is posted.
// - "mute" acts only on an integer, and "polyphony" reads the integer view
//   of its first atom whatever it holds (in Max a float's bits): each takes
//   one integer. "init" and "dump" take nothing.

#include "maxhost/faust_guards.h"

#include <nlohmann/json.hpp>

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <stdexcept>

namespace maxhost {

namespace {

// Names and words are cut to this in the errors: a message may be huge.
std::string shown(const std::string& text) { return cut_text(text, 64, "…"); }

// The input controls among the items of a description's "ui" list, groups
// walked into.
void add_controls(const nlohmann::json& items, bool short_names, std::set<std::string>& names)
{
    static const std::set<std::string> inputs = {"hslider", "vslider", "nentry", "button", "checkbox"};
    for (const nlohmann::json& item : items) {
        if (item.contains("items")) add_controls(item.at("items"), short_names, names);
        if (!inputs.count(item.value("type", ""))) continue;
        names.insert(item.at("label").get<std::string>());
        names.insert(item.at("address").get<std::string>());
        if (short_names) names.insert(item.at("shortname").get<std::string>());
    }
}

}  // namespace

FaustGuards::FaustGuards(Host& host)
    : host_(host),
      polyphony_(host.symbol("polyphony")),
      init_(host.symbol("init")),
      dump_(host.symbol("dump")),
      mute_(host.symbol("mute")),
      anything_(host.symbol("anything"))
{
    host_.guard_messages(this);
}

FaustGuards::~FaustGuards() { host_.guard_messages(nullptr); }

void FaustGuards::forget(t_object* x) { rebuilds_.erase(x); }

const FaustGuards::Rebuilds* FaustGuards::rebuilds_of(t_object* x) const
{
    auto it = rebuilds_.find(x);
    return it == rebuilds_.end() ? nullptr : &it->second;
}

std::string FaustGuards::harm(t_object* x, t_symbol* s, long ac, const t_atom* av) const
{
    if (!host_.responds_to(x, polyphony_)) return "";
    const std::string name = s->s_name;
    if (ac > std::numeric_limits<short>::max()) return "too many atoms in \"" + shown(name) + "\"";
    for (long i = 0; i < ac; i++)
        if (av[i].a_type == A_FLOAT && std::isnan(av[i].a_w.w_float)) return shown(name) + ": NaN argument";

    const bool control = !host_.responds_to(x, s);
    for (long i = 0; control && i < ac; i++)
        if (av[i].a_type == A_SYM) return shown(name) + ": \"" + shown(av[i].a_w.w_sym->s_name) + "\" is not a number";
    if (ac >= 2 && control && name.find_first_of("0123456789") != std::string::npos) {
        size_t run = name.size();
        while (run > 0 && (std::isdigit(static_cast<unsigned char>(name[run - 1])) || name[run - 1] == ' ')) run--;
        // The architecture calls atoi, which glibc defines as (int) strtol:
        // a run out of long's range saturates, and the cast keeps the low
        // 32 bits. The same, spelt out, without atoi's undefined overflow.
        const int first = int(std::strtol(name.c_str() + run, nullptr, 10));
        if (first > long(std::numeric_limits<int>::max()) - (ac - 1))
            return shown(name) + ": numbering " + std::to_string(ac) + " atoms from " + std::to_string(first) +
                   " would pass the int limit";
    }

    const Rebuilds* r = rebuilds_of(x);
    if (s == polyphony_) {
        if (ac > 0 && av[0].a_type == A_LONG && int(av[0].a_w.w_long) > kMaxVoices)
            return "polyphony: more than " + std::to_string(kMaxVoices) + " voices";
    } else if (s == init_ && r && r->stale_panic) {
        return "init: refused after a rebuild from several voices to one (it would write into the freed DSP)";
    }
    return "";
}

std::string FaustGuards::refuse(t_object* x, t_symbol* s, long ac, const t_atom* av)
{
    std::string why = harm(x, s, ac, av);
    if (why.empty() && s == polyphony_ && host_.responds_to(x, polyphony_)) record_rebuild(x, ac, av);
    return why;
}

void FaustGuards::record_rebuild(t_object* x, long ac, const t_atom* av)
{
    // The architecture reads the long view of av[0] as an int: the host
    // makes that 0 for a float or a symbol, and for the spare atom it
    // passes when there is none.
    const int voices = int(ac > 0 && av[0].a_type == A_LONG ? av[0].a_w.w_long : 0);
    Rebuilds& r = rebuilds_[x];
    if (voices >= 2) r.stale_panic = false;
    else if (r.voices >= 2) r.stale_panic = true;
    r.voices = voices;
    r.rebuilt = true;
}

std::string FaustGuards::unfit(t_object* x, const FaustControls& controls, t_symbol* s, long ac,
                               const t_atom* av) const
{
    if (!host_.responds_to(x, polyphony_)) return "";
    const std::string name = s->s_name;
    // "anything" is the control handler itself: as a selector, a name.
    const bool message = s != anything_ && host_.responds_to(x, s);
    if (!message && !controls.has(name)) return shown(name) + ": no such control or message";
    std::string why = harm(x, s, ac, av);
    if (!why.empty()) return why;
    const bool one_integer = ac == 1 && av[0].a_type == A_LONG;
    if (!message && ac != 1) return shown(name) + ": takes one number";
    if ((s == polyphony_ || s == mute_) && !one_integer) return name + ": takes one integer";
    if ((s == init_ || s == dump_) && ac != 0) return name + ": takes no arguments";
    return "";
}

FaustControls FaustGuards::controls(t_object* x, const std::string& json) const
{
    const Rebuilds* r = rebuilds_of(x);
    FaustControls c;
    try {
        add_controls(nlohmann::json::parse(json).at("ui"), !(r && r->rebuilt), c.names_);
    } catch (const nlohmann::json::exception& e) {
        throw std::invalid_argument(std::string("not a Faust JSON description: ") + e.what());
    }
    return c;
}

int FaustGuards::voices(t_object* x) const
{
    const Rebuilds* r = rebuilds_of(x);
    return r ? r->voices : 0;
}

}  // namespace maxhost
