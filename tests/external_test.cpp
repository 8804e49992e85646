// The external Tolvane47~ loaded into the stand-in host the way Max loads it.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "external_support.h"
#include "maxhost/faust_guards.h"
#include "maxhost/host.h"

namespace {

using maxhost::Host;
using namespace tolvane_test;

const std::string kDashes(30, '-');

// Labels in the byte order of their paths, the order of the host layer's
// tables and so of its listings.
const std::vector<std::string> kPathOrder = {"Crounch", "Freq", "Gain", "Grain Size", "Proba", "Res", "Speed"};

// mydsp's own account of its controls and metadata.
std::vector<UiCall> mydsp_controls()
{
    mydsp d;
    return controls_of(d);
}

std::vector<std::pair<std::string, std::string>> mydsp_metadata()
{
    mydsp d;
    return metadata_of(d);
}

const UiCall& control(const std::string& label)
{
    static const std::vector<UiCall> all = mydsp_controls();
    for (const UiCall& c : all)
        if (c.label == label) return c;
    throw std::invalid_argument(label);
}

struct ListEntry {
    double value, min, max;
};

class ExternalTest : public ::testing::Test {
  protected:
    explicit ExternalTest(double rate = 44100.0) : host(rate) { host.load(TOLVANE47_EXTERNAL); }

    t_object* make(const std::string& text = "Tolvane47~")
    {
        t_object* x = host.create(text);
        EXPECT_NE(x, nullptr) << text;
        return x;
    }

    // Console texts from line `from` on.
    std::vector<std::string> texts(size_t from = 0) const
    {
        std::vector<std::string> t;
        for (size_t i = from; i < host.console().size(); i++) t.push_back(host.console()[i].text);
        return t;
    }

    // The lists a message makes on the list outlet, in order.
    std::vector<std::pair<std::string, ListEntry>> lists_from(t_object* x, const std::string& message)
    {
        host.clear_logs();
        host.send(x, message);
        std::vector<std::pair<std::string, ListEntry>> lists;
        for (const auto& m : host.outlet_log()) {
            EXPECT_EQ(m.outlet, 2);
            EXPECT_EQ(m.selector, "list");
            EXPECT_EQ(m.atoms.size(), 4u);
            lists.push_back({m.atoms[0].a_w.w_sym->s_name,
                             {m.atoms[1].a_w.w_float, m.atoms[2].a_w.w_float, m.atoms[3].a_w.w_float}});
        }
        return lists;
    }

    // Current value of every control and the meter, by path.
    std::map<std::string, float> values(t_object* x)
    {
        std::map<std::string, float> v;
        for (auto& [path, e] : lists_from(x, "dump")) v[path] = float(e.value);
        return v;
    }

    Host host;
    maxhost::FaustGuards guards{host};
};

TEST_F(ExternalTest, ClassLoadPostsBannerThenNameAndAuthorBetweenDashLines)
{
    std::string author, name;
    for (auto& [k, v] : mydsp_metadata()) {
        if (k == "author") author = v;
        if (k == "name") name = v;
    }
    EXPECT_EQ(texts(), (std::vector<std::string>{
                           "Faust DSP object v0.86 (sample = 32 bits code = 64 bits)",
                           "Copyright (c) 2012-2022 Grame",
                           kDashes,
                           "author : " + author,
                           "name : " + name,
                           kDashes,
                       }));
    for (const auto& line : host.console()) EXPECT_EQ(line.source, "Tolvane47~");
    host.load(TOLVANE47_EXTERNAL);
    EXPECT_EQ(host.console().size(), 6u) << "an external loads once per host";
}

TEST_F(ExternalTest, CreationPostsMonophonicAndTheControlListing)
{
    const size_t from = host.console().size();
    t_object* x = make();
    std::vector<std::string> expected = {"monophonic DSP", "------- Range, shortname and path ----------"};
    for (const std::string& label : kPathOrder) {
        std::string path = path_of(label);
        expected.push_back("Slider(float): " + label);  // declarations and range follow, checked below
        expected.push_back("Shortname: " + path.substr(11));
        expected.push_back("Complete path: " + path);
    }
    expected.push_back(std::string(45, '-'));
    std::vector<std::string> got = texts(from);
    ASSERT_EQ(got.size(), expected.size());
    for (size_t i = 0; i < got.size(); i++) EXPECT_EQ(got[i].substr(0, expected[i].size()), expected[i]) << i;
    EXPECT_EQ(got[2], "Slider(float): Crounch[4:] [init=0:min=0:max=1:step=0.01:cur=0]");
    EXPECT_EQ(got[5].substr(got[5].find(" [init")), " [init=440:min=20:max=5000:step=1:cur=440]");

    EXPECT_EQ(host.outlet_types(x), (std::vector<std::string>{"signal", "signal", "list"}));
    EXPECT_EQ(host.tally().mutexes, 1u);
}

TEST_F(ExternalTest, AssistDescribesTheInletAndOutlets)
{
    t_object* x = make();
    EXPECT_EQ(host.assist(x, maxhost::Assist::inlet, 0), "(messages)");
    EXPECT_EQ(host.assist(x, maxhost::Assist::outlet, 0), "(signal) : Audio Output 1");
    EXPECT_EQ(host.assist(x, maxhost::Assist::outlet, 1), "(signal) : Audio Output 2");
    EXPECT_EQ(host.assist(x, maxhost::Assist::outlet, 2), "(list) : [path, cur|init, min, max]*");
}

TEST_F(ExternalTest, SetsAControlByLabelPathOrShortNameClampedToItsRange)
{
    struct Case {
        const char* message;
        const char* label;
        float expected;
    };
    const Case cases[] = {
        {"Freq 1000", "Freq", 1000.0f},
        {"/Tolvane47/Grain_Size 500", "Grain Size", 500.0f},
        {"Grain_Size 700", "Grain Size", 700.0f},
        {"\"Grain Size\" 300", "Grain Size", 300.0f},
        {"Gain 0.3", "Gain", float(0.3)},
        {"/Tolvane47/Speed 2.5", "Speed", 2.5f},
        {"Freq 99999", "Freq", 5000.0f},
        {"Res -1", "Res", 0.0f},
        {"Res 0.999", "Res", control("Res").max},
        {"Proba 49.5", "Proba", 50.0f},
        {"/Tolvane47/Gain 0.5 0.7", "Gain", float(0.7)},  // a path takes a list, one value after another
    };
    t_object* x = make();
    for (const Case& c : cases) {
        const size_t from = host.console().size();
        host.send(x, c.message);
        EXPECT_EQ(values(x)[path_of(c.label)], c.expected) << c.message;
        EXPECT_TRUE(texts(from).empty()) << c.message;
    }
    t_object* y = make("Tolvane47~ @Freq 1000 @Res 2 @\"Grain Size\" 1");
    std::map<std::string, float> v = values(y);
    EXPECT_EQ(v[path_of("Freq")], 1000.0f);
    EXPECT_EQ(v[path_of("Res")], control("Res").max);
    EXPECT_EQ(v[path_of("Grain Size")], 100.0f);
}

TEST_F(ExternalTest, InitAndDumpSendOneListPerControlThenTheMeter)
{
    t_object* x = make();
    host.send(x, "Freq 1000");
    std::vector<std::string> paths;
    for (const std::string& label : kPathOrder) paths.push_back(path_of(label));
    paths.push_back(path_of("level"));

    auto dump = lists_from(x, "dump");
    ASSERT_EQ(dump.size(), paths.size());
    for (size_t i = 0; i < dump.size(); i++) {
        const UiCall& c = control(i < kPathOrder.size() ? kPathOrder[i] : "level");
        EXPECT_EQ(dump[i].first, paths[i]);
        EXPECT_EQ(float(dump[i].second.value), c.label == "Freq" ? 1000.0f : c.init) << c.label;
        EXPECT_EQ(float(dump[i].second.min), c.min);
        EXPECT_EQ(float(dump[i].second.max), c.max);
    }

    auto init = lists_from(x, "init");
    ASSERT_EQ(init.size(), paths.size());
    for (size_t i = 0; i < init.size(); i++) {
        EXPECT_EQ(init[i].first, paths[i]);
        EXPECT_EQ(float(init[i].second.value), i < kPathOrder.size() ? control(kPathOrder[i]).init : 0.0f);
    }
    EXPECT_EQ(values(x)[path_of("Freq")], 440.0f) << "init puts the initial values back";
}

TEST_F(ExternalTest, DblclickPostsTheControlListingWithCurrentValues)
{
    const size_t from = host.console().size();
    t_object* x = make();
    std::vector<std::string> at_creation = texts(from + 1);  // after "monophonic DSP"
    host.send(x, "Freq 1000");
    const size_t mark = host.console().size();
    host.dblclick(x);
    std::vector<std::string> listing = texts(mark);
    ASSERT_EQ(listing.size(), at_creation.size());
    for (size_t i = 0; i < listing.size(); i++) {
        if (listing[i].rfind("Slider(float): Freq[", 0) == 0)
            EXPECT_NE(listing[i].find(":cur=1000]"), std::string::npos) << listing[i];
        else
            EXPECT_EQ(listing[i], at_creation[i]);
    }
}

TEST_F(ExternalTest, JsBoxesReceiveTheJsonDescription)
{
    t_object* first = make("js first.js");
    t_object* second = make("js second.js");
    make();
    for (t_object* js : {first, second}) {
        ASSERT_EQ(host.received(js).size(), 1u);
        const auto& m = host.received(js)[0];
        EXPECT_EQ(m.selector, "anything");
        ASSERT_EQ(m.atoms.size(), 1u);
        ASSERT_EQ(m.atoms[0].a_type, A_SYM);
        nlohmann::json j = nlohmann::json::parse(m.atoms[0].a_w.w_sym->s_name);

        EXPECT_EQ(j["name"], "Tolvane47");
        EXPECT_EQ(j["filename"], "Tolvane47.dsp");
        EXPECT_EQ(j["inputs"], 0);
        EXPECT_EQ(j["outputs"], 2);
        const auto pairs = mydsp_metadata();
        ASSERT_EQ(pairs.size(), 29u);
        ASSERT_EQ(j["meta"].size(), pairs.size());
        for (size_t i = 0; i < pairs.size(); i++) {
            ASSERT_EQ(j["meta"][i].size(), 1u);
            EXPECT_EQ(j["meta"][i][pairs[i].first], pairs[i].second) << pairs[i].first;
        }

        ASSERT_EQ(j["ui"].size(), 1u);
        EXPECT_EQ(j["ui"][0]["type"], "vgroup");
        EXPECT_EQ(j["ui"][0]["label"], "Tolvane47");
        const auto& items = j["ui"][0]["items"];
        const std::vector<UiCall> controls = mydsp_controls();
        ASSERT_EQ(items.size(), controls.size());
        ASSERT_EQ(items.size(), 8u);
        for (size_t i = 0; i < controls.size(); i++) {
            const UiCall& c = controls[i];
            EXPECT_EQ(items[i]["label"], c.label);
            EXPECT_EQ(items[i]["address"], path_of(c.label));
            EXPECT_EQ(items[i]["type"], c.kind);
            EXPECT_EQ(float(items[i]["min"].get<double>()), c.min) << c.label;
            EXPECT_EQ(float(items[i]["max"].get<double>()), c.max) << c.label;
            if (!c.meter) {
                EXPECT_EQ(float(items[i]["init"].get<double>()), c.init) << c.label;
                EXPECT_EQ(float(items[i]["step"].get<double>()), c.step) << c.label;
            }
        }
        EXPECT_EQ(items[5]["meta"], nlohmann::json::parse(R"([{"6": ""}, {"unit": "Hz"}])"));
    }
}

TEST_F(ExternalTest, PolyphonyRebuildsAndZeroReturnsToOnePlainInstance)
{
    t_object* js = make("js view.js");
    t_object* x = make();
    host.send(x, "Freq 1000");
    host.send(x, "Crounch 0.5");
    size_t from = host.console().size();
    host.send(x, "polyphony 2");
    EXPECT_EQ(texts(from), std::vector<std::string>{"polyphonic DSP voices = 2"});
    EXPECT_EQ(host.received(js).size(), 2u) << "the JSON goes out again after a rebuild";
    host.send(x, "Freq 900");
    EXPECT_TRUE(texts(from + 1).empty()) << "labels still reach the voices";

    from = host.console().size();
    host.send(x, "polyphony 0");
    EXPECT_EQ(texts(from), std::vector<std::string>{"monophonic DSP"});
    std::map<std::string, float> v = values(x);
    for (const std::string& label : kPathOrder) EXPECT_EQ(v[path_of(label)], control(label).init) << label;

    // And the sound is a fresh instance's.
    ExternalModel ref(44100.0);
    host.start_audio(64);
    for (int k = 0; k < 20; k++) {
        host.run_vector();
        ref.run(64);
        EXPECT_EQ(0, std::memcmp(host.signal_out(x, 0), std::vector<double>(ref.left.begin(), ref.left.end()).data(),
                                 64 * sizeof(double)))
            << "vector " << k;
    }
}

TEST_F(ExternalTest, FreeLeavesNothingBehind)
{
    make("js view.js");
    const maxhost::Tally before = host.tally();
    t_object* x = make("Tolvane47~ @Gain 0.5");
    host.start_audio(64);
    host.run_vector();
    const size_t from = host.console().size();
    host.free_object(x);
    EXPECT_EQ(host.tally(), before);
    EXPECT_TRUE(texts(from).empty());
    host.run_vector();
    EXPECT_NE(make(), nullptr) << "the class outlives its objects";
}

// The signal outlets against mydsp run the same way, vector by vector, at
// several rates and vector sizes, with controls changed between vectors.
class AudioTest : public ::testing::TestWithParam<std::pair<double, int>> {};

void expect_same_vector(Host& host, t_object* x, const ExternalModel& ref, int vector, int k)
{
    for (int ch = 0; ch < 2; ch++) {
        const double* out = host.signal_out(x, ch);
        const std::vector<float>& want = ch == 0 ? ref.left : ref.right;
        for (int i = 0; i < vector; i++) {
            float got = float(out[i]);
            ASSERT_EQ(double(got), out[i]) << "outlets carry 32-bit samples";
            ASSERT_EQ(0, std::memcmp(&got, &want[size_t(i)], sizeof got))
                << "vector " << k << " frame " << i << " channel " << ch << ": " << got << " vs " << want[size_t(i)];
        }
    }
}

TEST_P(AudioTest, OutletsEqualMydspBitForBit)
{
    const auto [rate, vector] = GetParam();
    Host host(rate);
    host.load(TOLVANE47_EXTERNAL);
    t_object* x = host.create("Tolvane47~ @Res 0.95");
    ExternalModel ref(rate);
    ref.set("Res", 0.95);
    for (auto [text, label, value] : std::vector<std::tuple<const char*, const char*, double>>{
             {"Freq 1200", "Freq", 1200}, {"\"Grain Size\" 700", "Grain Size", 700}, {"Crounch 0.8", "Crounch", 0.8}}) {
        host.send(x, text);
        ref.set(label, value);
    }
    host.start_audio(vector);
    host.clear_logs();
    const int vectors = std::max(3, 12288 / vector);
    for (int k = 0; k < vectors; k++) {
        if (k == vectors / 3) {
            host.send(x, "/Tolvane47/Speed 17.5");
            ref.set("Speed", 17.5);
            host.send(x, "Proba 120");
            ref.set("Proba", 120);
        }
        host.run_vector();
        ref.run(vector);
        expect_same_vector(host, x, ref, vector, k);
        if (HasFatalFailure()) return;
        // After each vector the meter goes out on the list outlet.
        const auto& log = host.outlet_log();
        ASSERT_EQ(log.size(), size_t(k + 1));
        EXPECT_TRUE(log.back().during_audio);
        EXPECT_EQ(maxhost::format_atoms({log.back().atoms[0], log.back().atoms[2], log.back().atoms[3]}),
                  "/Tolvane47/level -96. 10.");
        EXPECT_EQ(float(log.back().atoms[1].a_w.w_float), ref.level());
    }
}

INSTANTIATE_TEST_SUITE_P(RatesAndVectors, AudioTest,
                         ::testing::Values(std::make_pair(44100.0, 1), std::make_pair(44100.0, 64),
                                           std::make_pair(48000.0, 137), std::make_pair(96000.0, 512),
                                           std::make_pair(22050.7, 4096)));

// Muted, or with its lock held elsewhere, the object outputs silence and
// its DSP stands still: afterwards it carries on where it stopped.
TEST_F(ExternalTest, SilencedVectorsLeaveTheDspWhereItWas)
{
    for (const char* way : {"mute", "lock"}) {
        t_object* x = make();
        t_systhread_mutex lock = host.mutexes_of(x).at(0);
        ExternalModel ref(44100.0);
        host.start_audio(64);
        for (int k = 0; k < 9; k++) {
            const bool silent = k >= 3 && k < 6;
            if (k == 3) std::strcmp(way, "mute") == 0 ? void(host.send(x, "mute 1")) : void(systhread_mutex_lock(lock));
            if (k == 6) std::strcmp(way, "mute") == 0 ? void(host.send(x, "mute 0")) : void(systhread_mutex_unlock(lock));
            host.clear_logs();
            host.run_vector();
            if (silent) {
                for (int ch = 0; ch < 2; ch++)
                    for (int i = 0; i < 64; i++) ASSERT_EQ(host.signal_out(x, ch)[i], 0.0) << way;
                EXPECT_TRUE(host.outlet_log().empty()) << way << ": no meter while silent";
            } else {
                ref.run(64);
                expect_same_vector(host, x, ref, 64, k);
                EXPECT_EQ(host.outlet_log().size(), 1u);
            }
        }
        host.stop_audio();
        host.free_object(x);
    }
}

}  // namespace
