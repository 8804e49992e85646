// tolvane47-render: loads the Max external Tolvane47~ into the stand-in host,
// sends it messages and renders its two signal outlets to a WAV file.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "failures.h"
#include "maxhost/faust_guards.h"
#include "maxhost/host.h"
#include "mydsp.h"
#include "signals.h"
#include "wav_output.h"

namespace {

const char* const kProgram = "tolvane47-render";
const char* const kClass = TOLVANE47_CLASS;

// A WAV file's sizes are 32-bit: 2 float channels leave this many frames.
constexpr long long kMaxFrames = (0xFFFFFFFFLL - 4096) / 8;

// The header's byte rate, 8 bytes a frame, is 32-bit too.
constexpr int kMaxRate = int(0xFFFFFFFFu / 8);

// The object derives its constants from the rate clamped to this; above it,
// its pitches and grain rates scale up with the rate.
constexpr int kHighestObjectRate = mydsp::highestRate;

void usage()
{
    std::printf(
        "usage: %s [--rate HZ] [--vector FRAMES] [--seconds S] [--out FILE]\n"
        "       [--at SECONDS MESSAGE]... [--external PATH] [--] [MESSAGE]...\n"
        "\n"
        "Renders the Max external %s, headless, to a 2-channel 32-bit float WAV\n"
        "(channel 1 its left signal outlet, channel 2 the second).\n"
        "\n"
        "  --rate HZ             host sample rate, whole, 1 to %d (default 44100);\n"
        "                        above %d Hz the object's pitches scale with the rate\n"
        "  --vector FRAMES       audio vector, 1 to %d frames (default 64)\n"
        "  --seconds S           length, round(S x rate) frames (default 5)\n"
        "  --out FILE            output .wav file (default tolvane47.wav), written whole or\n"
        "                        not at all, through a symbolic link to its target; - is\n"
        "                        stdout; an open one (/dev/stdout, /dev/fd/N) is used as it\n"
        "                        is; a pipe, FIFO or device is written straight through\n"
        "  --at SECONDS MESSAGE  send MESSAGE before the first vector that starts at or after\n"
        "                        SECONDS; there must be one\n"
        "  --external PATH       the external to load (default %s)\n"
        "  --                    the rest are messages, even those that begin with -\n"
        "  -h, --help            this text\n"
        "\n"
        "Each MESSAGE is message-box text, sent in order before audio starts; commas\n"
        "separate messages:\n"
        "  'Freq 1000'  '\"Grain Size\" 500'  '/Tolvane47/Res 0.9'  'Gain 1, mute 1'  'init'\n"
        "A control takes one number; mute and polyphony one integer; init and dump\n"
        "nothing. Every message, --at ones too, is checked before audio starts: one\n"
        "the object does not take stops the render.\n"
        "\n"
        "Console posts, and the lists the object sends while it handles a message, go\n"
        "to stderr; a summary goes to stdout (to stderr when the WAV does): frames=N\n"
        "peak=P level=L (L the last \"level\" meter reading, in dB; none without one,\n"
        "as while the object is muted or runs with voices).\n"
        "\n"
        "Exit status: 0 done; 1 the render failed (the external could not be loaded or\n"
        "made no object, or the output could not be written); 2 bad invocation (an\n"
        "option, the output path, or a message the object does not take). On 1 or 2,\n"
        "and when a signal ends it (the shell sees that signal), no file is left behind\n"
        "(what went straight through to a pipe or device has gone; a file opened for it\n"
        "stays as it was, or is left empty once audio has started).\n",
        kProgram, kClass, kMaxRate, kHighestObjectRate, maxhost::kMaxVector, TOLVANE47_EXTERNAL);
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
};

// Numbers as message boxes read them: decimal only.
double parse_number(const std::string& option, const std::string& text)
{
    if (!maxhost::reads_as_number(text)) throw BadInvocation(option + ": \"" + text + "\" is not a number");
    const double v = std::strtod(text.c_str(), nullptr);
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

std::string said_time(const char* format, double seconds)
{
    char text[64];
    std::snprintf(text, sizeof text, format, seconds);
    return text;
}

Options parse_args(int argc, char** argv)
{
    Options o;
    bool options = true;  // until "--"
    for (int i = 1; i < argc; i++) {
        std::string arg = argv[i];
        if (options && arg == "--") {
            options = false;
            continue;
        }
        if (!options || arg.size() < 2 || arg[0] != '-' || !(arg[1] == '-' || std::isalpha(static_cast<unsigned char>(arg[1])))) {
            o.messages.push_back(arg);
            continue;
        }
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
        if (arg == "--rate") {
            o.rate = parse_whole(arg, value(), 1, kMaxRate, "Hz");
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
        } else {
            throw BadInvocation("unknown option " + arg + " (see --help)");
        }
    }
    if (o.seconds * o.rate > double(kMaxFrames)) throw BadInvocation("--seconds: too long for one WAV file at this rate");
    o.frames = std::llround(o.seconds * o.rate);
    std::stable_sort(o.at.begin(), o.at.end(), [](const Timed& a, const Timed& b) { return a.seconds < b.seconds; });
    // A message due after the last vector has started would never be sent.
    for (const Timed& t : o.at) {
        const std::string at = said_time("--at %.9g: ", t.seconds);
        if (t.seconds >= o.seconds)
            throw BadInvocation(at + "at or past the end of the render (" + said_time("%.9g s)", o.seconds));
        if (frame_due(t.seconds, o.rate, o.vector) >= o.frames) {
            const long long last = (o.frames - 1) / o.vector * o.vector;
            throw BadInvocation(at + "no vector starts between then and the end (the last, of " +
                                std::to_string(o.vector) + " frames, starts at " +
                                said_time("%.9g s)", start_of(last, o.rate)));
        }
    }
    return o;
}

// "--help" anywhere before "--" asks for help, whatever else is wrong.
bool asks_for_help(int argc, char** argv)
{
    for (int i = 1; i < argc; i++) {
        const std::string arg = argv[i];
        if (arg == "--") return false;
        if (arg == "-h" || arg == "--help") return true;
    }
    return false;
}

bool is_meter(const maxhost::OutletMessage& m)
{
    if (m.atoms.size() < 2 || m.atoms[0].a_type != A_SYM || m.atoms[1].a_type != A_FLOAT) return false;
    std::string name = m.atoms[0].a_w.w_sym->s_name;
    return name == "level" || (name.size() > 6 && name.compare(name.size() - 6, 6, "/level") == 0);
}

// A message's text and when it is due: in seconds, and as the errors name it
// ("" before audio).
struct Cue {
    std::string text;
    std::string when;
    double seconds = 0.0;
};

std::vector<Cue> cues_of(const Options& o)
{
    std::vector<Cue> cues;
    for (const std::string& m : o.messages) cues.push_back({m, ""});
    for (const Timed& t : o.at) cues.push_back({t.message, said_time(" at %.9g s", t.seconds), t.seconds});
    return cues;
}

// One object of the external in the stand-in host. Its console posts, and
// the lists it sends while it handles a message, go to stderr; of what it
// sends during audio, the last meter reading is kept.
class Session {
  public:
    Session(int rate, const std::string& external) : host_(rate)
    {
        host_.record_outlets(false);
        host_.on_console([this](const maxhost::ConsoleLine& line) {
            if (line.error) refusal_ = line.text;
            if (!rehearsing_)
                std::fprintf(stderr, "%s: %s%s\n", line.source.c_str(), line.error ? "error: " : "", line.text.c_str());
        });
        host_.on_outlet([this](const maxhost::OutletMessage& m) {
            if (m.during_audio) {
                if (is_meter(m) && guards_.voices(m.object) <= 0) level_ = float(m.atoms[1].a_w.w_float);
                return;
            }
            if (rehearsing_) return;
            std::string text = maxhost::format_atoms(m.atoms);
            if (m.selector != "list") text = m.selector + (text.empty() ? "" : " " + text);
            std::fprintf(stderr, "%s (outlet %d): %s\n", kClass, m.outlet + 1, text.c_str());
        });
        try {
            host_.load(external);
        } catch (const std::runtime_error& e) {
            throw RenderFailure(e.what());
        }
        // The object sends its description, with its controls' names, to
        // the "js" boxes of its patcher whenever it builds its DSP.
        js_ = host_.create("js");
    }

    // Sends every message, in the order they will go, to an object of its
    // own that never plays: the object renamed by a "polyphony" is checked
    // with its new names, and one not taken stops the render before any
    // audio. A "polyphony" that makes voices is warned of here.
    void rehearse(const std::vector<Cue>& cues)
    {
        struct Rehearsal {
            Session& s;
            t_object* stand_in;
            ~Rehearsal()
            {
                s.host_.free_object(stand_in);
                s.rehearsing_ = false;
            }
        } rehearsal{*this, make()};
        rehearsing_ = true;
        for (const Cue& c : cues) take(rehearsal.stand_in, c);
    }

    void begin() { object_ = make(); }

    // Each message of the text on its own, so that the one not taken is
    // named.
    void send(const Cue& cue) { take(object_, cue); }

    void start_audio(int vector) { host_.start_audio(vector); }
    void run_vector(int frames) { host_.run_vector(frames); }
    // The signal outlets after the last vector.
    const double* left() const { return host_.signal_out(object_, 0); }
    const double* right() const { return host_.signal_out(object_, 1); }
    void stop()
    {
        host_.stop_audio();
        host_.free_object(object_);
        object_ = nullptr;
    }

    // The last meter reading; none while the object is muted, as it then
    // updates no meter.
    std::optional<float> level() const { return muted_ ? std::nullopt : level_; }

  private:
    t_object* make()
    {
        t_object* x = host_.create(kClass);
        if (!x) throw RenderFailure(std::string(kClass) + " made no object");
        return x;
    }

    void take(t_object* x, const Cue& cue)
    {
        for (const std::string& text : maxhost::split_messages(cue.text)) {
            const maxhost::Message m = host_.message(text);
            std::string why = text.empty() ? "an empty message"
                                           : guards_.unfit(x, controls(x), m.selector, long(m.args.size()), m.args.data());
            refusal_.clear();
            if (why.empty() && !host_.send(x, m.selector, m.args)) why = refusal_.empty() ? "refused" : refusal_;
            if (why.empty() && !refusal_.empty()) why = refusal_;
            if (!why.empty())
                throw BadInvocation(std::string(kClass) + " does not take \"" + maxhost::cut_text(text, 80, "...") +
                                    "\"" + cue.when + " (" + maxhost::cut_text(why, 120, "…") + ")");
            const std::string selector = m.selector->s_name;
            if (selector == "mute" && x == object_) muted_ = m.args[0].a_w.w_long != 0;
            if (selector != "polyphony") continue;
            // A rebuild starts the meter afresh; voices leave it without a reading.
            level_.reset();
            if (rehearsing_ && guards_.voices(x) > 0)
                std::fprintf(stderr,
                             "%s: warning: \"%s\"%s: voices sound only when a note starts them, which %s cannot "
                             "receive\n",
                             kProgram, maxhost::cut_text(text, 80).c_str(), cue.when.c_str(), kClass);
        }
    }

    // The names x's controls answer to, from the description it last sent.
    const maxhost::FaustControls& controls(t_object* x)
    {
        const std::vector<maxhost::MethodCall>& sent = host_.received(js_);
        if (sent.size() != described_ || x != described_for_) {
            const maxhost::MethodCall& last = sent.back();
            if (last.atoms.empty() || last.atoms[0].a_type != A_SYM)
                throw RenderFailure(std::string(kClass) + " sent no description of its controls");
            try {
                controls_ = guards_.controls(x, last.atoms[0].a_w.w_sym->s_name);
            } catch (const std::invalid_argument& e) {
                throw RenderFailure(std::string(kClass) + ": " + e.what());
            }
            described_ = sent.size();
            described_for_ = x;
        }
        return controls_;
    }

    // Before the host, so that they outlive whatever it posts as it goes.
    std::string refusal_;  // the last console error during a message
    bool rehearsing_ = false;
    std::optional<float> level_;
    bool muted_ = false;  // the object, by its last "mute"
    t_object* object_ = nullptr;
    t_object* js_ = nullptr;
    maxhost::FaustControls controls_;
    size_t described_ = 0;  // descriptions the js box had when controls_ was read
    t_object* described_for_ = nullptr;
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
size_t send_due(Session& session, const std::vector<Cue>& timed, size_t next, double start)
{
    for (; next < timed.size() && start >= timed[next].seconds; next++) session.send(timed[next]);
    return next;
}

// The timed loop, vector by vector, to the end. The last vector runs only
// the frames the file holds, so the summary describes the file.
Summary play(const Options& o, Session& session, const std::vector<Cue>& timed, Output& out)
{
    Summary summary;
    session.start_audio(o.vector);
    size_t next_at = 0;
    while (summary.frames < o.frames) {
        next_at = send_due(session, timed, next_at, start_of(summary.frames, o.rate));
        const int n = int(std::min<long long>(o.vector, o.frames - summary.frames));
        session.run_vector(n);
        const double* left = session.left();
        const double* right = session.right();
        out.write(left, right, size_t(n));
        summary.count(left, right, n);
    }
    summary.level = session.level();
    session.stop();
    return summary;
}

// What was printed on stdout is out, or the render fails: a full disk or a
// reader gone is not success.
void flush_stdout()
{
    if (std::fflush(stdout) != 0 || std::ferror(stdout))
        throw RenderFailure(std::string("cannot write stdout: ") + std::strerror(errno));
}

void report(const Summary& s, FILE* to)
{
    if (s.level)
        std::fprintf(to, "frames=%lld peak=%.9g level=%.9g\n", s.frames, double(s.peak), double(*s.level));
    else
        std::fprintf(to, "frames=%lld peak=%.9g level=none\n", s.frames, double(s.peak));
    if (to == stdout) flush_stdout();
}

int render(const Options& o)
{
    Output out(o.out);
    Session session(o.rate, o.external);
    const std::vector<Cue> cues = cues_of(o);
    session.rehearse(cues);
    session.begin();
    const std::vector<Cue> timed(cues.begin() + long(o.messages.size()), cues.end());
    for (size_t i = 0; i < o.messages.size(); i++) session.send(cues[i]);
    out.start(o.rate, o.frames);

    const Summary summary = play(o, session, timed, out);
    out.finish();
    // The summary stays off the WAV when both go to stdout. It is out before
    // the file takes its place: a summary that cannot be written fails the
    // render, and leaves no file.
    report(summary, out.is_stdout() ? stderr : stdout);
    out.commit();
    return 0;
}

// A closed standard stream would be the number of the next file opened,
// and the console would write into the WAV: each gets /dev/null.
void open_closed_standard_streams()
{
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; fd++) {
        if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
        const int opened = open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
        if (opened != fd) std::abort();  // the lowest free number: fd itself
    }
}

}  // namespace

int main(int argc, char** argv)
{
    open_closed_standard_streams();
    signals::install(kProgram);
    try {
        if (asks_for_help(argc, argv)) {
            usage();
            flush_stdout();
            return 0;
        }
        Options o = parse_args(argc, argv);
        if (o.rate > kHighestObjectRate)
            std::fprintf(stderr,
                         "%s: warning: --rate %d is above %d Hz, the highest rate the object computes its constants "
                         "at: its pitches and grain rates scale up with the rate\n",
                         kProgram, o.rate, kHighestObjectRate);
        return render(o);
    } catch (const BadInvocation& e) {
        std::fprintf(stderr, "%s: %s\n", kProgram, e.what());
        return 2;
    } catch (const RenderFailure& e) {
        std::fprintf(stderr, "%s: %s\n", kProgram, e.what());
        return 1;
    }
}
