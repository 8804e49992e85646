// The bound of every output sample: the clip level 0.99 as the 32-bit sample
// it becomes. A header of its own so that validation_support.h needs no
// mydsp.h: the fuzzer reaches the DSP only through the loaded external and
// compiles no DSP header (they are on its include path all the same).

#ifndef TOLVANE47_TESTS_CLIP_LEVEL_H
#define TOLVANE47_TESTS_CLIP_LEVEL_H

#include <cmath>

namespace tolvane_test {

constexpr double kClipLevel = 0.9900000095367432;

// Whether a sample is a number within the clip level.
inline bool withinClip(double sample) { return std::fabs(sample) <= kClipLevel; }

}  // namespace tolvane_test

#endif
