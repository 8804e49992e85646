// Hostile messages to a running Tolvane47~: no arguments, wrong types, huge
// and non-finite values, very long symbols, thousands of atoms, methods that
// text must not reach, the meter's own name and unknown names. Each one: no
// crash and no sanitizer report, the console line that Max would print (or
// none), and audio that goes on, bounded, with the object still answering.

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "validation_support.h"

using namespace tolvane_test;

namespace {

struct Hostile {
    const char* what;
    std::string text;     // message-box text; the atom "{nan}" becomes a NaN float
    const char* console;  // a line holding this, or nullptr for no line at all
    bool hostError = false;  // said by the host itself rather than the object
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
    static const std::vector<Hostile> all = {
        {"control without arguments", "Gain", nullptr},
        {"polyphony without arguments", "polyphony", "monophonic DSP"},
        {"mute without arguments", "mute", nullptr},
        {"symbol for a control's value", "Gain foo", "Gain: \"foo\" is not a number", true},
        {"symbol for a value by path", "/Tolvane47/Gain foo", "/Tolvane47/Gain: \"foo\" is not a number", true},
        {"symbol for mute", "mute foo", nullptr},
        {"float for mute", "mute 0.5", nullptr},
        {"symbol for polyphony", "polyphony foo", "monophonic DSP"},
        {"huge value", "Freq 1e308", nullptr},
        {"positive infinity", "Res 1e999", nullptr},
        {"negative infinity", "\"Grain Size\" -1e999", nullptr},
        {"integer beyond 64 bits", "Speed 123456789012345678901234567890", nullptr},
        {"NaN", "Crounch {nan}", "Crounch: NaN argument", true},
        {"huge voice count", "polyphony 2147483647", "polyphony: more than 1024 voices", true},
        {"voice count that wraps negative", "polyphony 2147483648", "monophonic DSP"},
        {"negative voice count", "polyphony -5", "monophonic DSP"},
        {"very long symbol as a value", "Gain " + repeated("x", 100000), "is not a number", true},
        {"very long unknown name", repeated("y", 100000) + " 1", "Unknown parameter : yyyyyyyy"},
        {"name ending in digits at the int limit", "Gain2147483647 1 2", "would pass the int limit", true},
        {"name ending in a huge digit run", "Gain" + repeated("9", 40) + " 1 2", "Unknown parameter : Gain999"},
        {"thousands of atoms to a control", "Gain" + atoms(5000), nullptr},
        {"thousands of atoms by path", "/Tolvane47/Res" + atoms(5000), nullptr},
        {"thousands of atoms to an unknown name", "Nope7" + atoms(3000), "Unknown parameter : Nope7"},
        {"more atoms than the architecture counts", "Gain" + atoms(40000), "too many atoms", true},
        {"A_CANT method as text: dsp64", "dsp64", "doesn't understand \"dsp64\"", true},
        {"A_CANT method as text: assist", "assist 1 0", "doesn't understand \"assist\"", true},
        {"A_CANT method as text: dblclick", "dblclick", "doesn't understand \"dblclick\"", true},
        {"the meter's label", "level 5", "Unknown parameter : level"},
        {"the meter's path", "/Tolvane47/level 5", "Unknown parameter : /Tolvane47/level"},
        {"unknown name", "Volume 0.5", "Unknown parameter : Volume"},
        {"empty name", "\"\" 1", "Unknown parameter : "},
        {"format directives in a name", "%s%n%x 1", "Unknown parameter : %s%n%x"},
        {"a bare number", "5", "Unknown parameter : int"},
        {"a bare list", "1 2 3", "Unknown parameter : list"},
        {"bang", "", "Unknown parameter : bang"},
    };
    return all;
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

    const auto& console = patch.host.console();
    if (!h.console) {
        for (const auto& line : console) ADD_FAILURE() << "unexpected console line: " << line.text.substr(0, 200);
    } else {
        bool found = false;
        for (const auto& line : console)
            found = found || (line.text.find(h.console) != std::string::npos && line.error == h.hostError);
        EXPECT_TRUE(found) << "no " << (h.hostError ? "host error" : "post") << " holding \"" << h.console << "\"";
    }

    // Audio goes on, bounded; the object still answers, and after "init"
    // it sounds again (no message above leaves it muted or polyphonic).
    EXPECT_TRUE(patch.run(50));
    patch.host.clear_logs();
    patch.host.send(patch.object, "dump");
    int lists = 0;
    for (const auto& m : patch.host.outlet_log()) lists += m.outlet == 2 && m.selector == "list" && !m.during_audio;
    EXPECT_EQ(lists, 8);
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
