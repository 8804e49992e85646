// The external Tolvane47~ loaded into the stand-in host the way Max loads it.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "external_support.h"
#include "maxhost/faust_guards.h"
#include "maxhost/host.h"

namespace {

using maxhost::Host;
using namespace tolvane_test;

// Labels in the byte order of their paths, the order of the host layer's
// tables and so of its listings.
const std::vector<std::string> kPathOrder = {"Crounch", "Freq", "Gain", "Grain Size", "Proba", "Res", "Speed"};

// The host layer's banner and the layout of its listings are faust-common's
// wording and change with it: the console tests pin only what comes from
// this object (metadata, labels, short names, paths, values), and where
// the rest stands.

// Whether `line` holds these pieces, one after another.
bool holds_in_order(const std::string& line, const std::vector<std::string>& pieces)
{
    // Each piece is searched for from just past the end of the previous match, so the pieces must
    // appear in order and must not overlap. For example, "Freq 1000 5000" holds {"Freq", "1000"}
    // but not {"1000", "Freq"}. An empty list of pieces is always held.
    size_t at = 0;
    for (const std::string& piece : pieces) {
        at = line.find(piece, at);
        if (at == std::string::npos) return false;
        at += piece.size();
    }
    return true;
}

bool ends_with(const std::string& line, const std::string& end)
{
    // The size test comes first so that compare is never given a start position past the line. An
    // empty `end` matches any line.
    return line.size() >= end.size() && line.compare(line.size() - end.size(), end.size(), end) == 0;
}

// Uses the stream defaults, six significant digits with no trailing zeros: 440.0f gives "440" and
// float(0.3) gives "0.3". The listing checks compare against this text, so they hold only if the
// listing prints numbers the same way.
std::string text_of(float v)
{
    std::ostringstream s;
    s << v;
    return s.str();
}

// Where a control's line stands in a listing: a heading, then three lines
// (range, short name, path) per control in path order.
size_t listing_line(const std::string& label)
{
    return 1 + 3 * size_t(std::find(kPathOrder.begin(), kPathOrder.end(), label) - kPathOrder.begin());
}

// mydsp's own account of its controls and metadata.
std::vector<UiCall> mydsp_controls()
{
    // A fresh local instance is made on each call, so the result is the class's defaults and never
    // the state of an object the host made.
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
    // Built once on first use and kept for the rest of the binary. The lookup is linear by label,
    // so "level" finds the meter as well. An unknown label throws.
    static const std::vector<UiCall> all = mydsp_controls();
    for (const UiCall& c : all)
        if (c.label == label) return c;
    throw std::invalid_argument(label);
}

// One list from the list outlet, after its path symbol: the value (current for "dump", initial for
// "init"), then min and max, kept as the doubles the atoms carry.
struct ListEntry {
    double value, min, max;
};

class ExternalTest : public ::testing::Test {
  protected:
    // Every fixture loads the external first. A second load in the same host is checked below to
    // post nothing.
    ExternalTest() { host.load(TOLVANE47_EXTERNAL); }

    t_object* make(const std::string& text = TOLVANE47_CLASS)
    {
        t_object* x = host.create(text);
        // EXPECT rather than ASSERT, so a failed creation is reported and the null pointer is
        // still returned to the caller.
        EXPECT_NE(x, nullptr) << text;
        return x;
    }

    // Console texts from line `from` on.
    std::vector<std::string> texts(size_t from = 0) const
    {
        // Callers record console().size() before an action and pass it as `from`, so they see only
        // what that action posted.
        std::vector<std::string> t;
        for (size_t i = from; i < host.console().size(); i++) t.push_back(host.console()[i].text);
        return t;
    }

    // The lists a message makes on the list outlet, in order.
    std::vector<std::pair<std::string, ListEntry>> lists_from(t_object* x, const std::string& message)
    {
        // Clearing first leaves only the lists this message causes. Each one must arrive on outlet
        // 2 as a four-atom "list"; the atoms are then read as symbol, float, float, float.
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
        // Built from a "dump", which also clears the outlet log. The map is keyed by path, so
        // lookups go through path_of, for example "/Tolvane47/Grain_Size".
        for (auto& [path, e] : lists_from(x, "dump")) v[path] = float(e.value);
        return v;
    }

    // ExternalModel is built with 44100.0 in the fixture tests below, so both sides run at one
    // rate and their samples can be compared bit for bit.
    Host host{44100.0};  // the rate of the models the tests compare with
    // Declared after the host, so it is constructed after the host and destroyed before it.
    maxhost::FaustGuards guards{host};
};

TEST_F(ExternalTest, ClassLoadPostsABannerThenNameAndAuthorBetweenRules)
{
    std::string author, name;
    for (auto& [k, v] : mydsp_metadata()) {
        if (k == "author") author = v;
        if (k == "name") name = v;
    }
    // The banner, then a rule, the author, the name and the rule again.
    const std::vector<std::string> got = texts();
    // The last three lines are the author, the name and the closing rule. `meta` indexes the
    // author line, so the opening rule sits at meta - 1 and the banner above it; meta >= 2 leaves
    // room for the banner. With five lines, meta is 2.
    ASSERT_GE(got.size(), 5u);
    const size_t meta = got.size() - 3;
    EXPECT_GE(meta, 2u) << "a banner comes first";
    // rfind(x, 0) == 0 tests for a prefix. The value must end the line after a space, however the
    // layout pads between the key and the value.
    EXPECT_TRUE(got[meta].rfind("author", 0) == 0 && ends_with(got[meta], " " + author)) << got[meta];
    EXPECT_TRUE(got[meta + 1].rfind("name", 0) == 0 && ends_with(got[meta + 1], " " + name)) << got[meta + 1];
    EXPECT_EQ(got[meta - 1], got[meta + 2]);
    // Every line, banner included, is posted under the class name.
    for (const auto& line : host.console()) EXPECT_EQ(line.source, TOLVANE47_CLASS);
    // Loading again must add no console lines.
    host.load(TOLVANE47_EXTERNAL);
    EXPECT_EQ(host.console().size(), got.size()) << "an external loads once per host";
}

TEST_F(ExternalTest, CreationPostsItsModeAndTheControlListing)
{
    // Taken before make(), so the class-load lines are excluded.
    const size_t from = host.console().size();
    t_object* x = make();
    // The mode line, then the listing: a heading, each control's range,
    // short name and path, and a closing line.
    const std::vector<std::string> got = texts(from);
    // One mode line, a heading, three lines for each of the seven controls and a closing line: 3 +
    // 21 = 24. The meter has no lines in this listing.
    ASSERT_EQ(got.size(), 3 + 3 * kPathOrder.size());
    for (const std::string& label : kPathOrder) {
        const UiCall& c = control(label);
        // The extra 1 skips the mode line, so "Crounch" is got[2] and its short name and path are
        // got[3] and got[4].
        const size_t at = 1 + listing_line(label);
        const std::string path = path_of(label);
        // The range line must show the label, then the init, min, max and step values and the init
        // value again, in that order.
        EXPECT_TRUE(holds_in_order(got[at], {" " + label, text_of(c.init), text_of(c.min), text_of(c.max),
                                             text_of(c.step), text_of(c.init)}))
            << got[at];
        // The short name is the last path segment, for example "Grain_Size".
        EXPECT_TRUE(ends_with(got[at + 1], " " + path.substr(path.find_last_of('/') + 1))) << got[at + 1];
        EXPECT_TRUE(ends_with(got[at + 2], " " + path)) << got[at + 2];
    }

    // Outlet types are listed left to right: two signals, then the list outlet.
    EXPECT_EQ(host.outlet_types(x), (std::vector<std::string>{"signal", "signal", "list"}));
    // The object makes exactly one mutex; the silencing test below takes it as the object's lock.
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
    // All cases run in order on one object. The label is reached by path, by its underscored form
    // and quoted as it stands. Out-of-range values clamp, for example Freq 99999 to 5000 and Res
    // -1 to 0. "Res 0.999" expects Res's max, so that max is below 0.999. "Proba 49.5" must read
    // back as 50, not the value sent. "Gain 0.5 0.7" ends at 0.7 because each value is applied in
    // turn.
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
        // A value that is taken posts nothing; any error or warning would appear here.
        EXPECT_TRUE(texts(from).empty()) << c.message;
    }
    // Box attributes are clamped the same way: Res 2 ends at Res's max, and Grain Size 1 reads
    // back as 100.
    t_object* y = make(std::string(TOLVANE47_CLASS) + " @Freq 1000 @Res 2 @\"Grain Size\" 1");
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

    // The controls come in path order, then the meter under "/Tolvane47/level": eight lists.
    auto dump = lists_from(x, "dump");
    ASSERT_EQ(dump.size(), paths.size());
    for (size_t i = 0; i < dump.size(); i++) {
        // Indexes past the seven controls are the meter, found by its label "level".
        const UiCall& c = control(i < kPathOrder.size() ? kPathOrder[i] : "level");
        EXPECT_EQ(dump[i].first, paths[i]);
        // Only Freq was changed, so every other control must still read its initial value.
        EXPECT_EQ(float(dump[i].second.value), c.label == "Freq" ? 1000.0f : c.init) << c.label;
        EXPECT_EQ(float(dump[i].second.min), c.min);
        EXPECT_EQ(float(dump[i].second.max), c.max);
    }

    auto init = lists_from(x, "init");
    ASSERT_EQ(init.size(), paths.size());
    for (size_t i = 0; i < init.size(); i++) {
        EXPECT_EQ(init[i].first, paths[i]);
        // In "init" lists each control gives its initial value and the meter gives 0.
        EXPECT_EQ(float(init[i].second.value), i < kPathOrder.size() ? control(kPathOrder[i]).init : 0.0f);
    }
    // "init" also writes the initial values back into the controls, so Freq returns from 1000 to
    // its initial 440.
    EXPECT_EQ(values(x)[path_of("Freq")], 440.0f) << "init puts the initial values back";
}

TEST_F(ExternalTest, DblclickPostsTheControlListingWithCurrentValues)
{
    const size_t from = host.console().size();
    t_object* x = make();
    // Starting at from + 1 drops the mode line, so at_creation is the listing alone and lines up
    // index for index with the double-click listing.
    std::vector<std::string> at_creation = texts(from + 1);  // after the mode line
    host.send(x, "Freq 1000");
    const size_t mark = host.console().size();
    host.dblclick(x);
    std::vector<std::string> listing = texts(mark);
    ASSERT_EQ(listing.size(), at_creation.size());
    for (size_t i = 0; i < listing.size(); i++) {
        // Only Freq's range line may differ, and it must now show 1000. Every other line,
        // including Freq's short name and path lines, must be unchanged.
        if (i == listing_line("Freq")) {
            EXPECT_NE(listing[i], at_creation[i]);
            EXPECT_TRUE(holds_in_order(listing[i], {" Freq", "1000"})) << listing[i];
        } else {
            EXPECT_EQ(listing[i], at_creation[i]);
        }
    }
}

TEST_F(ExternalTest, JsBoxesReceiveTheJsonDescription)
{
    // Both js boxes exist before the object is made, so each should receive the description once
    // the object is created.
    t_object* first = make("js first.js");
    t_object* second = make("js second.js");
    make();
    for (t_object* js : {first, second}) {
        // Exactly one message per box: an "anything" whose single symbol atom is the JSON text.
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
        // The metadata count is fixed at 29. "meta" keeps mydsp's order, with one single-key
        // object per pair.
        ASSERT_EQ(pairs.size(), 29u);
        ASSERT_EQ(j["meta"].size(), pairs.size());
        for (size_t i = 0; i < pairs.size(); i++) {
            ASSERT_EQ(j["meta"][i].size(), 1u);
            EXPECT_EQ(j["meta"][i][pairs[i].first], pairs[i].second) << pairs[i].first;
        }

        // All controls, the meter included, sit in one top-level vgroup in mydsp's declaration
        // order rather than path order: eight items.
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
            // The meter is not checked for init or step.
            if (!c.meter) {
                EXPECT_EQ(float(items[i]["init"].get<double>()), c.init) << c.label;
                EXPECT_EQ(float(items[i]["step"].get<double>()), c.step) << c.label;
            }
        }
        // Item 5's meta array is compared as a whole value, entries and order included.
        EXPECT_EQ(items[5]["meta"], nlohmann::json::parse(R"([{"6": ""}, {"unit": "Hz"}])"));
    }
}

TEST_F(ExternalTest, PolyphonyRebuildsAndZeroReturnsToOnePlainInstance)
{
    // The js box is made first so that it records every description the object sends.
    t_object* js = make("js view.js");
    size_t from = host.console().size();
    t_object* x = make();
    const std::string monophonic = texts(from).at(0);  // the mode line at creation
    // The controls are moved away from their initial values, so the later check that "polyphony 0"
    // restores them has something to detect.
    host.send(x, "Freq 1000");
    host.send(x, "Crounch 0.5");
    from = host.console().size();
    host.send(x, "polyphony 2");
    const std::vector<std::string> poly = texts(from);
    // A rebuild posts a single mode line, different from the creation one and ending with the
    // voice count, and sends the JSON a second time.
    ASSERT_EQ(poly.size(), 1u);
    EXPECT_NE(poly[0], monophonic);
    EXPECT_TRUE(ends_with(poly[0], " 2")) << poly[0];
    EXPECT_EQ(host.received(js).size(), 2u) << "the JSON goes out again after a rebuild";
    host.send(x, "Freq 900");
    // from + 1 skips the polyphony mode line, so any post caused by the Freq message would show
    // here.
    EXPECT_TRUE(texts(from + 1).empty()) << "labels still reach the voices";

    from = host.console().size();
    host.send(x, "polyphony 0");
    // Going back to zero voices posts exactly the mode line seen at creation.
    EXPECT_EQ(texts(from), std::vector<std::string>{monophonic});
    std::map<std::string, float> v = values(x);
    // Freq 1000, Freq 900 and Crounch 0.5 do not survive; every control reads its initial value.
    for (const std::string& label : kPathOrder) EXPECT_EQ(v[path_of(label)], control(label).init) << label;

    // And the sound is a fresh instance's.
    ExternalModel ref(44100.0);
    // A fresh model at the fixture rate; both sides start from their first vector together.
    host.start_audio(64);
    for (int k = 0; k < 20; k++) {
        host.run_vector();
        ref.run(64);
        // The outlets hold doubles, so the model's floats are widened to double before the byte
        // comparison of all 64 frames.
        EXPECT_EQ(0, std::memcmp(host.signal_out(x, 0), std::vector<double>(ref.left.begin(), ref.left.end()).data(),
                                 64 * sizeof(double)))
            << "vector " << k;
    }
}

TEST_F(ExternalTest, FreeLeavesNothingBehind)
{
    // The js box is made before the snapshot, so the tally difference covers only the object.
    make("js view.js");
    const maxhost::Tally before = host.tally();
    t_object* x = make(std::string(TOLVANE47_CLASS) + " @Gain 0.5");
    // One vector runs, so the object is in the signal chain when it is freed.
    host.start_audio(64);
    host.run_vector();
    const size_t from = host.console().size();
    host.free_object(x);
    // Everything the object took must be given back, and freeing must post nothing.
    EXPECT_EQ(host.tally(), before);
    EXPECT_TRUE(texts(from).empty());
    // A further vector must run with the freed object gone from the chain.
    host.run_vector();
    EXPECT_NE(make(), nullptr) << "the class outlives its objects";
}

// The signal outlets against mydsp run the same way, vector by vector, at
// several rates and vector sizes, with controls changed between vectors.
class AudioTest : public ::testing::TestWithParam<std::pair<double, int>> {};

void expect_same_vector(Host& host, t_object* x, const ExternalModel& ref, int vector, int k)
{
    // For each channel and frame, the outlet sample must be exactly a float, and its float bytes
    // must equal the model's. A byte compare also tells -0.0 from 0.0. ASSERT stops at the first
    // mismatch, and callers check HasFatalFailure.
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
    // Each parameter builds its own host at its own rate rather than using the fixture's 44100
    // host.
    const auto [rate, vector] = GetParam();
    Host host(rate);
    host.load(TOLVANE47_EXTERNAL);
    // Res reaches the object as a box attribute and the model through set. The three messages
    // below go to both sides before audio starts.
    t_object* x = host.create(std::string(TOLVANE47_CLASS) + " @Res 0.95");
    ExternalModel ref(rate);
    ref.set("Res", 0.95);
    for (auto [text, label, value] : std::vector<std::tuple<const char*, const char*, double>>{
             {"Freq 1200", "Freq", 1200}, {"\"Grain Size\" 700", "Grain Size", 700}, {"Crounch 0.8", "Crounch", 0.8}}) {
        host.send(x, text);
        ref.set(label, value);
    }
    host.start_audio(vector);
    host.clear_logs();
    // About 12288 frames per case, with at least three vectors: 12288 vectors of 1, 192 of 64, 89
    // of 137, 24 of 512 and 3 of 4096.
    const int vectors = std::max(3, 12288 / vector);
    for (int k = 0; k < vectors; k++) {
        // A third of the way through, between two vectors, both sides get the same new Speed and
        // Proba. The model clamps Proba 120 to its range, so the object must clamp it the same
        // way.
        if (k == vectors / 3) {
            host.send(x, "/Tolvane47/Speed 17.5");
            ref.set("Speed", 17.5);
            host.send(x, "Proba 120");
            ref.set("Proba", 120);
        }
        host.run_vector();
        ref.run(vector);
        expect_same_vector(host, x, ref, vector, k);
        // Stops after the first mismatch instead of reporting every later frame.
        if (HasFatalFailure()) return;
        // After each vector the meter goes out on the list outlet.
        const auto& log = host.outlet_log();
        // The log was cleared once before the loop, so after vector k it holds k + 1 meter lists,
        // one per vector.
        ASSERT_EQ(log.size(), size_t(k + 1));
        EXPECT_TRUE(log.back().during_audio);
        // Path, min and max must read as fixed text. Atom 1, the level, must equal the model's
        // meter after its own run.
        EXPECT_EQ(maxhost::format_atoms({log.back().atoms[0], log.back().atoms[2], log.back().atoms[3]}),
                  "/Tolvane47/level -96. 10.");
        EXPECT_EQ(float(log.back().atoms[1].a_w.w_float), ref.level());
    }
}

// Vector sizes 1, 137 and 4096 go beyond the usual powers of two. 22050.7 is truncated to 22050 by
// the model, so the outputs match only if the external truncates the rate the same way.
INSTANTIATE_TEST_SUITE_P(RatesAndVectors, AudioTest,
                         ::testing::Values(std::make_pair(44100.0, 1), std::make_pair(44100.0, 64),
                                           std::make_pair(48000.0, 137), std::make_pair(96000.0, 512),
                                           std::make_pair(22050.7, 4096)));

// Muted, or with its lock held elsewhere, the object outputs silence and
// its DSP stands still: afterwards it carries on where it stopped.
TEST_F(ExternalTest, SilencedVectorsLeaveTheDspWhereItWas)
{
    // Each way gets a fresh object and a fresh model, and both are torn down before the next.
    for (const char* way : {"mute", "lock"}) {
        t_object* x = make();
        // The object's only mutex, as the creation test counts.
        t_systhread_mutex lock = host.mutexes_of(x).at(0);
        ExternalModel ref(44100.0);
        host.start_audio(64);
        for (int k = 0; k < 9; k++) {
            // Vectors 3 to 5 are silent, and the model is not run for them. Vectors 6 to 8 then
            // match only if the object's DSP also stood still.
            const bool silent = k >= 3 && k < 6;
            // The void casts give both arms of the conditional the same type, so it can stand as a
            // statement.
            if (k == 3) std::strcmp(way, "mute") == 0 ? void(host.send(x, "mute 1")) : void(systhread_mutex_lock(lock));
            if (k == 6) std::strcmp(way, "mute") == 0 ? void(host.send(x, "mute 0")) : void(systhread_mutex_unlock(lock));
            host.clear_logs();
            host.run_vector();
            if (silent) {
                for (int ch = 0; ch < 2; ch++)
                    for (int i = 0; i < 64; i++) ASSERT_EQ(host.signal_out(x, ch)[i], 0.0) << way;
                // A silent vector must produce exact zeros on both outlets and send no meter list.
                EXPECT_TRUE(host.outlet_log().empty()) << way << ": no meter while silent";
            } else {
                ref.run(64);
                expect_same_vector(host, x, ref, 64, k);
                EXPECT_EQ(host.outlet_log().size(), 1u);
            }
        }
        // Audio stops before the free; the next way starts it again.
        host.stop_audio();
        host.free_object(x);
    }
}

}  // namespace
