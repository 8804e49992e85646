// mydsp's sound: smoothers, noise, grain clock, ladder, clip and meter.

#include <algorithm>
#include <climits>
#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dsp_support.h"

using namespace tolvane_test;
using Names = std::vector<std::string>;

namespace {

// Renders one frame at a time up to and including sample `last` (counted
// from 0), calling `look` after each.
template <class Look>
void step(mydsp& d, int last, Look look)
{
    for (int s = 0; s <= last; ++s) {
        render(d, 1);
        look(s);
    }
}

// Every ladder stage and its output at +0 (not -0).
void expectLadderAtPlusZero(const mydsp& d)
{
    for (const double* h : {d.ladderStage1, d.ladderStage2, d.ladderStage3, d.ladderStage4, d.ladderOut}) {
        EXPECT_EQ(h[0], 0.0);
        EXPECT_FALSE(std::signbit(h[0]));
    }
}

}  // namespace

// The feeds derived from the poles are the very doubles the glide was written
// with (PlainDsp keeps those as literals).
static_assert(mydsp::fastFeed == 0.00029999999999996696);
static_assert(mydsp::slowFeed == 9.9999999999988987e-05);
static_assert(mydsp::probaFeed == 9.9999999999988984e-07);

TEST(Smoothers, GlideFromZeroAtTheGivenPoles)
{
    auto d = initialised(44100);
    step(*d, 44099, [&](int s) {
        if (s == 0) {
            EXPECT_EQ(d->gainSmooth[0], 6.0000000894063064e-05);
            EXPECT_EQ(d->crounchSmooth[0], 0.0);
            EXPECT_EQ(d->probaSmooth[0], 6.9999999999992282e-05);
            EXPECT_EQ(d->speedSmooth[0], 0.00099999999999988987);
            EXPECT_EQ(d->freqSmooth[0], 0.13199999999998546);
            EXPECT_EQ(d->resSmooth[0], 0.00024000000357625226);
        } else if (s == 1) {
            EXPECT_EQ(d->gainSmooth[0], 0.00011998200178785791);
            EXPECT_EQ(d->freqSmooth[0], 0.2639603999999709);
        }
    });
    EXPECT_EQ(d->gainSmooth[0], 0.19999964451093785);
    EXPECT_EQ(d->probaSmooth[0], 0.69149325123927896);
    EXPECT_EQ(d->speedSmooth[0], 9.8784750176967009);
    EXPECT_EQ(d->freqSmooth[0], 439.99921136760105);
    EXPECT_EQ(d->resSmooth[0], 0.79999857804375141);
    EXPECT_EQ(d->crounchSmooth[0], 0.0);
}

TEST(Smoothers, ZoneChangeActsFromTheNextCall)
{
    // 150 samples in, the first grain is open (it opens at sample 100).
    auto a = initialised(44100);
    auto b = initialised(44100);
    render(*a, 150);
    render(*b, 150);
    const double gainBefore = b->gainSmooth[1];
    const double envelopeBefore = b->grainEnvelope[1];
    ASSERT_GT(envelopeBefore, 0.0);
    // b's zones change between calls: its first new sample already glides,
    // and "Grain Size", which has no smoother, acts in full from that sample.
    b->gainZone = 1.0f;
    b->grainSizeZone = 100.0f;
    render(*a, 1);
    render(*b, 1);
    EXPECT_EQ(b->gainSmooth[0], mydsp::fastPole * gainBefore + mydsp::fastFeed * 1.0);
    EXPECT_NE(a->gainSmooth[0], b->gainSmooth[0]);
    EXPECT_EQ(b->grainEnvelope[0], envelopeBefore - 1.0 / 100.0);
    EXPECT_EQ(a->grainEnvelope[0], envelopeBefore - 1.0 / 200.0);
}

TEST(Sample, CountOfZeroOrLessChangesNothing)
{
    auto d = initialised(44100);
    render(*d, 123);
    for (int count : {0, -1, INT_MIN}) {
        const mydsp before = *d;
        float sentinel[2] = {42.0f, 42.0f};
        float* outs[2] = {&sentinel[0], &sentinel[1]};
        d->compute(count, nullptr, outs);
        EXPECT_EQ(differingMembers(*d, before), Names{}) << count;
        EXPECT_EQ(sentinel[0], 42.0f);
        EXPECT_EQ(sentinel[1], 42.0f);
    }
}

TEST(Sample, WriteIndexWrapsAcrossTheSignedLimit)
{
    auto d = initialised(44100);
    d->writeIndex = INT_MAX;
    render(*d, 1);
    EXPECT_EQ(d->writeIndex, INT_MIN);
    EXPECT_EQ(d->gateDelay[127], 1);  // the square gate went to entry 127
}

TEST(Noise, FirstValuesFromTheClearedState)
{
    auto d = initialised(44100);
    const int expected[] = {12345, -740551042, -1492899873, -698016724, 229283573, -1038148470};
    step(*d, 5, [&](int s) { EXPECT_EQ(d->noiseState[0], expected[s]) << s; });
}

TEST(GrainClock, FirstGrainAndFirstDraw)
{
    auto d = initialised(44100);
    int firstOpen = -1, lastOpen = -1, firstTrigger = -1;
    double previousDraw = 0.0;
    step(*d, 1000, [&](int s) {
        EXPECT_EQ(d->gateDelay[s & 127], 1) << s;  // the square gate is high from the start
        if (s < 100) { EXPECT_EQ(d->passedGate[0], 0) << s; }
        if (d->grainEnvelope[0] > 0.0) {
            if (firstOpen < 0) firstOpen = s;
            lastOpen = s;
        }
        if (firstTrigger < 0 && d->heldRandom[0] != previousDraw) firstTrigger = s;
        previousDraw = d->heldRandom[0];
        if (s == 100) {
            EXPECT_EQ(d->probaSmooth[0], 0.0070347663697480434);
            EXPECT_EQ(d->grainEnvelope[0], 1.0);
        }
        if (s == 101) { EXPECT_EQ(d->grainEnvelope[0], 0.995); }
        if (s == 296) { EXPECT_EQ(d->phase[0], 0.00099364108165377551); }
        if (s == 297) {
            EXPECT_EQ(d->phase[0], 0.0010002990871601219);
            EXPECT_EQ(d->probaSmooth[0], 0.020553262998091258);
            EXPECT_EQ(d->passedGate[0], 0);
        }
        if (s == 299) { EXPECT_EQ(d->grainEnvelope[0], 0.0049999999999991796); }
        if (s >= 300) { EXPECT_EQ(d->grainEnvelope[0], -8.2052420413702976e-16) << s; }
    });
    EXPECT_EQ(firstOpen, 100);
    EXPECT_EQ(lastOpen, 299);
    EXPECT_EQ(firstTrigger, 297);
    EXPECT_EQ(d->heldRandom[0], 0.7816815035332374);
}

namespace {

// Lengths of the grains that open in `frames` samples, with "Proba" at 100 so
// that every cycle opens one.
std::vector<int> grainLengths(mydsp& d, int frames)
{
    std::vector<int> lengths;
    bool open = false;
    for (int s = 0; s < frames; ++s) {
        render(d, 1);
        const bool now = d.grainEnvelope[0] > 0.0;
        if (now && !open) lengths.push_back(0);
        if (now) ++lengths.back();
        open = now;
    }
    return lengths;
}

}  // namespace

TEST(GrainClock, GrainSizeRemainderCarriesIntoTheNextGrain)
{
    auto d = initialised(44100);
    d->probaZone = 100.0f;
    d->grainSizeZone = 102.0f;
    EXPECT_EQ(grainLengths(*d, 1000), std::vector<int>{103});
    EXPECT_EQ(d->grainEnvelope[0], -0.0098039215686260561);
    d->grainSizeZone = 2205.0f;
    const std::vector<int> later = grainLengths(*d, 4 * 44100);
    ASSERT_GE(later.size(), 3u);
    EXPECT_EQ(later[0], 2184);
    EXPECT_EQ(later[1], 2205);
    EXPECT_EQ(later[2], 2205);
}

TEST(GrainClock, FirstGrainLengthOverAllWholeSizes)
{
    int longer = 0;
    for (int n = 100; n <= 2205; ++n) {
        auto d = initialised(44100);
        d->grainSizeZone = float(n);
        const std::vector<int> lengths = grainLengths(*d, 100 + n + 2);
        ASSERT_EQ(lengths.size(), 1u) << n;
        ASSERT_TRUE(lengths[0] == n || lengths[0] == n + 1) << n;
        if (lengths[0] == n + 1) ++longer;
        if (n == 102 || n == 103 || n == 201 || n == 2000 || n == 2204) { EXPECT_EQ(lengths[0], n + 1) << n; }
        if (n == 100 || n == 101 || n == 107 || n == 200 || n == 1024 || n == 2205) { EXPECT_EQ(lengths[0], n) << n; }
    }
    EXPECT_EQ(longer, 1102);
}

TEST(GrainClock, InvalidGrainSizeKeepsGrainsClosedUntilItIsValidAgain)
{
    for (float bad : {0.0f, -0.0f, std::numeric_limits<float>::quiet_NaN()}) {
        SCOPED_TRACE(bad);
        auto d = initialised(44100);
        d->probaZone = 100.0f;
        d->grainSizeZone = bad;
        EXPECT_EQ(grainLengths(*d, 10000), std::vector<int>{});
        EXPECT_TRUE(std::isfinite(d->grainEnvelope[0]));
        d->grainSizeZone = 200.0f;
        const std::vector<int> back = grainLengths(*d, 3 * 4410);
        ASSERT_FALSE(back.empty());
        EXPECT_EQ(back[0], 200);
    }
}

TEST(Ladder, ResonanceOutsideItsRangeIsClamped)
{
    // A NaN or negative resonance means no feedback: the same sound as "Res" 0.
    auto none = initialised(44100);
    none->resZone = 0.0f;
    const Block reference = render(*none, 8000);
    for (float res : {-0.5f, std::numeric_limits<float>::quiet_NaN()}) {
        auto d = initialised(44100);
        d->resZone = res;
        EXPECT_EQ(render(*d, 8000).left, reference.left) << res;
    }
}

TEST(Ladder, GainZeroStaysExactlySilent)
{
    auto d = initialised(44100);
    d->gainZone = 0.0f;
    const Block b = render(*d, 5000);
    for (float v : b.left) ASSERT_EQ(v, 0.0f);
    expectLadderAtPlusZero(*d);
    EXPECT_EQ(d->levelZone, -std::numeric_limits<float>::infinity());
}

TEST(Output, ClipBoundsEveryFilterOutput)
{
    // A finite filter output is halved and clipped; one that is not finite
    // restarts the ladder, so that sample is silence and every stage is +0.
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        double stage4;  // previous fourth-stage value forced into the filter
        float out;
        bool restarts;
    };
    const Case cases[] = {
        {1e300, float(kClipLevel), false},   {-1e300, -float(kClipLevel), false},
        {std::nan(""), 0.0f, true},          {inf, 0.0f, true},
        {-inf, 0.0f, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stage4);
        auto d = initialised(44100);
        render(*d, 10);
        d->ladderStage4[1] = c.stage4;
        const Block b = render(*d, 1);
        EXPECT_EQ(b.left[0], c.out);
        EXPECT_EQ(b.right[0], c.out);
        EXPECT_FALSE(std::signbit(b.left[0]) && c.restarts);
        EXPECT_TRUE(std::isfinite(d->levelFollow[0]));
        if (c.restarts) expectLadderAtPlusZero(*d);
    }
}

namespace {

// Largest run of equal consecutive samples.
size_t longestRun(const std::vector<float>& v)
{
    size_t longest = 0;
    for (size_t i = 0, run = 0; i < v.size(); ++i) {
        run = (i > 0 && v[i] == v[i - 1]) ? run + 1 : 1;
        longest = std::max(longest, run);
    }
    return longest;
}

}  // namespace

TEST(Ladder, DivergedFilterRestartsInsteadOfLatching)
{
    // 5000 Hz is beyond the ladder's stability bound at 32000 Hz with the
    // default resonance; back at 440 Hz it must sound as ordinary noise again.
    auto d = initialised(32000);
    d->freqZone = 5000.0f;
    render(*d, 2 * 32000);
    d->freqZone = 440.0f;
    render(*d, 32000);
    const Block last = render(*d, 32000);
    float peak = 0.0f;
    for (float v : last.left) peak = std::max(peak, std::fabs(v));
    EXPECT_GT(peak, 0.0f);
    EXPECT_LT(peak, 0.5f);
    EXPECT_LT(longestRun(last.left), 10u);
    EXPECT_LT(d->levelZone, -10.0f);
}

TEST(Ladder, PersistentlyUnstableFilterKeepsRestarting)
{
    // At 8000 Hz a 5000 Hz cutoff diverges even without resonance: the filter
    // restarts again and again, and never holds one value or carries a NaN.
    for (float res : {0.0f, 0.8f}) {
        SCOPED_TRACE(res);
        auto d = initialised(8000);
        d->freqZone = 5000.0f;
        d->freqSmooth[1] = 5000.0;
        d->resZone = res;
        for (int second = 0; second < 5; ++second) {
            const Block b = render(*d, 8000);
            for (float v : b.left) ASSERT_FALSE(std::isnan(v));
            EXPECT_LT(longestRun(b.left), 50u);
            EXPECT_TRUE(std::isfinite(d->levelZone));
        }
    }
}

TEST(Meter, FollowsTheOutputInDecibels)
{
    auto d = initialised(44100);
    render(*d, 1);
    EXPECT_NEAR(d->levelZone, -646.2f, 0.05f);
    render(*d, 1);
    EXPECT_NEAR(d->levelZone, -520.6f, 0.05f);
    const Block b = render(*d, 44100);
    for (float v : b.left) ASSERT_TRUE(std::isfinite(v));
    EXPECT_TRUE(std::isfinite(d->levelZone));
}

TEST(Meter, RisesToAConstantFullScaleOutputWithItsTimeConstant)
{
    // A huge but finite fourth stage, forced before every sample, clips to
    // 0.99 each time.
    auto d = initialised(11025);
    for (int s = 0; s < 11025 / 10; ++s) {
        d->ladderStage4[1] = 1e300;
        render(*d, 1);
    }
    EXPECT_NEAR(d->levelZone, -4.07f, 0.01f);
}

namespace {

struct PowerProbe : mydsp {
    using mydsp::fourthPower;
};

}  // namespace

TEST(Ladder, FourthPowerIsTheLibrarysPow)
{
    const double inf = std::numeric_limits<double>::infinity();
    for (double x : {0.0, -0.0, 1.0, 2.0, 0.5, -1.5, 0x1p-200, 0x1p200, 1e-300, 4e-320, 1e100, 1e300, inf, -inf,
                     std::nan(""), 0.06268937721449021, 1.4247585730565955, 2.8495171461131910}) {
        const double expected = std::pow(x, 4.0);
        const double got = PowerProbe::fourthPower(x);
        EXPECT_TRUE(std::memcmp(&got, &expected, sizeof got) == 0 || (std::isnan(got) && std::isnan(expected))) << x;
    }
    TestRandom random(99);
    for (int i = 0; i < 2000000; ++i) {
        // Every binade that omega can reach, and some it cannot.
        const double x = std::ldexp(random.uniform(1.0, 2.0), random.below(80) - 60) * (random.below(8) ? 1 : -1);
        ASSERT_EQ(PowerProbe::fourthPower(x), std::pow(x, 4.0)) << std::hexfloat << x;
    }
}
