// The stand-in Max host on its own, driven through the Max C API by a probe
// class defined here.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#if defined(__SSE__)
#include <xmmintrin.h>
#endif

#include "ext.h"
#include "ext_obex.h"
#include "jpatcher_api.h"
#include "maxhost/host.h"
#include "z_dsp.h"

namespace {

using maxhost::Host;

// t_pxobject comes first, as a signal object needs. `rest` enlarges the object so the zero-fill
// check covers a wider span.
struct Probe {
    t_pxobject ob;
    void* list_out;
    t_systhread_mutex lock;
    unsigned char rest[256];
};

struct Seen {
    std::string selector;
    long ac;
    std::vector<t_atom> atoms;
    // Copied before the handler writes av[0], so tests see the atom as it arrived.
    t_atom first;  // av[0] as the handler found it
};

struct AttrSet {
    std::string name;
    std::vector<t_atom> atoms;
};

// What the probe's methods saw; reset for each test.
struct ProbeLog {
    // Set by register_classes; probe_new allocates from it.
    t_class* cls = nullptr;
    bool zero_filled = false;
    std::vector<Seen> seen;
    std::vector<AttrSet> attrs;
    int secret_calls = 0;
    int frees = 0;
    double dsp_rate = 0;
    long dsp_vector = 0;
    std::vector<long> frames;
    // MXCSR as read inside the last perform call. It stays 0 where __SSE__ is not defined.
    unsigned mxcsr = 0;
} g_log;

// Returns true for n == 0.
bool all_zero(const unsigned char* p, size_t n)
{
    for (size_t i = 0; i < n; i++)
        if (p[i]) return false;
    return true;
}

void* probe_new(t_symbol*, short ac, t_atom* av)
{
    Probe* x = static_cast<Probe*>(object_alloc(g_log.cls));
    // Reads every byte past the t_object header straight after object_alloc, before this function
    // writes anything.
    g_log.zero_filled = all_zero(reinterpret_cast<unsigned char*>(x) + sizeof(t_object), sizeof(Probe) - sizeof(t_object));
    // Outlets are placed right to left in creation order, so this first one ends up rightmost, at
    // index 2.
    x->list_out = outlet_new(x, "list");  // first made: rightmost
    // Zero signal inlets; set up before the signal outlets are added.
    dsp_setup(&x->ob, 0);
    outlet_new(x, "signal");
    outlet_new(x, "signal");
    // The single mutex that mutexes_of reports for a probe.
    systhread_mutex_new(&x->lock, SYSTHREAD_MUTEX_NORMAL);
    // Box "@name value" arguments reach probe_attr_set here, after the outlets and lock exist.
    attr_args_process(x, ac, av);
    return x;
}

void probe_free(Probe* x)
{
    // Takes the object out of the signal chain before its lock is released.
    dsp_free(&x->ob);
    systhread_mutex_free(x->lock);
    g_log.frees++;
}

void probe_anything(Probe*, t_symbol* s, short ac, t_atom* av)
{
    // av[0] is read even when ac is 0, which is why the host must then pass a writable, zeroed
    // atom.
    g_log.seen.push_back({s->s_name, ac, std::vector<t_atom>(av, av + ac), av[0]});
    // This write lets the next test check that each call gets its own atom, not one the previous
    // call changed.
    av[0].a_type = A_FLOAT;  // handlers may write av[0], as the Faust architecture does
    post("got %s with %d atoms", s->s_name, int(ac));
}

// A_CANT method; the count shows whether text ever reached it.
void probe_secret(Probe*) { g_log.secret_calls++; }

void probe_perform(Probe* x, t_object*, double**, long, double** outs, long numouts, long frames, long, void*)
{
#if defined(__SSE__)
    // Read inside the vector, so the test sees the FP mode in force while perform runs.
    g_log.mxcsr = _mm_getcsr();
#endif
    g_log.frames.push_back(frames);
    for (long c = 0; c < numouts; c++)
        for (long i = 0; i < frames; i++) outs[c][i] = double(c + 1) * double(i);
    t_atom a;
    atom_setfloat(&a, double(frames));
    outlet_list(x->list_out, nullptr, 1, &a);
}

void probe_dsp64(Probe* x, t_object* dsp64, short*, double rate, long vector, long)
{
    // Stores the rate and vector size the host passes, then adds perform with no extra arguments.
    g_log.dsp_rate = rate;
    g_log.dsp_vector = vector;
    object_method(dsp64, gensym("dsp_add64"), x, probe_perform, 0, NULL);
}

t_max_err probe_attr_set(Probe*, t_object* attr, long ac, t_atom* av)
{
    // The attribute's name comes through "getname". The value is only recorded, and success is
    // returned in all cases.
    t_symbol* name = static_cast<t_symbol*>(object_method(attr, gensym("getname")));
    g_log.attrs.push_back({name->s_name, std::vector<t_atom>(av, av + ac)});
    return MAX_ERR_NONE;
}

void plain_hello(t_object*, t_symbol*, short, t_atom*) {}

void* plain_new(t_symbol*, short, t_atom*);
t_class* g_plain = nullptr;
// g_plain must already be set by register_classes.
void* plain_new(t_symbol*, short, t_atom*) { return object_alloc(g_plain); }

// Registers "probe" (signal object with "anything", an A_CANT method and
// attributes) and "plain" (one method, no "anything").
void register_classes()
{
    // The probe takes A_GIMME box arguments.
    t_class* c = class_new("probe", (method)probe_new, (method)probe_free, sizeof(Probe), 0L, A_GIMME, 0);
    class_addmethod(c, (method)probe_anything, "anything", A_GIMME, 0);
    class_addmethod(c, (method)probe_secret, "secret", A_CANT, 0);
    class_addmethod(c, (method)probe_dsp64, "dsp64", A_CANT, 0);
    for (const char* name : {"level", "Grain Size"}) {
        // Both attributes sit at the offset of `ob`, but the custom setter only records, so that
        // field is never written through them.
        CLASS_ATTR_FLOAT(c, name, 0, Probe, ob);
        CLASS_ATTR_ACCESSORS(c, name, NULL, (method)probe_attr_set);
    }
    // Signal setup for the class must come before registration.
    class_dspinit(c);
    class_register(CLASS_BOX, c);
    g_log.cls = c;

    // A bare t_object with no free method and no "anything", so unknown selectors go to the
    // console.
    g_plain = class_new("plain", (method)plain_new, nullptr, sizeof(t_object), 0L, A_GIMME, 0);
    class_addmethod(g_plain, (method)plain_hello, "hello", A_GIMME, 0);
    class_register(CLASS_BOX, g_plain);
}

class HostTest : public ::testing::Test {
  protected:
    HostTest()
    {
        // The log is reset and the classes registered again into this fixture's host, since
        // classes belong to the host that registered them.
        g_log = ProbeLog{};
        register_classes();
    }

    std::vector<std::string> console_texts() const
    {
        std::vector<std::string> texts;
        // Each line is prefixed by its source, for example "probe: got Gain with 1 atoms".
        for (auto& line : host.console()) texts.push_back(line.source + ": " + line.text);
        return texts;
    }

    // The signal-chain test expects dsp64 to receive this rate.
    Host host{48000.0};
};

TEST_F(HostTest, SymbolsAreInterned)
{
    // Each text yields one pointer; a space and an underscore give different symbols.
    t_symbol* a = gensym("Grain Size");
    EXPECT_EQ(a, gensym("Grain Size"));
    EXPECT_EQ(a, host.symbol("Grain Size"));
    EXPECT_NE(a, gensym("Grain_Size"));
    EXPECT_STREQ(a->s_name, "Grain Size");
}

TEST_F(HostTest, ParsesTextAsAMessageBoxDoes)
{
    struct Case {
        const char* text;
        std::string expected;  // type letter and value per atom
    };
    // Whole numbers that fit become A_LONG; a decimal point or a valid exponent makes a float;
    // text not wholly numeric, including inf, nan and hex, stays a symbol. Quotes group text and
    // are dropped, even inside a word, and an unclosed quote runs to the end. A 20-digit integer
    // too large for long becomes a float.
    const Case cases[] = {
        {"Freq 1000", "s:Freq l:1000"},
        {"Gain 0.5", "s:Gain f:0.5"},
        {"\"Grain Size\" 500", "s:Grain Size l:500"},
        {"  a \t b\n", "s:a s:b"},
        {"-3 +4 5. .5 -1e3 2E-1", "l:-3 l:4 f:5 f:0.5 f:-1000 f:0.2"},
        {"inf nan 0x10 1.2.3 1e 12abc", "s:inf s:nan s:0x10 s:1.2.3 s:1e s:12abc"},
        {"\"500\" \"\"", "s:500 s:"},
        {"x\"a b\"y", "s:xa by"},
        {"\"not closed", "s:not closed"},
        {"99999999999999999999", "f:1e+20"},
        {"", ""},
    };
    for (const Case& c : cases) {
        std::string got;
        for (const t_atom& a : host.parse(c.text)) {
            if (!got.empty()) got += ' ';
            char num[64];
            if (a.a_type == A_LONG) got += "l:" + std::to_string(a.a_w.w_long);
            // %g shows the oversized integer as "1e+20".
            if (a.a_type == A_FLOAT) std::snprintf(num, sizeof num, "f:%g", a.a_w.w_float), got += num;
            if (a.a_type == A_SYM) got += std::string("s:") + a.a_w.w_sym->s_name;
        }
        EXPECT_EQ(got, c.expected) << "text: " << c.text;
    }
}

TEST_F(HostTest, TypedMessagesGoToTheirMethodOrToAnything)
{
    t_object* x = host.create("probe");
    t_object* plain = host.create("plain");
    ASSERT_TRUE(x && plain);
    // The first atom picks the selector: one int gives "int", one float gives "float", several
    // numbers give "list", empty text gives "bang", and a symbol becomes its own selector. The
    // probe has none of these as methods, so each arrives through "anything".
    const std::pair<const char*, const char*> cases[] = {
        {"Freq 1000", "Freq"}, {"5", "int"}, {"2.5", "float"}, {"1 2", "list"}, {"", "bang"}, {"anything 3", "anything"},
    };
    for (auto& [text, selector] : cases) {
        g_log.seen.clear();
        host.send(x, text);
        ASSERT_EQ(g_log.seen.size(), 1u) << text;
        EXPECT_EQ(g_log.seen[0].selector, selector) << text;
    }
    host.send(x, "1 2");
    // "list" keeps the first number as an atom, so "1 2" arrives with ac 2.
    EXPECT_EQ(g_log.seen.back().ac, 2);  // a list keeps its first number

    host.clear_logs();
    host.send(plain, "hello");
    host.send(plain, "goodbye");
    // "plain" lacks "anything", so "goodbye" posts an error under the class name, while "hello"
    // posts nothing.
    EXPECT_EQ(console_texts(), std::vector<std::string>{"plain: doesn't understand \"goodbye\""});
    EXPECT_TRUE(host.console()[0].error);
}

TEST_F(HostTest, CommasSeparateMessagesAndSendSaysWhetherAllWereTaken)
{
    t_object* x = host.create("probe");
    t_object* plain = host.create("plain");
    struct Case {
        t_object* to;
        const char* text;
        std::vector<std::string> selectors;  // as the probe saw them
        bool taken;
    };
    // Empty messages between commas are dropped, and a quoted comma stays inside its symbol.
    // "dsp64" is A_CANT, so send returns false but still delivers the messages around it. For
    // plain, a single refused message makes the whole send false.
    const Case cases[] = {
        {x, "Gain 1, Freq 2000", {"Gain", "Freq"}, true},
        {x, "a,b ,  c", {"a", "b", "c"}, true},
        {x, "\"x, y\" 1, 2", {"x, y", "int"}, true},
        {x, "Gain 1,, ,", {"Gain"}, true},
        {x, "", {"bang"}, true},
        {x, "Gain 1, dsp64, Freq 2", {"Gain", "Freq"}, false},
        {plain, "hello, goodbye", {}, false},
        {plain, "hello", {}, true},
    };
    for (const Case& c : cases) {
        g_log.seen.clear();
        EXPECT_EQ(host.send(c.to, c.text), c.taken) << c.text;
        std::vector<std::string> seen;
        for (const Seen& m : g_log.seen) seen.push_back(m.selector);
        EXPECT_EQ(seen, c.selectors) << c.text;
    }
}

// Refuses one selector and records what it is asked and told.
struct RecordingGuard : maxhost::MessageGuard {
    std::vector<std::string> asked;
    std::vector<t_object*> forgotten;
    // Records the selector and atom count of every message asked about.
    std::string refuse(t_object*, t_symbol* s, long ac, const t_atom*) override
    {
        asked.push_back(std::string(s->s_name) + " " + std::to_string(ac));
        // An empty string accepts the message; any other string is the refusal, posted as an error
        // under the class name.
        return std::strcmp(s->s_name, "Danger") == 0 ? "Danger: not here" : "";
    }
    void forget(t_object* x) override { forgotten.push_back(x); }
};

TEST_F(HostTest, AMessageGuardMayRefuseAMessageWithAConsoleError)
{
    RecordingGuard guard;
    host.guard_messages(&guard);
    t_object* x = host.create("probe");
    host.clear_logs();
    EXPECT_TRUE(host.send(x, "Gain 1"));
    EXPECT_FALSE(host.send(x, "Danger 2 3"));
    ASSERT_EQ(g_log.seen.size(), 1u);
    EXPECT_EQ(g_log.seen[0].selector, "Gain");
    // The guard is asked before dispatch, and a refused message never reaches the handler.
    EXPECT_EQ(guard.asked, (std::vector<std::string>{"Gain 1", "Danger 2"}));
    EXPECT_EQ(console_texts(), (std::vector<std::string>{"probe: got Gain with 1 atoms", "probe: Danger: not here"}));
    EXPECT_FALSE(host.console()[0].error);
    EXPECT_TRUE(host.console()[1].error);
    // What the guard may ask of the host about a class.
    EXPECT_TRUE(host.responds_to(x, host.symbol("secret")));
    EXPECT_FALSE(host.responds_to(x, host.symbol("Gain")));

    host.free_object(x);
    // Freeing an object tells the guard to forget it.
    EXPECT_EQ(guard.forgotten, std::vector<t_object*>{x});
    // With the guard removed, nothing is asked and "Danger" reaches the handler.
    host.guard_messages(nullptr);
    x = host.create("probe");
    EXPECT_TRUE(host.send(x, "Danger 2 3"));
    EXPECT_EQ(guard.asked.size(), 2u);
}

TEST_F(HostTest, CantMethodsAreNotReachableFromText)
{
    t_object* x = host.create("probe");
    host.clear_logs();
    // Both selectors are A_CANT, so neither text reaches its method or "anything".
    for (const char* text : {"secret", "dsp64 1 2"}) host.send(x, text);
    EXPECT_EQ(g_log.secret_calls, 0);
    EXPECT_TRUE(g_log.seen.empty()) << "an A_CANT selector must not fall through to anything";
    EXPECT_EQ(console_texts(),
              (std::vector<std::string>{"probe: doesn't understand \"secret\"", "probe: doesn't understand \"dsp64\""}));
    // A direct C call still reaches the A_CANT method.
    object_method(x, gensym("secret"));
    EXPECT_EQ(g_log.secret_calls, 1);
}

TEST_F(HostTest, HandlersGetAWritableZeroedAtomWhenThereAreNone)
{
    t_object* x = host.create("probe");
    host.send(x, "Gain");
    host.send(x, "Gain");  // the first call's write to av[0] must not reach the second
    for (const Seen& s : g_log.seen) {
        EXPECT_EQ(s.ac, 0);
        EXPECT_EQ(s.first.a_type, A_NOTHING);
        EXPECT_EQ(s.first.a_w.w_long, 0);
        EXPECT_EQ(s.first.a_w.w_float, 0.0);
        EXPECT_EQ(s.first.a_w.w_sym, nullptr);
    }
    // Posts from a handler carry the class name.
    EXPECT_EQ(console_texts().back(), "probe: got Gain with 0 atoms");
}

TEST_F(HostTest, AtomViewsThatDoNotMatchTheTypeReadZero)
{
    // The atoms are a symbol, a float and a long. A union view of another type reads 0.
    // atom_getlong converts 2.7 to 2, and a symbol to 0.
    std::vector<t_atom> atoms = host.parse("foo 2.7 3");
    EXPECT_EQ(atoms[0].a_w.w_float, 0.0);
    EXPECT_EQ(atoms[0].a_w.w_long, 0);
    EXPECT_EQ(atoms[1].a_w.w_long, 0);
    EXPECT_EQ(atoms[2].a_w.w_float, 0.0);
    EXPECT_EQ(atom_getlong(&atoms[1]), 2);
    EXPECT_EQ(atom_getlong(&atoms[0]), 0);
    EXPECT_EQ(atom_gettype(&atoms[2]), A_LONG);
}

TEST_F(HostTest, ObjectsStartZeroedAndOutletsGoRightToLeft)
{
    t_object* x = host.create("probe");
    EXPECT_TRUE(g_log.zero_filled);
    EXPECT_EQ(host.outlet_types(x), (std::vector<std::string>{"signal", "signal", "list"}));
    host.send(x, "anything");
    t_atom a;
    atom_setsym(&a, gensym("hi"));
    // Sent straight through the outlet outside audio, it is logged on outlet 2 with during_audio
    // false.
    outlet_list(reinterpret_cast<Probe*>(x)->list_out, nullptr, 1, &a);
    ASSERT_EQ(host.outlet_log().size(), 1u);
    EXPECT_EQ(host.outlet_log()[0].outlet, 2);
    EXPECT_EQ(host.outlet_log()[0].selector, "list");
    EXPECT_FALSE(host.outlet_log()[0].during_audio);
}

TEST_F(HostTest, BoxArgumentsSetAttributesThroughTheirSetters)
{
    // Arguments before the first "@" are not attributes. Each "@name" takes atoms up to the next
    // "@", and a quoted "@Grain Size" names an attribute with a space. "@level" with no atoms
    // still calls the setter. An unknown attribute posts an error and is skipped.
    host.create("probe ignored 1 @level 0.5 -2 \"@Grain Size\" 300 @level @nosuch 1");
    ASSERT_EQ(g_log.attrs.size(), 3u);
    EXPECT_EQ(g_log.attrs[0].name, "level");
    EXPECT_EQ(maxhost::format_atoms(g_log.attrs[0].atoms), "0.5 -2");
    EXPECT_EQ(g_log.attrs[1].name, "Grain Size");
    EXPECT_EQ(maxhost::format_atoms(g_log.attrs[1].atoms), "300");
    EXPECT_EQ(g_log.attrs[2].name, "level");
    EXPECT_TRUE(g_log.attrs[2].atoms.empty());
    EXPECT_EQ(console_texts(), std::vector<std::string>{"probe: no attribute \"nosuch\""});
}

TEST_F(HostTest, CreationFailuresAreReportedLikeMax)
{
    // Neither an unknown class nor a box text starting with a number leaves any resource behind.
    EXPECT_EQ(host.create("nosuch~ 1"), nullptr);
    EXPECT_EQ(host.create("12"), nullptr);
    EXPECT_EQ(console_texts(), (std::vector<std::string>{"newobj: nosuch~: No such object",
                                                         "newobj: box text must begin with a class name"}));
    EXPECT_EQ(host.tally(), maxhost::Tally{});
}

TEST_F(HostTest, PatcherListsItsBoxesAndAJsBoxRecordsWhatItIsSent)
{
    // The second argument is the box's varname.
    t_object* js = host.create("js ui.js", "view");
    t_object* x = host.create("probe");
    t_object* patcher = nullptr;
    // The "#P" obex entry gives the host's patcher.
    EXPECT_EQ(object_obex_lookup(x, gensym("#P"), &patcher), MAX_ERR_NONE);
    EXPECT_EQ(patcher, host.patcher());

    std::vector<std::string> classes, names;
    // Boxes are walked in creation order; a box with no varname shows as "-".
    for (t_object* box = jpatcher_get_firstobject(patcher); box; box = jbox_get_nextobject(box)) {
        classes.push_back(object_classname(jbox_get_object(box))->s_name);
        t_symbol* name = jbox_get_varname(box);
        names.push_back(name ? name->s_name : "-");
    }
    EXPECT_EQ(classes, (std::vector<std::string>{"js", "probe"}));
    EXPECT_EQ(names, (std::vector<std::string>{"view", "-"}));
    // Given an object rather than a box, jbox_get_varname returns null.
    EXPECT_EQ(jbox_get_varname(js), nullptr) << "an object is not a box";
    EXPECT_EQ(jpatcher_get_firstobject(nullptr), nullptr);

    t_atom a;
    atom_setsym(&a, gensym("{}"));
    // A typed message to a js box is recorded as received.
    object_method_typed(js, gensym("anything"), 1, &a, nullptr);
    ASSERT_EQ(host.received(js).size(), 1u);
    EXPECT_EQ(host.received(js)[0].selector, "anything");
    EXPECT_EQ(maxhost::format_atoms(host.received(js)[0].atoms), "{}");
}

TEST_F(HostTest, SignalChainRunsVectorsWithDenormalsOff)
{
    t_object* x = host.create("probe");
    // start_audio calls dsp64 with the host's rate and the vector size, giving one chain entry.
    host.start_audio(5);
    EXPECT_EQ(g_log.dsp_rate, 48000.0);
    EXPECT_EQ(g_log.dsp_vector, 5);
    EXPECT_EQ(host.tally().chain_entries, 1u);
#if defined(__SSE__)
    const unsigned before = _mm_getcsr();
#endif
    host.run_vector();
    host.run_vector();
    EXPECT_EQ(g_log.frames, (std::vector<long>{5, 5}));
#if defined(__SSE__)
    // 0x8040 covers MXCSR bit 15, flush-to-zero, and bit 6, denormals-are-zero.
    EXPECT_EQ(g_log.mxcsr & 0x8040u, 0x8040u) << "flush-to-zero and denormals-are-zero during the vector";
    EXPECT_EQ(_mm_getcsr(), before) << "and the caller's mode afterwards";
#endif
    // Only outlets 0 and 1 are signals; the list outlet has no buffer.
    const double* left = host.signal_out(x, 0);
    const double* right = host.signal_out(x, 1);
    ASSERT_TRUE(left && right);
    // From the ramp: 1 * 4 on the left and 2 * 4 on the right.
    EXPECT_EQ(left[4], 4.0);
    EXPECT_EQ(right[4], 8.0);
    EXPECT_EQ(host.signal_out(x, 2), nullptr);
    // One list per vector, each marked during_audio.
    ASSERT_EQ(host.outlet_log().size(), 2u);
    EXPECT_TRUE(host.outlet_log()[0].during_audio);

    // A partial vector must be between 1 and the started size. 0 and 6 throw.
    host.run_vector(3);  // a stream that ends mid-vector
    EXPECT_EQ(g_log.frames.back(), 3);
    EXPECT_EQ(left[2], 2.0);
    for (int bad : {0, 6}) EXPECT_THROW(host.run_vector(bad), std::invalid_argument);

    // Vector sizes must lie in 1 to kMaxVector.
    for (int bad : {0, -1, maxhost::kMaxVector + 1}) EXPECT_THROW(host.start_audio(bad), std::invalid_argument);
    EXPECT_NO_THROW(host.start_audio(maxhost::kMaxVector));
}

TEST_F(HostTest, ObjectLockIsNonRecursiveAndTrylockDoesNotWait)
{
    t_object* x = host.create("probe");
    std::vector<t_systhread_mutex> locks = host.mutexes_of(x);
    ASSERT_EQ(locks.size(), 1u);
    t_systhread_mutex m = locks[0];
    EXPECT_EQ(systhread_mutex_trylock(m), MAX_ERR_NONE);
    // A second trylock from the same thread fails, so the lock is not recursive.
    EXPECT_NE(systhread_mutex_trylock(m), MAX_ERR_NONE) << "held, even by this thread";
    EXPECT_EQ(systhread_mutex_unlock(m), MAX_ERR_NONE);
    EXPECT_EQ(systhread_mutex_lock(m), MAX_ERR_NONE);
    EXPECT_NE(systhread_mutex_trylock(m), MAX_ERR_NONE);
    systhread_mutex_unlock(m);
}

t_class* g_careless = nullptr;
// No free method is registered for this class, so dsp_free is never called.
void* careless_new(t_symbol*, short, t_atom*)
{
    t_pxobject* x = static_cast<t_pxobject*>(object_alloc(g_careless));
    dsp_setup(x, 0);
    outlet_new(x, "signal");
    return x;
}
void careless_dsp64(t_object* x, t_object* dsp64, short*, double, long, long)
{
    object_method(dsp64, gensym("dsp_add64"), x, probe_perform, 0, NULL);
}

TEST_F(HostTest, FreeLeavesNothingBehind)
{
    const maxhost::Tally empty = host.tally();
    t_object* x = host.create("probe @level 1");
    host.start_audio(64);
    EXPECT_EQ(host.tally(), (maxhost::Tally{1, 1, 3, 1, 1}));
    host.free_object(x);
    EXPECT_EQ(g_log.frees, 1);
    EXPECT_EQ(host.tally(), empty);
    // The patcher is empty and nothing was posted.
    EXPECT_EQ(jpatcher_get_firstobject(host.patcher()), nullptr);
    EXPECT_TRUE(host.console().empty());
    // The chain no longer calls probe_perform, so no frames are recorded.
    host.run_vector();  // the chain no longer calls it
    EXPECT_TRUE(g_log.frames.empty());

    // A signal object whose free method forgets dsp_free is taken out anyway.
    g_careless = class_new("careless~", (method)careless_new, nullptr, sizeof(t_pxobject), 0L, A_GIMME, 0);
    class_addmethod(g_careless, (method)careless_dsp64, "dsp64", A_CANT, 0);
    class_dspinit(g_careless);
    class_register(CLASS_BOX, g_careless);
    t_object* y = host.create("careless~");
    host.start_audio(64);
    host.free_object(y);
    EXPECT_EQ(console_texts(), std::vector<std::string>{"careless~: freed without dsp_free"});
    EXPECT_EQ(host.tally(), empty);
}

TEST(HostLifetime, OneHostAtATimeAndNothingCarriesOver)
{
    g_log = ProbeLog{};
    {
        Host first;
        register_classes();
        // A second Host throws while the first is alive.
        EXPECT_THROW(Host second, std::logic_error);
        first.create("probe");
        first.create("probe");
    }
    // Destroying the host frees the objects left in it through probe_free.
    EXPECT_EQ(g_log.frees, 2) << "a host frees the objects left in its patcher";
    EXPECT_EQ(Host::current(), nullptr);

    Host next(44100.0);
    EXPECT_EQ(next.create("probe"), nullptr) << "classes belong to the host that registered them";
    // sys_getsr reports the current host's rate.
    EXPECT_EQ(sys_getsr(), 44100.0);
    EXPECT_THROW(Host::current()->load("/nonexistent/Tolvane47~.so"), std::runtime_error);
}

TEST(HostLifetime, SampleRateMustBeAtLeastOne)
{
    // NaN is rejected too, and a failed construction leaves no current host.
    for (double bad : {0.5, 0.0, -1.0, std::nan("")}) EXPECT_THROW(Host h(bad), std::invalid_argument);
    EXPECT_EQ(Host::current(), nullptr);
}

TEST_F(HostTest, PostFormatsConversionsAndKeepsStrayPercentsAsText)
{
    post("%s : %s", "name", "Tolvane47");
    post("voices = %d, %ld, %5.2f, %x, %c%%", 2, 3L, 1.5, 255, 'z');
    // A "%" that starts no valid conversion stays as text.
    post("Slider(float): Proba[7:,unit:%] [init=70]");
    post("Proba[unit:%,7:] 100%");
    // Width 4 right-justifies "7"; "%-4s" pads "ab" to four; "%.3s" cuts to "abc".
    post("%*d|%-4s|%.3s", 4, 7, "ab", "abcdef");
    // Negative '*' values as printf takes them: left-justified, no precision.
    post("a %.*f b|%*d|%.*s", -3, 1.5, -4, 7, -1, "abc");
    // %n would write through an argument: text, taking none; so is a % at the end.
    post("%n %d %", 5);
    // The expected line shows the width capped at 4096: 4095 spaces and "1".
    post("[%*d]", 1 << 30, 1);  // a huge width is capped
    EXPECT_EQ(console_texts(), (std::vector<std::string>{
                                   "max: name : Tolvane47",
                                   "max: voices = 2, 3,  1.50, ff, z%",
                                   "max: Slider(float): Proba[7:,unit:%] [init=70]",
                                   "max: Proba[unit:%,7:] 100%",
                                   "max:    7|ab  |abc",
                                   "max: a 1.500000 b|7   |abc",
                                   "max: %n 5 %",
                                   "max: [" + std::string(4095, ' ') + "1]",
                               }));
}

TEST_F(HostTest, FormatsAtomsAsTheConsoleShowsThem)
{
    std::vector<t_atom> atoms = host.parse("/Tolvane47/Freq 440. 0.2 -96 \"Grain Size\"");
    // Integral floats print with a trailing dot ("440."), longs without one, and symbols with
    // spaces are quoted, so the text round-trips.
    EXPECT_EQ(maxhost::format_atoms(atoms), "/Tolvane47/Freq 440. 0.2 -96 \"Grain Size\"");
}

}  // namespace
