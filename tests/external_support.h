// Test support for the external: the paths it gives controls, and a model of
// it: mydsp run block by block the way the external runs it.

#ifndef TOLVANE47_TESTS_EXTERNAL_SUPPORT_H
#define TOLVANE47_TESTS_EXTERNAL_SUPPORT_H

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "mydsp.h"
#include "ui_recorder.h"

namespace tolvane_test {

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
class ExternalModel {
  public:
    explicit ExternalModel(double rate) : dsp_(std::make_unique<mydsp>())
    {
        dsp_->init(int(long(rate)));
        controls_ = controls_of(*dsp_);
    }

    void set(const std::string& label, double value)
    {
        for (const UiCall& c : controls_) {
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
        for (const UiCall& c : controls_)
            if (c.meter) return *c.zone;
        return 0.0f;
    }

    std::vector<float> left, right;  // the last block

  private:
    std::unique_ptr<mydsp> dsp_;
    std::vector<UiCall> controls_;
};

}  // namespace tolvane_test

#endif
