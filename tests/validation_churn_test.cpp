// Churn: a thousand objects made and freed, and the DSP rebuilt with
// "polyphony" n for n from 0 to 8 again and again. The host's tally must come
// back to where it was; LeakSanitizer (in the sanitizer build) and valgrind
// (scripts/test.sh) see that nothing leaks and nothing uninitialised is read.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dsp_support.h"
#include "validation_support.h"

using namespace tolvane_test;

TEST(Churn, AThousandObjectsMadeAndFreed)
{
    maxhost::Host host(48000.0);
    maxhost::FaustGuards guards(host);
    host.load(TOLVANE47_EXTERNAL);
    const maxhost::Tally before = host.tally();
    TestRandom random(1000);
    // Ten at a time, some with attributes, all running audio before they
    // go, freed in a shuffled order.
    for (int batch = 0; batch < 100; ++batch) {
        std::vector<t_object*> alive;
        for (int i = 0; i < 10; ++i) {
            const std::string box = std::string(TOLVANE47_CLASS) + (random.below(2) ? "" : " @Gain 0.7 @Freq 300");
            t_object* x = host.create(box);
            ASSERT_NE(x, nullptr);
            alive.push_back(x);
        }
        host.start_audio(64);
        for (int v = 0; v < 4; ++v) host.run_vector();
        for (t_object* x : alive) ASSERT_TRUE(withinClip(host.signal_out(x, 0), 64));
        host.stop_audio();
        while (!alive.empty()) {
            const size_t k = size_t(random.below(int(alive.size())));
            host.free_object(alive[k]);
            alive.erase(alive.begin() + long(k));
        }
        host.clear_logs();
    }
    EXPECT_EQ(host.tally(), before);
}

TEST(Churn, PolyphonyRebuiltAgainAndAgain)
{
    Patch patch;
    const maxhost::Tally before = patch.host.tally();
    for (int round = 0; round < 12; ++round) {
        for (int n = 0; n <= 8; ++n) {
            patch.host.send(patch.object, "polyphony " + std::to_string(n));
            ASSERT_TRUE(patch.run(2)) << "round " << round << ", " << n << " voices";
            patch.host.send(patch.object, "Freq " + std::to_string(100 * (n + 1)));
        }
        patch.host.clear_logs();
    }
    EXPECT_EQ(patch.host.tally(), before);
    patch.host.send(patch.object, "polyphony 0");
    EXPECT_TRUE(patch.sounds(50));
}
