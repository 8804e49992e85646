// Long renders pinned bit for bit: outputs, the meter after every call and
// every member at the end. Any change to compute that is meant to be exact
// (reordering for speed, say) must leave these hashes as they are.

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dsp_support.h"
#include "plain_dsp.h"

using namespace tolvane_test;

namespace {

// The scenario's calls (with their random lengths, wild "Res" values and
// resets) hashed: every block, the meter after every call, and every member
// at the end.
uint64_t scenarioHash(int rate, uint64_t seed, int calls)
{
    mydsp d;
    d.init(rate);
    BitHash hash;
    runScenario({&d}, {seed, calls}, [&](int, const std::vector<Block>& b) {
        hash.add(b[0].left.data(), b[0].left.size() * sizeof(float));
        hash.add(b[0].right.data(), b[0].right.size() * sizeof(float));
        hash.add(&d.levelZone, sizeof d.levelZone);
        return true;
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
        int compared = 0;
        runScenario({&fast, &plain}, {uint64_t(rate) + 100, 150}, [&](int call, const std::vector<Block>& b) {
            const bool same = b[0].left == b[1].left && b[0].right == b[1].right;
            EXPECT_TRUE(same) << "call " << call;
            const std::vector<std::string> differing = differingMembers(fast, plain);
            EXPECT_EQ(differing, std::vector<std::string>{}) << "call " << call;
            ++compared;
            return same && differing.empty();
        });
        EXPECT_EQ(compared, 150);
    }
}
