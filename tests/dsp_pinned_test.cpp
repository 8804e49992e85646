// Long renders pinned bit for bit: outputs, the meter after every call and
// every member at the end. Any change to compute that is meant to be exact
// (reordering for speed, say) must leave these hashes as they are.

#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dsp_support.h"
#include "plain_dsp.h"

using namespace tolvane_test;

namespace {

// Drives instances through a seeded scenario: calls of random length (a few
// of 0 or less), controls moved at random between calls, now and then "Res"
// outside its range or NaN, and the two reset operations in the middle of the
// run. `after` sees every block.
template <class After>
void runScenario(std::vector<mydsp*> dsps, uint64_t seed, int calls, After after)
{
    TestRandom random(seed);
    for (int call = 0; call < calls; ++call) {
        const int action = random.below(100);
        const Slider& s = sliders()[random.below(int(sliders().size()))];
        const float value = float(random.uniform(s.min, s.max));
        const float wildRes = random.below(2) ? float(random.uniform(-2.0, 3.0)) : std::nanf("");
        const int count = random.below(20) == 0 ? -random.below(3) : random.below(4097);
        for (mydsp* d : dsps) {
            if (action < 40) {
                (*d).*(s.zone) = value;
            } else if (action < 43) {
                d->resZone = wildRes;
            } else if (action == 43) {
                d->instanceClear();
            } else if (action == 44) {
                d->instanceResetUserInterface();
            }
            after(*d, render(*d, count));
        }
    }
}

uint64_t scenarioHash(int rate, uint64_t seed, int calls)
{
    mydsp d;
    d.init(rate);
    BitHash hash;
    runScenario({&d}, seed, calls, [&](mydsp& x, const Block& b) {
        hash.add(b.left.data(), b.left.size() * sizeof(float));
        hash.add(b.right.data(), b.right.size() * sizeof(float));
        hash.add(&x.levelZone, sizeof x.levelZone);
    });
    hash.addMembers(d);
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
        {44100, 1, 0xbe814e50addde48eull}, {48000, 2, 0xc930e1d90246330bull}, {8000, 3, 0xd1ccfba91e04ab44ull},   {192000, 4, 0x3c2351bc47edb0e5ull},
        {22050, 5, 0x681809d23f5862ffull}, {1, 6, 0x3d0460f2129ac6a0ull},     {0, 7, 0xf172d0151d366781ull},      {-44100, 8, 0x6347e0bbf639b797ull},
        {384000, 9, 0xa4b8939fc2ca6ad6ull}, {11025, 10, 0xb6783fac412083b5ull}, {96000, 11, 0x77e6323f78aa4ca5ull}, {32000, 12, 0xe9bcb78171ed3605ull},
    };
    for (const Pinned& c : cases) {
        const uint64_t h = scenarioHash(c.rate, c.seed, 120);
        EXPECT_EQ(h, c.hash) << "rate " << c.rate << " seed " << c.seed << ": got 0x" << std::hex << h;
    }
}

TEST(Pinned, MatchesThePlainFormAfterEveryCall)
{
    for (int rate : {44100, 48000, 8000, 192000, 16000, 1, -5, 1000000}) {
        SCOPED_TRACE(rate);
        mydsp fast;
        PlainDsp plain;
        fast.init(rate);
        plain.init(rate);
        const Block* previous = nullptr;
        Block last(0);
        int compared = 0;
        runScenario({&fast, &plain}, uint64_t(rate) + 100, 150, [&](mydsp& d, const Block& b) {
            if (&d == &fast) {
                last = b;
                previous = &last;
                return;
            }
            ASSERT_NE(previous, nullptr);
            ASSERT_EQ(previous->left, b.left);
            ASSERT_EQ(previous->right, b.right);
            ASSERT_EQ(differingMembers(fast, plain), std::vector<std::string>{});
            ++compared;
        });
        EXPECT_EQ(compared, 150);
    }
}
