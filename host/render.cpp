// tolvane47-render: loads the Max external Tolvane47~ into the stand-in host,
// sends it messages and renders its two signal outlets to a WAV file.

#include <fcntl.h>
#include <signal.h>
#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "maxhost/host.h"

namespace {

// The program's name, used as the prefix of its own error lines on stderr.
const char* const kProgram = "tolvane47-render";
// The class made from box text; it also labels the object's outlet messages printed to stderr.
const char* const kClass = "Tolvane47~";

// Set by SIGINT, SIGTERM or SIGHUP: the render stops after the vector at hand
// and removes its temporary file, so an interrupted render leaves nothing.
volatile std::sig_atomic_t g_interrupted = 0;

// The signal number is kept, not just a flag, so that the interrupted render can exit with 128
// plus it.
extern "C" void on_interrupt(int sig) { g_interrupted = sig; }

// The handlers have an empty mask and no flags, and the same handler serves all three signals; the
// main loop polls g_interrupted between vectors.
void catch_interrupts()
{
    struct sigaction action {};
    action.sa_handler = on_interrupt;
    sigemptyset(&action.sa_mask);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &action, nullptr);
}

// A WAV file's sizes are 32-bit: 2 float channels leave this many frames.
constexpr long long kMaxFrames = (0xFFFFFFFFLL - 4096) / 8;

void usage()
{
    std::printf(
        "usage: %s [--rate HZ] [--vector FRAMES] [--seconds S] [--out FILE]\n"
        "       [--at SECONDS MESSAGE]... [--external PATH] [MESSAGE]...\n"
        "\n"
        "Renders the Max external %s, headless, to a 2-channel 32-bit float WAV\n"
        "(channel 1 its left signal outlet, channel 2 the second).\n"
        "\n"
        "  --rate HZ             host sample rate, at least 1 (default 44100)\n"
        "  --vector FRAMES       audio vector, 1 to %d frames (default 64)\n"
        "  --seconds S           render whole vectors until S seconds are covered (default 5)\n"
        "  --out FILE            output file (default tolvane47.wav); written whole or not at all\n"
        "  --at SECONDS MESSAGE  send MESSAGE before the first vector that starts at or after SECONDS\n"
        "  --external PATH       the external to load (default %s)\n"
        "  -h, --help            this text\n"
        "\n"
        "Each MESSAGE is message-box text, sent in order before audio starts:\n"
        "  'Freq 1000'  '\"Grain Size\" 500'  '/Tolvane47/Res 0.9'  'mute 1'  'init'  'dump'\n"
        "\n"
        "Console posts, and the lists the object sends while it handles a message, go\n"
        "to stderr; a summary goes to stdout: frames=N peak=P level=L (L the last\n"
        "\"level\" meter reading, in dB). Exit status: 0 done; 1 the external could not\n"
        "be loaded or made no object; 2 bad invocation (no file is written).\n",
        kProgram, kClass, maxhost::kMaxVector, TOLVANE47_EXTERNAL);
}

// Bad arguments and write failures in Output both throw this, and main turns either into exit
// status 2.
struct BadInvocation : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct Timed {
    double seconds;
    std::string message;
};

struct Options {
    double rate = 44100.0;
    int vector = 64;
    double seconds = 5.0;
    std::string out = "tolvane47.wav";
    std::string external = TOLVANE47_EXTERNAL;
    std::vector<Timed> at;
    std::vector<std::string> messages;
    bool help = false;
};

// Empty text, or text with leading white space (which strtod would skip), gives NaN and so "not a
// number". Trailing characters are refused too: "12abc" leaves end at 'a'. "1e999" parses to
// infinity and is refused as not finite.
double parse_number(const std::string& option, const std::string& text)
{
    char* end = nullptr;
    errno = 0;
    double v = text.empty() || std::isspace(static_cast<unsigned char>(text[0])) ? NAN : std::strtod(text.c_str(), &end);
    if (!end || *end != '\0' || std::isnan(v)) throw BadInvocation(option + ": \"" + text + "\" is not a number");
    if (!std::isfinite(v)) throw BadInvocation(option + ": \"" + text + "\" is not finite");
    return v;
}

// A "--name=value" argument is cut at its first '=', and the value lambda then returns that part
// instead of taking the next argument.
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
            o.rate = parse_number(arg, value());
            if (o.rate < 1.0) throw BadInvocation("--rate: must be at least 1 Hz");
            // The rate must fit an int, because Output and libsndfile take it as one.
            if (o.rate > double(INT_MAX)) throw BadInvocation("--rate: must be at most " + std::to_string(INT_MAX) + " Hz");
        } else if (arg == "--vector") {
            std::string text = value();
            double v = parse_number(arg, text);
            // Any decimal form of a whole number is accepted: "6.4e1" gives 64, while "64.5" is
            // refused.
            if (v != std::floor(v)) throw BadInvocation("--vector: \"" + text + "\" is not a whole number of frames");
            if (v < 1 || v > maxhost::kMaxVector)
                throw BadInvocation("--vector: must be 1 to " + std::to_string(maxhost::kMaxVector) + " frames");
            o.vector = int(v);
        } else if (arg == "--seconds") {
            o.seconds = parse_number(arg, value());
            if (o.seconds < 0) throw BadInvocation("--seconds: must not be negative");
        } else if (arg == "--out") {
            o.out = value();
            if (o.out.empty()) throw BadInvocation("--out: empty file name");
        } else if (arg == "--external") {
            o.external = value();
        } else if (arg == "--at") {
            // --at always takes the two following arguments, so "--at=1 msg" is refused.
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
    // Frames the render will cover: whole vectors, the last one reaching S.
    double vectors = std::ceil(o.seconds * o.rate / o.vector);
    if (vectors * o.vector > double(kMaxFrames))
        throw BadInvocation("--seconds: too long for one WAV file at this rate");
    // A stable sort keeps messages that share a time in their command-line order.
    std::stable_sort(o.at.begin(), o.at.end(), [](const Timed& a, const Timed& b) { return a.seconds < b.seconds; });
    return o;
}

// The output goes to a temporary file beside it and is renamed into place
// at the end, so a failed render leaves no file behind.
class Output {
  public:
    // A path naming a directory is refused. The temporary file goes in the same directory, hidden
    // by a leading dot, so the final rename never crosses file systems: "out/a.wav" gives
    // "out/.a.wav.XXXXXX" and "a.wav" gives "./.a.wav.XXXXXX".
    explicit Output(const std::string& path, int rate) : path_(path)
    {
        struct stat st;
        if (stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) fail(std::strerror(EISDIR));
        size_t slash = path.find_last_of('/');
        std::string dir = slash == std::string::npos ? "." : path.substr(0, slash + 1);
        std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
        temp_ = dir + (slash == std::string::npos ? "/." : ".") + base + ".XXXXXX";
        int fd = mkstemp(temp_.data());
        if (fd < 0) {
            temp_.clear();
            fail(std::strerror(errno));
        }
        // mkstemp creates the file with mode 0600. The umask can only be read by setting it, so it
        // is restored at once, and the file gets 0666 less the umask, as an ordinary new file
        // would.
        mode_t mask = umask(0);
        umask(mask);
        fchmod(fd, 0666 & ~mask);
        SF_INFO info{};
        info.samplerate = rate;
        info.channels = 2;
        info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
        // With SF_TRUE, sf_close also closes fd; only when the open fails must fd be closed here.
        file_ = sf_open_fd(fd, SFM_WRITE, &info, SF_TRUE);
        if (!file_) {
            close(fd);
            fail(sf_strerror(nullptr));
        }
        // No PEAK chunk: it holds a time stamp, and equal renders should
        // give equal files.
        sf_command(file_, SFC_SET_ADD_PEAK_CHUNK, nullptr, SF_FALSE);
    }

    // If commit never ran (an exception or an interrupt), the partial temporary file is closed and
    // removed.
    ~Output()
    {
        if (file_) sf_close(file_);
        if (!temp_.empty()) unlink(temp_.c_str());
    }

    void write(const float* interleaved, sf_count_t frames)
    {
        if (sf_writef_float(file_, interleaved, frames) != frames) fail(sf_strerror(file_));
    }

    // The file is closed before the rename, so the header and data are complete before the file
    // appears under its name. temp_ is then cleared so the destructor does not unlink the renamed
    // file.
    void commit()
    {
        int rc = sf_close(file_);
        file_ = nullptr;
        if (rc != 0) fail(sf_error_number(rc));
        if (std::rename(temp_.c_str(), path_.c_str()) != 0) fail(std::strerror(errno));
        temp_.clear();
    }

  private:
    [[noreturn]] void fail(const std::string& why) { throw BadInvocation("cannot write " + path_ + ": " + why); }

    std::string path_;
    std::string temp_;
    SNDFILE* file_ = nullptr;
};

// A meter reading is a message whose first atom is the symbol "level", or one ending in "/level",
// followed by a float, e.g. "/Tolvane47/level -12.5".
bool is_meter(const maxhost::OutletMessage& m)
{
    if (m.atoms.size() < 2 || m.atoms[0].a_type != A_SYM || m.atoms[1].a_type != A_FLOAT) return false;
    std::string name = m.atoms[0].a_w.w_sym->s_name;
    return name == "level" || (name.size() > 6 && name.compare(name.size() - 6, 6, "/level") == 0);
}

int render(const Options& o)
{
    // The output is opened first, so an unwritable path fails with status 2 before the external is
    // loaded.
    Output out(o.out, int(o.rate));

    maxhost::Host host(o.rate);
    // Outlet messages go only to the listener below, so the log does not grow over a long render.
    host.record_outlets(false);
    host.on_console([](const maxhost::ConsoleLine& line) {
        std::fprintf(stderr, "%s: %s\n", line.source.c_str(), line.text.c_str());
    });
    std::optional<float> level;
    host.on_outlet([&](const maxhost::OutletMessage& m) {
        // During audio, only meter readings are kept, the last one winning; every other message
        // from a perform routine is dropped.
        if (m.during_audio) {
            if (is_meter(m)) level = float(m.atoms[1].a_w.w_float);
            return;
        }
        std::string text = maxhost::format_atoms(m.atoms);
        // A list prints as its atoms alone, and any other selector goes in front. Outlets are
        // numbered from 1 here.
        if (m.selector != "list") text = m.selector + (text.empty() ? "" : " " + text);
        std::fprintf(stderr, "%s (outlet %d): %s\n", kClass, m.outlet + 1, text.c_str());
    });

    try {
        host.load(o.external);
    } catch (const std::runtime_error& e) {
        std::fprintf(stderr, "%s: %s\n", kProgram, e.what());
        return 1;
    }
    t_object* object = host.create(kClass);
    if (!object) {
        std::fprintf(stderr, "%s: %s made no object\n", kProgram, o.external.c_str());
        return 1;
    }
    // The result of send is not checked: a refused message already shows as a console error on
    // stderr.
    for (const std::string& m : o.messages) host.send(object, m);

    host.start_audio(o.vector);
    std::vector<float> interleaved(size_t(o.vector) * 2);
    long long frames = 0;
    float peak = 0.0f;
    size_t next_at = 0;
    // With --seconds 0 no vector runs. The interrupt flag is checked before each vector, so the
    // one under way always finishes.
    while (double(frames) / o.rate < o.seconds && !g_interrupted) {
        const double start = double(frames) / o.rate;
        while (next_at < o.at.size() && start >= o.at[next_at].seconds) host.send(object, o.at[next_at++].message);
        host.run_vector();
        // The outlets are read after run_vector, and all o.vector frames of each are written.
        const double* left = host.signal_out(object, 0);
        const double* right = host.signal_out(object, 1);
        for (int i = 0; i < o.vector; i++) {
            interleaved[size_t(2 * i)] = float(left[i]);
            interleaved[size_t(2 * i + 1)] = float(right[i]);
            // The peak is taken from the float samples as written, not from the doubles.
            peak = std::max({peak, std::fabs(float(left[i])), std::fabs(float(right[i]))});
        }
        out.write(interleaved.data(), o.vector);
        frames += o.vector;
    }
    // Audio is stopped and the object freed on both paths, before the interrupt return and before
    // commit.
    host.stop_audio();
    host.free_object(object);
    if (g_interrupted) {
        std::fprintf(stderr, "%s: interrupted; no file written\n", kProgram);
        // For example, SIGINT (2) gives 130. Output's destructor then removes the temporary file.
        return 128 + g_interrupted;
    }
    // A failed close or rename throws BadInvocation, which main reports with status 2.
    out.commit();

    if (level)
        std::printf("frames=%lld peak=%.9g level=%.9g\n", frames, double(peak), double(*level));
    else
        std::printf("frames=%lld peak=%.9g level=none\n", frames, double(peak));
    return 0;
}

}  // namespace

// The handlers are installed before anything else. Parsing finishes before --help is looked at, so
// "--help --rate 0" still exits with status 2.
int main(int argc, char** argv)
{
    catch_interrupts();
    try {
        Options o = parse_args(argc, argv);
        if (o.help) {
            usage();
            return 0;
        }
        return render(o);
    } catch (const BadInvocation& e) {
        std::fprintf(stderr, "%s: %s\n", kProgram, e.what());
        return 2;
    }
}
