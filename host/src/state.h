// The tables of one Host, and what the Max C API does to them. The Host's
// C++ API (host.cpp) and the C API (shim.cpp) both work through them.

#ifndef MAXHOST_STATE_H
#define MAXHOST_STATE_H

#include <cstdarg>
#include <cstddef>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "ext_obex.h"
#include "maxhost/host.h"
#include "z_dsp.h"

struct maxhost_mutex {
    std::mutex guard;
    std::condition_variable released;
    bool held = false;
    t_object* owner = nullptr;  // the object being run when it was made
};

struct maxclass {
    struct Method {
        method fn = nullptr;
        long type = A_GIMME;  // A_GIMME or A_CANT
    };
    struct Attribute {
        t_symbol* name = nullptr;
        t_symbol* type = nullptr;
        long flags = 0;
        method setter = nullptr;
        t_object* object = nullptr;  // answers "getname"
    };

    std::string name;
    t_symbol* symbol = nullptr;
    method mnew = nullptr;
    method mfree = nullptr;
    long size = 0;
    std::unordered_map<t_symbol*, Method> methods;
    std::vector<std::unique_ptr<Attribute>> attributes;
    bool dsp = false;
    bool machinery = false;  // the host's own patcher, box, chain and attribute classes
};

namespace maxhost {

using perfroutine64 = void (*)(t_object* x, t_object* dsp64, double** ins, long numins, double** outs, long numouts,
                               long sampleframes, long flags, void* userparam);

// Max hands every method over as one generic type and calls it back with the
// signature its kind promises. Externals declare their own object type there
// (and some a short count), so these calls are ABI-compatible without being
// type-identical: Clang's function sanitizer is kept off the call sites.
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

struct Outlet {
    t_object* owner = nullptr;
    std::string type;
};

// What the host keeps for every object it allocated.
struct ObjectRecord {
    // Any object.
    t_class* cls = nullptr;
    t_object* patcher = nullptr;  // the patcher it was made in
    t_object* box = nullptr;      // its box there
    std::vector<Outlet*> outlets;  // left to right
    long signal_inlets = -1;       // -1 until dsp_setup
    // A "js" box's object: what it has been sent.
    std::vector<MethodCall> received;
    // A box: the object in it, and its scripting name.
    t_object* boxed = nullptr;
    t_symbol* varname = nullptr;
    // A patcher: its boxes, oldest first.
    std::vector<t_object*> boxes;
    // An attribute object: the attribute it stands for.
    maxclass::Attribute* attribute = nullptr;

    std::size_t signal_outlets() const;  // how many outlets are of type "signal"
};

struct ChainEntry {
    t_object* object = nullptr;
    perfroutine64 perform = nullptr;
    long flags = 0;
    void* userparam = nullptr;
    std::vector<std::vector<double>> ins, outs;
    std::vector<double*> in_ptrs, out_ptrs;
};

// post()'s formatting: printf conversions, anything else copied as text.
std::string format_post(const char* fmt, va_list ap);

struct Host::State {
    double sample_rate = 44100.0;

    // A second thread may run vectors while the first sends messages. The
    // tables that both can touch (symbols and logs) take this lock, briefly
    // and never across a call into an object; each thread keeps its own
    // record of what it is running.
    std::mutex tables;

    // Names live in their entries, so a lookup needs no string of its own:
    // the perform routine asks for a symbol on every vector.
    struct SymbolEntry {
        std::string name;
        t_symbol symbol{};
    };
    std::unordered_map<std::string_view, std::unique_ptr<SymbolEntry>> symbols;
    std::vector<std::unique_ptr<maxclass>> classes;
    std::map<std::string, t_class*> box_classes;
    std::unordered_map<void*, std::unique_ptr<ObjectRecord>> objects;
    std::vector<t_object*> creation_order;
    std::unordered_map<void*, std::unique_ptr<Outlet>> outlets;
    std::unordered_map<void*, std::unique_ptr<maxhost_mutex>> mutexes;
    std::vector<void*> libraries;
    std::vector<std::string> loaded_paths;
    MessageGuard* guard = nullptr;

    t_class* patcher_class = nullptr;
    t_class* box_class = nullptr;
    t_class* chain_class = nullptr;
    t_class* attribute_class = nullptr;
    t_object* top_patcher = nullptr;
    t_object* chain_object = nullptr;

    // What is running, for attributing posts and making objects.
    struct Frame {
        t_class* cls;
        t_object* object;
    };
    static std::vector<Frame>& running();  // this thread's
    std::string loading_name;       // file being loaded, until it makes a class
    t_class* loading_class = nullptr;
    t_object* creating_in = nullptr;  // patcher of the object being constructed

    std::vector<ChainEntry> chain;
    int vector_size = 0;
    bool audio = false;
    static thread_local bool in_audio;  // this thread runs a vector

    std::vector<ConsoleLine> console;
    std::vector<OutletMessage> outlet_log;
    bool record_outlets = true;
    std::function<void(const ConsoleLine&)> console_sink;
    std::function<void(const OutletMessage&)> outlet_sink;

    // The host's own classes: patcher, box, signal chain, attribute, js.
    void add_builtin_classes();

    // Lookups that stop the program on a pointer the host never handed out:
    // a stale or foreign pointer is a caller bug, better loud than silent.
    ObjectRecord& record(const void* x, const char* caller);
    ObjectRecord* find(const void* x);
    maxhost_mutex& mutex(t_systhread_mutex m, const char* caller);

    // Symbols and classes.
    t_symbol* gensym(const char* name);
    t_class* new_class(const char* name, method mnew, method mfree, long size);
    t_class* class_new(const char* name, method mnew, method mfree, long size, short type);
    t_max_err add_method(t_class* c, method m, const char* name, long type);
    t_max_err register_class(t_symbol* name_space, t_class* c);
    t_max_err attr_new(t_class* c, const char* name, t_symbol* type, long flags);
    t_max_err attr_accessors(t_class* c, const char* name, method setter);

    // Objects.
    void* alloc(t_class* c);
    void release(t_object* x);  // frees one object's memory and records
    t_max_err obex_lookup(void* x, t_symbol* key, t_object** val);
    t_symbol* class_name_of(void* x);

    // The console.
    std::string source() const;
    void emit(ConsoleLine line);
    void post(std::string text);
    void post_error(const std::string& from, const std::string& text);

    // Messages. Handlers get a writable array with one zeroed atom past the
    // last, so that one that looks at av[0] with no atoms reads a zero.
    t_max_err typed(t_object* x, t_symbol* s, long ac, const t_atom* av);
    void call_gimme(t_object* x, method fn, t_symbol* s, long ac, const t_atom* av);
    void* construct(t_class* c, t_symbol* s, long ac, const t_atom* av);
    void set_attributes(t_object* x, long ac, const t_atom* av);
    void* method_imp(t_object* x, t_symbol* s, void* const (&w)[8]);
    method cant_method(t_object* x, const char* name);

    // Outlets and locks.
    void* outlet_new(void* x, const char* type);
    void outlet_send(void* o, t_symbol* s, long ac, const t_atom* av);
    t_systhread_mutex mutex_new();
    void mutex_free(t_systhread_mutex m);
    void mutex_lock(t_systhread_mutex m);
    void mutex_unlock(t_systhread_mutex m);
    t_max_err mutex_trylock(t_systhread_mutex m);

    // Patchers and boxes.
    t_object* first_box(t_object* patcher);
    t_object* next_box(t_object* box);
    t_object* boxed_object(t_object* box);
    t_symbol* box_varname(t_object* box);

    // The signal chain.
    void dsp_init(t_class* c) { c->dsp = true; }
    void dsp_setup(t_object* x, long signal_inlets);
    void dsp_free(t_object* x);
    void add_to_chain(t_object* x, perfroutine64 fn, long flags, void* userparam);
    void remove_from_chain(t_object* x);

    void push(t_class* c, t_object* x) { running().push_back({c, x}); }
    void pop() { running().pop_back(); }
};

// The current Host's tables; stops the program when there is no Host.
Host::State& current_state();

// Marks an object as the one running for the length of a call into it.
class Running {
  public:
    Running(Host::State& s, t_class* c, t_object* x) : s_(s) { s_.push(c, x); }
    ~Running() { s_.pop(); }
    Running(const Running&) = delete;
    Running& operator=(const Running&) = delete;

  private:
    Host::State& s_;
};

}  // namespace maxhost

#endif
