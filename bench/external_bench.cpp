// Nanoseconds per sample of the external's perform routine through the
// stand-in host, in vectors of 64 and 512 frames: mydsp plus the
// architecture's sample adapter and its per-vector meter dump.

#include <benchmark/benchmark.h>

#include "maxhost/host.h"

namespace {

void BM_PerformThroughHost(benchmark::State& state)
{
    const int vector = int(state.range(0));
    maxhost::Host host(44100.0);
    host.load(TOLVANE47_EXTERNAL);
    host.record_outlets(false);
    t_object* object = host.create(TOLVANE47_CLASS);
    if (!object) {
        state.SkipWithError("no object");
        return;
    }
    host.start_audio(vector);
    for (int done = 0; done < 300000; done += vector) host.run_vector();  // settle the smoothers
    for (auto _ : state) host.run_vector();
    state.SetItemsProcessed(state.iterations() * vector);
    state.counters["ns_per_sample"] = benchmark::Counter(double(state.iterations() * vector),
                                                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    host.stop_audio();
    host.free_object(object);
}

}  // namespace

BENCHMARK(BM_PerformThroughHost)->Arg(64)->Arg(512);
BENCHMARK_MAIN();
