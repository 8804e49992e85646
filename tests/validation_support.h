// A Tolvane47~ object in the stand-in host, running audio, for the tests that
// drive the external as a patcher would.

#ifndef TOLVANE47_TESTS_VALIDATION_SUPPORT_H
#define TOLVANE47_TESTS_VALIDATION_SUPPORT_H

#include <stdexcept>
#include <string>

#include "clip_level.h"
#include "maxhost/faust_guards.h"
#include "maxhost/host.h"

namespace tolvane_test {

// Whether every frame of one outlet's vector is a number within the clip level.
inline bool withinClip(const double* v, int frames)
{
    for (int i = 0; i < frames; ++i)
        if (!withinClip(v[i])) return false;
    return true;
}

struct Patch {
    maxhost::Host host;
    maxhost::FaustGuards guards{host};
    t_object* object = nullptr;

    explicit Patch(double rate = 44100.0, int vector = 64, const std::string& box = TOLVANE47_CLASS) : host(rate)
    {
        host.load(TOLVANE47_EXTERNAL);
        object = host.create(box);
        if (!object) throw std::runtime_error("no object from \"" + box + "\"");
        host.start_audio(vector);
    }

    const double* out(int outlet) const { return host.signal_out(object, outlet); }

    // Runs `vectors` vectors; false as soon as one has a frame that is not a
    // number within the clip level, or outlets that differ.
    bool run(int vectors = 1)
    {
        const int n = host.vector_size();
        for (int v = 0; v < vectors; ++v) {
            host.run_vector();
            const double* left = out(0);
            const double* right = out(1);
            if (!left || !right || !withinClip(left, n) || !withinClip(right, n)) return false;
            for (int i = 0; i < n; ++i)
                if (left[i] != right[i]) return false;
        }
        return true;
    }

    // Whether the next `vectors` vectors move: silence and an output stuck at
    // one value do not.
    bool sounds(int vectors)
    {
        const int n = host.vector_size();
        bool moved = false;
        double last = 0.0;
        for (int v = 0; v < vectors; ++v) {
            host.run_vector();
            for (int i = 0; i < n; ++i) {
                if ((v > 0 || i > 0) && out(0)[i] != last) moved = true;
                last = out(0)[i];
            }
        }
        return moved;
    }
};

}  // namespace tolvane_test

#endif
