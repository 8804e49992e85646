// mydsp over every sample rate and block size a host may use, with every
// control moved at random between calls: outputs inside the clip, the meter
// never NaN, the same seed giving the same bits, any split of a call giving
// the same bits, and the plain per-sample form agreeing throughout. Then the
// sample counter's wrap-around, which must not be heard.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "dsp_support.h"
#include "plain_dsp.h"

using namespace tolvane_test;
using Names = std::vector<std::string>;

namespace {

// Which blocks break the output bound or the meter, or differ between channels.
std::string blockFaults(const mydsp& d, const Block& b)
{
    std::string faults;
    for (size_t i = 0; i < b.left.size(); ++i) {
        if (!withinClip(b.left[i])) faults += " sample " + std::to_string(i) + " out of bound;";
        if (std::memcmp(&b.left[i], &b.right[i], sizeof(float)) != 0) faults += " channels differ;";
        if (!faults.empty()) break;
    }
    if (std::isnan(d.levelZone) || d.levelZone == std::numeric_limits<float>::infinity())
        faults += " meter " + std::to_string(d.levelZone) + ";";
    return faults;
}

class Matrix : public ::testing::TestWithParam<std::tuple<int, int>> {
  protected:
    int rate() const { return std::get<0>(GetParam()); }
    int block() const { return std::get<1>(GetParam()); }
    // A few thousand frames, and at least three calls.
    int calls() const { return std::max(3, (4096 + block() - 1) / block()); }

    // One seeded run from settled smoothers: the first calls with controls
    // still, then automation before every call. Checks every block against
    // the bound and the plain form; returns the hash of everything rendered.
    uint64_t run(uint64_t seed, mydsp& fast, PlainDsp& plain)
    {
        fast.init(rate());
        plain.init(rate());
        settleSmoothers(fast);
        settleSmoothers(plain);
        // Else the still calls would not take compute's settled path.
        EXPECT_EQ(unsettledSmoothers(fast), Names{});
        const Scenario scenario{seed, calls(), Scenario::Moves::automation, block(), std::max(1, 512 / block())};
        BitHash hash;
        runScenario({&fast, &plain}, scenario, [&](int call, const std::vector<Block>& b) {
            const std::string faults = blockFaults(fast, b[0]);
            EXPECT_EQ(faults, "") << "call " << call;
            EXPECT_EQ(b[0].left, b[1].left) << "call " << call;
            EXPECT_EQ(differingMembers(fast, plain), Names{}) << "call " << call;
            if (!faults.empty() || HasFailure()) return false;
            hash.add(b[0].left.data(), b[0].left.size() * sizeof(float));
            hash.add(&fast.levelZone, sizeof fast.levelZone);
            return true;
        });
        hash.addMembers(fast);
        return hash.value;
    }
};

TEST_P(Matrix, BoundedDeterministicAndAsThePlainForm)
{
    const uint64_t seed = uint64_t(rate()) * 31 + uint64_t(block());
    mydsp fast, again;
    PlainDsp plain, plainAgain;
    const uint64_t first = run(seed, fast, plain);
    ASSERT_FALSE(HasFailure());
    EXPECT_EQ(run(seed, again, plainAgain), first) << "the same seed gave other bits";

    // From where the run ended: one long call, and the same frames in random
    // splits (calls of 0 frames among them), bit for bit.
    const int frames = 3 * block() + 1000;
    mydsp whole = fast;
    mydsp split = fast;
    const Block one = render(whole, frames);
    TestRandom random(seed + 1);
    std::vector<float> joined;
    while (int(joined.size()) < frames) {
        const int n = std::min(frames - int(joined.size()), random.below(block() + 2));
        const Block b = render(split, n);
        joined.insert(joined.end(), b.left.begin(), b.left.end());
    }
    EXPECT_EQ(joined, one.left);
    EXPECT_EQ(differingMembers(split, whole), Names{});
}

INSTANTIATE_TEST_SUITE_P(RatesAndBlocks, Matrix,
                         ::testing::Combine(::testing::Values(1, 8000, 11025, 22050, 32000, 44100, 48000, 88200,
                                                              96000, 176400, 192000, 384000),
                                            ::testing::Values(1, 2, 3, 63, 64, 65, 511, 4096)),
                         [](const ::testing::TestParamInfo<std::tuple<int, int>>& info) {
                             return "Rate" + std::to_string(std::get<0>(info.param)) + "_Block" +
                                    std::to_string(std::get<1>(info.param));
                         });

// The counter wraps (as a signed int at 2^31, as an unsigned one at 2^32),
// but only its low seven bits are used: started at a multiple of 128, an
// instance renders exactly what one started at 0 renders.
template <class Dsp>
void wrapIsInaudible(int start, int rate)
{
    SCOPED_TRACE("start " + std::to_string(start));
    Dsp fresh, late;
    fresh.init(rate);
    late.init(rate);
    late.writeIndex = start;
    // Fast grains, so that the square gate changes many times around the wrap.
    for (Dsp* d : {&fresh, &late}) {
        d->speedZone = 20.0f;
        d->crounchZone = 1.0f;
        settleSmoothers(*d);
    }
    TestRandom random(uint64_t(start) & 0xffff);
    int done = 0;
    while (done < 6000) {
        if (random.below(8) == 0) automate({&fresh, &late}, random);
        const int n = random.below(300);
        ASSERT_EQ(render(late, n).left, render(fresh, n).left) << "from frame " << done;
        done += n;
    }
    EXPECT_EQ(late.writeIndex, int(uint32_t(start) + uint32_t(done)));
    late.writeIndex = fresh.writeIndex;
    EXPECT_EQ(differingMembers(late, fresh), Names{});
}

TEST(LongRun, CounterWrapGivesTheOutputOfAFreshCount)
{
    for (int start : {2147483520, -128}) {
        wrapIsInaudible<mydsp>(start, 8000);
        wrapIsInaudible<PlainDsp>(start, 8000);
    }
}

}  // namespace
