// The tables of one Host, shared by its C++ API and the C shim.

#ifndef MAXHOST_STATE_H
#define MAXHOST_STATE_H

#include <cstdarg>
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

struct Outlet {
    t_object* owner = nullptr;
    std::string type;
};

struct ObjectRecord {
    t_class* cls = nullptr;
    t_object* patcher = nullptr;  // the patcher it was made in
    t_object* box = nullptr;      // its box there
    std::vector<Outlet*> outlets;  // left to right
    long signal_inlets = -1;       // -1 until dsp_setup
    std::vector<MethodCall> received;
    // Boxes and patchers.
    t_object* boxed = nullptr;
    t_symbol* varname = nullptr;
    std::vector<t_object*> boxes;
    maxclass::Attribute* attribute = nullptr;
    // What "polyphony" has done to a Faust object, for the host's guards.
    int voices = 0;             // as the architecture read the last count
    bool stale_panic = false;   // a freed polyphonic DSP's "Panic" zone is still saved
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

    std::vector<ConsoleLine> console;
    std::vector<OutletMessage> outlet_log;
    std::vector<MethodCall> calls;
    bool record_outlets = true;
    std::function<void(const ConsoleLine&)> console_sink;
    std::function<void(const OutletMessage&)> outlet_sink;

    // Lookups that stop the program on a pointer the host never handed out:
    // a stale or foreign pointer is a caller bug, better loud than silent.
    ObjectRecord& record(const void* x, const char* caller);
    ObjectRecord* find(const void* x);
    maxhost_mutex& mutex(t_systhread_mutex m, const char* caller);

    t_symbol* gensym(const char* name);
    t_class* new_class(const char* name, method mnew, method mfree, long size);
    void* alloc(t_class* c);
    void release(t_object* x);  // frees one object's memory and records
    std::string source() const;
    void emit(ConsoleLine line);
    void post(std::string text);
    void post_error(const std::string& from, const std::string& text);
    void record_call(t_object* x, t_symbol* s, long ac, const t_atom* av);

    // Handlers get a writable array with one zeroed atom past the last: the
    // architecture reads, and writes, av[0] even when there are no atoms.
    t_max_err typed(t_object* x, t_symbol* s, long ac, const t_atom* av);
    bool refused(ObjectRecord& r, t_symbol* s, long ac, const t_atom* av);
    void call_gimme(t_object* x, method fn, t_symbol* s, long ac, const t_atom* av);
    void* construct(t_class* c, t_symbol* s, long ac, const t_atom* av);
    void set_attributes(t_object* x, long ac, const t_atom* av);
    void* method_imp(t_object* x, t_symbol* s, void* const (&w)[8]);
    method cant_method(t_object* x, const char* name);

    void outlet_send(void* o, t_symbol* s, long ac, const t_atom* av);
    void add_to_chain(t_object* x, perfroutine64 fn, long flags, void* userparam);
    void remove_from_chain(t_object* x);

    void push(t_class* c, t_object* x) { running().push_back({c, x}); }
    void pop() { running().pop_back(); }
};

}  // namespace maxhost

#endif
