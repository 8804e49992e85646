// Tolvane47: grain-gated white noise through a four-pole resonant ladder filter.
//
// One Faust-style DSP class. Every floating-point step is an IEEE double
// operation in the order written here; build with -ffp-contract=off and never
// with -ffast-math, or the output stops being bit-exact.

#ifndef TOLVANE47_MYDSP_H
#define TOLVANE47_MYDSP_H

#ifndef FAUSTFLOAT
#define FAUSTFLOAT float
#endif

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "faust/dsp/dsp.h"
#include "faust/gui/UI.h"
#include "faust/gui/meta.h"

class mydsp : public dsp {
  public:
    // Members are public and in this order on purpose: hosts hand out zone
    // addresses, and tests compare instances member by member through
    // TOLVANE47_MEMBERS (tests/dsp_support.h), which must list every member:
    // one left out escapes every such comparison. Two-element arrays are
    // one-sample histories: [0] this sample, [1] the previous one. Every
    // member starts at zero, whichever way the instance is created.
    int sampleRate{};             // as passed to instanceConstants, unclamped
    double clampedRate{};         // sampleRate clamped to 1 .. highestRate
    double levelPole{};           // level follower pole, time constant 0.1 s
    double levelInputCoef{};      // 1 - levelPole
    FAUSTFLOAT gainZone{};        // "Gain", linear, 0 .. 1
    double gainSmooth[2]{};
    int noiseState[2]{};          // LCG state, wraps around
    FAUSTFLOAT crounchZone{};     // "Crounch", 0 continuous .. 1 grains only
    double crounchSmooth[2]{};
    FAUSTFLOAT probaZone{};       // "Proba", percent, 50 .. 100
    double probaSmooth[2]{};      // follows probaZone / 100
    double samplePeriod{};        // 1 / clampedRate
    FAUSTFLOAT speedZone{};       // "Speed", Hz, 1 .. 20
    double speedSmooth[2]{};
    double phase[2]{};            // grain clock phase, cycles, [0, 1)
    double shiftedPhase[2]{};     // phase - 0.001
    double heldRandom[2]{};       // draw of the current clock cycle
    int writeIndex{};             // sample counter, wraps; low 7 bits index gateDelay
    int gateDelay[128]{};         // square gate delayed by 100 samples
    int passedGate[2]{};          // delayed gate that passed the probability test
    FAUSTFLOAT grainSizeZone{};   // "Grain Size", samples, 100 .. 2205
    double grainEnvelope[2]{};    // count-down; a grain is open while > 0
    double twoPiOverRate{};       // 2 pi / clampedRate
    FAUSTFLOAT freqZone{};        // "Freq", Hz, 20 .. 5000
    double freqSmooth[2]{};
    FAUSTFLOAT resZone{};         // "Res", 0 .. 0.995
    double resSmooth[2]{};
    double ladderStage1[2]{};
    double ladderStage2[2]{};
    double ladderStage3[2]{};
    double ladderStage4[2]{};
    double ladderOut[2]{};        // filter output, fed back into stage 1
    double levelFollow[2]{};      // one-pole follower of |output|
    FAUSTFLOAT levelZone{};       // "level" meter, dB, written by compute only

    // The smoothers' poles and feeds: "Gain", "Crounch", "Freq" and "Res"
    // glide with fastPole, "Proba" and "Speed" with slowPole. Each feed is
    // one minus its pole (times 0.01 for "Proba", which glides as a
    // fraction), so that feed times zone makes the zone the fixed point.
    // Public for the test helper that puts the smoothers on that point.
    static constexpr double fastPole = 0.9997;
    static constexpr double slowPole = 0.9999;
    static constexpr double fastFeed = 1.0 - fastPole;
    static constexpr double slowFeed = 1.0 - slowPole;
    static constexpr double probaFeed = slowFeed * 0.01;

    // The highest rate the constants are computed at: above it, pitches and
    // grain rates scale up with the rate.
    static constexpr int highestRate = 192000;

    mydsp() {}

    virtual ~mydsp() {}

    virtual int getNumInputs() { return 0; }
    virtual int getNumOutputs() { return 2; }

    virtual void buildUserInterface(UI* ui_interface)
    {
        ui_interface->openVerticalBox("Tolvane47");
        ui_interface->declare(&gainZone, "1", "");
        ui_interface->addHorizontalSlider("Gain", &gainZone, FAUSTFLOAT(0.2f), FAUSTFLOAT(0.0f), FAUSTFLOAT(1.0f), FAUSTFLOAT(0.01f));
        ui_interface->declare(&freqZone, "2", "");
        ui_interface->addHorizontalSlider("Freq", &freqZone, FAUSTFLOAT(440.0f), FAUSTFLOAT(20.0f), FAUSTFLOAT(5000.0f), FAUSTFLOAT(1.0f));
        ui_interface->declare(&resZone, "3", "");
        ui_interface->addHorizontalSlider("Res", &resZone, FAUSTFLOAT(0.8f), FAUSTFLOAT(0.0f), FAUSTFLOAT(0.995f), FAUSTFLOAT(0.001f));
        ui_interface->declare(&crounchZone, "4", "");
        ui_interface->addHorizontalSlider("Crounch", &crounchZone, FAUSTFLOAT(0.0f), FAUSTFLOAT(0.0f), FAUSTFLOAT(1.0f), FAUSTFLOAT(0.01f));
        ui_interface->declare(&grainSizeZone, "5", "");
        ui_interface->addHorizontalSlider("Grain Size", &grainSizeZone, FAUSTFLOAT(200.0f), FAUSTFLOAT(100.0f), FAUSTFLOAT(2205.0f), FAUSTFLOAT(1.0f));
        ui_interface->declare(&speedZone, "6", "");
        ui_interface->declare(&speedZone, "unit", "Hz");
        ui_interface->addHorizontalSlider("Speed", &speedZone, FAUSTFLOAT(10.0f), FAUSTFLOAT(1.0f), FAUSTFLOAT(20.0f), FAUSTFLOAT(0.0001f));
        ui_interface->declare(&probaZone, "7", "");
        ui_interface->declare(&probaZone, "unit", "%");
        ui_interface->addHorizontalSlider("Proba", &probaZone, FAUSTFLOAT(70.0f), FAUSTFLOAT(50.0f), FAUSTFLOAT(100.0f), FAUSTFLOAT(1.0f));
        ui_interface->addHorizontalBargraph("level", &levelZone, FAUSTFLOAT(-96.0f), FAUSTFLOAT(10.0f));
        ui_interface->closeBox();
    }

    virtual int getSampleRate() { return sampleRate; }

    virtual void init(int sample_rate)
    {
        classInit(sample_rate);
        instanceInit(sample_rate);
    }

    virtual void instanceInit(int sample_rate)
    {
        instanceConstants(sample_rate);
        instanceResetUserInterface();
        instanceClear();
    }

    virtual void instanceConstants(int sample_rate)
    {
        sampleRate = sample_rate;
        // Constants come from the clamped copy, so that no rate, not even 0 or
        // a negative one, can divide by zero.
        clampedRate = std::min<double>(double(highestRate), std::max<double>(1.0, double(sampleRate)));
        levelPole = std::exp(0.0 - 10.0 / clampedRate);
        levelInputCoef = 1.0 - levelPole;
        samplePeriod = 1.0 / clampedRate;
        twoPiOverRate = 6.283185307179586 / clampedRate;
    }

    virtual void instanceResetUserInterface()
    {
        gainZone = FAUSTFLOAT(0.2f);
        crounchZone = FAUSTFLOAT(0.0f);
        probaZone = FAUSTFLOAT(70.0f);
        speedZone = FAUSTFLOAT(10.0f);
        grainSizeZone = FAUSTFLOAT(200.0f);
        freqZone = FAUSTFLOAT(440.0f);
        resZone = FAUSTFLOAT(0.8f);
    }

    virtual void instanceClear()
    {
        for (double& v : gainSmooth) v = 0.0;
        for (int& v : noiseState) v = 0;
        for (double& v : crounchSmooth) v = 0.0;
        for (double& v : probaSmooth) v = 0.0;
        for (double& v : speedSmooth) v = 0.0;
        for (double& v : phase) v = 0.0;
        for (double& v : shiftedPhase) v = 0.0;
        for (double& v : heldRandom) v = 0.0;
        writeIndex = 0;
        for (int& v : gateDelay) v = 0;
        for (int& v : passedGate) v = 0;
        for (double& v : grainEnvelope) v = 0.0;
        for (double& v : freqSmooth) v = 0.0;
        for (double& v : resSmooth) v = 0.0;
        for (double& v : ladderStage1) v = 0.0;
        for (double& v : ladderStage2) v = 0.0;
        for (double& v : ladderStage3) v = 0.0;
        for (double& v : ladderStage4) v = 0.0;
        for (double& v : ladderOut) v = 0.0;
        for (double& v : levelFollow) v = 0.0;
    }

    virtual mydsp* clone() { return new mydsp(); }

    virtual void metadata(Meta* m)
    {
        m->declare("author", "The Tolvane47 developers, after their study Grain Field");
        m->declare("basics_lib_name", "Faust Basic Element Library");
        m->declare("basics_lib_version", "0.1");
        m->declare("compilation_options", "-single -scal -I libraries/ -I project/ -lang wasm");
        m->declare("copyright", "Copyright (C) 2025-2026 The Tolvane47 developers");
        m->declare("filename", "Tolvane47.dsp");
        m->declare("filters_lib_lowpass0_highpass1", "Copyright (C) 2003-2019 The filter author <filters@example.org>");
        m->declare("filters_lib_name", "Faust Filters Library");
        m->declare("filters_lib_pole_author", "The filter author");
        m->declare("filters_lib_pole_copyright", "Copyright (C) 2003-2019 The filter author <filters@example.org>");
        m->declare("filters_lib_pole_license", "MIT-style STK-4.3 license");
        m->declare("library_path", "FaustDSP");
        m->declare("license", "BSD");
        m->declare("maths_lib_author", "The Faust library authors");
        m->declare("maths_lib_copyright", "The Faust library authors");
        m->declare("maths_lib_license", "LGPL with exception");
        m->declare("maths_lib_name", "Faust Math Library");
        m->declare("maths_lib_version", "2.1");
        m->declare("name", "Tolvane47");
        m->declare("noises_lib_name", "Faust Noise Generator Library");
        m->declare("noises_lib_version", "0.0");
        m->declare("signals_lib_name", "Faust Signal Routing Library");
        m->declare("signals_lib_version", "0.0");
        m->declare("vaeffects_lib_moog_vcf_author", "The filter author");
        m->declare("vaeffects_lib_moog_vcf_copyright", "Copyright (C) 2003-2019 The filter author <filters@example.org>");
        m->declare("vaeffects_lib_moog_vcf_license", "MIT-style STK-4.3 license");
        m->declare("vaeffects_lib_name", "Faust Virtual Analog Filter Effect Library");
        m->declare("vaeffects_lib_version", "0.0");
        m->declare("version", "1.03");
    }

    // Renders count frames into outputs[0] and outputs[1] (identical).
    // Control zones are read once, here, so a control written by another
    // thread during the call takes effect from the next call.
    //
    // The state lives in locals during the loop and goes back to the members
    // at the end, where both slots of every history hold the last sample's
    // value, exactly as a per-sample shift would leave them. Every value is
    // computed by the same operations on the same operands as the plain
    // per-sample form in tests/plain_dsp.h; only work whose result cannot
    // differ is skipped.
    virtual void compute(int count, FAUSTFLOAT** inputs, FAUSTFLOAT** outputs)
    {
        (void)inputs;
        FAUSTFLOAT* output0 = outputs[0];
        FAUSTFLOAT* output1 = outputs[1];
        Feeds feeds;
        feeds.gain = fastFeed * double(loadZone(gainZone));
        feeds.crounch = fastFeed * double(loadZone(crounchZone));
        feeds.proba = probaFeed * double(loadZone(probaZone));
        feeds.speed = slowFeed * double(loadZone(speedZone));
        feeds.grainDecay = 1.0 / double(loadZone(grainSizeZone));
        feeds.freq = fastFeed * double(loadZone(freqZone));
        feeds.res = fastFeed * double(loadZone(resZone));
        if (count <= 0) return;
        // A smoother that sits on its fixed point stays there for the whole
        // block, and the loop can take its value as a constant.
        const bool fastSettled = settled(gainSmooth[1], fastPole, feeds.gain)
            && settled(crounchSmooth[1], fastPole, feeds.crounch) && settled(freqSmooth[1], fastPole, feeds.freq)
            && settled(resSmooth[1], fastPole, feeds.res);
        const bool slowSettled = settled(probaSmooth[1], slowPole, feeds.proba)
            && settled(speedSmooth[1], slowPole, feeds.speed);
        if (fastSettled && slowSettled) {
            renderSamples<true, true>(count, output0, output1, feeds);
        } else if (fastSettled) {
            renderSamples<true, false>(count, output0, output1, feeds);
        } else if (slowSettled) {
            renderSamples<false, true>(count, output0, output1, feeds);
        } else {
            renderSamples<false, false>(count, output0, output1, feeds);
        }
    }

    using dsp::compute;

    virtual int getInputRate(int channel)
    {
        (void)channel;
        return -1;
    }

    virtual int getOutputRate(int channel) { return (channel == 0 || channel == 1) ? 1 : -1; }

    // Class-wide set-up: the class has no shared data.
    static void classInit(int sample_rate) { (void)sample_rate; }

  protected:
    // Protected, not private, for one test probe: PowerProbe in
    // tests/dsp_render_test.cpp checks fourthPower against the library's pow.

    // pow(x, 4.0), the same double as the C library's, in a fraction of its
    // time. The exact fourth power is formed as a double-double (Veltkamp
    // splits, so no fused multiply-add is needed) and rounded once. A libm
    // whose pow is within 0.52 ULP (glibc documents that bound) can return
    // nothing but the correctly rounded value when the exact result lies
    // 0.03 ULP or more from a rounding boundary; nearer than that, or outside
    // the range where the splits are exact, the library decides.
    static double fourthPower(double x)
    {
        const double magnitude = std::fabs(x);
        if (magnitude > 0x1p-200 && magnitude < 0x1p200) {
            double square, squareError, fourth, fourthError;
            exactSquare(x, square, squareError);
            exactSquare(square, fourth, fourthError);
            const double tail = fourthError + 2.0 * square * squareError;
            const double rounded = fourth + tail;
            const double residual = tail - (rounded - fourth);
            uint64_t bits;
            std::memcpy(&bits, &rounded, sizeof bits);
            // A power of two has a narrower gap below it: leave it to pow.
            if ((bits & 0xfffffffffffffull) != 0) {
                const uint64_t ulpBits = ((bits >> 52) - 52) << 52;
                double ulp;
                std::memcpy(&ulp, &ulpBits, sizeof ulp);
                if (std::fabs(residual) < 0.47 * ulp) return rounded;
            }
        }
        return std::pow(x, 4.0);
    }

    // square + error == a * a exactly, for |a| well inside the normal range.
    static void exactSquare(double a, double& square, double& error)
    {
        square = a * a;
        const double scaled = 134217729.0 * a;  // 2^27 + 1
        const double high = scaled - (scaled - a);
        const double low = a - high;
        error = ((high * high - square) + 2.0 * high * low) + low * low;
    }

  private:
    // The per-block terms derived from the control zones.
    struct Feeds {
        double gain, crounch, proba, speed, grainDecay, freq, res;
    };

    // Whether a smoother's next value would be, bit for bit, its present one.
    static bool settled(double value, double pole, double feed)
    {
        const double next = pole * value + feed;
        return std::memcmp(&next, &value, sizeof value) == 0;
    }

    // The sample loop, for count > 0, on locals. The smoothers come in two
    // groups by pole, which settle at different times: FastSettled says that
    // "Gain", "Crounch", "Freq" and "Res" sit on their fixed points, and
    // SlowSettled the same of "Proba" and "Speed". A settled smoother's update
    // would store what is there, so it is left out, and what is derived from
    // it becomes a constant of the loop.
    template <bool FastSettled, bool SlowSettled>
    void renderSamples(int count, FAUSTFLOAT* output0, FAUSTFLOAT* output1, const Feeds& feeds)
    {
        double gain = gainSmooth[1];
        uint32_t noiseBits = uint32_t(noiseState[1]);
        double crounch = crounchSmooth[1];
        double proba = probaSmooth[1];
        double speed = speedSmooth[1];
        double phaseNow = phase[1];
        // Only the sign of the previous shifted phase is needed in the loop;
        // an integer keeps it out of the floating-point registers.
        int wasAtOrBelowZero = int(shiftedPhase[1] <= 0.0);
        double held = heldRandom[1];
        uint32_t index = uint32_t(writeIndex);
        int passedBefore = passedGate[1];
        double envelope = grainEnvelope[1];
        double freq = freqSmooth[1];
        double res = resSmooth[1];
        double stage1 = ladderStage1[1];
        double stage2 = ladderStage2[1];
        double stage3 = ladderStage3[1];
        double stage4 = ladderStage4[1];
        double out = ladderOut[1];
        double follow = levelFollow[1];
        // omega^4 is recomputed only when omega changes: the same operand
        // gives the same result. Settled, "Freq" fixes omega for the whole
        // call; gliding, the last omega is kept as bits in an integer register.
        bool havePow = FastSettled;
        double powResult = FastSettled ? fourthPower(freq * twoPiOverRate) : 0.0;
        uint64_t powOmegaBits = 0;

        for (int i = 0; i < count; i = i + 1) {
            // Noise: a full-period 32-bit LCG, in unsigned arithmetic so that
            // the wrap-around is defined.
            if constexpr (!FastSettled) gain = fastPole * gain + feeds.gain;
            noiseBits = noiseBits * 1103515245u + 12345u;
            const double noise = double(int(noiseBits));
            if constexpr (!FastSettled) crounch = fastPole * crounch + feeds.crounch;
            if constexpr (!SlowSettled) proba = slowPole * proba + feeds.proba;
            if constexpr (!SlowSettled) speed = slowPole * speed + feeds.speed;

            // Grain clock: the cycle's draw is taken just after the wrap, and
            // the square gate is delayed by 100 samples so that its rise is
            // tested against that same draw.
            phaseNow = wrapPhase(speed * samplePeriod + phaseNow);
            const double shifted = phaseNow - 0.001;
            const int trigger = int(shifted > 0.0) & wasAtOrBelowZero;
            wasAtOrBelowZero = int(shifted <= 0.0);
            held = double(trigger) * std::fabs(4.6566128752457969e-10 * noise) + held * double(1 - trigger);
            gateDelay[index & 127u] = int(0.5 > shifted);
            const int passed = int(proba > held) * gateDelay[(index - 100u) & 127u];

            // Grain envelope: +1 on each rising edge of the passed gate, then
            // down by 1/"Grain Size" per sample while open.
            const double rise = double((passed - passedBefore) > 0);
            passedBefore = passed;
            envelope = (envelope + rise) - double(envelope > 0.0) * feeds.grainDecay;
            // A "Grain Size" of 0 or NaN (only reachable by writing the zone
            // directly) would leave the envelope NaN or infinite for good; keep
            // it closed instead, so grains return once the zone is valid again.
            if (!std::isfinite(envelope)) envelope = 0.0;

            // Ladder: four one-pole stages with gain 1/omega each, brought back
            // to unity by omega^4 at the output; the previous output feeds back.
            if constexpr (!FastSettled) freq = fastPole * freq + feeds.freq;
            const double omega = freq * twoPiOverRate;
            const double stagePole = 1.0 - omega;
            if constexpr (!FastSettled) res = fastPole * res + feeds.res;
            const double grainOpen = double(envelope > 0.0);
            const double excitationScale = (grainOpen * crounch) * 9.3132257504915938e-10
                + 4.6566128752457969e-10 * (1.0 - crounch);
            const double excitation = (gain * noise) * excitationScale;
            // min first, then max: a NaN resonance comes out as no feedback.
            const double feedbackGain = 0.0 - 4.0 * std::max<double>(0.0, std::min<double>(res, 0.999999));
            stage1 = ((feedbackGain * out) + (stage1 * stagePole)) + excitation;
            stage2 = stage1 + stage2 * stagePole;
            stage3 = stage2 + stage3 * stagePole;
            stage4 = stage3 + stage4 * stagePole;
            if constexpr (!FastSettled) {
                uint64_t omegaBits;
                std::memcpy(&omegaBits, &omega, sizeof omegaBits);
                if (!havePow || omegaBits != powOmegaBits) {
                    havePow = true;
                    powOmegaBits = omegaBits;
                    powResult = fourthPower(omega);
                }
            }
            out = powResult * stage4;
            // Beyond its stability bound (high "Freq" at low rates, or with
            // resonance) the ladder grows without limit; a non-finite stage
            // always shows in the output. Restart it from silence rather than
            // latch at full scale until the next clear.
            if (!std::isfinite(out)) stage1 = stage2 = stage3 = stage4 = out = 0.0;

            // Output: half the filter output, bounded below first, then above.
            // The meter follows the clipped signal; its dB value is only ever
            // read between calls, so it is converted once, after the loop.
            const double clipped = std::min<double>(0.99, std::max<double>(-0.99, 0.5 * out));
            follow = levelPole * follow + levelInputCoef * std::fabs(clipped);
            output0[i] = FAUSTFLOAT(clipped);
            output1[i] = FAUSTFLOAT(clipped);
            index = index + 1u;
        }

        gainSmooth[0] = gainSmooth[1] = gain;
        noiseState[0] = noiseState[1] = int(noiseBits);
        crounchSmooth[0] = crounchSmooth[1] = crounch;
        probaSmooth[0] = probaSmooth[1] = proba;
        speedSmooth[0] = speedSmooth[1] = speed;
        phase[0] = phase[1] = phaseNow;
        // The last sample's shifted phase: the same subtraction again.
        shiftedPhase[0] = shiftedPhase[1] = phaseNow - 0.001;
        heldRandom[0] = heldRandom[1] = held;
        writeIndex = int(index);
        passedGate[0] = passedGate[1] = passedBefore;
        grainEnvelope[0] = grainEnvelope[1] = envelope;
        freqSmooth[0] = freqSmooth[1] = freq;
        resSmooth[0] = resSmooth[1] = res;
        ladderStage1[0] = ladderStage1[1] = stage1;
        ladderStage2[0] = ladderStage2[1] = stage2;
        ladderStage3[0] = ladderStage3[1] = stage3;
        ladderStage4[0] = ladderStage4[1] = stage4;
        ladderOut[0] = ladderOut[1] = out;
        levelFollow[0] = levelFollow[1] = follow;
        storeZone(levelZone, FAUSTFLOAT(20.0 * std::log10(follow)));
    }

    // The fractional part of a grain-clock sum. Below 2 it is exact as a
    // comparison and one subtraction, which is what fmod gives there; fmod
    // stays for everything else (out-of-range speeds, NaN).
    static double wrapPhase(double sum)
    {
        if (sum >= 0.0 && sum < 1.0) return sum;
        if (sum >= 1.0 && sum < 2.0) return sum - 1.0;
        return std::fmod(sum, 1.0);
    }

    // The host writes control zones from its message thread and reads the
    // meter from others, without a lock. Only this side is atomic: the
    // architecture's slider writes and meter reads are plain. What holds is
    // that each access moves a zone's value whole, old or new, never a mix:
    // an aligned 32-bit store or load is one access on x86-64 and AArch64,
    // and the relaxed accesses here keep the compiler from splitting a read,
    // repeating it within a call, or tearing the meter's store.
    static FAUSTFLOAT loadZone(const FAUSTFLOAT& zone)
    {
        FAUSTFLOAT v;
        __atomic_load(&zone, &v, __ATOMIC_RELAXED);
        return v;
    }
    static void storeZone(FAUSTFLOAT& zone, FAUSTFLOAT v) { __atomic_store(&zone, &v, __ATOMIC_RELAXED); }
};

#endif
