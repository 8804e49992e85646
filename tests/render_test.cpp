// tolvane47-render as a user runs it: its WAV, its console, its errors.

#include <gtest/gtest.h>
#include <sndfile.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <spawn.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "external_support.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

struct Outcome {
    int status = -1;  // 128 + the signal when one ended it
    bool signalled = false;
    std::string out, err;
};

std::string slurp(const fs::path& p)
{
    std::ifstream f(p);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

std::vector<std::string> lines(const std::string& text)
{
    std::vector<std::string> v;
    std::stringstream s(text);
    for (std::string line; std::getline(s, line);) v.push_back(line);
    return v;
}

struct Wav {
    SF_INFO info{};
    std::vector<float> samples;  // interleaved
};

Wav read_wav(const fs::path& p)
{
    Wav w;
    SNDFILE* f = sf_open(p.c_str(), SFM_READ, &w.info);
    if (!f) throw std::runtime_error("cannot read " + p.string());
    w.samples.resize(size_t(w.info.frames * w.info.channels));
    sf_readf_float(f, w.samples.data(), w.info.frames);
    sf_close(f);
    return w;
}

// What the renderer's stdout is: a regular file, read back when it ends, or
// one end of a pipe or of a pair of sockets, read as it writes.
enum class Stdout { file, pipe, socket };

// The setpriv prefix that runs a command as nobody, where there is one and
// this process is root to use it; empty elsewhere.
std::vector<std::string> as_nobody()
{
    if (geteuid() == 0 && access("/usr/bin/setpriv", X_OK) == 0 && getpwnam("nobody") && getgrnam("nogroup"))
        return {"/usr/bin/setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"};
    return {};
}

// Why a case that needs as_nobody() did not run.
const std::string kNeedsNobody = " (as root, needs setpriv, a user nobody and a group nogroup);";

// Bytes as those of `want`; a difference is told by sizes and the first
// byte that differs, since a WAV's bytes shown tell nothing.
testing::AssertionResult same_bytes(const std::string& got, const std::string& want)
{
    if (got == want) return testing::AssertionSuccess();
    const auto at = std::mismatch(got.begin(), got.end(), want.begin(), want.end()).first - got.begin();
    return testing::AssertionFailure() << got.size() << " bytes where " << want.size() << " were due, the first "
                                       << "to differ at " << at;
}

class RenderTest : public ::testing::Test {
  protected:
    RenderTest()
    {
        std::string templ = (fs::temp_directory_path() / "tolvane47-render-XXXXXX").string();
        dir = mkdtemp(templ.data());
    }
    ~RenderTest() override { fs::remove_all(dir); }

    // Where a file stdout is: a *.wav file, as a WAV sent to /dev/stdout
    // must be.
    fs::path stdout_file() const { return dir / ".stdout.wav"; }

    // Runs the renderer to its end, under `wrapper` (a command and its
    // options) if given; `during`, if given, runs meanwhile.
    Outcome run(std::vector<std::string> args, const std::function<void(pid_t)>& during = {},
                const std::vector<std::string>& wrapper = {}, Stdout to = Stdout::file)
    {
        args.insert(args.begin(), TOLVANE47_RENDER);
        args.insert(args.begin(), wrapper.begin(), wrapper.end());
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        const fs::path out = stdout_file(), err = dir / ".stderr";
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // Both ends close on exec; the child's copy as its stdout stays.
        int stream[2] = {-1, -1};
        if (to == Stdout::pipe) {
            EXPECT_EQ(pipe2(stream, O_CLOEXEC), 0);
        } else if (to == Stdout::socket) {
            EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, stream), 0);
        }
        if (to == Stdout::file)
            posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        else
            posix_spawn_file_actions_adddup2(&actions, stream[1], 1);
        posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        pid_t pid;
        Outcome r;
        // Every signal at its default, whatever this process was started
        // with: the renderer keeps a signal that its caller ignores ignored.
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        sigset_t all;
        sigfillset(&all);
        posix_spawnattr_setsigdefault(&attributes, &all);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
        const bool spawned = posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), environ) == 0;
        // Read as it comes, or the renderer would wait on a full buffer.
        std::string streamed;
        std::thread reader;
        if (to != Stdout::file) {
            close(stream[1]);
            reader = std::thread([&] {
                char buf[65536];
                for (;;) {
                    const ssize_t n = read(stream[0], buf, sizeof buf);
                    if (n > 0) streamed.append(buf, size_t(n));
                    else if (n == 0 || errno != EINTR) break;
                }
            });
        }
        if (spawned) {
            if (during) during(pid);
            int status = 0;
            waitpid(pid, &status, 0);
            r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            r.signalled = WIFSIGNALED(status);
        }
        if (reader.joinable()) {
            reader.join();
            close(stream[0]);
        }
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
        r.out = to == Stdout::file ? slurp(out) : streamed;
        r.err = slurp(err);
        fs::remove(out);
        fs::remove(err);
        return r;
    }

    // Runs the renderer from a line of bash, in `dir`: "$R" is the
    // renderer, "$@" the arguments.
    Outcome shell(const std::string& line, const std::vector<std::string>& args = {}, Stdout to = Stdout::file)
    {
        return run(args, {}, {"/bin/bash", "-c", "cd \"$1\" && R=\"$2\" && shift 2 && " + line, "bash", dir.string()},
                   to);
    }

    std::vector<std::string> files() const
    {
        std::vector<std::string> names;
        for (auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

    fs::path dir;
};

TEST_F(RenderTest, DefaultRenderIsAudibleAndSummarised)
{
    const fs::path wav = dir / "tolvane47.wav";
    Outcome r = run({"--out", wav.string()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(files(), std::vector<std::string>{"tolvane47.wav"}) << "no temporary file is left";

    Wav w = read_wav(wav);
    EXPECT_EQ(w.info.format, SF_FORMAT_WAV | SF_FORMAT_FLOAT);
    EXPECT_EQ(w.info.channels, 2);
    EXPECT_EQ(w.info.samplerate, 44100);
    EXPECT_EQ(w.info.frames, 220500) << "5 s, though whole vectors of 64 run";
    float peak = 0;
    for (float s : w.samples) peak = std::max(peak, std::fabs(s));
    EXPECT_GT(peak, 0.001f);

    std::vector<std::string> out = lines(r.out);
    ASSERT_EQ(out.size(), 1u);
    float said_peak = 0, said_level = 0;
    long long frames = 0;
    ASSERT_EQ(std::sscanf(out[0].c_str(), "frames=%lld peak=%g level=%g", &frames, &said_peak, &said_level), 3)
        << out[0];
    EXPECT_EQ(frames, w.info.frames);
    EXPECT_EQ(said_peak, peak);

    // The console, each line under the class name: among the architecture's
    // wording, the object's own author line and control paths.
    std::vector<std::string> err = lines(r.err);
    for (const std::string& line : err) EXPECT_EQ(line.rfind("Tolvane47~: ", 0), 0u) << line;
    EXPECT_NE(r.err.find("The Tolvane47 developers, after their study Grain Field\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("/Tolvane47/Grain_Size\n"), std::string::npos) << r.err;
}

TEST_F(RenderTest, RenderEqualsMydspWithMessagesInOrderAndAtTheirTimes)
{
    const fs::path wav = dir / "timed.wav";
    Outcome r = run({"--rate", "48000", "--vector", "137", "--seconds", "0.3", "--out", wav.string(),
                 "--at", "0.2", "mute 1", "--at", "0.1", "Crounch 1", "--at", "0.25", "mute 0",
                 "--at", "0.05", "/Tolvane47/Res 0.9", "Freq 1200, \"Grain Size\" 700", "dump"});
    ASSERT_EQ(r.status, 0) << r.err;

    // At 48000 Hz the times are these frames, none on a vector boundary.
    struct At {
        long frame;
        const char* label;
        double value;  // NAN: mute on, INFINITY: mute off
    };
    const std::vector<At> at = {{2400, "Res", 0.9}, {4800, "Crounch", 1}, {9600, "", NAN}, {12000, "", INFINITY}};
    tolvane_test::ExternalModel ref(48000);
    ref.set("Freq", 1200);
    ref.set("Grain Size", 700);
    std::vector<float> expected;
    float last_level = 0;
    bool muted = false;
    size_t next = 0;
    for (long start = 0; start < 14400; start += 137) {
        for (; next < at.size() && start >= at[next].frame; next++) {
            if (std::isnan(at[next].value)) muted = true;
            else if (std::isinf(at[next].value)) muted = false;
            else ref.set(at[next].label, at[next].value);
        }
        // The last vector runs the 15 frames that end the file at 0.3 s.
        const int n = int(std::min(137L, 14400 - start));
        if (muted) {
            expected.insert(expected.end(), size_t(2 * n), 0.0f);
            continue;
        }
        ref.run(n);
        for (int i = 0; i < n; i++) {
            expected.push_back(ref.left[size_t(i)]);
            expected.push_back(ref.right[size_t(i)]);
        }
        last_level = ref.level();
    }

    Wav w = read_wav(wav);
    EXPECT_EQ(w.info.samplerate, 48000);
    ASSERT_EQ(w.samples.size(), expected.size());
    EXPECT_EQ(0, std::memcmp(w.samples.data(), expected.data(), expected.size() * sizeof(float)));
    float said_level = 0;
    ASSERT_EQ(std::sscanf(r.out.c_str(), "frames=14400 peak=%*g level=%g", &said_level), 1) << r.out;
    EXPECT_EQ(said_level, last_level);

    // The lists of "dump", and only those: the meter after each vector is
    // not printed.
    std::vector<std::string> listed;
    for (const std::string& line : lines(r.err))
        if (line.find("(outlet 3)") != std::string::npos) listed.push_back(line);
    ASSERT_EQ(listed.size(), 8u) << r.err;
    EXPECT_EQ(listed[1], "Tolvane47~ (outlet 3): /Tolvane47/Freq 1200. 20. 5000.");
    EXPECT_EQ(listed[3], "Tolvane47~ (outlet 3): /Tolvane47/Grain_Size 700. 100. 2205.");
    EXPECT_EQ(listed[7], "Tolvane47~ (outlet 3): /Tolvane47/level 0. -96. 10.");
}

// Every message, --at ones too, is checked before the first vector: against
// the names the object's controls answer to and the arguments its handlers
// need.
TEST_F(RenderTest, AMessageTheObjectDoesNotTakeStopsTheRenderAndNamesIt)
{
    struct Case {
        std::vector<std::string> args;
        const char* says;  // the renderer's last line holds this
    };
    const Case cases[] = {
        {{"Freqq 1000"}, "does not take \"Freqq 1000\" (Freqq: no such control or message)"},
        {{"Freq foo"}, "does not take \"Freq foo\" (Freq: \"foo\" is not a number)"},
        {{"Gain loud"}, "does not take \"Gain loud\""},
        {{"Gain 1, Freqq 2, Res 0.5"}, "does not take \"Freqq 2\""},
        {{"dsp64"}, "does not take \"dsp64\" (doesn't understand \"dsp64\")"},
        {{"level 3"}, "(level: no such control or message)"},
        {{"anything 1"}, "(anything: no such control or message)"},
        // A name ending in a digit, alone, would be an empty list of
        // numbered controls: nothing would happen, and nothing be said.
        {{"Foo2"}, "does not take \"Foo2\" (Foo2: no such control or message)"},
        {{"Gain1"}, "(Gain1: no such control or message)"},
        // An unclosed quote takes in the rest, commas and all.
        {{"Gain 1, \"Grain Size 800, Crounch 1, Freq 3000"}, "(Grain Size 800, Crounch 1, Freq 3000: no such control"},
        // A control takes one number: alone it would drop to its minimum,
        // and of several values a label would take the first, a path the last.
        {{"Gain"}, "does not take \"Gain\" (Gain: takes one number)"},
        {{"/Tolvane47/Gain"}, "(/Tolvane47/Gain: takes one number)"},
        {{"Grain_Size"}, "(Grain_Size: takes one number)"},
        {{"Gain 0.5 1"}, "(Gain: takes one number)"},
        {{"/Tolvane47/Gain 0.5 1"}, "(/Tolvane47/Gain: takes one number)"},
        {{"mute 1.0"}, "does not take \"mute 1.0\" (mute: takes one integer)"},
        {{"mute foo"}, "(mute: takes one integer)"},
        {{"mute"}, "(mute: takes one integer)"},
        {{"mute 0 1"}, "(mute: takes one integer)"},
        {{"polyphony 2.5"}, "(polyphony: takes one integer)"},
        {{"polyphony foo"}, "(polyphony: takes one integer)"},
        {{"polyphony"}, "(polyphony: takes one integer)"},
        {{"polyphony 5000"}, "does not take \"polyphony 5000\" (polyphony: more than 1024 voices)"},
        {{"init 1"}, "(init: takes no arguments)"},
        {{"dump all"}, "(dump: takes no arguments)"},
        // Nothing to send: not a bang under another name.
        {{""}, "does not take \"\" (an empty message)"},
        {{"--", "--loud"}, "does not take \"--loud\""},
        {{"--at", "0.05", "Freq 300", "--at", "0.1", "Res x"}, "does not take \"Res x\" at 0.1 s"},
        {{"--at", "0.1", "polyphony 2", "--at", "0.1", "polyphony 1", "--at", "0.2", "init"},
         "does not take \"init\" at 0.2 s"},
        // A rebuild renames the controls: the short names go, voices get
        // longer paths.
        {{"--at", "0.1", "polyphony 2", "--at", "0.2", "Grain_Size 500"},
         "does not take \"Grain_Size 500\" at 0.2 s (Grain_Size: no such control or message)"},
        {{"--at", "0.1", "polyphony 2", "--at", "0.2", "/Tolvane47/Gain 0.5"}, "(/Tolvane47/Gain: no such control"},
        {{"--at", "0.1", "polyphony 0", "--at", "0.2", "Grain_Size 500"}, "(Grain_Size: no such control"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.says);
        std::vector<std::string> args = {"--seconds", "0.3", "--out", (dir / "x.wav").string()};
        args.insert(args.end(), c.args.begin(), c.args.end());
        Outcome r = run(args);
        EXPECT_EQ(r.status, 2);
        std::vector<std::string> err = lines(r.err);
        ASSERT_FALSE(err.empty());
        EXPECT_EQ(err.back().rfind("tolvane47-render: Tolvane47~ ", 0), 0u) << err.back();
        EXPECT_NE(err.back().find(c.says), std::string::npos) << err.back();
        EXPECT_TRUE(r.out.empty());
        EXPECT_EQ(files(), std::vector<std::string>{}) << "neither the WAV nor its temporary file";
    }

    // A long name is cut short in the error, between characters; the reason
    // marks its cut.
    std::string name = "x";
    for (int i = 0; i < 60; i++) name += "\xc3\xa9";  // é
    Outcome cut = run({"--seconds", "0.1", "--out", (dir / "x.wav").string(), name + " 1"});
    EXPECT_EQ(cut.status, 2);
    const std::string ellipsis = "\xe2\x80\xa6";  // …
    const std::string shown = "\"" + name.substr(0, 79) + "...\" (" + name.substr(0, 63) + ellipsis + ": no such control";
    EXPECT_NE(cut.err.find(shown), std::string::npos) << cut.err;

    // Found before the first vector, however late it is due: nothing goes
    // to a pipe.
    const fs::path fifo = dir / "fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::string got;
    std::thread reader([&] { got = slurp(fifo); });
    Outcome r = run({"--seconds", "3000", "--vector", "1", "--out", fifo.string(), "--at", "2999", "Fre 100"});
    reader.join();
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("does not take \"Fre 100\" at 2999 s"), std::string::npos) << r.err;
    EXPECT_EQ(got.size(), 0u);
    fs::remove(fifo);

    // What it does take: labels, quoted labels, short names and paths, by
    // their names after a rebuild too, and its messages.
    r = run({"--seconds", "0.1", "--out", (dir / "x.wav").string(), "Gain 0.5, \"Grain Size\" 300, Grain_Size 400",
             "/Tolvane47/Res 0.5, mute 1, mute 0, init, dump", "--at", "0.02", "polyphony 2", "--at", "0.04",
             "Gain 0.3, /Polyphonic/Voices/Tolvane47/Gain 0.4, Panic 1, init", "--at", "0.06", "polyphony 0",
             "--at", "0.08", "/Tolvane47/Freq 300"});
    EXPECT_EQ(r.status, 0) << r.err;
}

// Voices start only with notes, which this object has no message for.
TEST_F(RenderTest, VoicesAreWarnedOfAndGiveNoLevel)
{
    Outcome r = run({"--seconds", "0.2", "--out", (dir / "x.wav").string(), "polyphony 4"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("tolvane47-render: warning: \"polyphony 4\": voices sound only when a note starts them"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.out, "frames=8820 peak=0 level=none\n");
    // One plain instance again: the meter reads again.
    r = run({"--seconds", "0.2", "--out", (dir / "x.wav").string(), "polyphony 4", "--at", "0.1", "polyphony 0"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<std::string> err = lines(r.err);
    const auto warnings = std::count_if(err.begin(), err.end(), [](const std::string& line) {
        return line.find("warning:") != std::string::npos;
    });
    EXPECT_EQ(warnings, 1) << "none for one plain instance";
    EXPECT_EQ(r.out.find("level=none"), std::string::npos) << r.out;
}

// Muted, the object sends no meter readings: one from before the mute is not
// the level the render ends at.
TEST_F(RenderTest, AMuteThatLastsToTheEndGivesNoLevel)
{
    Outcome r = run({"--seconds", "1", "--out", (dir / "x.wav").string(), "--at", "0.5", "mute 1"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find(" level=none\n"), std::string::npos) << r.out;
    r = run({"--seconds", "1", "--out", (dir / "x.wav").string(), "--at", "0.5", "mute 1", "--at", "0.7", "mute 0"});
    ASSERT_EQ(r.status, 0) << r.err;
    float level = 0;
    EXPECT_EQ(std::sscanf(r.out.c_str(), "frames=44100 peak=%*g level=%g", &level), 1) << r.out;
}

// The last vector runs only the frames the file holds: the summary is the
// file's, whatever the vector.
TEST_F(RenderTest, TheSummaryDescribesTheFileWhateverTheVector)
{
    Outcome one = run({"--seconds", "1", "--vector", "1", "--out", (dir / "1.wav").string(), "Crounch 1, Proba 50"});
    Outcome whole = run({"--seconds", "1", "--vector", "4096", "--out", (dir / "4096.wav").string(), "Crounch 1, Proba 50"});
    ASSERT_EQ(one.status, 0) << one.err;
    ASSERT_EQ(whole.status, 0) << whole.err;
    EXPECT_EQ(one.out, whole.out);
    EXPECT_EQ(slurp(dir / "1.wav"), slurp(dir / "4096.wav"));
}

TEST_F(RenderTest, BadInvocationsSayWhatIsWrongAndWriteNothing)
{
    const std::string out = (dir / "bad.wav").string();
    fs::create_directory(dir / "taken.wav");
    struct Case {
        std::vector<std::string> args;
        const char* says;
    };
    const Case cases[] = {
        {{"--loud"}, "unknown option --loud"},
        {{"-x"}, "unknown option -x"},
        {{"--rate", "fast"}, "--rate: \"fast\" is not a number"},
        {{"--rate", "1e999"}, "--rate: \"1e999\" is not finite"},
        {{"--rate", "inf"}, "--rate: \"inf\" is not a number"},
        {{"--rate", "nan"}, "--rate: \"nan\" is not a number"},
        {{"--rate", "0x1000"}, "--rate: \"0x1000\" is not a number"},
        {{"--seconds", "0x1p-2"}, "--seconds: \"0x1p-2\" is not a number"},
        {{"--rate", " 44100"}, "--rate: \" 44100\" is not a number"},
        {{"--rate", "0.5"}, "--rate: must be 1 to 536870911 Hz"},
        // The header's byte rate, 8 bytes a frame, must fit 32 bits.
        {{"--rate", "536870912"}, "--rate: must be 1 to 536870911 Hz"},
        {{"--rate", "44100.5"}, "--rate: \"44100.5\" is not a whole number"},
        {{"--rate", ""}, "--rate: \"\" is not a number"},
        {{"--vector", "0"}, "--vector: must be 1 to 4096"},
        {{"--vector", "4097"}, "--vector: must be 1 to 4096"},
        {{"--vector", "64.5"}, "--vector: \"64.5\" is not a whole number"},
        {{"--seconds", "-1"}, "--seconds: must not be negative"},
        {{"--seconds", "1e300"}, "--seconds: too long"},
        {{"--seconds", "5s"}, "--seconds: \"5s\" is not a number"},
        {{"--at", "-0.5", "Freq 100"}, "--at: time must not be negative"},
        {{"--at", "1"}, "--at needs a time and a message"},
        {{"--rate"}, "--rate needs a value"},
        {{"--seconds", "1", "--at", "1", "Freq 100"}, "--at 1: at or past the end"},
        {{"--seconds", "1", "--at", "0.9999", "Freq 100", "--vector", "128"},
         "--at 0.9999: no vector starts between then and the end (the last, of 128 frames, starts at 0.998458"},
        {{"--vector", "4096", "--seconds", "0.1", "--at", "0.095", "Freq 100"}, "--at 0.095: no vector starts"},
        {{"--seconds", "0", "--at", "0", "Freq 100"}, "--at 0: at or past the end"},
        {{"--external", ""}, "--external: empty path"},
        {{"--out", (dir / "x.aiff").string()}, "name it *.wav"},
        {{"--out", (dir / "x").string()}, "name it *.wav"},
        {{"--out", (dir / std::string(252, 'n')).string() + ".wav"}, "File name too long"},
        {{"--out", (dir / "missing" / "x.wav").string()}, "cannot write"},
        {{"--out", (dir / "taken.wav").string()}, "cannot write"},
        {{"--out", (dir / "new.wav/").string()}, "new.wav/: a name ending in / is a folder"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = {"--out", out};
        args.insert(args.end(), c.args.begin(), c.args.end());
        Outcome r = run(args);
        EXPECT_EQ(r.status, 2) << c.says;
        std::vector<std::string> err = lines(r.err);
        ASSERT_EQ(err.size(), 1u) << r.err;
        EXPECT_EQ(err[0].rfind("tolvane47-render: ", 0), 0u) << err[0];
        EXPECT_NE(err[0].find(c.says), std::string::npos) << err[0];
        EXPECT_TRUE(r.out.empty());
        EXPECT_EQ(files(), std::vector<std::string>{"taken.wav"}) << c.says;
    }
}

// What stands at --out stays what it is: a link stays a link and its target
// is written, a file keeps its mode, a device or an open file is written
// straight through. Each gets the same bytes, whatever the vector size.
TEST_F(RenderTest, OutputPathsGetTheSameBytesAndKeepWhatTheyAre)
{
    ASSERT_EQ(run({"--seconds", "0.2", "Crounch 1", "--out", (dir / "ref.wav").string()}).status, 0);
    const std::string ref = slurp(dir / "ref.wav");
    fs::remove(dir / "ref.wav");
    fs::create_directory(dir / "real");
    auto file_with_mode = [&](const fs::path& p, fs::perms mode) {
        std::ofstream(p) << "old";
        fs::permissions(p, mode);
    };
    const std::string long_name = std::string(251, 'n') + ".wav";

    struct Case {
        const char* what;
        std::function<std::string()> make;  // what stands there; gives --out
        std::function<void(const Outcome&)> check;
    };
    const Case cases[] = {
        {"a link to a file not made yet",
         [&] {
             fs::create_symlink("real/new.wav", dir / "new-link");
             return (dir / "new-link").string();
         },
         [&](const Outcome&) {
             EXPECT_TRUE(fs::is_symlink(dir / "new-link"));
             EXPECT_EQ(slurp(dir / "real" / "new.wav"), ref);
         }},
        {"a chain of links to a file, whose mode stays",
         [&] {
             file_with_mode(dir / "real" / "kept.wav", fs::perms(0640));
             fs::create_symlink("kept.wav", dir / "real" / "hop");
             fs::create_symlink("real/hop", dir / "chain");
             return (dir / "chain").string();
         },
         [&](const Outcome&) {
             EXPECT_TRUE(fs::is_symlink(dir / "chain") && fs::is_symlink(dir / "real" / "hop"));
             EXPECT_EQ(slurp(dir / "real" / "kept.wav"), ref);
             EXPECT_EQ(fs::status(dir / "real" / "kept.wav").permissions(), fs::perms(0640));
         }},
        {"an ordinary file, whose mode stays",
         [&] {
             file_with_mode(dir / "plain.wav", fs::perms(0604));
             return (dir / "plain.wav").string();
         },
         [&](const Outcome&) {
             EXPECT_EQ(slurp(dir / "plain.wav"), ref);
             EXPECT_EQ(fs::status(dir / "plain.wav").permissions(), fs::perms(0604));
         }},
        {"a name as long as the file system takes, too long with a temporary suffix",
         [&] { return (dir / long_name).string(); },
         [&](const Outcome&) { EXPECT_EQ(slurp(dir / long_name), ref); }},
        {"/dev/stdout, here a file: the summary moves to stderr",
         [&] { return std::string("/dev/stdout"); },
         [&](const Outcome& r) {
             EXPECT_EQ(r.out, ref);
             EXPECT_NE(r.err.find("\nframes=8820 peak="), std::string::npos);
         }},
        {"/dev/null", [&] { return std::string("/dev/null"); },
         [&](const Outcome&) { EXPECT_TRUE(fs::is_character_file("/dev/null")); }},
    };
    int vector = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string out = c.make();
        vector = vector * 7 % 4096;
        Outcome r = run({"--seconds", "0.2", "Crounch 1", "--vector", std::to_string(vector), "--out", out});
        EXPECT_EQ(r.status, 0) << r.err;
        c.check(r);
        for (const std::string& name : files()) EXPECT_NE(name[0], '.') << "a temporary file is left: " << name;
    }
}

// What the standard streams and /dev/fd/N reach is judged by what it is,
// links followed: a pipe is written straight through, a regular file must
// be a WAV by name, stderr is where the console goes, and a closed stream
// is not where the next file opened lands. A stream handed over is written
// as it is, never opened again by name: a socket cannot be, and another
// user's file need not be the renderer's to open; a render refused leaves
// it as it was. stdout failing fails the render.
TEST_F(RenderTest, StandardStreamsAndDescriptorsAreJudgedByWhatTheyAre)
{
    ASSERT_EQ(run({"--seconds", "0.2", "Crounch 1", "--out", (dir / "ref.wav").string()}).status, 0);
    const std::string ref = slurp(dir / "ref.wav");
    const std::string render = "\"$R\" --seconds 0.2 'Crounch 1' --at 0.1 dump";
    Outcome r;  // the case's, for its check
    const auto streamed = [&] { EXPECT_TRUE(same_bytes(r.out, ref)); };
    const std::string keep = "cp ref.wav keep.wav; ";
    const auto kept = [&] { EXPECT_TRUE(same_bytes(slurp(dir / "keep.wav"), ref)) << "not as it was"; };
    const char* const full = "tolvane47-render: cannot write stdout: No space left on device";
    const auto ends_full = [&] {
        const std::vector<std::string> err = lines(r.err);
        ASSERT_FALSE(err.empty());
        EXPECT_EQ(err.back(), full);
    };
    struct Case {
        const char* what;
        std::string line;  // bash, in dir
        int status;
        const char* says;  // in stderr
        std::function<void()> check;
        Stdout to = Stdout::file;
    };
    std::vector<Case> cases = {
        {"stderr closed", render + " --out a.wav 2>&-", 0, "", [&] { EXPECT_EQ(slurp(dir / "a.wav"), ref); }},
        {"all three closed", render + " --out b.wav <&- >&- 2>&-", 0, "", [&] { EXPECT_EQ(slurp(dir / "b.wav"), ref); }},
        {"/dev/fd/1, a pipe", "set -o pipefail; " + render + " --out /dev/fd/1 | cat > piped.wav", 0, "\nframes=8820 ",
         [&] { EXPECT_EQ(slurp(dir / "piped.wav"), ref); }},
        {"/dev/fd/1, a file, written in place",
         ": > fd.wav; i=$(stat -c %i fd.wav); " + render +
             " --out /dev/fd/1 > fd.wav; s=$?; [ \"$(stat -c %i fd.wav)\" = \"$i\" ] || exit 99; exit $s",
         0, "\nframes=8820 ", [&] { EXPECT_EQ(slurp(dir / "fd.wav"), ref); }},
        {"process substitution", render + " --out >(cat > sub.wav); s=$?; wait $!; exit $s", 0, "",
         [&] { EXPECT_EQ(slurp(dir / "sub.wav"), ref); }},
        {"/dev/stdin, a text file", "echo notes > notes.txt; " + render + " --out /dev/stdin < notes.txt", 2,
         "tolvane47-render: cannot write /dev/stdin: the file is WAV; name it *.wav",
         [&] { EXPECT_EQ(slurp(dir / "notes.txt"), "notes\n"); }},
        {"/dev/stderr, a file", render + " --out /dev/stderr 2> err.wav; s=$?; cat err.wav >&2; exit $s", 2,
         "tolvane47-render: cannot write /dev/stderr: it is stderr, where the console goes", {}},
        {"/dev/stderr, a pipe", "set -o pipefail; " + render + " --out /dev/stderr 2>&1 >/dev/null | cat >&2", 2,
         "tolvane47-render: cannot write /dev/stderr: it is stderr, where the console goes", {}},
        {"/dev/stdout, the pipe stderr is", "set -o pipefail; " + render + " --out /dev/stdout 2>&1 | cat >&2", 2,
         "tolvane47-render: cannot write /dev/stdout: it is stderr, where the console goes", {}},
        {"/dev/stdout, a socket", render + " --out /dev/stdout", 0, "\nframes=8820 ", streamed, Stdout::socket},
        {"-, a socket", render + " --out -", 0, "\nframes=8820 ", streamed, Stdout::socket},
        {"-, a pipe", render + " --out -", 0, "\nframes=8820 ", streamed, Stdout::pipe},
        {"/dev/stdout, a file opened to append to, a message refused",
         keep + "\"$R\" --seconds 0.2 --out /dev/stdout 'Bogus 1' >> keep.wav", 2, "does not take \"Bogus 1\"", kept},
        {"/dev/fd/3, a file opened to append to, a message refused",
         keep + "\"$R\" --seconds 0.2 --out /dev/fd/3 'Bogus 1' 3>> keep.wav", 2, "does not take \"Bogus 1\"", kept},
        {"/dev/stdout, a file opened to append to, no external",
         keep + "\"$R\" --seconds 0.2 --out /dev/stdout --external /nonexistent.so >> keep.wav", 1, "cannot load",
         kept},
        // The same files by name.
        {"stderr's file", render + " --out x.wav 2> x.wav; s=$?; cat x.wav >&2; exit $s", 2,
         "tolvane47-render: cannot write x.wav: it is stderr, where the console goes",
         [&] { EXPECT_NE(slurp(dir / "x.wav").rfind("RIFF", 0), 0u) << "a WAV where the console went"; }},
        {"stdout's file: the summary moves to stderr", render + " --out y.wav > y.wav", 0, "\nframes=8820 ",
         [&] { EXPECT_TRUE(same_bytes(slurp(dir / "y.wav"), ref)); }},
        {"stdout full, the WAV a file", "\"$R\" --seconds 0.2 --out m.wav > /dev/full", 1, full,
         [&] {
             ends_full();
             EXPECT_FALSE(fs::exists(dir / "m.wav")) << "kept, its summary lost";
         }},
        {"stdout full, --help", "\"$R\" --help > /dev/full", 1, full, ends_full},
    };
    std::string skipped;
    const std::vector<std::string> nobody = as_nobody();
    if (!nobody.empty()) {
        std::string as;
        for (const std::string& word : nobody) as += word + " ";
        cases.push_back({"/dev/stdout, a file of root's that nobody is handed",
                         "umask 077; " + as + render + " --out /dev/stdout > root-owned.wav", 0, "\nframes=8820 ", [&] {
                             EXPECT_TRUE(same_bytes(slurp(dir / "root-owned.wav"), ref));
                             struct stat st {};
                             ASSERT_EQ(stat((dir / "root-owned.wav").c_str(), &st), 0);
                             EXPECT_EQ(st.st_uid, 0u);
                             EXPECT_EQ(st.st_mode & 07777, 0600u);
                         }});
    } else {
        skipped += " a file of root's handed to nobody" + kNeedsNobody;
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        r = shell(c.line, {}, c.to);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        if (c.check) c.check();
        for (const std::string& name : files()) EXPECT_NE(name[0], '.') << "a temporary file is left: " << name;
    }
    // The cases run are judged; those that could not run mark the test.
    if (!skipped.empty()) GTEST_SKIP() << "not run:" << skipped;
}

TEST_F(RenderTest, AFifoIsWrittenStraightThroughToItsReader)
{
    ASSERT_EQ(run({"--seconds", "0.2", "--out", (dir / "ref.wav").string()}).status, 0);
    const fs::path fifo = dir / "fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::string got;
    std::thread reader([&] { got = slurp(fifo); });
    Outcome r = run({"--seconds", "0.2", "--vector", "3", "--out", fifo.string()});
    reader.join();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(got, slurp(dir / "ref.wav")) << "a pipe gets the final header first";
    EXPECT_TRUE(fs::is_fifo(fifo));
}

// Waits, up to a deadline that no working render comes near, for `pid` to
// end; it stays to be reaped.
bool ends(pid_t pid)
{
    for (int i = 0; i < 2000; ++i) {
        siginfo_t info{};
        if (waitid(P_PID, id_t(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid) return true;
        usleep(10000);
    }
    kill(pid, SIGKILL);
    return false;
}

// Exit 1 when writing fails, 2 when the output may not be written: one line
// that says so, and nothing left behind (a refused file as it was).
TEST_F(RenderTest, OutputsThatCannotBeWrittenAreReportedAndLeaveNothing)
{
    const bool root = geteuid() == 0;
    const fs::path shared = dir / "shared";
    fs::create_directory(shared);
    const fs::path ro = shared / "ro.wav";
    std::ofstream(ro) << "old";
    fs::permissions(ro, fs::perms(0444));
    // As root, the read-only file is an unprivileged user's to refuse.
    const std::vector<std::string> nobody = as_nobody();
    if (!nobody.empty()) {
        fs::permissions(dir, fs::perms(0711));
        fs::permissions(shared, fs::perms(0777));
    }
    struct Case {
        const char* what;
        std::string out;
        std::vector<std::string> wrapper;
        int status;
        const char* says;
        const char* also = "";  // and this
        // Long, where a check left to the end would let the whole render run.
        std::string seconds = "1";
    };
    std::vector<Case> cases = {
        {"a full device", "/dev/full", {}, 1, "cannot write /dev/full: No space left on device"},
        {"a file past the size limit", (shared / "big.wav").string(), {"/usr/bin/prlimit", "--fsize=20000"}, 1,
         "big.wav: File too large"},
    };
    std::string skipped;
    if (!root || !nobody.empty()) cases.push_back({"a read-only file", ro.string(), nobody, 2, "ro.wav: Permission denied"});
    else skipped += " a read-only file" + kNeedsNobody;
    // Files that nobody may write but not replace: root's, in folders that
    // nobody may not rename in.
    std::vector<fs::path> theirs;
    if (!nobody.empty()) {
        const fs::path sticky = dir / "common", locked = dir / "locked";
        fs::create_directory(sticky);
        fs::permissions(sticky, fs::perms(01777));
        fs::create_directory(locked);
        fs::permissions(locked, fs::perms(0755));
        for (const fs::path& folder : {sticky, locked}) {
            theirs.push_back(folder / "theirs.wav");
            std::ofstream(theirs.back()) << "old";
            fs::permissions(theirs.back(), fs::perms(0666));
        }
        cases.push_back({"a file of root's in a sticky folder", theirs[0].string(), nobody, 2, "sticky", "", "3000"});
        cases.push_back({"a writable file in a folder nobody may not write", theirs[1].string(), nobody, 2, "its folder",
                         "Permission denied", "3000"});
    } else {
        skipped += " files nobody may write but not replace" + kNeedsNobody;
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (!c.wrapper.empty() && access(c.wrapper[0].c_str(), X_OK) != 0) {
            skipped += std::string(" ") + c.what + " (needs " + c.wrapper[0] + ");";
            continue;
        }
        bool ended = false;
        Outcome r = run({"--out", c.out, "--seconds", c.seconds}, [&](pid_t pid) { ended = ends(pid); }, c.wrapper);
        EXPECT_TRUE(ended) << "still rendering, long after a refusal would have come";
        EXPECT_EQ(r.status, c.status) << r.err;
        std::vector<std::string> err = lines(r.err);
        ASSERT_FALSE(err.empty());
        EXPECT_EQ(err.back().rfind("tolvane47-render: cannot write ", 0), 0u) << err.back();
        EXPECT_NE(err.back().find(c.says), std::string::npos) << err.back();
        EXPECT_NE(err.back().find(c.also), std::string::npos) << err.back();
        EXPECT_TRUE(r.out.empty());
        std::vector<std::string> left;
        for (auto& e : fs::directory_iterator(shared)) left.push_back(e.path().filename().string());
        EXPECT_EQ(left, std::vector<std::string>{"ro.wav"});
        EXPECT_EQ(slurp(ro), "old");
        for (const fs::path& file : theirs) {
            EXPECT_EQ(slurp(file), "old") << file;
            EXPECT_EQ(std::distance(fs::directory_iterator(file.parent_path()), fs::directory_iterator()), 1)
                << "something left beside " << file;
        }
    }
    // The cases run are judged; those that could not run mark the test.
    if (!skipped.empty()) GTEST_SKIP() << "not run:" << skipped;
}

TEST_F(RenderTest, AnExternalThatDoesNotLoadIsReportedAndWritesNothing)
{
    Outcome r = run({"--external", (dir / "none.so").string(), "--out", (dir / "x.wav").string()});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(lines(r.err).size(), 1u) << r.err;
    EXPECT_NE(r.err.find("cannot load"), std::string::npos) << r.err;
    EXPECT_TRUE(files().empty());
}

TEST_F(RenderTest, ABareExternalNameIsTheFileInTheCurrentFolder)
{
    fs::copy_file(TOLVANE47_EXTERNAL, dir / "Tolvane47~.so");
    Outcome r = shell("\"$R\" \"$@\"", {"--external", "Tolvane47~.so", "--seconds", "0.1", "--out", "x.wav"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_wav(dir / "x.wav").info.frames, 4410);
}

// Above the highest rate the object computes its constants at, it still
// renders, with a warning that its sound scales with the rate.
TEST_F(RenderTest, ARateAboveTheObjectsHighestIsWarnedOf)
{
    for (int rate : {mydsp::highestRate, mydsp::highestRate + 1}) {
        Outcome r = run({"--rate", std::to_string(rate), "--seconds", "0.01", "--out", (dir / "x.wav").string()});
        EXPECT_EQ(r.status, 0) << r.err;
        const std::string warning = "tolvane47-render: warning: --rate " + std::to_string(rate) + " is above 192000 Hz";
        EXPECT_EQ(r.err.find(warning) != std::string::npos, rate > mydsp::highestRate) << r.err;
    }
}

TEST_F(RenderTest, HelpNamesEveryOption)
{
    // Asked for anywhere before "--", whatever else the line holds.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--loud", "-h"}, {"--rate", "fast", "--help"}, {"Freqq 1", "--help"}}) {
        Outcome r = run(args);
        EXPECT_EQ(r.status, 0) << args[0];
        EXPECT_EQ(r.out.rfind("usage: tolvane47-render ", 0), 0u) << args[0];
    }
    Outcome r = run({"--help"});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("1 to 536870911"), std::string::npos) << "the highest rate";
    for (const char* option : {"--rate", "--vector", "--seconds", "--out", "--at", "--external", "--  "})
        EXPECT_NE(r.out.find(option), std::string::npos) << option;
    EXPECT_NE(r.out.find(TOLVANE47_EXTERNAL), std::string::npos) << "the default external's path";
    for (const char* status : {"0 done", "1 the render failed", "2 bad invocation"})
        EXPECT_NE(r.out.find(status), std::string::npos) << status;
}

// Whether `pid` has a file open in `dir` beyond its standard streams: the
// WAV it writes, with or without a name yet.
bool writes_into(pid_t pid, const fs::path& dir)
{
    std::error_code ec;
    for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
        if (std::stoi(fd.path().filename().string()) <= 2) continue;
        if (fs::read_symlink(fd.path(), ec).string().rfind(dir.string() + "/", 0) == 0) return true;
    }
    return false;
}

// A signal whose default action ends the process removes the temporary file,
// says so, and ends the render by the same signal, as a shell loop must see.
void expect_ended_by(const Outcome& r, int sig)
{
    EXPECT_TRUE(r.signalled) << "exit status " << r.status;
    EXPECT_EQ(r.status, 128 + sig) << r.err;
    if (sig != SIGKILL) {
        const std::string said = std::string("tolvane47-render: interrupted by SIG") + sigabbrev_np(sig);
        EXPECT_NE(r.err.find(said), std::string::npos) << r.err;
    }
    EXPECT_TRUE(r.out.empty());
}

const int kEndingSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGXCPU};

TEST_F(RenderTest, ASignalEndsTheRenderAndLeavesNothing)
{
    std::vector<int> signals(std::begin(kEndingSignals), std::end(kEndingSignals));
    signals.push_back(SIGKILL);  // the file has no name yet: nothing is left
    for (int sig : signals) {
        SCOPED_TRACE(sigabbrev_np(sig));
        Outcome r = run({"--out", (dir / "long.wav").string(), "--seconds", "3000"}, [&](pid_t pid) {
            for (int i = 0; i < 2000 && !writes_into(pid, dir); ++i) usleep(5000);
            kill(pid, sig);
        });
        expect_ended_by(r, sig);
        EXPECT_EQ(files(), std::vector<std::string>{}) << "neither the WAV nor a temporary file";
    }
}

// Where a file cannot be made without a name (here: /proc hidden, so the
// renderer cannot name it later), the named temporary file goes too.
TEST_F(RenderTest, ASignalRemovesTheNamedTemporaryFile)
{
    if (geteuid() != 0 || access("/usr/bin/unshare", X_OK) != 0) GTEST_SKIP() << "needs root and unshare";
    const std::vector<std::string> without_proc = {"/usr/bin/unshare", "--mount", "--", "/bin/sh", "-c",
                                                   "mount -t tmpfs none /proc && exec \"$0\" \"$@\""};
    for (int sig : kEndingSignals) {
        SCOPED_TRACE(sigabbrev_np(sig));
        auto named = [&] {
            for (const std::string& name : files())
                if (name.rfind(".long.wav.", 0) == 0) return true;
            return false;
        };
        Outcome r = run({"--out", (dir / "long.wav").string(), "--seconds", "3000"}, [&](pid_t pid) {
            for (int i = 0; i < 2000 && !named(); ++i) usleep(5000);
            kill(pid, sig);
        }, without_proc);
        expect_ended_by(r, sig);
        EXPECT_EQ(files(), std::vector<std::string>{}) << "neither the WAV nor its temporary file";
    }
}

// With the write blocked on a reader that has stalled, a signal still ends
// the render at once.
TEST_F(RenderTest, ASignalEndsARenderBlockedOnAStalledReader)
{
    const fs::path fifo = dir / "fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    bool ended = false;
    Outcome r = run({"--out", fifo.string(), "--seconds", "100"}, [&](pid_t pid) {
        const int reader = open(fifo.c_str(), O_RDONLY);
        // The pipe full, its count standing still: the renderer waits in
        // write().
        int held = 0, before = -1;
        for (int i = 0; i < 200 && (held == 0 || held != before); ++i) {
            before = held;
            usleep(50000);
            ioctl(reader, FIONREAD, &held);
        }
        kill(pid, SIGINT);
        ended = ends(pid);
        close(reader);
    });
    EXPECT_TRUE(ended) << "still blocked after the signal";
    expect_ended_by(r, SIGINT);
}

// A file's size, 0 while it cannot be read.
std::uintmax_t size_of(const fs::path& p)
{
    std::error_code ec;
    const std::uintmax_t size = fs::file_size(p, ec);
    return ec ? 0 : size;
}

// A file handed over open (here stdout, a regular file) is written in place:
// a render that does not finish, by a signal or a failed write, empties it
// rather than leave a WAV whose header claims frames it lacks.
TEST_F(RenderTest, ARenderInPlaceThatDoesNotFinishLeavesTheFileEmpty)
{
    Outcome r = run({"--seconds", "3000", "--vector", "1", "--out", "/dev/stdout"}, [&](pid_t pid) {
        for (int i = 0; i < 2000 && size_of(stdout_file()) < 4096; ++i) usleep(5000);
        kill(pid, SIGTERM);
    });
    expect_ended_by(r, SIGTERM);

    // A disk of its own, 1 MiB, for a file of 1.7 MB; what the file holds
    // after comes back on stdout.
    const fs::path disk = dir / "disk";
    fs::create_directory(disk);
    const std::vector<std::string> small_disk = {
        "/usr/bin/unshare", "--mount", "--", "/bin/sh", "-c",
        "d=$1; shift; mount -t tmpfs -o size=1m none \"$d\" && \"$@\" > \"$d/full.wav\"; s=$?; cat \"$d/full.wav\"; "
        "exit $s",
        "sh", disk.string()};
    struct Case {
        const char* what;
        std::vector<std::string> wrapper;
        const char* says;  // the last line holds this
    };
    std::vector<Case> cases = {
        {"past the file size limit", {"/usr/bin/prlimit", "--fsize=20000"}, "cannot write /dev/stdout: File too large"},
    };
    std::string skipped;
    if (geteuid() == 0) cases.push_back({"a full disk", small_disk, "cannot write /dev/stdout: No space left on device"});
    else skipped += " a full disk (needs root);";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (access(c.wrapper[0].c_str(), X_OK) != 0) {
            skipped += std::string(" ") + c.what + " (needs " + c.wrapper[0] + ");";
            continue;
        }
        r = run({"--seconds", "5", "--out", "/dev/stdout"}, {}, c.wrapper);
        EXPECT_EQ(r.status, 1) << r.err;
        const std::vector<std::string> err = lines(r.err);
        ASSERT_FALSE(err.empty());
        EXPECT_NE(err.back().find(c.says), std::string::npos) << err.back();
        EXPECT_EQ(r.out.size(), 0u) << "a partial WAV is left";
    }
    // The cases run are judged; those that could not run mark the test.
    if (!skipped.empty()) GTEST_SKIP() << "not run:" << skipped;
}

// Killed outright, a render in place cannot empty its file: its header
// claims no more than the bytes that are there.
TEST_F(RenderTest, ARenderInPlaceKilledOutrightClaimsOnlyTheBytesThere)
{
    Outcome r = run({"--seconds", "3000", "--out", "/dev/stdout"}, [&](pid_t pid) {
        for (int i = 0; i < 2000 && size_of(stdout_file()) < 65536; ++i) usleep(5000);
        kill(pid, SIGKILL);
    });
    EXPECT_TRUE(r.signalled);
    EXPECT_EQ(r.status, 128 + SIGKILL) << r.err;

    const std::string& wav = r.out;
    ASSERT_GE(wav.size(), 12u);
    ASSERT_EQ(wav.compare(0, 4, "RIFF"), 0);
    const auto u32 = [&](size_t at) {
        std::uint32_t v = 0;
        for (int i = 3; i >= 0; i--) v = v << 8 | static_cast<unsigned char>(wav[at + size_t(i)]);
        return v;
    };
    EXPECT_LE(u32(4), wav.size() - 8) << "the RIFF size";
    size_t at = 12;  // the chunks, each an id and a size, padded to even
    while (at + 8 <= wav.size() && wav.compare(at, 4, "data") != 0) at += 8 + u32(at + 4) + (u32(at + 4) & 1);
    ASSERT_LE(at + 8, wav.size()) << "no data chunk";
    EXPECT_LE(u32(at + 4), wav.size() - (at + 8)) << "the data size, of a file of " << wav.size() << " bytes";
}

}  // namespace
