// tolvane47-render as a user runs it: its WAV, its console, its errors.

#include <gtest/gtest.h>
#include <sndfile.h>
#include <fcntl.h>
#include <spawn.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "external_support.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

struct Outcome {
    int status = -1;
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

class RenderTest : public ::testing::Test {
  protected:
    RenderTest()
    {
        std::string templ = (fs::temp_directory_path() / "tolvane47-render-XXXXXX").string();
        dir = mkdtemp(templ.data());
    }
    ~RenderTest() override { fs::remove_all(dir); }

    // Runs the renderer to its end; `during`, if given, runs meanwhile.
    Outcome run(std::vector<std::string> args, const std::function<void(pid_t)>& during = {})
    {
        args.insert(args.begin(), TOLVANE47_RENDER);
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        const fs::path out = dir / ".stdout", err = dir / ".stderr";
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        pid_t pid;
        Outcome r;
        if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0) {
            if (during) during(pid);
            int status = 0;
            waitpid(pid, &status, 0);
            r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        posix_spawn_file_actions_destroy(&actions);
        r.out = slurp(out);
        r.err = slurp(err);
        fs::remove(out);
        fs::remove(err);
        return r;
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
    EXPECT_EQ(w.info.frames, 3446 * 64) << "whole vectors of 64 until 5 s are covered";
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

    std::vector<std::string> err = lines(r.err);
    ASSERT_GE(err.size(), 8u);
    EXPECT_EQ(err[0], "Tolvane47~: Faust DSP object v0.86 (sample = 32 bits code = 64 bits)");
    EXPECT_EQ(err[6], "Tolvane47~: monophonic DSP");
    for (const std::string& line : err) EXPECT_EQ(line.rfind("Tolvane47~: ", 0), 0u) << line;
}

TEST_F(RenderTest, RenderEqualsMydspWithMessagesInOrderAndAtTheirTimes)
{
    const fs::path wav = dir / "timed.wav";
    Outcome r = run({"--rate", "48000", "--vector", "137", "--seconds", "0.3", "--out", wav.string(),
                 "--at", "0.2", "mute 1", "--at", "0.1", "Crounch 1", "--at", "0.25", "mute 0",
                 "--at", "0.05", "/Tolvane47/Res 0.9", "Freq 1200", "\"Grain Size\" 700", "dump"});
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
        if (muted) {
            expected.insert(expected.end(), 2 * 137, 0.0f);
            continue;
        }
        ref.run(137);
        for (int i = 0; i < 137; i++) {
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
    ASSERT_EQ(std::sscanf(r.out.c_str(), "frames=14522 peak=%*g level=%g", &said_level), 1) << r.out;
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

TEST_F(RenderTest, MessagesTheObjectRejectsGoToTheConsole)
{
    Outcome r = run({"--seconds", "0", "--out", (dir / "x.wav").string(), "Foo 1", "dsp64", "Gain", "polyphony", "mute"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string err = r.err;
    EXPECT_NE(err.find("Tolvane47~: Unknown parameter : Foo\n"), std::string::npos) << err;
    EXPECT_NE(err.find("Tolvane47~: doesn't understand \"dsp64\"\n"), std::string::npos) << err;
    EXPECT_EQ(r.out, "frames=0 peak=0 level=none\n");
    EXPECT_EQ(read_wav(dir / "x.wav").info.frames, 0);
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
        {{"--rate", "inf"}, "--rate: \"inf\" is not finite"},
        {{"--rate", "nan"}, "--rate: \"nan\" is not a number"},
        {{"--rate", "0.5"}, "--rate: must be at least 1"},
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
        {{"--out", (dir / "missing" / "x.wav").string()}, "cannot write"},
        {{"--out", (dir / "taken.wav").string()}, "cannot write"},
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

TEST_F(RenderTest, AnExternalThatDoesNotLoadIsReportedAndWritesNothing)
{
    Outcome r = run({"--external", (dir / "none.so").string(), "--out", (dir / "x.wav").string()});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(lines(r.err).size(), 1u) << r.err;
    EXPECT_NE(r.err.find("cannot load"), std::string::npos) << r.err;
    EXPECT_TRUE(files().empty());
}

TEST_F(RenderTest, HelpNamesEveryOption)
{
    Outcome r = run({"--help"});
    EXPECT_EQ(r.status, 0);
    for (const char* option : {"--rate", "--vector", "--seconds", "--out", "--at", "--external"})
        EXPECT_NE(r.out.find(option), std::string::npos) << option;
    EXPECT_NE(r.out.find(TOLVANE47_EXTERNAL), std::string::npos) << "the default external's path";
}

}  // namespace

TEST_F(RenderTest, AnInterruptedRenderLeavesNoFile)
{
    for (int sig : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(sig);
        const fs::path wav = dir / "long.wav";
        Outcome r = run({"--out", wav.string(), "--seconds", "3000"}, [&](pid_t pid) {
            // Wait until the render has begun writing, then interrupt it.
            for (int i = 0; i < 2000 && files().size() < 3; ++i) usleep(5000);
            kill(pid, sig);
        });
        EXPECT_EQ(r.status, 128 + sig) << r.err;
        EXPECT_NE(r.err.find("tolvane47-render: interrupted"), std::string::npos) << r.err;
        EXPECT_TRUE(r.out.empty());
        EXPECT_EQ(files(), std::vector<std::string>{}) << "neither the WAV nor its temporary file";
    }
}
