// Test support for the external: mydsp's own account of its controls and
// metadata, and mydsp run block by block the way the external runs it.

#ifndef TOLVANE47_TESTS_EXTERNAL_SUPPORT_H
#define TOLVANE47_TESTS_EXTERNAL_SUPPORT_H

#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "mydsp.h"

namespace external_test {

struct Control {
    std::string label;
    FAUSTFLOAT* zone;
    float init, min, max, step;
    bool meter;
};

// Records what mydsp describes, in the order it describes it.
struct ControlRecorder : UI {
    std::vector<Control> controls;

    void openTabBox(const char*) override {}
    void openHorizontalBox(const char*) override {}
    void openVerticalBox(const char*) override {}
    void closeBox() override {}
    void addButton(const char*, FAUSTFLOAT*) override {}
    void addCheckButton(const char*, FAUSTFLOAT*) override {}
    void addVerticalSlider(const char* l, FAUSTFLOAT* z, FAUSTFLOAT i, FAUSTFLOAT a, FAUSTFLOAT b, FAUSTFLOAT s) override
    {
        controls.push_back({l, z, i, a, b, s, false});
    }
    void addHorizontalSlider(const char* l, FAUSTFLOAT* z, FAUSTFLOAT i, FAUSTFLOAT a, FAUSTFLOAT b, FAUSTFLOAT s) override
    {
        controls.push_back({l, z, i, a, b, s, false});
    }
    void addNumEntry(const char* l, FAUSTFLOAT* z, FAUSTFLOAT i, FAUSTFLOAT a, FAUSTFLOAT b, FAUSTFLOAT s) override
    {
        controls.push_back({l, z, i, a, b, s, false});
    }
    void addHorizontalBargraph(const char* l, FAUSTFLOAT* z, FAUSTFLOAT a, FAUSTFLOAT b) override
    {
        controls.push_back({l, z, 0, a, b, 0, true});
    }
    void addVerticalBargraph(const char* l, FAUSTFLOAT* z, FAUSTFLOAT a, FAUSTFLOAT b) override
    {
        controls.push_back({l, z, 0, a, b, 0, true});
    }
    void addSoundfile(const char*, const char*, Soundfile**) override {}
};

struct MetaRecorder : Meta {
    std::vector<std::pair<std::string, std::string>> pairs;
    void declare(const char* key, const char* value) override { pairs.emplace_back(key, value); }
};

inline std::vector<Control> controls_of(mydsp& d)
{
    ControlRecorder r;
    d.buildUserInterface(&r);
    return r.controls;
}

inline std::vector<std::pair<std::string, std::string>> metadata_of_mydsp()
{
    mydsp d;
    MetaRecorder r;
    d.metadata(&r);
    return r.pairs;
}

// The path the host layer gives a control: "/Tolvane47/" and the label
// with spaces as underscores.
inline std::string path_of(const std::string& label)
{
    std::string p = "/Tolvane47/" + label;
    for (char& c : p)
        if (c == ' ') c = '_';
    return p;
}

// mydsp as the external drives it: init with the host rate truncated, a
// control written as a float clamped to its range, blocks rendered with
// flush-to-zero and denormals-are-zero on.
class ReferenceRun {
  public:
    explicit ReferenceRun(double rate) : rate_(rate) { restart(); }

    // A fresh instance, as after "polyphony 0".
    void restart()
    {
        dsp_ = std::make_unique<mydsp>();
        dsp_->init(int(long(rate_)));
        controls_ = controls_of(*dsp_);
    }

    void set(const std::string& label, double value)
    {
        for (const Control& c : controls_) {
            if (c.label != label || c.meter) continue;
            const float v = float(value);
            *c.zone = v < c.min ? c.min : v > c.max ? c.max : v;
            return;
        }
        throw std::invalid_argument("no control " + label);
    }

    void run(int frames)
    {
        left.assign(size_t(frames), 0.0f);
        right.assign(size_t(frames), 0.0f);
        float* outs[2] = {left.data(), right.data()};
        ScopedNoDenormals ftz;
        dsp_->compute(frames, nullptr, outs);
    }

    float level() const
    {
        for (const Control& c : controls_)
            if (c.meter) return *c.zone;
        return 0.0f;
    }

    std::vector<float> left, right;  // the last block

  private:
    double rate_;
    std::unique_ptr<mydsp> dsp_;
    std::vector<Control> controls_;
};

}  // namespace external_test

#endif
