// mydsp describing itself: its control layout to a UI, its metadata to a Meta.

#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "dsp_support.h"
#include "ui_recorder.h"

using namespace tolvane_test;

namespace {

// A zone named by its offset in `d`, so that records of two instances
// compare equal exactly when only addresses differ.
std::string at(const mydsp& d, const FAUSTFLOAT* zone)
{
    // The zone's byte offset from the start of `d`, e.g. a zone 24 bytes into the object gives
    // "@24", so two instances with equal layouts give equal names.
    return "@" + std::to_string(reinterpret_cast<const char*>(zone) - reinterpret_cast<const char*>(&d));
}

// Nine significant digits tell any two floats apart, so 0.2f shows as 0.200000003 rather than 0.2,
// and the expected lines pin exact bits.
std::string num(FAUSTFLOAT v)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.9g", double(v));
    return text;
}

// Every UI call as one line.
std::vector<std::string> describe(mydsp& d)
{
    std::vector<std::string> lines;
    for (const UiCall& c : ui_calls_of(d)) {
        std::string line = c.kind;
        // A declare line carries the zone, the key and the value, which may be empty, as in
        // "declare @N 1=".
        if (c.kind == "declare") {
            line += " " + at(d, c.zone) + " " + c.label + "=" + c.value;
        } else if (c.kind != "close") {
            line += " " + c.label;
            if (c.zone) line += " " + at(d, c.zone);
            // A bargraph has only a range, so it gets min and max; a slider also gets its initial
            // value and step.
            if (c.meter) line += " " + num(c.min) + " " + num(c.max);
            else if (c.zone) line += " " + num(c.init) + " " + num(c.min) + " " + num(c.max) + " " + num(c.step);
        }
        lines.push_back(line);
    }
    return lines;
}

}  // namespace

// Zones are named through `z`, by their offsets in this instance, so the list checks order, labels
// and ranges.
TEST(ControlLayout, NineteenCallsInOrder)
{
    auto d = std::make_unique<mydsp>();
    const auto z = [&](const FAUSTFLOAT& zone) { return at(*d, &zone); };
    const std::vector<std::string> expected = {
        "vgroup Tolvane47",
        "declare " + z(d->gainZone) + " 1=",
        "hslider Gain " + z(d->gainZone) + " 0.200000003 0 1 0.00999999978",
        "declare " + z(d->freqZone) + " 2=",
        "hslider Freq " + z(d->freqZone) + " 440 20 5000 1",
        "declare " + z(d->resZone) + " 3=",
        "hslider Res " + z(d->resZone) + " 0.800000012 0 0.995000005 0.00100000005",
        "declare " + z(d->crounchZone) + " 4=",
        "hslider Crounch " + z(d->crounchZone) + " 0 0 1 0.00999999978",
        "declare " + z(d->grainSizeZone) + " 5=",
        "hslider Grain Size " + z(d->grainSizeZone) + " 200 100 2205 1",
        "declare " + z(d->speedZone) + " 6=",
        "declare " + z(d->speedZone) + " unit=Hz",
        "hslider Speed " + z(d->speedZone) + " 10 1 20 9.99999975e-05",
        "declare " + z(d->probaZone) + " 7=",
        "declare " + z(d->probaZone) + " unit=%",
        "hslider Proba " + z(d->probaZone) + " 70 50 100 1",
        "hbargraph level " + z(d->levelZone) + " -96 10",
        "close",
    };
    EXPECT_EQ(describe(*d), expected);
    // Describing writes nothing, not even the initial values.
    EXPECT_EQ(nonZeroMembers(*d), std::vector<std::string>{});
}

TEST(ControlLayout, InitialValuesAreTheResetValues)
{
    // The declared initial values, written through the zones by a UI, must be
    // the same bits instanceResetUserInterface writes.
    mydsp described, reset;
    // Meters are skipped, since they declare no initial value; each slider gets the value it
    // declares, as a UI would write it.
    for (const UiCall& c : controls_of(described))
        if (!c.meter) *c.zone = c.init;
    reset.instanceResetUserInterface();
    EXPECT_EQ(differingMembers(described, reset), std::vector<std::string>{});
}

TEST(Metadata, TwentyNinePairsInByteOrder)
{
    mydsp fresh;
    const auto p = metadata_of(fresh);
    // 29 pairs in all, with "author" first and "version" last.
    ASSERT_EQ(p.size(), 29u);
    EXPECT_EQ(p.front().first, "author");
    EXPECT_EQ(p.back().first, "version");
    // Strictly increasing keys mean the pairs are sorted by byte and no key comes twice.
    for (size_t i = 1; i < p.size(); ++i) EXPECT_LT(p[i - 1].first, p[i].first) << p[i].first;

    // With no key repeated, the map holds every pair, for lookup by key.
    std::map<std::string, std::string> m(p.begin(), p.end());
    const std::map<std::string, std::string> fixed = {
        {"basics_lib_name", "Faust Basic Element Library"},
        {"basics_lib_version", "0.1"},
        {"compilation_options", "-single -scal -I libraries/ -I project/ -lang wasm"},
        {"filename", "Tolvane47.dsp"},
        {"filters_lib_name", "Faust Filters Library"},
        {"filters_lib_pole_license", "MIT-style STK-4.3 license"},
        {"library_path", "FaustDSP"},
        {"license", "BSD"},
        {"maths_lib_license", "LGPL with exception"},
        {"maths_lib_name", "Faust Math Library"},
        {"maths_lib_version", "2.1"},
        {"name", "Tolvane47"},
        {"noises_lib_name", "Faust Noise Generator Library"},
        {"noises_lib_version", "0.0"},
        {"signals_lib_name", "Faust Signal Routing Library"},
        {"signals_lib_version", "0.0"},
        {"vaeffects_lib_moog_vcf_license", "MIT-style STK-4.3 license"},
        {"vaeffects_lib_name", "Faust Virtual Analog Filter Effect Library"},
        {"vaeffects_lib_version", "0.0"},
        {"version", "1.03"},
    };
    for (const auto& [key, value] : fixed) EXPECT_EQ(m[key], value) << key;
    // Other libraries declare a version, but the filters library must not.
    for (const char* absent : {"options", "nvoices", "midi", "filters_lib_version"}) EXPECT_EQ(m.count(absent), 0u);

    // Texts that recur are one text.
    EXPECT_EQ(m["filters_lib_lowpass0_highpass1"], m["filters_lib_pole_copyright"]);
    EXPECT_EQ(m["filters_lib_lowpass0_highpass1"], m["vaeffects_lib_moog_vcf_copyright"]);
    EXPECT_EQ(m["filters_lib_pole_author"], m["vaeffects_lib_moog_vcf_author"]);
    EXPECT_EQ(m["maths_lib_author"], m["maths_lib_copyright"]);

    // Every text can be quoted into JSON as it stands.
    for (const auto& [key, value] : p) {
        // Both key and value are checked.
        for (const std::string& text : {key, value}) {
            EXPECT_FALSE(text.empty());
            // Only printable ASCII from 0x20 to 0x7e passes, without a double quote or backslash,
            // which are the two characters a JSON string would need escaped.
            for (unsigned char c : text) EXPECT_TRUE(c >= 0x20 && c < 0x7f && c != '"' && c != '\\') << text;
        }
    }
}
