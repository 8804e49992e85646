// Recorders of what a DSP describes: every UI call in order, every metadata
// pair in order. The describe tests read the whole record; the external's
// tests and its model read the controls out of it.

#ifndef TOLVANE47_TESTS_UI_RECORDER_H
#define TOLVANE47_TESTS_UI_RECORDER_H

#include <string>
#include <utility>
#include <vector>

#include "faust/dsp/dsp.h"
#include "faust/gui/UI.h"
#include "faust/gui/meta.h"

namespace tolvane_test {

// One UI call. `kind` is the call's name as the JSON description spells it
// ("vgroup" for openVerticalBox, "hslider", "hbargraph", ...), or "close"
// and "declare"; a declaration keeps its key in `label` and its value in
// `value`. Ranges are 0 where the call has none.
struct UiCall {
    std::string kind, label, value;
    FAUSTFLOAT* zone = nullptr;
    FAUSTFLOAT init = 0, min = 0, max = 0, step = 0;
    bool meter = false;  // a bargraph: written by the DSP, not by the patcher

    // A slider, button, number box or bargraph: something with a zone that
    // the host layer lists.
    bool control() const { return zone && kind != "declare"; }
};

struct UiRecorder : UI {
    std::vector<UiCall> calls;

    void openTabBox(const char* l) override { calls.push_back({"tgroup", l, {}}); }
    void openHorizontalBox(const char* l) override { calls.push_back({"hgroup", l, {}}); }
    void openVerticalBox(const char* l) override { calls.push_back({"vgroup", l, {}}); }
    void closeBox() override { calls.push_back({"close", {}, {}}); }
    void addButton(const char* l, FAUSTFLOAT* z) override { calls.push_back({"button", l, {}, z}); }
    void addCheckButton(const char* l, FAUSTFLOAT* z) override { calls.push_back({"checkbox", l, {}, z}); }
    void addVerticalSlider(const char* l, FAUSTFLOAT* z, FAUSTFLOAT i, FAUSTFLOAT a, FAUSTFLOAT b, FAUSTFLOAT s) override
    {
        calls.push_back({"vslider", l, {}, z, i, a, b, s});
    }
    void addHorizontalSlider(const char* l, FAUSTFLOAT* z, FAUSTFLOAT i, FAUSTFLOAT a, FAUSTFLOAT b,
                             FAUSTFLOAT s) override
    {
        calls.push_back({"hslider", l, {}, z, i, a, b, s});
    }
    void addNumEntry(const char* l, FAUSTFLOAT* z, FAUSTFLOAT i, FAUSTFLOAT a, FAUSTFLOAT b, FAUSTFLOAT s) override
    {
        calls.push_back({"nentry", l, {}, z, i, a, b, s});
    }
    void addHorizontalBargraph(const char* l, FAUSTFLOAT* z, FAUSTFLOAT a, FAUSTFLOAT b) override
    {
        calls.push_back({"hbargraph", l, {}, z, 0, a, b, 0, true});
    }
    void addVerticalBargraph(const char* l, FAUSTFLOAT* z, FAUSTFLOAT a, FAUSTFLOAT b) override
    {
        calls.push_back({"vbargraph", l, {}, z, 0, a, b, 0, true});
    }
    void addSoundfile(const char* l, const char*, Soundfile**) override { calls.push_back({"soundfile", l, {}}); }
    void declare(FAUSTFLOAT* z, const char* key, const char* value) override
    {
        calls.push_back({"declare", key, value, z});
    }
};

struct MetaRecorder : Meta {
    std::vector<std::pair<std::string, std::string>> pairs;
    void declare(const char* key, const char* value) override { pairs.emplace_back(key, value); }
};

inline std::vector<UiCall> ui_calls_of(dsp& d)
{
    UiRecorder r;
    d.buildUserInterface(&r);
    return r.calls;
}

// The controls, in the order the DSP describes them.
inline std::vector<UiCall> controls_of(dsp& d)
{
    std::vector<UiCall> controls;
    for (UiCall& c : ui_calls_of(d))
        if (c.control()) controls.push_back(std::move(c));
    return controls;
}

inline std::vector<std::pair<std::string, std::string>> metadata_of(dsp& d)
{
    MetaRecorder r;
    d.metadata(&r);
    return r.pairs;
}

}  // namespace tolvane_test

#endif
