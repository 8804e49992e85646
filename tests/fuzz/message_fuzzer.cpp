// libFuzzer target: arbitrary message text to a Tolvane47~ object through
// the stand-in host's parser and message dispatch. The input's first line is
// the rest of the box text (arguments, "@" attributes); every further line is
// one message, and one vector of audio runs after each. A vector that is not
// all numbers within the clip level stops the run, as a sanitizer report does.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "maxhost/faust_guards.h"
#include "maxhost/host.h"
#include "validation_support.h"

namespace {

maxhost::Host& host()
{
    static maxhost::Host* h = [] {
        auto* made = new maxhost::Host(44100.0);
        new maxhost::FaustGuards(*made);  // as long as the host: for good
        made->load(TOLVANE47_EXTERNAL);
        // Max keeps no log of outlet messages; the host's would only grow.
        made->record_outlets(false);
        return made;
    }();
    return *h;
}

std::vector<std::string> lines(const uint8_t* data, size_t size)
{
    std::vector<std::string> out(1);
    for (size_t i = 0; i < size; ++i) {
        if (data[i] == '\n') {
            out.emplace_back();
        } else {
            out.back() += char(data[i]);
        }
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    maxhost::Host& h = host();
    const std::vector<std::string> text = lines(data, size);
    t_object* x = h.create(std::string(TOLVANE47_CLASS) + " " + text[0]);
    if (!x) std::abort();  // the class always makes an object
    h.start_audio(64);
    for (size_t i = 1; i < text.size(); ++i) {
        h.send(x, text[i]);
        h.run_vector();
        for (int outlet = 0; outlet < 2; ++outlet)
            if (!tolvane_test::withinClip(h.signal_out(x, outlet), h.vector_size())) std::abort();
    }
    h.stop_audio();
    h.free_object(x);
    h.clear_logs();
    return 0;
}
