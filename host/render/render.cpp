// tolvane47-render: loads the Max external Tolvane47~ into the stand-in host,
// sends it messages and renders its two signal outlets to a WAV file.

#include <signal.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "failures.h"
#include "maxhost/faust_guards.h"
#include "maxhost/host.h"
#include "wav_output.h"

namespace {

const char* const kProgram = "tolvane47-render";
const char* const kClass = "Tolvane47~";

// Set by SIGINT, SIGTERM or SIGHUP: the render stops after the vector at hand
// and removes its temporary file, so an interrupted render leaves nothing.
volatile std::sig_atomic_t g_interrupted = 0;

extern "C" void on_interrupt(int sig) { g_interrupted = sig; }

void catch_interrupts()
{
    struct sigaction action {};
    action.sa_handler = on_interrupt;
    sigemptyset(&action.sa_mask);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &action, nullptr);
}

// A WAV file's sizes are 32-bit: 2 float channels leave this many frames.
constexpr long long kMaxFrames = (0xFFFFFFFFLL - 4096) / 8;

// The object derives its constants from the rate clamped to this; above it,
// its pitches and grain rates scale up with the rate.
constexpr int kHighestObjectRate = 192000;

void usage()
{
    std::printf(
        "usage: %s [--rate HZ] [--vector FRAMES] [--seconds S] [--out FILE]\n"
        "       [--at SECONDS MESSAGE]... [--external PATH] [MESSAGE]...\n"
        "\n"
        "Renders the Max external %s, headless, to a 2-channel 32-bit float WAV\n"
        "(channel 1 its left signal outlet, channel 2 the second).\n"
        "\n"
        "  --rate HZ             host sample rate, a whole number, at least 1 (default 44100);\n"
        "                        above %d Hz the object's pitches scale with the rate\n"
        "  --vector FRAMES       audio vector, 1 to %d frames (default 64)\n"
        "  --seconds S           length, round(S x rate) frames (default 5)\n"
        "  --out FILE            output .wav file (default tolvane47.wav), written whole or\n"
        "                        not at all, through a symbolic link to its target; a device,\n"
        "                        FIFO or /dev/stdout is written straight through\n"
        "  --at SECONDS MESSAGE  send MESSAGE before the first vector that starts at or after\n"
        "                        SECONDS, which must come before the end\n"
        "  --external PATH       the external to load (default %s)\n"
        "  -h, --help            this text\n"
        "\n"
        "Each MESSAGE is message-box text, sent in order before audio starts; commas\n"
        "separate messages:\n"
        "  'Freq 1000'  '\"Grain Size\" 500'  '/Tolvane47/Res 0.9'  'Gain 1, mute 1'  'init'\n"
        "A message the object does not take (an unknown name, a word for a number)\n"
        "stops the render.\n"
        "\n"
        "Console posts, and the lists the object sends while it handles a message, go\n"
        "to stderr; a summary goes to stdout (to stderr when the WAV does): frames=N\n"
        "peak=P level=L (L the last \"level\" meter reading, in dB).\n"
        "\n"
        "Exit status: 0 done; 1 the render failed (the external could not be loaded or\n"
        "made no object, or the output could not be written); 2 bad invocation (an\n"
        "option, the output path, or a message the object does not take). On 1 or 2,\n"
        "and when interrupted (128 + the signal), no file is left behind (what went\n"
        "straight through to a device or FIFO has gone).\n",
        kProgram, kClass, kHighestObjectRate, maxhost::kMaxVector, TOLVANE47_EXTERNAL);
}

struct Timed {
    double seconds;
    std::string message;
};

struct Options {
    int rate = 44100;
    int vector = 64;
    double seconds = 5.0;
    long long frames = 0;  // round(seconds x rate)
    std::string out = "tolvane47.wav";
    std::string external = TOLVANE47_EXTERNAL;
    std::vector<Timed> at;
    std::vector<std::string> messages;
    bool help = false;
};

double parse_number(const std::string& option, const std::string& text)
{
    char* end = nullptr;
    errno = 0;
    double v = text.empty() || std::isspace(static_cast<unsigned char>(text[0])) ? NAN : std::strtod(text.c_str(), &end);
    if (!end || *end != '\0' || std::isnan(v)) throw BadInvocation(option + ": \"" + text + "\" is not a number");
    if (!std::isfinite(v)) throw BadInvocation(option + ": \"" + text + "\" is not finite");
    return v;
}

int parse_whole(const std::string& option, const std::string& text, int lowest, int highest, const char* unit)
{
    double v = parse_number(option, text);
    if (v < lowest || v > highest)
        throw BadInvocation(option + ": must be " + std::to_string(lowest) + " to " + std::to_string(highest) + " " + unit);
    if (v != std::floor(v)) throw BadInvocation(option + ": \"" + text + "\" is not a whole number of " + unit);
    return int(v);
}

// When a vector starting at `frame` starts: the render loop and the check of
// --at times must agree to the last bit.
double start_of(long long frame, int rate) { return double(frame) / rate; }

// The first frame of the vector that a message due at `seconds` goes before.
long long frame_due(double seconds, int rate, int vector)
{
    long long k = std::max(0LL, (long long)std::floor(seconds * rate / vector) - 1);
    while (start_of(k * vector, rate) < seconds) k++;
    return k * vector;
}

Options parse_args(int argc, char** argv)
{
    Options o;
    for (int i = 1; i < argc; i++) {
        std::string arg = argv[i];
        std::optional<std::string> inline_value;
        if (arg.rfind("--", 0) == 0 && arg.find('=') != std::string::npos) {
            inline_value = arg.substr(arg.find('=') + 1);
            arg = arg.substr(0, arg.find('='));
        }
        auto value = [&]() -> std::string {
            if (inline_value) return *inline_value;
            if (i + 1 >= argc) throw BadInvocation(arg + " needs a value");
            return argv[++i];
        };
        if (arg == "-h" || arg == "--help") {
            o.help = true;
        } else if (arg == "--rate") {
            o.rate = parse_whole(arg, value(), 1, INT_MAX, "Hz");
        } else if (arg == "--vector") {
            o.vector = parse_whole(arg, value(), 1, maxhost::kMaxVector, "frames");
        } else if (arg == "--seconds") {
            o.seconds = parse_number(arg, value());
            if (o.seconds < 0) throw BadInvocation("--seconds: must not be negative");
        } else if (arg == "--out") {
            o.out = value();
            if (o.out.empty()) throw BadInvocation("--out: empty file name");
        } else if (arg == "--external") {
            o.external = value();
            if (o.external.empty()) throw BadInvocation("--external: empty path");
            // dlopen looks for a bare name in the library path; a user means
            // the file in this folder.
            if (o.external.find('/') == std::string::npos) o.external = "./" + o.external;
        } else if (arg == "--at") {
            if (inline_value || i + 2 >= argc) throw BadInvocation("--at needs a time and a message");
            double t = parse_number(arg, argv[++i]);
            if (t < 0) throw BadInvocation("--at: time must not be negative");
            o.at.push_back({t, argv[++i]});
        } else if (arg.size() > 1 && arg[0] == '-' && (arg[1] == '-' || std::isalpha(static_cast<unsigned char>(arg[1])))) {
            throw BadInvocation("unknown option " + arg + " (see --help)");
        } else {
            o.messages.push_back(arg);
        }
    }
    if (o.seconds * o.rate > double(kMaxFrames)) throw BadInvocation("--seconds: too long for one WAV file at this rate");
    o.frames = std::llround(o.seconds * o.rate);
    std::stable_sort(o.at.begin(), o.at.end(), [](const Timed& a, const Timed& b) { return a.seconds < b.seconds; });
    // A message due after the last vector has started would never be sent.
    for (const Timed& t : o.at) {
        if (t.seconds >= o.seconds || frame_due(t.seconds, o.rate, o.vector) >= o.frames) {
            char said[128];
            std::snprintf(said, sizeof said, "--at %.9g: at or past the end of the render (%lld frames, %.9g s)",
                          t.seconds, o.frames, o.seconds);
            throw BadInvocation(said);
        }
    }
    return o;
}

bool is_meter(const maxhost::OutletMessage& m)
{
    if (m.atoms.size() < 2 || m.atoms[0].a_type != A_SYM || m.atoms[1].a_type != A_FLOAT) return false;
    std::string name = m.atoms[0].a_w.w_sym->s_name;
    return name == "level" || (name.size() > 6 && name.compare(name.size() - 6, 6, "/level") == 0);
}

// What the architecture posts, and nothing more, when a message names no
// control it has.
bool is_unknown_name(const std::string& post) { return post.rfind("Unknown parameter", 0) == 0; }

// One object of the external in the stand-in host. Its console posts, and
// the lists it sends while it handles a message, go to stderr; of what it
// sends during audio, the last meter reading is kept.
class Session {
  public:
    Session(int rate, const std::string& external) : host_(rate)
    {
        host_.record_outlets(false);
        host_.on_console([this](const maxhost::ConsoleLine& line) {
            std::fprintf(stderr, "%s: %s%s\n", line.source.c_str(), line.error ? "error: " : "", line.text.c_str());
            if (line.error || is_unknown_name(line.text)) refusal_ = line.text;
        });
        host_.on_outlet([this](const maxhost::OutletMessage& m) {
            if (m.during_audio) {
                if (is_meter(m)) level_ = float(m.atoms[1].a_w.w_float);
                return;
            }
            std::string text = maxhost::format_atoms(m.atoms);
            if (m.selector != "list") text = m.selector + (text.empty() ? "" : " " + text);
            std::fprintf(stderr, "%s (outlet %d): %s\n", kClass, m.outlet + 1, text.c_str());
        });
        try {
            host_.load(external);
        } catch (const std::runtime_error& e) {
            throw RenderFailure(e.what());
        }
        object_ = host_.create(kClass);
        if (!object_) throw RenderFailure(external + " made no object");
    }

    // Each message of the text on its own, so that the one not taken is
    // named; `when` says when it was due.
    void send(const std::string& text, const std::string& when)
    {
        for (const std::string& m : maxhost::split_messages(text)) {
            refusal_.clear();
            if (host_.send(object_, m) && refusal_.empty()) continue;
            const std::string shown = m.size() > 80 ? m.substr(0, 80) + "..." : m;
            throw BadInvocation(std::string(kClass) + " does not take \"" + shown + "\"" + when + " (" +
                                (refusal_.empty() ? "refused" : refusal_.substr(0, 120)) + ")");
        }
    }

    void start_audio(int vector) { host_.start_audio(vector); }
    void run_vector() { host_.run_vector(); }
    // The signal outlets after the last vector.
    const double* left() const { return host_.signal_out(object_, 0); }
    const double* right() const { return host_.signal_out(object_, 1); }
    void stop()
    {
        host_.stop_audio();
        host_.free_object(object_);
    }

    std::optional<float> level() const { return level_; }

  private:
    // Before the host, so that they outlive whatever it posts as it goes.
    std::string refusal_;  // the last console line, during a message, that says it was not taken
    std::optional<float> level_;
    t_object* object_ = nullptr;
    maxhost::Host host_;
    // The object comes from the Faust Max/MSP architecture: the host refuses
    // the messages that would set off its faults.
    maxhost::FaustGuards guards_{host_};
};

struct Summary {
    long long frames = 0;
    float peak = 0.0f;  // of the samples as the file holds them
    std::optional<float> level;

    void count(const double* left, const double* right, int n)
    {
        for (int i = 0; i < n; i++) peak = std::max({peak, std::fabs(float(left[i])), std::fabs(float(right[i]))});
        frames += n;
    }
};

// Sends the --at messages due by `start`, from `next` on; returns the first
// one still to come.
size_t send_due(Session& session, const std::vector<Timed>& at, size_t next, double start)
{
    for (; next < at.size() && start >= at[next].seconds; next++) {
        char when[64];
        std::snprintf(when, sizeof when, " at %.9g s", at[next].seconds);
        session.send(at[next].message, when);
    }
    return next;
}

// The timed loop, vector by vector, to the end or an interrupt.
Summary play(const Options& o, Session& session, Output& out)
{
    Summary summary;
    session.start_audio(o.vector);
    size_t next_at = 0;
    while (summary.frames < o.frames && !g_interrupted) {
        next_at = send_due(session, o.at, next_at, start_of(summary.frames, o.rate));
        session.run_vector();
        // Whole vectors run; the file ends where it was asked to.
        const int n = int(std::min<long long>(o.vector, o.frames - summary.frames));
        const double* left = session.left();
        const double* right = session.right();
        out.write(left, right, size_t(n));
        summary.count(left, right, n);
    }
    session.stop();
    summary.level = session.level();
    return summary;
}

void report(const Summary& s, FILE* to)
{
    if (s.level)
        std::fprintf(to, "frames=%lld peak=%.9g level=%.9g\n", s.frames, double(s.peak), double(*s.level));
    else
        std::fprintf(to, "frames=%lld peak=%.9g level=none\n", s.frames, double(s.peak));
}

int render(const Options& o)
{
    Output out(o.out);
    Session session(o.rate, o.external);
    for (const std::string& m : o.messages) session.send(m, "");
    out.start(o.rate, o.frames);

    const Summary summary = play(o, session, out);
    if (g_interrupted) {
        std::fprintf(stderr, "%s: interrupted%s\n", kProgram, out.straight_through() ? "" : "; no file written");
        return 128 + g_interrupted;
    }
    // The summary stays off the WAV when both go to stdout.
    FILE* to = out.is_stdout() ? stderr : stdout;
    out.commit();
    report(summary, to);
    return 0;
}

int stopped(const char* why, int status)
{
    // An interrupt that cut a call short (opening a FIFO that no one reads
    // yet) is still an interrupt.
    if (g_interrupted) {
        std::fprintf(stderr, "%s: interrupted; no file written\n", kProgram);
        return 128 + g_interrupted;
    }
    std::fprintf(stderr, "%s: %s\n", kProgram, why);
    return status;
}

}  // namespace

int main(int argc, char** argv)
{
    catch_interrupts();
    // A reader that goes away, or a file past the size limit, is a write
    // error to report (and a temporary file to remove), not a silent death.
    signal(SIGPIPE, SIG_IGN);
    signal(SIGXFSZ, SIG_IGN);
    try {
        Options o = parse_args(argc, argv);
        if (o.help) {
            usage();
            return 0;
        }
        if (o.rate > kHighestObjectRate)
            std::fprintf(stderr,
                         "%s: warning: --rate %d is above %d Hz, the highest rate the object computes its constants "
                         "at: its pitches and grain rates scale up with the rate\n",
                         kProgram, o.rate, kHighestObjectRate);
        return render(o);
    } catch (const BadInvocation& e) {
        return stopped(e.what(), 2);
    } catch (const RenderFailure& e) {
        return stopped(e.what(), 1);
    }
}
