// The Host: loading externals, making and freeing objects, sending them
// messages and running their audio.

#include <dlfcn.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <stdexcept>

#if defined(__SSE__)
#include <xmmintrin.h>
#endif

#include "state.h"

namespace maxhost {

namespace {

// The one Host that Max API calls reach. The constructor sets it and the destructor clears it, so
// a second Host cannot be made while one lives.
Host* g_current = nullptr;

// Flush-to-zero and denormals-are-zero for one vector, as audio hosts run
// their DSP; the caller's own mode comes back afterwards.
class DenormalsOff {
  public:
    DenormalsOff()
    {
#if defined(__SSE__)
        // The whole control word is saved and only bits are added, so the destructor restores the
        // caller's exact mode; without SSE both ends do nothing. Copying is deleted so each save
        // is restored once.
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

}  // namespace

// Max API functions called by an external carry no host, so they reach the state through
// g_current. With none there is nothing to return, hence the abort.
Host::State& current_state()
{
    if (!g_current) {
        std::fputs("maxhost: Max API called with no host\n", stderr);
        std::abort();
    }
    return *g_current->state_;
}

// g_current is checked before anything else and set only after the rate passes, so a throw leaves
// no current host behind. The test !(sample_rate >= 1.0) also refuses NaN.
Host::Host(double sample_rate) : state_(std::make_unique<State>())
{
    if (g_current) throw std::logic_error("maxhost: only one Host at a time");
    if (!(sample_rate >= 1.0) || !std::isfinite(sample_rate))
        throw std::invalid_argument("maxhost: sample rate must be a finite number >= 1");
    g_current = this;
    State& s = *state_;
    s.sample_rate = sample_rate;
    s.add_builtin_classes();
}

// Order matters here. Audio stops first so no chain entry outlives its object. Then each
// non-machinery object is freed newest first through its own mfree. Then the leftover raw memory
// is released, and only after that are the libraries closed. Since free_object changes the
// records, the walk starts again from the newest after each free instead of keeping an iterator
// across the call.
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

// Loading the same path twice does nothing. RTLD_NOW makes an unresolved symbol fail here rather
// than later in a call. loading_name is the file name without its folder and last extension, so
// "/x/Tolvane47~.so" gives "Tolvane47~". It is set only while ext_main runs and cleared
// afterwards. A library without ext_main is closed before the throw.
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

// The first atom must be a symbol naming a registered box class, and the remaining atoms become
// the constructor's arguments. creating_in points at the top patcher only while the constructor
// runs. Each failure posts to the console and returns null.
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
    // Every object gets a box in the top patcher, linked both ways: box to object and object to
    // box, with the box also listed in the patcher.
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

// mfree runs inside a Running scope. The guard then forgets the object. A chain entry still left
// for it is reported and removed, so run_vector does not call a perform routine on freed memory.
MAXHOST_CALLS_METHODS void Host::free_object(t_object* x)
{
    State& s = *state_;
    ObjectRecord& r = s.record(x, "free_object");
    t_class* c = r.cls;
    if (c->mfree) {
        Running run(s, c, x);
        reinterpret_cast<free_fn>(c->mfree)(x);
    }
    if (s.guard) s.guard->forget(x);
    if (std::any_of(s.chain.begin(), s.chain.end(), [&](const ChainEntry& e) { return e.object == x; })) {
        s.post_error(c->name, "freed without dsp_free");
        s.remove_from_chain(x);
    }
    s.release(x);
}

t_object* Host::patcher() const { return state_->top_patcher; }

// "" gives bang; "Freq 1000" gives selector Freq with [1000]; "1 2" gives list [1 2]; "5" gives
// int [5]; "0.5" gives float [0.5].
Message Host::message(const std::string& text)
{
    std::vector<t_atom> atoms = parse(text);
    if (atoms.empty()) return {symbol("bang"), {}};
    if (atoms[0].a_type == A_SYM) return {atoms[0].a_w.w_sym, {atoms.begin() + 1, atoms.end()}};
    if (atoms.size() > 1) return {symbol("list"), atoms};
    return {symbol(atoms[0].a_type == A_LONG ? "int" : "float"), atoms};
}

bool Host::send(t_object* x, const std::string& text)
{
    bool taken = true;
    for (const std::string& text_of_one : split_messages(text)) {
        const Message m = message(text_of_one);
        // The &= keeps sending the later messages after one is refused. The result is true only if
        // every message was taken.
        taken &= send(x, m.selector, m.args);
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
    // Zeroed, so an assist method that writes nothing returns "".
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

bool Host::responds_to(t_object* x, t_symbol* selector) const
{
    return state_->record(x, "responds_to").cls->methods.count(selector) != 0;
}

void Host::guard_messages(MessageGuard* guard) { state_->guard = guard; }

MAXHOST_CALLS_METHODS void Host::start_audio(int vector_size)
{
    State& s = *state_;
    if (vector_size < 1 || vector_size > kMaxVector)
        throw std::invalid_argument("maxhost: vector size must be 1 to " + std::to_string(kMaxVector));
    // Stopping first clears the chain, so every dsp64 call builds it again from empty.
    stop_audio();
    s.vector_size = vector_size;
    s.audio = true;
    // A copy, so that objects made or freed from inside a dsp64 method do not disturb the walk.
    std::vector<t_object*> order = s.creation_order;
    for (t_object* x : order) {
        ObjectRecord* r = s.find(x);
        if (!r || !r->cls->dsp || r->signal_inlets < 0) continue;
        method fn = s.cant_method(x, "dsp64");
        if (!fn) continue;
        // Inlets unconnected, outlets connected (to whatever listens).
        std::vector<short> count(size_t(r->signal_inlets), 0);
        // One 0 per signal inlet, one 1 per signal outlet, then a closing 0. An object with 2
        // inlets and 2 outlets gets {0, 0, 1, 1, 0}.
        count.insert(count.end(), r->signal_outlets(), 1);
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

void Host::run_vector() { run_vector(state_->vector_size); }

MAXHOST_CALLS_METHODS void Host::run_vector(int frames)
{
    State& s = *state_;
    if (!s.audio) throw std::logic_error("maxhost: audio is not running");
    if (frames < 1 || frames > s.vector_size)
        throw std::invalid_argument("maxhost: a vector runs 1 to " + std::to_string(s.vector_size) + " frames");
    State::in_audio = true;
    for (size_t i = 0; i < s.chain.size(); i++) {
        ChainEntry& e = s.chain[i];
        // A perform routine must write every frame; leftovers would show.
        for (auto& v : e.outs) std::fill(v.begin(), v.end(), std::numeric_limits<double>::quiet_NaN());
        DenormalsOff ftz;
        Running run(s, s.record(e.object, "perform").cls, e.object);
        e.perform(e.object, s.chain_object, e.in_ptrs.data(), long(e.ins.size()), e.out_ptrs.data(),
                  long(e.outs.size()), frames, e.flags, e.userparam);
    }
    State::in_audio = false;
}

int Host::vector_size() const { return state_->vector_size; }

const double* Host::signal_out(t_object* x, int index) const
{
    // Points into the chain's own buffer, which stays valid until start_audio or stop_audio clears
    // the chain. It is null when x has no chain entry or the index is out of range.
    for (const ChainEntry& e : state_->chain)
        if (e.object == x) return index >= 0 && size_t(index) < e.outs.size() ? e.outs[size_t(index)].data() : nullptr;
    return nullptr;
}

const std::vector<ConsoleLine>& Host::console() const { return state_->console; }
const std::vector<OutletMessage>& Host::outlet_log() const { return state_->outlet_log; }

void Host::clear_logs()
{
    // Clearing takes the tables mutex, while console() and outlet_log() hand out references
    // without it.
    std::lock_guard<std::mutex> lock(state_->tables);
    state_->console.clear();
    state_->outlet_log.clear();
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

// Box objects are machinery, so they count as boxes but not as objects.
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

}  // namespace maxhost
