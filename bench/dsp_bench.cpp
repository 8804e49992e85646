// Nanoseconds per sample of mydsp::compute, beside the plain form of compute
// and beside the ladder's own loop-carried recursion, which no form of compute
// can beat. Quote the ratios: absolute times drift between runs and machines.

#include <cstdint>
#include <cstdio>
#include <memory>
#include <vector>

#include <benchmark/benchmark.h>

#include "reference_dsp.h"

namespace {

constexpr int kSettle = 200000;  // long enough for every smoother to settle

template <class Dsp>
void renderBlocks(benchmark::State& state, float crounch, bool moving)
{
    const int block = int(state.range(0));
    auto d = std::make_unique<Dsp>();
    d->init(44100);
    d->crounchZone = crounch;
    std::vector<float> left(4096), right(4096);
    float* outs[2] = {left.data(), right.data()};
    for (int done = 0; done < kSettle; done += 4096) d->compute(4096, nullptr, outs);
    float freq = 440.0f;
    for (auto _ : state) {
        if (moving) {
            // A control that keeps changing keeps its smoother gliding.
            freq = freq > 4000.0f ? 440.0f : freq + 1.0f;
            d->freqZone = freq;
        }
        d->compute(block, nullptr, outs);
        benchmark::DoNotOptimize(left.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * block);
    state.counters["ns_per_sample"] =
        benchmark::Counter(double(state.iterations() * block), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_Compute(benchmark::State& s) { renderBlocks<mydsp>(s, 0.0f, false); }
void BM_ComputeCrounch(benchmark::State& s) { renderBlocks<mydsp>(s, 0.5f, false); }
void BM_ComputeGliding(benchmark::State& s) { renderBlocks<mydsp>(s, 0.0f, true); }
void BM_Plain(benchmark::State& s) { renderBlocks<ReferenceDsp>(s, 0.0f, false); }
void BM_PlainCrounch(benchmark::State& s) { renderBlocks<ReferenceDsp>(s, 0.5f, false); }
void BM_PlainGliding(benchmark::State& s) { renderBlocks<ReferenceDsp>(s, 0.0f, true); }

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
BENCHMARK(BM_ComputeGliding)->BLOCKS;
BENCHMARK(BM_Plain)->BLOCKS;
BENCHMARK(BM_PlainCrounch)->BLOCKS;
BENCHMARK(BM_PlainGliding)->BLOCKS;

int main(int argc, char** argv)
{
    std::printf("sizeof(mydsp) = %zu bytes\n", sizeof(mydsp));
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
