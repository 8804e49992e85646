// Hostile messages to a running Tolvane47~: no arguments, wrong types, huge
// and non-finite values, very long symbols, thousands of atoms, methods that
// text must not reach, the meter's own name and unknown names. Each one: no
// crash and no sanitizer report, the console line that Max would print (or
// none), the value a control has afterwards, and audio that goes on,
// bounded, with the object still answering.

#include <cmath>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "external_support.h"
#include "validation_support.h"

using namespace tolvane_test;

namespace {

struct Hostile {
    const char* what;
    std::string text;                  // message-box text; the atom "{nan}" becomes a NaN float
    std::vector<std::string> console;  // every line it prints, in order
    bool hostError;                    // said by the host itself rather than the object
    const char* label;                 // a control to look at afterwards
    float after;                       // its value then
};

std::string repeated(const std::string& s, int n)
{
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

std::string atoms(int n)
{
    std::string out;
    for (int i = 0; i < n; ++i) out += " " + std::to_string(i % 100) + ".5";
    return out;
}

const std::vector<Hostile>& hostile()
{
    using Lines = std::vector<std::string>;
    const float gain = 0.2f;  // "Gain" as it starts: the message changed nothing
    static const std::vector<Hostile> all = {
        // A control named alone is pressed like a button: 0, 1, then 0, each
        // clamped to the range.
        {"control without arguments", "Gain", {}, false, "Gain", 0.0f},
        {"control without arguments, clamped", "Freq", {}, false, "Freq", 20.0f},
        {"polyphony without arguments", "polyphony", {"monophonic DSP"}, false, "Gain", gain},
        {"mute without arguments", "mute", {}, false, "Gain", gain},
        // The architecture would read a word as a number: the host refuses it.
        {"symbol for a control's value", "Gain foo", {"Gain: \"foo\" is not a number"}, true, "Gain", gain},
        {"symbol for a value by path", "/Tolvane47/Gain foo", {"/Tolvane47/Gain: \"foo\" is not a number"}, true,
         "Gain", gain},
        {"symbol after a control's value", "Freq 100 foo", {"Freq: \"foo\" is not a number"}, true, "Freq", 440.0f},
        {"symbol for mute", "mute foo", {}, false, "Gain", gain},
        {"float for mute", "mute 1.0", {}, false, "Gain", gain},  // a number that would mute, not an integer
        {"symbol for polyphony", "polyphony foo", {"monophonic DSP"}, false, "Gain", gain},
        {"huge value", "Freq 1e308", {}, false, "Freq", 5000.0f},
        {"positive infinity", "Res 1e999", {}, false, "Res", 0.995f},
        {"negative infinity", "\"Grain Size\" -1e999", {}, false, "Grain Size", 100.0f},
        {"integer beyond 64 bits", "Speed 123456789012345678901234567890", {}, false, "Speed", 20.0f},
        {"NaN", "Crounch {nan}", {"Crounch: NaN argument"}, true, "Crounch", 0.0f},
        {"huge voice count", "polyphony 2147483647", {"polyphony: more than 1024 voices"}, true, "Gain", gain},
        {"voice count that wraps negative", "polyphony 2147483648", {"monophonic DSP"}, false, "Gain", gain},
        {"negative voice count", "polyphony -5", {"monophonic DSP"}, false, "Gain", gain},
        {"very long symbol as a value", "Gain " + repeated("x", 100000),
         {"Gain: \"" + repeated("x", 64) + "…\" is not a number"}, true, "Gain", gain},
        {"very long unknown name", repeated("y", 100000) + " 1", {"Unknown parameter : " + repeated("y", 100000)},
         false, "Gain", gain},
        {"name ending in digits at the int limit", "Gain2147483647 1 2",
         {"Gain2147483647: numbering 2 atoms from 2147483647 would pass the int limit"}, true, "Gain", gain},
        // A name ending in digits numbers the values of a list (Nope7, Nope8
        // and on); each value that names no control prints a line.
        {"name ending in a huge digit run", "Gain" + repeated("9", 40) + " 1 2",
         Lines(2, "Unknown parameter : Gain" + repeated("9", 40)), false, "Gain", gain},
        // A label takes the first value of a list, a path each one in turn.
        {"thousands of atoms to a control", "Gain" + atoms(5000), {}, false, "Gain", 0.5f},
        {"thousands of atoms by path", "/Tolvane47/Res" + atoms(5000), {}, false, "Res", 0.995f},
        {"thousands of atoms to an unknown name", "Nope7" + atoms(3000), Lines(3000, "Unknown parameter : Nope7"),
         false, "Gain", gain},
        {"more atoms than the architecture counts", "Gain" + atoms(40000), {"too many atoms in \"Gain\""}, true,
         "Gain", gain},
        {"A_CANT method as text: dsp64", "dsp64", {"doesn't understand \"dsp64\""}, true, "Gain", gain},
        {"A_CANT method as text: assist", "assist 1 0", {"doesn't understand \"assist\""}, true, "Gain", gain},
        {"A_CANT method as text: dblclick", "dblclick", {"doesn't understand \"dblclick\""}, true, "Gain", gain},
        {"the meter's label", "level 5", {"Unknown parameter : level"}, false, "Gain", gain},
        {"the meter's path", "/Tolvane47/level 5", {"Unknown parameter : /Tolvane47/level"}, false, "Gain", gain},
        {"unknown name", "Volume 0.5", {"Unknown parameter : Volume"}, false, "Gain", gain},
        {"unknown name without arguments", "Foo", {"Unknown parameter : Foo"}, false, "Gain", gain},
        {"empty name", "\"\" 1", {"Unknown parameter : "}, false, "Gain", gain},
        {"format directives in a name", "%s%n%x 1", {"Unknown parameter : %s%n%x"}, false, "Gain", gain},
        {"a bare number", "5", {"Unknown parameter : int"}, false, "Gain", gain},
        {"a bare list", "1 2 3", {"Unknown parameter : list"}, false, "Gain", gain},
        {"bang", "", {"Unknown parameter : bang"}, false, "Gain", gain},
    };
    return all;
}

// A case by its description rather than its bytes.
void PrintTo(const Hostile& h, std::ostream* os) { *os << h.what; }

// A few console lines, cut short, for a failure message.
std::string shortened(const std::vector<std::string>& lines)
{
    std::string out = std::to_string(lines.size()) + " line(s)";
    for (size_t i = 0; i < lines.size() && i < 3; ++i) out += "\n  " + lines[i].substr(0, 100);
    return out;
}

// The text as atoms, with "{nan}" as a NaN float.
std::vector<t_atom> parsed(maxhost::Host& host, const std::string& text)
{
    std::vector<t_atom> a = host.parse(text);
    for (t_atom& x : a)
        if (x.a_type == A_SYM && std::string(x.a_w.w_sym->s_name) == "{nan}")
            atom_setfloat(&x, std::numeric_limits<double>::quiet_NaN());
    return a;
}

class Messages : public ::testing::TestWithParam<Hostile> {};

TEST_P(Messages, AreSurvivedAndAnsweredAsMaxWould)
{
    const Hostile& h = GetParam();
    Patch patch;
    ASSERT_TRUE(patch.run(20));
    patch.host.clear_logs();

    std::vector<t_atom> a = parsed(patch.host, h.text);
    if (a.empty()) {
        patch.host.send(patch.object, "");
    } else if (a[0].a_type == A_SYM) {
        patch.host.send(patch.object, a[0].a_w.w_sym, {a.begin() + 1, a.end()});
    } else {
        patch.host.send(patch.object, patch.host.symbol(a.size() > 1 ? "list" : "int"), a);
    }

    std::vector<std::string> printed;
    for (const auto& line : patch.host.console()) {
        printed.push_back(line.text);
        EXPECT_EQ(line.error, h.hostError) << line.text.substr(0, 100);
    }
    EXPECT_TRUE(printed == h.console) << "printed " << shortened(printed) << "\nexpected " << shortened(h.console);

    // Audio goes on, bounded; the object still answers, with the control's
    // value; after "init" it sounds again (no message above leaves it muted
    // or polyphonic).
    EXPECT_TRUE(patch.run(50));
    patch.host.clear_logs();
    patch.host.send(patch.object, "dump");
    int lists = 0;
    double after = std::nan("");
    for (const auto& m : patch.host.outlet_log()) {
        if (m.outlet != 2 || m.selector != "list" || m.during_audio) continue;
        ++lists;
        if (m.atoms[0].a_w.w_sym->s_name == path_of(h.label)) after = m.atoms[1].a_w.w_float;
    }
    EXPECT_EQ(lists, 8);
    EXPECT_EQ(float(after), h.after) << h.label;
    patch.host.send(patch.object, "init");
    EXPECT_TRUE(patch.run(200));
    EXPECT_TRUE(patch.sounds(50));
}

std::string caseName(const ::testing::TestParamInfo<Hostile>& info)
{
    std::string name;
    for (const char* p = info.param.what; *p; ++p)
        name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
    return name;
}

INSTANTIATE_TEST_SUITE_P(Hostile, Messages, ::testing::ValuesIn(hostile()), caseName);

}  // namespace

// The host's guards against the architecture's faults refuse no more than
// they must: "init" only while the saved-values table holds the "Panic"
// zone of a freed polyphonic DSP, "polyphony" only past the voice limit.
TEST(Guards, RefuseOnlyWhatWouldHarm)
{
    struct Step {
        const char* message;
        bool refused;
    };
    const Step steps[] = {
        {"init", false},          {"polyphony 1", false}, {"init", false},
        {"polyphony 2", false},   {"init", false},        {"polyphony 0", false},
        {"init", true},           {"polyphony 1", false}, {"init", true},
        {"polyphony 3", false},   {"init", false},        {"polyphony 1025", true},
        {"init", false},          {"polyphony 1024", false}, {"polyphony -1", false},
        {"init", true},
    };
    Patch patch;
    for (const Step& s : steps) {
        SCOPED_TRACE(s.message);
        patch.host.clear_logs();
        patch.host.send(patch.object, s.message);
        bool hostError = false;
        for (const auto& line : patch.host.console()) hostError = hostError || line.error;
        EXPECT_EQ(hostError, s.refused);
        int lists = 0;
        for (const auto& m : patch.host.outlet_log()) lists += m.outlet == 2;
        // "init" answers with its lists (one more, "Panic", when polyphonic).
        if (std::string(s.message) == "init") {
            EXPECT_EQ(lists > 0, !s.refused);
        }
        EXPECT_TRUE(patch.run(2));
    }
}
