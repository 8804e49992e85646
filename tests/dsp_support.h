// Test support for mydsp: rendering, member-by-member comparison, recording sinks.

#ifndef TOLVANE47_TESTS_DSP_SUPPORT_H
#define TOLVANE47_TESTS_DSP_SUPPORT_H

#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "clip_level.h"
#include "mydsp.h"

namespace tolvane_test {

// Every member of mydsp, in declaration order, so tests can compare or scan
// whole instances without relying on padding bytes. A member missing here
// escapes every comparison; a lifecycle test checks that the list covers
// the whole object.
#define TOLVANE47_MEMBERS(X)                                                                 \
    X(sampleRate) X(clampedRate) X(levelPole) X(levelInputCoef) X(gainZone) X(gainSmooth)     \
    X(noiseState) X(crounchZone) X(crounchSmooth) X(probaZone) X(probaSmooth) X(samplePeriod) \
    X(speedZone) X(speedSmooth) X(phase) X(shiftedPhase) X(heldRandom) X(writeIndex)          \
    X(gateDelay) X(passedGate) X(grainSizeZone) X(grainEnvelope) X(twoPiOverRate) X(freqZone) \
    X(freqSmooth) X(resZone) X(resSmooth) X(ladderStage1) X(ladderStage2) X(ladderStage3)     \
    X(ladderStage4) X(ladderOut) X(levelFollow) X(levelZone)

// Names of the members whose bits differ between a and b.
inline std::vector<std::string> differingMembers(const mydsp& a, const mydsp& b)
{
    std::vector<std::string> names;
#define TOLVANE47_CMP(m) \
    if (std::memcmp(&a.m, &b.m, sizeof(a.m)) != 0) names.push_back(#m);
    TOLVANE47_MEMBERS(TOLVANE47_CMP)
#undef TOLVANE47_CMP
    return names;
}

// Names of the members that are not all-zero bits.
inline std::vector<std::string> nonZeroMembers(const mydsp& d)
{
    std::vector<std::string> names;
#define TOLVANE47_ZERO(m)                                         \
    {                                                             \
        unsigned char zero[sizeof(d.m)] = {};                     \
        if (std::memcmp(&d.m, zero, sizeof(d.m)) != 0) names.push_back(#m); \
    }
    TOLVANE47_MEMBERS(TOLVANE47_ZERO)
#undef TOLVANE47_ZERO
    return names;
}

// Feeds the bits of a value into a 64-bit FNV-1a hash.
struct BitHash {
    uint64_t value = 1469598103934665603ull;
    void add(const void* data, size_t size)
    {
        const unsigned char* p = static_cast<const unsigned char*>(data);
        for (size_t i = 0; i < size; ++i) value = (value ^ p[i]) * 1099511628211ull;
    }
    void addMembers(const mydsp& d)
    {
#define TOLVANE47_HASH(m) add(&d.m, sizeof(d.m));
        TOLVANE47_MEMBERS(TOLVANE47_HASH)
#undef TOLVANE47_HASH
    }
};

// A smoother: its history, the zone it follows, its pole and its feed.
struct Smoother {
    const char* name;
    double (mydsp::*history)[2];
    FAUSTFLOAT mydsp::*zone;
    double pole, feed;

    const double& value(const mydsp& d) const { return (d.*history)[1]; }
    // The value compute's next update gives: the present one, bit for bit,
    // once the smoother sits on its fixed point.
    double next(const mydsp& d) const { return pole * value(d) + feed * double(d.*zone); }
};

inline const std::vector<Smoother>& smoothers()
{
    static const std::vector<Smoother> all = {
        {"gainSmooth", &mydsp::gainSmooth, &mydsp::gainZone, mydsp::fastPole, mydsp::fastFeed},
        {"crounchSmooth", &mydsp::crounchSmooth, &mydsp::crounchZone, mydsp::fastPole, mydsp::fastFeed},
        {"probaSmooth", &mydsp::probaSmooth, &mydsp::probaZone, mydsp::slowPole, mydsp::probaFeed},
        {"speedSmooth", &mydsp::speedSmooth, &mydsp::speedZone, mydsp::slowPole, mydsp::slowFeed},
        {"freqSmooth", &mydsp::freqSmooth, &mydsp::freqZone, mydsp::fastPole, mydsp::fastFeed},
        {"resSmooth", &mydsp::resSmooth, &mydsp::resZone, mydsp::fastPole, mydsp::fastFeed},
    };
    return all;
}

// Names of the smoothers that are not on their fixed point: with none,
// compute takes its settled path for every smoother.
inline std::vector<std::string> unsettledSmoothers(const mydsp& d)
{
    std::vector<std::string> names;
    for (const Smoother& s : smoothers()) {
        const double next = s.next(d);
        if (std::memcmp(&next, &s.value(d), sizeof next) != 0) names.push_back(s.name);
    }
    return names;
}

// Puts every smoother where its control, held still, leads it (the slow ones
// take close to 280,000 samples to get there), by the same updates compute
// would make, so that calls with still controls take compute's settled path.
inline void settleSmoothers(mydsp& d)
{
    for (const Smoother& s : smoothers()) {
        double (&h)[2] = d.*s.history;
        for (int i = 0; i < 4000000; ++i) {
            const double next = s.next(d);
            if (std::memcmp(&next, &h[1], sizeof next) == 0) break;
            h[1] = next;
        }
        h[0] = h[1];
    }
}

// A new instance after init at the given rate.
inline std::unique_ptr<mydsp> initialised(int rate)
{
    auto d = std::make_unique<mydsp>();
    d->init(rate);
    return d;
}

// Two output channels of one block.
struct Block {
    std::vector<float> left, right;
    explicit Block(size_t frames) : left(frames), right(frames) {}
};

// Renders count frames (count may be 0 or negative) and returns both channels.
inline Block render(mydsp& d, int count)
{
    Block b(count > 0 ? size_t(count) : 0);
    float* outs[2] = {b.left.data(), b.right.data()};
    d.compute(count, nullptr, outs);
    return b;
}

// Deterministic generator for test scenarios (not the DSP's own noise).
struct TestRandom {
    uint64_t state;
    explicit TestRandom(uint64_t seed) : state(seed * 2862933555777941757ull + 3037000493ull) {}
    uint32_t next()
    {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        return uint32_t(state >> 33);
    }
    // Uniform in [lo, hi].
    double uniform(double lo, double hi) { return lo + (hi - lo) * (next() / 2147483647.0); }
    int below(int n) { return int(next() % uint32_t(n)); }
};

// A slider's label, zone and range, for scenarios that move every control.
struct Slider {
    const char* label;
    FAUSTFLOAT mydsp::*zone;
    float min, max;
};

inline const std::vector<Slider>& sliders()
{
    static const std::vector<Slider> all = {
        {"Gain", &mydsp::gainZone, 0.0f, 1.0f},       {"Freq", &mydsp::freqZone, 20.0f, 5000.0f},
        {"Res", &mydsp::resZone, 0.0f, 0.995f},       {"Crounch", &mydsp::crounchZone, 0.0f, 1.0f},
        {"Grain Size", &mydsp::grainSizeZone, 100.0f, 2205.0f},
        {"Speed", &mydsp::speedZone, 1.0f, 20.0f},    {"Proba", &mydsp::probaZone, 50.0f, 100.0f},
    };
    return all;
}

// Moves each control, with even odds, to a random value inside its range,
// the same on every instance.
inline void automate(const std::vector<mydsp*>& dsps, TestRandom& random)
{
    for (const Slider& s : sliders()) {
        if (random.below(2)) continue;
        const float v = float(random.uniform(s.min, s.max));
        for (mydsp* d : dsps) (*d).*(s.zone) = v;
    }
}

// A seeded run of calls, the same on every instance it drives.
struct Scenario {
    enum class Moves {
        // Before each call one of: a control to a random value in its range
        // (40 in 100), "Res" outside its range or NaN (3 in 100),
        // instanceClear, instanceResetUserInterface (1 in 100 each), nothing.
        oneAtATime,
        // Before each call every control, with even odds, to a random value
        // in its range.
        automation,
    };
    uint64_t seed;
    int calls;
    Moves moves = Moves::oneAtATime;
    // Frames per call; 0 for random lengths of up to 4096, one call in
    // twenty of 0 or fewer.
    int block = 0;
    // The first calls move nothing.
    int stillCalls = 0;
};

// Runs the scenario; after(call, blocks) sees every instance's block of a
// call once all have rendered it, and returns false to stop.
template <class After>
void runScenario(const std::vector<mydsp*>& dsps, const Scenario& scenario, After after)
{
    TestRandom random(scenario.seed);
    std::vector<Block> blocks;
    for (int call = 0; call < scenario.calls; ++call) {
        const bool moving = call >= scenario.stillCalls;
        int action = -1;
        const Slider* slider = nullptr;
        float value = 0.0f, wildRes = 0.0f;
        if (moving && scenario.moves == Scenario::Moves::oneAtATime) {
            action = random.below(100);
            slider = &sliders()[random.below(int(sliders().size()))];
            value = float(random.uniform(slider->min, slider->max));
            wildRes = random.below(2) ? float(random.uniform(-2.0, 3.0)) : std::nanf("");
        } else if (moving) {
            automate(dsps, random);
        }
        const int count =
            scenario.block ? scenario.block : random.below(20) == 0 ? -random.below(3) : random.below(4097);
        blocks.clear();
        for (mydsp* d : dsps) {
            if (0 <= action && action < 40) {
                (*d).*(slider->zone) = value;
            } else if (40 <= action && action < 43) {
                d->resZone = wildRes;
            } else if (action == 43) {
                d->instanceClear();
            } else if (action == 44) {
                d->instanceResetUserInterface();
            }
            blocks.push_back(render(*d, count));
        }
        if (!after(call, blocks)) return;
    }
}

}  // namespace tolvane_test

#endif
