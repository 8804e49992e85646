// Two threads on one object, as in Max: the audio thread runs vectors while
// the message thread moves controls, resets, dumps, mutes and rebuilds the
// DSP. Built under ThreadSanitizer too, where it is the race detector's
// workload; alone it checks that the audio stays sane throughout.

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "dsp_support.h"
#include "external_support.h"
#include "validation_support.h"

using namespace tolvane_test;

namespace {

// How long the threads overlap; the sanitizer run asks for longer.
double stressSeconds()
{
    const char* s = std::getenv("TOLVANE_STRESS_SECONDS");
    const double v = s ? std::atof(s) : 0.0;
    return v > 0.0 ? v : 1.0;
}

std::string randomMessage(TestRandom& random)
{
    const int pick = random.below(20);
    if (pick < 12) {
        const Slider& s = sliders()[random.below(int(sliders().size()))];
        // Now by label, now by path; a little beyond the range at times, which
        // the host layer clamps.
        const double margin = 0.1 * (s.max - s.min);
        const std::string name =
            random.below(2) ? std::string("\"") + s.label + "\"" : path_of(s.label);
        return name + " " + std::to_string(random.uniform(s.min - margin, s.max + margin));
    }
    switch (pick) {
        case 12: return "init";
        case 13: case 14: return "dump";
        case 15: return "mute " + std::to_string(random.below(2));
        case 16: return "polyphony " + std::to_string(random.below(5) - 1);
        case 17: return "level 3";
        default: return "mute 0";
    }
}

}  // namespace

TEST(Stress, AudioAndMessagesFromTwoThreads)
{
    Patch patch(44100.0, 64);
    // The meter's list after every vector would pile up in the log.
    patch.host.record_outlets(false);

    std::atomic<bool> stop{false};
    std::atomic<long> vectors{0};
    std::atomic<bool> sane{true};
    std::thread audio([&] {
        while (!stop.load()) {
            if (!patch.run()) sane = false;
            ++vectors;
        }
    });

    TestRandom random(47);
    long messages = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(stressSeconds());
    while (std::chrono::steady_clock::now() < end && messages < 2000000) {
        patch.host.send(patch.object, randomMessage(random));
        if (++messages % 256 == 0) patch.host.clear_logs();
        // Let the audio thread run now and then, as a message thread would.
        if (messages % 64 == 0) std::this_thread::yield();
    }
    stop = true;
    audio.join();

    EXPECT_TRUE(sane.load());
    EXPECT_GT(vectors.load(), 10);
    EXPECT_GT(messages, 100);
    // Both threads done, the object still answers and renders (voices of
    // the polyphonic wrapper play only on notes, so back to one instance).
    patch.host.send(patch.object, "mute 0");
    patch.host.send(patch.object, "polyphony 0");
    EXPECT_TRUE(patch.sounds(50));
}
