// The Host and its tables: classes, objects, boxes, messages, the signal chain.

#include <dlfcn.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <stdexcept>

#if defined(__SSE__)
#include <xmmintrin.h>
#endif

#include "state.h"

namespace maxhost {

namespace {

Host* g_current = nullptr;

// Set while this thread runs a vector.
thread_local bool t_in_audio = false;

// Flush-to-zero and denormals-are-zero for one vector, as audio hosts run
// their DSP; the caller's own mode comes back afterwards.
class DenormalsOff {
  public:
    DenormalsOff()
    {
#if defined(__SSE__)
        saved_ = _mm_getcsr();
        _mm_setcsr(saved_ | 0x8040u);
#endif
    }
    ~DenormalsOff()
    {
#if defined(__SSE__)
        _mm_setcsr(saved_);
#endif
    }
    DenormalsOff(const DenormalsOff&) = delete;
    DenormalsOff& operator=(const DenormalsOff&) = delete;

  private:
    unsigned saved_ = 0;
};

class Running {
  public:
    Running(Host::State& s, t_class* c, t_object* x) : s_(s) { s_.push(c, x); }
    ~Running() { s_.pop(); }
    Running(const Running&) = delete;
    Running& operator=(const Running&) = delete;

  private:
    Host::State& s_;
};

// Max hands every method over as one generic type and calls it back with the
// signature its kind promises. Externals declare their own object type there
// (and the Faust architecture a short count), so these calls are
// ABI-compatible without being type-identical: Clang's function sanitizer is
// kept off the call sites.
#if defined(__clang__)
#define MAXHOST_CALLS_METHODS __attribute__((no_sanitize("function")))
#else
#define MAXHOST_CALLS_METHODS
#endif

using gimme_fn = void (*)(t_object*, t_symbol*, long, t_atom*);
using new_fn = void* (*)(t_symbol*, long, t_atom*);
using free_fn = void (*)(t_object*);
using setter_fn = t_max_err (*)(t_object*, t_object*, long, t_atom*);
using dsp64_fn = void (*)(t_object*, t_object*, short*, double, long, long);
using assist_fn = void (*)(t_object*, void*, long, long, char*);
using dblclick_fn = void (*)(t_object*, long);
using imp_fn = void* (*)(void*, void*, void*, void*, void*, void*, void*, void*, void*);

std::vector<t_atom> with_spare(long ac, const t_atom* av)
{
    std::vector<t_atom> buf(size_t(ac) + 1);
    if (ac > 0) std::copy(av, av + ac, buf.begin());
    return buf;
}

// The host's own classes.

void* patcher_new(t_symbol*, long, t_atom*) { return nullptr; }

void js_anything(t_object* x, t_symbol* s, long ac, t_atom* av)
{
    ObjectRecord& r = Host::current()->state().record(x, "js");
    r.received.push_back({x, s->s_name, std::vector<t_atom>(av, av + ac)});
}

void* js_new(t_symbol*, long, t_atom*)
{
    Host::State& s = Host::current()->state();
    return s.alloc(s.box_classes.at("js"));
}

void* attr_getname(void* x, void*, void*, void*, void*, void*, void*, void*, void*)
{
    return Host::current()->state().record(x, "getname").attribute->name;
}

void* chain_dsp_add64(void*, void* x, void* fn, void* flags, void* userparam, void*, void*, void*, void*)
{
    Host::current()->state().add_to_chain(static_cast<t_object*>(x), reinterpret_cast<perfroutine64>(fn),
                                          long(reinterpret_cast<std::intptr_t>(flags)), userparam);
    return nullptr;
}

bool is_integer_text(const std::string& t)
{
    size_t i = (t[0] == '+' || t[0] == '-') ? 1 : 0;
    if (i == t.size()) return false;
    for (; i < t.size(); i++)
        if (!std::isdigit(static_cast<unsigned char>(t[i]))) return false;
    return true;
}

// Decimal numbers only: "inf", "nan" and hexadecimal stay symbols, as in Max.
bool is_float_text(const std::string& t)
{
    size_t i = (t[0] == '+' || t[0] == '-') ? 1 : 0;
    size_t digits = 0;
    while (i < t.size() && std::isdigit(static_cast<unsigned char>(t[i]))) i++, digits++;
    if (i < t.size() && t[i] == '.') {
        i++;
        while (i < t.size() && std::isdigit(static_cast<unsigned char>(t[i]))) i++, digits++;
    }
    if (digits == 0) return false;
    if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
        i++;
        if (i < t.size() && (t[i] == '+' || t[i] == '-')) i++;
        size_t exp_digits = 0;
        while (i < t.size() && std::isdigit(static_cast<unsigned char>(t[i]))) i++, exp_digits++;
        if (exp_digits == 0) return false;
    }
    return i == t.size();
}

t_atom long_atom(t_atom_long v)
{
    t_atom a{};
    a.a_type = A_LONG;
    a.a_w.w_long = v;
    return a;
}

t_atom float_atom(double v)
{
    t_atom a{};
    atom_setfloat(&a, v);
    return a;
}

t_atom sym_atom(t_symbol* s)
{
    t_atom a{};
    atom_setsym(&a, s);
    return a;
}

std::string format_float(double v)
{
    char buf[64];
    std::snprintf(buf, sizeof buf, "%g", v);
    std::string t = buf;
    if (t.find_first_of(".ein") == std::string::npos) t += '.';
    return t;
}

}  // namespace

// ---------------------------------------------------------------- State

ObjectRecord* Host::State::find(const void* x)
{
    auto it = objects.find(const_cast<void*>(x));
    return it == objects.end() ? nullptr : it->second.get();
}

ObjectRecord& Host::State::record(const void* x, const char* caller)
{
    ObjectRecord* r = find(x);
    if (!r) {
        std::fprintf(stderr, "maxhost: %s: %p is not an object of this host\n", caller, x);
        std::abort();
    }
    return *r;
}

maxhost_mutex& Host::State::mutex(t_systhread_mutex m, const char* caller)
{
    auto it = mutexes.find(m);
    if (it == mutexes.end()) {
        std::fprintf(stderr, "maxhost: %s: %p is not a mutex of this host\n", caller, static_cast<void*>(m));
        std::abort();
    }
    return *it->second;
}

std::vector<Host::State::Frame>& Host::State::running()
{
    // One Host at a time, and every push is popped before its call returns.
    static thread_local std::vector<Frame> frames;
    return frames;
}

t_symbol* Host::State::gensym(const char* name)
{
    std::lock_guard<std::mutex> lock(tables);
    auto it = symbols.find(std::string_view(name));
    if (it != symbols.end()) return &it->second->symbol;
    auto entry = std::make_unique<SymbolEntry>();
    entry->name = name;
    entry->symbol.s_name = entry->name.c_str();  // the entry never moves
    t_symbol* sym = &entry->symbol;
    std::string_view key = entry->name;
    symbols.emplace(key, std::move(entry));
    return sym;
}

t_class* Host::State::new_class(const char* name, method mnew, method mfree, long size)
{
    auto c = std::make_unique<maxclass>();
    c->name = name;
    c->symbol = gensym(name);
    c->mnew = mnew;
    c->mfree = mfree;
    c->size = size;
    classes.push_back(std::move(c));
    return classes.back().get();
}

void* Host::State::alloc(t_class* c)
{
    size_t size = std::max<size_t>(size_t(c->size), sizeof(t_object));
    void* p = std::calloc(1, size);
    if (!p) return nullptr;
    static_cast<t_object*>(p)->o_class = c;
    auto r = std::make_unique<ObjectRecord>();
    r->cls = c;
    r->patcher = creating_in;
    objects.emplace(p, std::move(r));
    creation_order.push_back(static_cast<t_object*>(p));
    // A constructor's object is the one running from here on: its locks are its own.
    if (!running().empty() && running().back().cls == c && !running().back().object)
        running().back().object = static_cast<t_object*>(p);
    return p;
}

void Host::State::release(t_object* x)
{
    ObjectRecord& r = record(x, "free");
    for (Outlet* o : r.outlets) outlets.erase(o);
    if (r.box) {
        ObjectRecord& p = record(record(r.box, "free").patcher, "free");
        p.boxes.erase(std::remove(p.boxes.begin(), p.boxes.end(), r.box), p.boxes.end());
        t_object* box = r.box;
        objects.erase(box);
        creation_order.erase(std::remove(creation_order.begin(), creation_order.end(), box), creation_order.end());
        std::free(box);
    }
    objects.erase(x);
    creation_order.erase(std::remove(creation_order.begin(), creation_order.end(), x), creation_order.end());
    std::free(x);
}

std::string Host::State::source() const
{
    if (!running().empty()) return running().back().cls->name;
    if (loading_class) return loading_class->name;
    if (!loading_name.empty()) return loading_name;
    return "max";
}

void Host::State::emit(ConsoleLine line)
{
    if (console_sink) console_sink(line);
    std::lock_guard<std::mutex> lock(tables);
    console.push_back(std::move(line));
}

void Host::State::post(std::string text) { emit({source(), std::move(text), false}); }

void Host::State::post_error(const std::string& from, const std::string& text) { emit({from, text, true}); }

void Host::State::record_call(t_object* x, t_symbol* s, long ac, const t_atom* av)
{
    MethodCall call{x, s->s_name, ac > 0 ? std::vector<t_atom>(av, av + ac) : std::vector<t_atom>{}};
    std::lock_guard<std::mutex> lock(tables);
    calls.push_back(std::move(call));
}

MAXHOST_CALLS_METHODS void Host::State::call_gimme(t_object* x, method fn, t_symbol* s, long ac, const t_atom* av)
{
    std::vector<t_atom> args = with_spare(ac, av);
    ObjectRecord& r = record(x, "message");
    Running run(*this, r.cls, x);
    reinterpret_cast<gimme_fn>(fn)(x, s, ac, args.data());
}

// Faults of the Faust Max/MSP architecture that messages a patch can send
// would set off; the host refuses those messages, with a console error, to
// objects of a class that handles "polyphony".
// - "polyphony" n makes all n voices at once and catches no failed
//   allocation: more than kMaxVoices is refused.
// - A DSP of two or more voices adds a "Panic" button, whose zone the table
//   of saved values keeps after a rebuild to one instance or voice; "init"
//   would then write into the freed DSP, so it is refused until a rebuild to
//   two or more voices makes the saved zone a live one again.
// - The control tables clamp a value to its range with comparisons, which a
//   NaN passes: in a zone, it leaves the filter's state NaN and the output
//   pinned at the clip level until a rebuild. Max's text cannot make a NaN,
//   but other objects can; a NaN float atom is refused.
// - A control's value is read through the number views of its atom
//   whatever the atom holds: a word sets the control from the bits of the
//   symbol's address ("Freq foo" to its minimum, "Gain loud" to silence), or
//   in a list stops it part-way. A word among the arguments of a message
//   that goes to the control handler ("anything") is refused.
// - A name holding a digit, with several atoms, is taken as a list of
//   controls numbered from the name's trailing number (atoi of its trailing
//   run of digits and spaces), in int: a count that would pass INT_MAX
//   overflows, and is refused.
bool Host::State::refused(ObjectRecord& r, t_symbol* s, long ac, const t_atom* av)
{
    if (!r.cls->methods.count(gensym("polyphony"))) return false;
    for (long i = 0; i < ac; i++) {
        if (av[i].a_type == A_FLOAT && std::isnan(av[i].a_w.w_float)) {
            post_error(r.cls->name, std::string(s->s_name).substr(0, 64) + ": NaN argument");
            return true;
        }
    }
    const std::string name = s->s_name;
    const bool control = !r.cls->methods.count(s);
    for (long i = 0; control && i < ac; i++) {
        if (av[i].a_type == A_SYM) {
            post_error(r.cls->name, name.substr(0, 64) + ": \"" + std::string(av[i].a_w.w_sym->s_name).substr(0, 64) +
                                        "\" is not a number");
            return true;
        }
    }
    if (ac >= 2 && control && name.find_first_of("0123456789") != std::string::npos) {
        size_t run = name.size();
        while (run > 0 && (std::isdigit(static_cast<unsigned char>(name[run - 1])) || name[run - 1] == ' ')) run--;
        const long first = std::atoi(name.c_str() + run);
        if (first > long(std::numeric_limits<int>::max()) - (ac - 1)) {
            post_error(r.cls->name, name.substr(0, 64) + ": numbering " + std::to_string(ac) +
                                        " atoms from " + std::to_string(first) + " would pass the int limit");
            return true;
        }
    }
    if (s == gensym("polyphony")) {
        // The architecture reads the long view of av[0] (0 for a float or
        // a symbol, and for the spare atom when there is none) as an int.
        const int voices = int(ac > 0 && av[0].a_type == A_LONG ? av[0].a_w.w_long : 0);
        if (voices > kMaxVoices) {
            post_error(r.cls->name, "polyphony: more than " + std::to_string(kMaxVoices) + " voices");
            return true;
        }
        if (voices >= 2) r.stale_panic = false;
        else if (r.voices >= 2) r.stale_panic = true;
        r.voices = voices;
        return false;
    }
    if (s == gensym("init") && r.stale_panic) {
        post_error(r.cls->name, "init: refused after a rebuild from several voices to one (it would write into the freed DSP)");
        return true;
    }
    return false;
}

t_max_err Host::State::typed(t_object* x, t_symbol* s, long ac, const t_atom* av)
{
    ObjectRecord& r = record(x, "object_method_typed");
    record_call(x, s, ac, av);
    // The architecture takes the count as a short.
    if (ac > std::numeric_limits<short>::max()) {
        post_error(r.cls->name, "too many atoms in \"" + std::string(s->s_name) + "\"");
        return MAX_ERR_GENERIC;
    }
    if (refused(r, s, ac, av)) return MAX_ERR_GENERIC;
    auto it = r.cls->methods.find(s);
    if (it == r.cls->methods.end()) {
        it = r.cls->methods.find(gensym("anything"));
        if (it == r.cls->methods.end() || it->second.type != A_GIMME) {
            post_error(r.cls->name, std::string("doesn't understand \"") + s->s_name + "\"");
            return MAX_ERR_GENERIC;
        }
    } else if (it->second.type == A_CANT) {
        post_error(r.cls->name, std::string("doesn't understand \"") + s->s_name + "\"");
        return MAX_ERR_GENERIC;
    }
    call_gimme(x, it->second.fn, s, ac, av);
    return MAX_ERR_NONE;
}

MAXHOST_CALLS_METHODS void* Host::State::construct(t_class* c, t_symbol* s, long ac, const t_atom* av)
{
    std::vector<t_atom> args = with_spare(ac, av);
    Running run(*this, c, nullptr);
    return reinterpret_cast<new_fn>(c->mnew)(s, ac, args.data());
}

MAXHOST_CALLS_METHODS void Host::State::set_attributes(t_object* x, long ac, const t_atom* av)
{
    ObjectRecord& r = record(x, "attr_args_process");
    long i = 0;
    auto is_attr_name = [&](long k) { return av[k].a_type == A_SYM && av[k].a_w.w_sym->s_name[0] == '@'; };
    while (i < ac && !is_attr_name(i)) i++;
    while (i < ac) {
        const char* name = av[i].a_w.w_sym->s_name + 1;
        long first = ++i;
        while (i < ac && !is_attr_name(i)) i++;
        auto& attrs = r.cls->attributes;
        auto a = std::find_if(attrs.begin(), attrs.end(), [&](auto& at) { return std::strcmp(at->name->s_name, name) == 0; });
        if (a == attrs.end()) {
            post_error(r.cls->name, std::string("no attribute \"") + name + "\"");
        } else if (!(*a)->setter) {
            post_error(r.cls->name, std::string("attribute \"") + name + "\" cannot be set");
        } else {
            std::vector<t_atom> args = with_spare(i - first, av + first);
            Running run(*this, r.cls, x);
            reinterpret_cast<setter_fn>((*a)->setter)(x, (*a)->object, i - first, args.data());
        }
    }
}

MAXHOST_CALLS_METHODS void* Host::State::method_imp(t_object* x, t_symbol* s, void* const (&w)[8])
{
    ObjectRecord& r = record(x, "object_method");
    auto it = r.cls->methods.find(s);
    if (it == r.cls->methods.end()) return nullptr;
    record_call(x, s, 0, nullptr);
    Running run(*this, r.cls, x);
    return reinterpret_cast<imp_fn>(it->second.fn)(x, w[0], w[1], w[2], w[3], w[4], w[5], w[6], w[7]);
}

method Host::State::cant_method(t_object* x, const char* name)
{
    ObjectRecord& r = record(x, name);
    auto it = r.cls->methods.find(gensym(name));
    if (it == r.cls->methods.end() || it->second.type != A_CANT) return nullptr;
    record_call(x, it->first, 0, nullptr);
    return it->second.fn;
}

void Host::State::outlet_send(void* o, t_symbol* s, long ac, const t_atom* av)
{
    auto it = outlets.find(o);
    if (it == outlets.end()) {
        std::fprintf(stderr, "maxhost: outlet %p is not an outlet of this host\n", o);
        std::abort();
    }
    // Nobody listening: nothing to build (this runs on the audio thread).
    if (!outlet_sink && !record_outlets) return;
    const Outlet& out = *it->second;
    const auto& list = record(out.owner, "outlet").outlets;
    OutletMessage m;
    m.object = out.owner;
    m.outlet = int(std::find(list.begin(), list.end(), it->second.get()) - list.begin());
    m.selector = s->s_name;
    if (ac > 0) m.atoms.assign(av, av + ac);
    m.during_audio = t_in_audio;
    if (outlet_sink) outlet_sink(m);
    if (record_outlets) {
        std::lock_guard<std::mutex> lock(tables);
        outlet_log.push_back(std::move(m));
    }
}

void Host::State::add_to_chain(t_object* x, perfroutine64 fn, long flags, void* userparam)
{
    ObjectRecord& r = record(x, "dsp_add64");
    ChainEntry e;
    e.object = x;
    e.perform = fn;
    e.flags = flags;
    e.userparam = userparam;
    size_t n_out = size_t(std::count_if(r.outlets.begin(), r.outlets.end(), [](Outlet* o) { return o->type == "signal"; }));
    e.ins.assign(size_t(std::max(0L, r.signal_inlets)), std::vector<double>(size_t(vector_size), 0.0));
    e.outs.assign(n_out, std::vector<double>(size_t(vector_size), 0.0));
    chain.push_back(std::move(e));
    // Pointers are taken once the entry sits where it stays.
    ChainEntry& last = chain.back();
    for (auto& v : last.ins) last.in_ptrs.push_back(v.data());
    for (auto& v : last.outs) last.out_ptrs.push_back(v.data());
    // An array even with no channels: the routine may look at it.
    last.in_ptrs.push_back(nullptr);
    last.out_ptrs.push_back(nullptr);
}

void Host::State::remove_from_chain(t_object* x)
{
    chain.erase(std::remove_if(chain.begin(), chain.end(), [&](const ChainEntry& e) { return e.object == x; }),
                chain.end());
}

// ---------------------------------------------------------------- Host

Host::Host(double sample_rate) : state_(std::make_unique<State>())
{
    if (g_current) throw std::logic_error("maxhost: only one Host at a time");
    if (!(sample_rate >= 1.0) || !std::isfinite(sample_rate))
        throw std::invalid_argument("maxhost: sample rate must be a finite number >= 1");
    g_current = this;
    State& s = *state_;
    s.sample_rate = sample_rate;

    s.patcher_class = s.new_class("jpatcher", reinterpret_cast<method>(patcher_new), nullptr, sizeof(t_object));
    s.box_class = s.new_class("jbox", nullptr, nullptr, sizeof(t_object));
    s.chain_class = s.new_class("dsp64", nullptr, nullptr, sizeof(t_object));
    s.attribute_class = s.new_class("attr", nullptr, nullptr, sizeof(t_object));
    for (t_class* c : {s.patcher_class, s.box_class, s.chain_class, s.attribute_class}) c->machinery = true;
    s.chain_class->methods[s.gensym("dsp_add64")] = {reinterpret_cast<method>(chain_dsp_add64), A_CANT};
    s.attribute_class->methods[s.gensym("getname")] = {reinterpret_cast<method>(attr_getname), A_CANT};

    t_class* js = s.new_class("js", reinterpret_cast<method>(js_new), nullptr, sizeof(t_object));
    js->methods[s.gensym("anything")] = {reinterpret_cast<method>(js_anything), A_GIMME};
    s.box_classes["js"] = js;

    s.top_patcher = static_cast<t_object*>(s.alloc(s.patcher_class));
    s.chain_object = static_cast<t_object*>(s.alloc(s.chain_class));
}

Host::~Host()
{
    State& s = *state_;
    stop_audio();
    // Objects first, newest first, while their code is still loaded.
    for (auto it = s.creation_order.rbegin(); it != s.creation_order.rend();) {
        t_object* x = *it;
        ObjectRecord* r = s.find(x);
        if (r && !r->cls->machinery) {
            free_object(x);
            it = s.creation_order.rbegin();
        } else {
            ++it;
        }
    }
    for (auto& [p, r] : s.objects) std::free(p);
    s.objects.clear();
    for (void* lib : s.libraries) dlclose(lib);
    g_current = nullptr;
}

Host* Host::current() { return g_current; }

void Host::load(const std::string& path)
{
    State& s = *state_;
    if (std::find(s.loaded_paths.begin(), s.loaded_paths.end(), path) != s.loaded_paths.end()) return;
    void* lib = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!lib) throw std::runtime_error(std::string("cannot load ") + path + ": " + dlerror());
    void* entry = dlsym(lib, "ext_main");
    if (!entry) {
        dlclose(lib);
        throw std::runtime_error("cannot load " + path + ": no ext_main");
    }
    s.libraries.push_back(lib);
    s.loaded_paths.push_back(path);
    std::string stem = path.substr(path.find_last_of('/') + 1);
    s.loading_name = stem.substr(0, stem.find_last_of('.'));
    s.loading_class = nullptr;
    reinterpret_cast<void (*)(void*)>(entry)(nullptr);
    s.loading_name.clear();
    s.loading_class = nullptr;
}

t_symbol* Host::symbol(const std::string& name) { return state_->gensym(name.c_str()); }

std::vector<t_atom> Host::parse(const std::string& text)
{
    std::vector<t_atom> atoms;
    size_t i = 0;
    const size_t n = text.size();
    auto space = [&](size_t k) { return std::isspace(static_cast<unsigned char>(text[k])) != 0; };
    while (i < n) {
        if (space(i)) {
            i++;
            continue;
        }
        std::string token;
        bool quoted = false;
        bool in_quotes = false;
        while (i < n && (in_quotes || !space(i))) {
            if (text[i] == '"') {
                in_quotes = !in_quotes;
                quoted = true;
            } else {
                token += text[i];
            }
            i++;
        }
        if (!quoted && is_integer_text(token)) {
            errno = 0;
            long long v = std::strtoll(token.c_str(), nullptr, 10);
            atoms.push_back(errno == ERANGE ? float_atom(std::strtod(token.c_str(), nullptr)) : long_atom(v));
        } else if (!quoted && is_float_text(token)) {
            atoms.push_back(float_atom(std::strtod(token.c_str(), nullptr)));
        } else {
            atoms.push_back(sym_atom(symbol(token)));
        }
    }
    return atoms;
}

t_object* Host::create(const std::string& box_text, const std::string& varname)
{
    State& s = *state_;
    std::vector<t_atom> atoms = parse(box_text);
    if (atoms.empty() || atoms[0].a_type != A_SYM) {
        s.post_error("newobj", "box text must begin with a class name");
        return nullptr;
    }
    t_symbol* name = atoms[0].a_w.w_sym;
    auto it = s.box_classes.find(name->s_name);
    if (it == s.box_classes.end()) {
        s.post_error("newobj", std::string(name->s_name) + ": No such object");
        return nullptr;
    }
    s.creating_in = s.top_patcher;
    void* x = s.construct(it->second, name, long(atoms.size()) - 1, atoms.data() + 1);
    s.creating_in = nullptr;
    if (!x) {
        s.post_error("newobj", std::string(name->s_name) + ": could not create object");
        return nullptr;
    }
    t_object* obj = static_cast<t_object*>(x);
    ObjectRecord& r = s.record(obj, "new");
    t_object* box = static_cast<t_object*>(s.alloc(s.box_class));
    ObjectRecord& b = s.record(box, "new");
    b.patcher = s.top_patcher;
    b.boxed = obj;
    b.varname = varname.empty() ? nullptr : symbol(varname);
    r.box = box;
    r.patcher = s.top_patcher;
    s.record(s.top_patcher, "new").boxes.push_back(box);
    return obj;
}

MAXHOST_CALLS_METHODS void Host::free_object(t_object* x)
{
    State& s = *state_;
    ObjectRecord& r = s.record(x, "free_object");
    t_class* c = r.cls;
    if (c->mfree) {
        Running run(s, c, x);
        reinterpret_cast<free_fn>(c->mfree)(x);
    }
    if (std::any_of(s.chain.begin(), s.chain.end(), [&](const ChainEntry& e) { return e.object == x; })) {
        s.post_error(c->name, "freed without dsp_free");
        s.remove_from_chain(x);
    }
    s.release(x);
}

t_object* Host::patcher() const { return state_->top_patcher; }

bool Host::send(t_object* x, const std::string& text)
{
    bool taken = true;
    for (const std::string& message : split_messages(text)) {
        std::vector<t_atom> atoms = parse(message);
        if (atoms.empty()) taken &= send(x, symbol("bang"), {});
        else if (atoms[0].a_type == A_SYM) taken &= send(x, atoms[0].a_w.w_sym, {atoms.begin() + 1, atoms.end()});
        else if (atoms.size() > 1) taken &= send(x, symbol("list"), atoms);
        else taken &= send(x, symbol(atoms[0].a_type == A_LONG ? "int" : "float"), atoms);
    }
    return taken;
}

bool Host::send(t_object* x, t_symbol* selector, const std::vector<t_atom>& args)
{
    return state_->typed(x, selector, long(args.size()), args.data()) == MAX_ERR_NONE;
}

MAXHOST_CALLS_METHODS std::string Host::assist(t_object* x, Assist which, long index)
{
    State& s = *state_;
    method fn = s.cant_method(x, "assist");
    if (!fn) return "";
    char text[512] = {};
    Running run(s, s.record(x, "assist").cls, x);
    reinterpret_cast<assist_fn>(fn)(x, nullptr, long(which), index, text);
    return text;
}

MAXHOST_CALLS_METHODS void Host::dblclick(t_object* x)
{
    State& s = *state_;
    method fn = s.cant_method(x, "dblclick");
    if (!fn) return;
    Running run(s, s.record(x, "dblclick").cls, x);
    reinterpret_cast<dblclick_fn>(fn)(x, 0);
}

MAXHOST_CALLS_METHODS void Host::start_audio(int vector_size)
{
    State& s = *state_;
    if (vector_size < 1 || vector_size > kMaxVector)
        throw std::invalid_argument("maxhost: vector size must be 1 to " + std::to_string(kMaxVector));
    stop_audio();
    s.vector_size = vector_size;
    s.audio = true;
    std::vector<t_object*> order = s.creation_order;
    for (t_object* x : order) {
        ObjectRecord* r = s.find(x);
        if (!r || !r->cls->dsp || r->signal_inlets < 0) continue;
        method fn = s.cant_method(x, "dsp64");
        if (!fn) continue;
        size_t n_out = size_t(std::count_if(r->outlets.begin(), r->outlets.end(),
                                            [](Outlet* o) { return o->type == "signal"; }));
        // Inlets unconnected, outlets connected (to whatever listens).
        std::vector<short> count(size_t(r->signal_inlets), 0);
        count.insert(count.end(), n_out, 1);
        count.push_back(0);
        Running run(s, r->cls, x);
        reinterpret_cast<dsp64_fn>(fn)(x, s.chain_object, count.data(), s.sample_rate, vector_size, 0);
    }
}

void Host::stop_audio()
{
    state_->chain.clear();
    state_->audio = false;
}

bool Host::audio_running() const { return state_->audio; }

MAXHOST_CALLS_METHODS void Host::run_vector()
{
    State& s = *state_;
    if (!s.audio) throw std::logic_error("maxhost: audio is not running");
    t_in_audio = true;
    for (size_t i = 0; i < s.chain.size(); i++) {
        ChainEntry& e = s.chain[i];
        // A perform routine must write every frame; leftovers would show.
        for (auto& v : e.outs) std::fill(v.begin(), v.end(), std::numeric_limits<double>::quiet_NaN());
        DenormalsOff ftz;
        Running run(s, s.record(e.object, "perform").cls, e.object);
        e.perform(e.object, s.chain_object, e.in_ptrs.data(), long(e.ins.size()), e.out_ptrs.data(),
                  long(e.outs.size()), s.vector_size, e.flags, e.userparam);
    }
    t_in_audio = false;
}

int Host::vector_size() const { return state_->vector_size; }

const double* Host::signal_out(t_object* x, int index) const
{
    for (const ChainEntry& e : state_->chain)
        if (e.object == x) return index >= 0 && size_t(index) < e.outs.size() ? e.outs[size_t(index)].data() : nullptr;
    return nullptr;
}

double Host::sample_rate() const { return state_->sample_rate; }

const std::vector<ConsoleLine>& Host::console() const { return state_->console; }
const std::vector<OutletMessage>& Host::outlet_log() const { return state_->outlet_log; }
const std::vector<MethodCall>& Host::calls() const { return state_->calls; }

void Host::clear_logs()
{
    std::lock_guard<std::mutex> lock(state_->tables);
    state_->console.clear();
    state_->outlet_log.clear();
    state_->calls.clear();
}

void Host::record_outlets(bool on) { state_->record_outlets = on; }
void Host::on_console(std::function<void(const ConsoleLine&)> sink) { state_->console_sink = std::move(sink); }
void Host::on_outlet(std::function<void(const OutletMessage&)> sink) { state_->outlet_sink = std::move(sink); }

const std::vector<MethodCall>& Host::received(t_object* js) const
{
    return state_->record(js, "received").received;
}

std::vector<std::string> Host::outlet_types(t_object* x) const
{
    std::vector<std::string> types;
    for (Outlet* o : state_->record(x, "outlet_types").outlets) types.push_back(o->type);
    return types;
}

std::vector<t_systhread_mutex> Host::mutexes_of(t_object* x) const
{
    std::vector<t_systhread_mutex> found;
    for (auto& [p, m] : state_->mutexes)
        if (m->owner == x) found.push_back(m.get());
    return found;
}

Tally Host::tally() const
{
    const State& s = *state_;
    Tally t;
    for (auto& [p, r] : s.objects) {
        if (!r->cls->machinery) t.objects++;
        if (r->cls == s.box_class) t.boxes++;
    }
    t.outlets = s.outlets.size();
    t.mutexes = s.mutexes.size();
    t.chain_entries = s.chain.size();
    return t;
}

std::vector<std::string> split_messages(const std::string& text)
{
    std::vector<std::string> messages(1);
    bool in_quotes = false;
    for (char c : text) {
        if (c == '"') in_quotes = !in_quotes;
        if (c == ',' && !in_quotes) messages.emplace_back();
        else messages.back() += c;
    }
    for (std::string& m : messages) {
        auto space = [](unsigned char c) { return std::isspace(c) != 0; };
        m.erase(std::find_if_not(m.rbegin(), m.rend(), space).base(), m.end());
        m.erase(m.begin(), std::find_if_not(m.begin(), m.end(), space));
    }
    if (messages.size() > 1)
        messages.erase(std::remove(messages.begin(), messages.end(), std::string()), messages.end());
    return messages;
}

std::string format_atoms(const std::vector<t_atom>& atoms)
{
    std::string out;
    for (const t_atom& a : atoms) {
        if (!out.empty()) out += ' ';
        switch (a.a_type) {
            case A_LONG: out += std::to_string(a.a_w.w_long); break;
            case A_FLOAT: out += format_float(a.a_w.w_float); break;
            case A_SYM: {
                std::string name = a.a_w.w_sym ? a.a_w.w_sym->s_name : "";
                bool quote = name.empty() || name.find_first_of(" \t\n") != std::string::npos;
                out += quote ? "\"" + name + "\"" : name;
                break;
            }
            default: out += "(nothing)"; break;
        }
    }
    return out;
}

}  // namespace maxhost
