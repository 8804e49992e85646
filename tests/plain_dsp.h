// The plain form of mydsp::compute: every step on the members, one sample
// after another, with the library's fmod, pow and log10 on every sample.
// It is the oracle that the optimised compute must match bit for bit, and
// the baseline the benchmarks compare against.

#ifndef TOLVANE47_TESTS_PLAIN_DSP_H
#define TOLVANE47_TESTS_PLAIN_DSP_H

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "mydsp.h"

namespace tolvane_test {

struct PlainDsp : mydsp {
    using mydsp::compute;

    void compute(int count, FAUSTFLOAT** inputs, FAUSTFLOAT** outputs) override
    {
        (void)inputs;
        FAUSTFLOAT* output0 = outputs[0];
        FAUSTFLOAT* output1 = outputs[1];
        // Each feed is exactly one minus its smoother's pole (times 0.01 for
        // "Proba", which glides as a fraction), so the zone is the fixed point.
        const double gainFeed = 0.00029999999999996696 * double(gainZone);
        const double crounchFeed = 0.00029999999999996696 * double(crounchZone);
        const double probaFeed = 9.9999999999988984e-07 * double(probaZone);
        const double speedFeed = 9.9999999999988987e-05 * double(speedZone);
        const double grainDecay = 1.0 / double(grainSizeZone);
        const double freqFeed = 0.00029999999999996696 * double(freqZone);
        const double resFeed = 0.00029999999999996696 * double(resZone);

        for (int i = 0; i < count; i = i + 1) {
            // Noise: a full-period 32-bit LCG, in unsigned arithmetic so that
            // the wrap-around is defined.
            gainSmooth[0] = 0.9997 * gainSmooth[1] + gainFeed;
            noiseState[0] = int(uint32_t(noiseState[1]) * 1103515245u + 12345u);
            const double noise = double(noiseState[0]);
            crounchSmooth[0] = 0.9997 * crounchSmooth[1] + crounchFeed;
            probaSmooth[0] = 0.9999 * probaSmooth[1] + probaFeed;
            speedSmooth[0] = 0.9999 * speedSmooth[1] + speedFeed;

            // Grain clock: the cycle's draw is taken just after the wrap, and
            // the square gate is delayed by 100 samples so that its rise is
            // tested against that same draw.
            phase[0] = std::fmod(speedSmooth[0] * samplePeriod + phase[1], 1.0);
            const double shifted = phase[0] - 0.001;
            shiftedPhase[0] = shifted;
            const int trigger = int(shifted > 0.0) & int(shiftedPhase[1] <= 0.0);
            heldRandom[0] = double(trigger) * std::fabs(4.6566128752457969e-10 * noise)
                + heldRandom[1] * double(1 - trigger);
            gateDelay[writeIndex & 127] = int(0.5 > shifted);
            passedGate[0] = int(probaSmooth[0] > heldRandom[0])
                * gateDelay[int((uint32_t(writeIndex) - 100u) & 127u)];

            // Grain envelope: +1 on each rising edge of the passed gate, then
            // down by 1/"Grain Size" per sample while open.
            const double rise = double((passedGate[0] - passedGate[1]) > 0);
            const double open = double(grainEnvelope[1] > 0.0);
            grainEnvelope[0] = (grainEnvelope[1] + rise) - open * grainDecay;
            // A "Grain Size" of 0 or NaN (only reachable by writing the zone
            // directly) would leave the envelope NaN or infinite for good; keep
            // it closed instead, so grains return once the zone is valid again.
            if (!std::isfinite(grainEnvelope[0])) grainEnvelope[0] = 0.0;

            // Ladder: four one-pole stages with gain 1/omega each, brought back
            // to unity by omega^4 at the output; the previous output feeds back.
            freqSmooth[0] = 0.9997 * freqSmooth[1] + freqFeed;
            const double omega = freqSmooth[0] * twoPiOverRate;
            const double stagePole = 1.0 - omega;
            resSmooth[0] = 0.9997 * resSmooth[1] + resFeed;
            const double grainOpen = double(grainEnvelope[0] > 0.0);
            const double excitationScale = (grainOpen * crounchSmooth[0]) * 9.3132257504915938e-10
                + 4.6566128752457969e-10 * (1.0 - crounchSmooth[0]);
            const double excitation = (gainSmooth[0] * noise) * excitationScale;
            // min first, then max: a NaN resonance comes out as no feedback.
            const double feedbackGain = 0.0 - 4.0 * std::max<double>(0.0, std::min<double>(resSmooth[0], 0.999999));
            ladderStage1[0] = ((feedbackGain * ladderOut[1]) + (ladderStage1[1] * stagePole)) + excitation;
            ladderStage2[0] = ladderStage1[0] + ladderStage2[1] * stagePole;
            ladderStage3[0] = ladderStage2[0] + ladderStage3[1] * stagePole;
            ladderStage4[0] = ladderStage3[0] + ladderStage4[1] * stagePole;
            ladderOut[0] = std::pow(omega, 4.0) * ladderStage4[0];
            // A diverged ladder restarts from silence.
            if (!std::isfinite(ladderOut[0])) {
                ladderStage1[0] = ladderStage2[0] = ladderStage3[0] = ladderStage4[0] = ladderOut[0] = 0.0;
            }

            // Output: half the filter output, bounded below first, then above.
            // The meter follows the clipped signal.
            const double clipped = std::min<double>(0.99, std::max<double>(-0.99, 0.5 * ladderOut[0]));
            levelFollow[0] = levelPole * levelFollow[1] + levelInputCoef * std::fabs(clipped);
            levelZone = FAUSTFLOAT(20.0 * std::log10(levelFollow[0]));
            output0[i] = FAUSTFLOAT(clipped);
            output1[i] = FAUSTFLOAT(clipped);

            // History shift last: every stage above has read the previous sample.
            gainSmooth[1] = gainSmooth[0];
            noiseState[1] = noiseState[0];
            crounchSmooth[1] = crounchSmooth[0];
            probaSmooth[1] = probaSmooth[0];
            speedSmooth[1] = speedSmooth[0];
            phase[1] = phase[0];
            shiftedPhase[1] = shiftedPhase[0];
            heldRandom[1] = heldRandom[0];
            writeIndex = int(uint32_t(writeIndex) + 1u);
            passedGate[1] = passedGate[0];
            grainEnvelope[1] = grainEnvelope[0];
            freqSmooth[1] = freqSmooth[0];
            resSmooth[1] = resSmooth[0];
            ladderStage1[1] = ladderStage1[0];
            ladderStage2[1] = ladderStage2[0];
            ladderStage3[1] = ladderStage3[0];
            ladderStage4[1] = ladderStage4[0];
            ladderOut[1] = ladderOut[0];
            levelFollow[1] = levelFollow[0];
        }
    }
};

}  // namespace tolvane_test

#endif
