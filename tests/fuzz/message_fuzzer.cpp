// libFuzzer target: arbitrary message text to a Tolvane47~ object through
// the stand-in host's parser, the guards' judgement of whether the object
// takes it, and message dispatch. The input's first line is the rest of the
// box text (arguments, "@" attributes); every further line is one message
// (or several, with commas), and one vector of audio runs after each. A
// vector that is not all numbers within the clip level stops the run, as a
// sanitizer report does.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "maxhost/faust_guards.h"
#include "maxhost/host.h"
#include "validation_support.h"

namespace {

// One host for the whole run, with the guards.
struct Bench {
    maxhost::Host host{44100.0};
    maxhost::FaustGuards guards{host};

    Bench()
    {
        host.load(TOLVANE47_EXTERNAL);
        // Max keeps no log of outlet messages; the host's would only grow.
        host.record_outlets(false);
    }
};

Bench& bench()
{
    static Bench* b = new Bench;  // as long as the run: for good
    return *b;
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
    Bench& b = bench();
    maxhost::Host& h = b.host;
    const std::vector<std::string> text = lines(data, size);
    // The object's description of its controls goes to a "js" box, made
    // and freed with it, so that an input leaves nothing behind.
    t_object* js = h.create("js");
    t_object* x = h.create(std::string(TOLVANE47_CLASS) + " " + text[0]);
    if (!x) std::abort();  // the class always makes an object
    auto described = [&] { return b.guards.controls(x, h.received(js).back().atoms.at(0).a_w.w_sym->s_name); };
    maxhost::FaustControls controls = described();
    h.start_audio(64);
    for (size_t i = 1; i < text.size(); ++i) {
        for (const std::string& one : maxhost::split_messages(text[i])) {
            const maxhost::Message m = h.message(one);
            // Whatever it says, it says it without harm; then the host sends
            // the message anyway, as a patch would.
            b.guards.unfit(x, controls, m.selector, long(m.args.size()), m.args.data());
            h.send(x, m.selector, m.args);
            if (std::string(m.selector->s_name) == "polyphony") controls = described();
        }
        h.run_vector();
        for (int outlet = 0; outlet < 2; ++outlet)
            if (!tolvane_test::withinClip(h.signal_out(x, outlet), h.vector_size())) std::abort();
    }
    h.stop_audio();
    h.free_object(x);
    h.free_object(js);
    h.clear_logs();
    return 0;
}
