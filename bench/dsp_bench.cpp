// Nanoseconds per sample of mydsp::compute, beside the plain form of compute
// and beside the ladder's own loop-carried recursion, which no form of compute
// can beat. Quote the ratios: absolute times drift between runs and machines.

#include <cstdint>
#include <cstdio>
#include <memory>
#include <vector>

#include <benchmark/benchmark.h>

#include "dsp_support.h"
#include "plain_dsp.h"

namespace {

using tolvane_test::PlainDsp;

// What keeps moving while the benchmark runs.
enum class Moving { nothing, freq, speed, everything };

template <class Dsp>
void renderBlocks(benchmark::State& state, float crounch, Moving moving)
{
    const int block = int(state.range(0));
    auto d = std::make_unique<Dsp>();
    d->init(44100);
    d->crounchZone = crounch;
    // Every smoother on its fixed point, so that still controls take the
    // settled path from the first call; then a second of sound, so that the
    // ladder and the grain clock are running.
    tolvane_test::settleSmoothers(*d);
    std::vector<float> left(4096), right(4096);
    float* outs[2] = {left.data(), right.data()};
    for (int done = 0; done < 44100; done += 4096) d->compute(4096, nullptr, outs);
    if (!tolvane_test::unsettledSmoothers(*d).empty()) {
        state.SkipWithError("smoothers not settled");
        return;
    }
    float step = 0.0f;
    for (auto _ : state) {
        // A control that keeps changing keeps its smoother gliding.
        step = step > 1000.0f ? 0.0f : step + 1.0f;
        if (moving == Moving::freq || moving == Moving::everything) d->freqZone = 440.0f + step;
        if (moving == Moving::speed || moving == Moving::everything) d->speedZone = 1.0f + step * 0.01f;
        if (moving == Moving::everything) {
            d->gainZone = 0.2f + step * 0.0005f;
            d->crounchZone = crounch + step * 0.0001f;
            d->resZone = 0.8f - step * 0.0001f;
            d->probaZone = 70.0f + step * 0.01f;
        }
        d->compute(block, nullptr, outs);
        benchmark::DoNotOptimize(left.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * block);
    state.counters["ns_per_sample"] =
        benchmark::Counter(double(state.iterations() * block), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_Compute(benchmark::State& s) { renderBlocks<mydsp>(s, 0.0f, Moving::nothing); }
void BM_ComputeCrounch(benchmark::State& s) { renderBlocks<mydsp>(s, 0.5f, Moving::nothing); }
void BM_ComputeFreqGliding(benchmark::State& s) { renderBlocks<mydsp>(s, 0.0f, Moving::freq); }
void BM_ComputeSpeedGliding(benchmark::State& s) { renderBlocks<mydsp>(s, 0.0f, Moving::speed); }
void BM_ComputeAllGliding(benchmark::State& s) { renderBlocks<mydsp>(s, 0.5f, Moving::everything); }
void BM_Plain(benchmark::State& s) { renderBlocks<PlainDsp>(s, 0.0f, Moving::nothing); }
void BM_PlainCrounch(benchmark::State& s) { renderBlocks<PlainDsp>(s, 0.5f, Moving::nothing); }
void BM_PlainAllGliding(benchmark::State& s) { renderBlocks<PlainDsp>(s, 0.5f, Moving::everything); }

// Only the loop-carried part of the ladder: excitation from the same noise
// generator, four stages and the feedback, with settled coefficients.
void BM_LadderRecursion(benchmark::State& state)
{
    const int block = int(state.range(0));
    std::vector<float> out(4096);
    const double omega = 440.0 * (6.283185307179586 / 44100.0);
    const double pole = 1.0 - omega;
    const double omega4 = (omega * omega) * (omega * omega);
    const double feedback = 0.0 - 4.0 * 0.8;
    const double scale = 0.2 * 4.6566128752457969e-10;
    uint32_t noise = 0;
    double s1 = 0, s2 = 0, s3 = 0, s4 = 0, y = 0;
    for (auto _ : state) {
        for (int i = 0; i < block; ++i) {
            noise = noise * 1103515245u + 12345u;
            const double excitation = double(int32_t(noise)) * scale;
            s1 = ((feedback * y) + (s1 * pole)) + excitation;
            s2 = s1 + s2 * pole;
            s3 = s2 + s3 * pole;
            s4 = s3 + s4 * pole;
            y = omega4 * s4;
            out[size_t(i)] = float(y);
        }
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * block);
    state.counters["ns_per_sample"] =
        benchmark::Counter(double(state.iterations() * block), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

}  // namespace

#define BLOCKS Arg(1)->Arg(64)->Arg(512)->Arg(4096)
BENCHMARK(BM_LadderRecursion)->BLOCKS;
BENCHMARK(BM_Compute)->BLOCKS;
BENCHMARK(BM_ComputeCrounch)->BLOCKS;
BENCHMARK(BM_ComputeFreqGliding)->BLOCKS;
BENCHMARK(BM_ComputeSpeedGliding)->BLOCKS;
BENCHMARK(BM_ComputeAllGliding)->BLOCKS;
BENCHMARK(BM_Plain)->BLOCKS;
BENCHMARK(BM_PlainCrounch)->BLOCKS;
BENCHMARK(BM_PlainAllGliding)->BLOCKS;

int main(int argc, char** argv)
{
    std::printf("sizeof(mydsp) = %zu bytes\n", sizeof(mydsp));
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
