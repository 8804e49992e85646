// Long renders pinned bit for bit: outputs, the meter after every call and
// every member at the end. Any change to compute that is meant to be exact
// (reordering for speed, say) must leave these hashes as they are.

#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <memory>

#include <gtest/gtest.h>

#include "dsp_support.h"

using namespace tolvane_test;

namespace {

// Renders a seeded scenario: calls of random length (a few of 0 or less),
// controls moved at random between calls, now and then "Res" outside its
// range or NaN, and the two reset operations in the middle of the run.
uint64_t scenarioHash(int rate, uint64_t seed, int calls)
{
    TestRandom random(seed);
    auto d = std::make_unique<mydsp>();
    d->init(rate);
    BitHash hash;
    for (int call = 0; call < calls; ++call) {
        const int action = random.below(100);
        if (action < 40) {
            const Slider& s = sliders()[random.below(int(sliders().size()))];
            (*d).*(s.zone) = float(random.uniform(s.min, s.max));
        } else if (action < 43) {
            d->resZone = random.below(2) ? float(random.uniform(-2.0, 3.0)) : std::nanf("");
        } else if (action == 43) {
            d->instanceClear();
        } else if (action == 44) {
            d->instanceResetUserInterface();
        }
        const int count = random.below(20) == 0 ? -random.below(3) : random.below(4097);
        const Block b = render(*d, count);
        hash.add(b.left.data(), b.left.size() * sizeof(float));
        hash.add(b.right.data(), b.right.size() * sizeof(float));
        hash.add(&d->levelZone, sizeof d->levelZone);
    }
    hash.addMembers(*d);
    return hash.value;
}

struct Pinned {
    int rate;
    uint64_t seed;
    uint64_t hash;
};

}  // namespace

TEST(Pinned, LongRendersKeepTheirBits)
{
    const Pinned cases[] = {
        {44100, 1, 0x9009779087752c44ull}, {48000, 2, 0x4f840f0d93580d35ull}, {8000, 3, 0xa1351c1c16427138ull},   {192000, 4, 0x65b5975d828fa299ull},
        {22050, 5, 0xe0e09a9a3abff7daull}, {1, 6, 0x10066052afc0fb91ull},     {0, 7, 0x30b9b53516f833a5ull},      {-44100, 8, 0x8e2de7347c102783ull},
        {384000, 9, 0xb5d1cf70b2dea819ull}, {11025, 10, 0x92dd0a2d358da708ull}, {96000, 11, 0x841757f87212c0b8ull}, {32000, 12, 0xa95166013bbbe8e8ull},
    };
    for (const Pinned& c : cases) {
        const uint64_t h = scenarioHash(c.rate, c.seed, 120);
        EXPECT_EQ(h, c.hash) << "rate " << c.rate << " seed " << c.seed << ": got 0x" << std::hex << h;
    }
}
