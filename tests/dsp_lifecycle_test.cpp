// mydsp as an object: creation, its member list, rates, initialisation, clone
// and overrides.

#include <algorithm>
#include <climits>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dsp_support.h"

using namespace tolvane_test;
using Names = std::vector<std::string>;

TEST(Lifecycle, EveryRouteOfCreationGivesAllZero)
{
    std::unique_ptr<mydsp> plain(new mydsp);
    std::unique_ptr<mydsp> valueInit(new mydsp());
    // A clone of a used instance inherits nothing from it.
    auto used = initialised(48000);
    used->gainZone = 0.7f;
    render(*used, 500);
    std::unique_ptr<dsp> cloned(used->clone());

    EXPECT_EQ(nonZeroMembers(*plain), Names{});
    EXPECT_EQ(nonZeroMembers(*valueInit), Names{});
    EXPECT_EQ(nonZeroMembers(static_cast<mydsp&>(*cloned)), Names{});
    EXPECT_EQ(cloned->getSampleRate(), 0);
    EXPECT_EQ(used->getSampleRate(), 48000);
    EXPECT_EQ(used->gainZone, 0.7f);
}

TEST(Lifecycle, MemberListCoversTheWholeObject)
{
    // Sorted by offset, the listed members tile the object: the first starts
    // right after the base, which holds only the vtable pointer, each next
    // one where the previous ended (up to its alignment), and the last ends
    // at the object's size (up to the object's alignment).
    struct Extent {
        const char* name;
        size_t offset, size, align;
    };
    mydsp d;
    std::vector<Extent> extents;
#define TOLVANE47_EXTENT(m)                                                                                      \
    extents.push_back({#m, size_t(reinterpret_cast<const char*>(&d.m) - reinterpret_cast<const char*>(&d)), \
                       sizeof(d.m), alignof(decltype(d.m))});
    TOLVANE47_MEMBERS(TOLVANE47_EXTENT)
#undef TOLVANE47_EXTENT
    std::sort(extents.begin(), extents.end(), [](const Extent& a, const Extent& b) { return a.offset < b.offset; });
    const auto alignUp = [](size_t n, size_t a) { return (n + a - 1) / a * a; };
    size_t end = sizeof(dsp);
    for (const Extent& e : extents) {
        EXPECT_EQ(e.offset, alignUp(end, e.align)) << "unlisted bytes before " << e.name;
        end = e.offset + e.size;
    }
    EXPECT_EQ(alignUp(end, alignof(mydsp)), sizeof(mydsp)) << "unlisted bytes at the end";

    // A member can also sit where padding would otherwise be (grainSizeZone,
    // a float before a double, does), and there tiling cannot see it left
    // out. So the bytes outside the list must be padding indeed: written
    // over, they change neither the sound nor a member. Settled, with "Proba"
    // at 100 and "Crounch" at 1, every cycle opens a grain that is heard.
    auto reference = initialised(44100);
    reference->probaZone = 100.0f;
    reference->crounchZone = 1.0f;
    settleSmoothers(*reference);
    render(*reference, 1000);
    mydsp scribbled = *reference;
    std::vector<bool> listed(sizeof(mydsp), false);
    std::fill(listed.begin(), listed.begin() + sizeof(dsp), true);
    for (const Extent& e : extents) std::fill(listed.begin() + e.offset, listed.begin() + e.offset + e.size, true);
    unsigned char* bytes = reinterpret_cast<unsigned char*>(&scribbled);
    for (size_t i = 0; i < sizeof(mydsp); ++i)
        if (!listed[i]) bytes[i] = 0xff;
    const bool sameSound = render(scribbled, 10000).left == render(*reference, 10000).left;
    EXPECT_TRUE(sameSound) << "bytes outside the list are read";
    EXPECT_EQ(differingMembers(scribbled, *reference), Names{});
}

TEST(Lifecycle, RateConstantsUseTheClampedRateWhileTheRateIsKept)
{
    struct Case {
        int rate;
        double clamped, pole, inputCoef, period, twoPi;
    };
    const double lowPole = std::exp(-10.0);
    const Case cases[] = {
        {44100, 44100.0, 0.9997732683378947, 0.00022673166210529505, 2.2675736961451248e-05, 0.00014247585730565955},
        {48000, 48000.0, 0.9997916883665486, 0.0002083116334513635, 2.0833333333333333e-05, 0.0001308996938995747},
        {192000, 192000.0, 0.9999479180229799, 5.208197702011308e-05, 5.208333333333333e-06, 3.2724923474893676e-05},
        {192001, 192000.0, 0.9999479180229799, 5.208197702011308e-05, 5.208333333333333e-06, 3.2724923474893676e-05},
        {INT_MAX, 192000.0, 0.9999479180229799, 5.208197702011308e-05, 5.208333333333333e-06, 3.2724923474893676e-05},
        {1, 1.0, lowPole, 1.0 - lowPole, 1.0, 6.283185307179586},
        {0, 1.0, lowPole, 1.0 - lowPole, 1.0, 6.283185307179586},
        {-1, 1.0, lowPole, 1.0 - lowPole, 1.0, 6.283185307179586},
        {INT_MIN, 1.0, lowPole, 1.0 - lowPole, 1.0, 6.283185307179586},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rate);
        mydsp d;
        d.instanceConstants(c.rate);
        EXPECT_EQ(d.getSampleRate(), c.rate);
        EXPECT_EQ(d.clampedRate, c.clamped);
        EXPECT_EQ(d.levelPole, c.pole);
        EXPECT_EQ(d.levelInputCoef, c.inputCoef);
        EXPECT_EQ(d.samplePeriod, c.period);
        EXPECT_EQ(d.twoPiOverRate, c.twoPi);
    }
}

TEST(Lifecycle, InitAgainEqualsOneInitButForTheMeter)
{
    // A second init at another rate equals one init at that rate, but for the
    // meter, which keeps the last rendered value.
    auto d = initialised(44100);
    d->freqZone = 3000.0f;
    render(*d, 1000);
    const float meter = d->levelZone;
    d->init(96000);
    auto fresh = initialised(96000);
    EXPECT_EQ(differingMembers(*d, *fresh), Names{"levelZone"});
    EXPECT_EQ(d->levelZone, meter);

    // init and instanceInit are the same on a new instance.
    mydsp viaInstanceInit;
    viaInstanceInit.instanceInit(96000);
    EXPECT_EQ(differingMembers(viaInstanceInit, *fresh), Names{});
}

TEST(Lifecycle, EachInitialisationStepTouchesOnlyItsOwnGroup)
{
    auto reference = initialised(44100);
    reference->gainZone = 0.9f;
    reference->resZone = 0.3f;
    render(*reference, 3000);

    {
        mydsp d = *reference;
        d.instanceResetUserInterface();
        EXPECT_EQ(differingMembers(d, *reference), (Names{"gainZone", "resZone"}));
    }
    {
        mydsp d = *reference;
        d.instanceConstants(8000);
        EXPECT_EQ(differingMembers(d, *reference),
                  (Names{"sampleRate", "clampedRate", "levelPole", "levelInputCoef", "samplePeriod", "twoPiOverRate"}));
    }
    {
        mydsp d = *reference;
        d.instanceClear();
        const Names zeros = nonZeroMembers(d);
        EXPECT_EQ(zeros, (Names{"sampleRate", "clampedRate", "levelPole", "levelInputCoef", "gainZone", "probaZone",
                                "samplePeriod", "speedZone", "grainSizeZone", "twoPiOverRate", "freqZone", "resZone",
                                "levelZone"}));
        EXPECT_EQ(d.levelZone, reference->levelZone);
    }
}

TEST(Lifecycle, ClearedInstanceRepeatsItsOutput)
{
    auto d = initialised(44100);
    const Block first = render(*d, 2000);
    d->instanceClear();
    const Block again = render(*d, 2000);
    EXPECT_EQ(first.left, again.left);
}

namespace {

// Records which initialisation steps a call of init reaches through the
// virtual table.
struct TracingDsp : mydsp {
    std::vector<std::string> calls;
    void instanceInit(int rate) override
    {
        calls.push_back("instanceInit");
        mydsp::instanceInit(rate);
    }
    void instanceConstants(int rate) override
    {
        calls.push_back("instanceConstants");
        mydsp::instanceConstants(rate);
    }
    void instanceResetUserInterface() override
    {
        calls.push_back("instanceResetUserInterface");
        mydsp::instanceResetUserInterface();
    }
    void instanceClear() override
    {
        calls.push_back("instanceClear");
        mydsp::instanceClear();
    }
};

}  // namespace

TEST(Lifecycle, InitReachesOverridesInOrder)
{
    TracingDsp d;
    static_cast<dsp&>(d).init(44100);
    EXPECT_EQ(d.calls, (Names{"instanceInit", "instanceConstants", "instanceResetUserInterface", "instanceClear"}));
}
