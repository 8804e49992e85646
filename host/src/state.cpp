// The tables of one Host, and what the Max C API does to them.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "state.h"

namespace maxhost {

namespace {

// Copies the ac atoms into a buffer one longer, whose extra atom is value-initialized; with ac of
// 0 the buffer still holds one zeroed atom, so data() is never null.
std::vector<t_atom> with_spare(long ac, const t_atom* av)
{
    std::vector<t_atom> buf(size_t(ac) + 1);
    if (ac > 0) std::copy(av, av + ac, buf.begin());
    return buf;
}

}  // namespace

// Per thread; outlet_send copies it into each message's during_audio flag.
thread_local bool Host::State::in_audio = false;

// Counts the outlets whose type is "signal"; add_to_chain makes one output buffer for each.
size_t ObjectRecord::signal_outlets() const
{
    return size_t(std::count_if(outlets.begin(), outlets.end(), [](const Outlet* o) { return o->type == "signal"; }));
}

ObjectRecord* Host::State::find(const void* x)
{
    auto it = objects.find(const_cast<void*>(x));
    return it == objects.end() ? nullptr : it->second.get();
}

// A pointer this host did not allocate ends the process with a message naming the API call, rather
// than returning null to the caller.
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

// The back frame is the innermost call into an external on this thread; source, alloc and
// mutex_new read its class and object.
std::vector<Host::State::Frame>& Host::State::running()
{
    // One Host at a time, and every push is popped before its call returns.
    static thread_local std::vector<Frame> frames;
    return frames;
}

// The table lock is held through lookup and insert, so two threads interning one name get one
// symbol. The key views the entry's own string, which stays put because the entry is
// heap-allocated, so rehashing leaves both the key and s_name valid.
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

// Classes are kept as unique_ptr, so the returned pointer stays valid as more are added.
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

t_class* Host::State::class_new(const char* name, method mnew, method mfree, long size, short type)
{
    if (type != A_GIMME) {
        post_error(name, "only A_GIMME constructors are supported");
        return nullptr;
    }
    t_class* c = new_class(name, mnew, mfree, size);
    // While a library is loading, its first class is remembered so that posts made outside any
    // call are labelled with that class's name.
    if (!loading_name.empty() && !loading_class) loading_class = c;
    return c;
}

t_max_err Host::State::add_method(t_class* c, method m, const char* name, long type)
{
    if (type != A_GIMME && type != A_CANT) {
        post_error(c->name, std::string("method \"") + name + "\": only A_GIMME and A_CANT are supported");
        return MAX_ERR_GENERIC;
    }
    // Keyed by interned symbol; adding a name again replaces the earlier method and type.
    c->methods[gensym(name)] = {m, type};
    return MAX_ERR_NONE;
}

t_max_err Host::State::register_class(t_symbol* name_space, t_class* c)
{
    // Only the "box" namespace is accepted, and each class name once: a second class with the same
    // name is refused.
    if (name_space != gensym("box") || box_classes.count(c->name)) {
        post_error(c->name, "class cannot be registered");
        return MAX_ERR_GENERIC;
    }
    box_classes[c->name] = c;
    return MAX_ERR_NONE;
}

t_max_err Host::State::attr_new(t_class* c, const char* name, t_symbol* type, long flags)
{
    auto a = std::make_unique<maxclass::Attribute>();
    a->name = gensym(name);
    a->type = type;
    a->flags = flags;
    // Each attribute gets its own object from attribute_class, whose record points back to it;
    // set_attributes hands that object to the setter.
    a->object = static_cast<t_object*>(alloc(attribute_class));
    record(a->object, "class_attr_new").attribute = a.get();
    c->attributes.push_back(std::move(a));
    return MAX_ERR_NONE;
}

// Matches by name in declaration order; the first match gets the setter, and an unknown name
// changes nothing.
t_max_err Host::State::attr_accessors(t_class* c, const char* name, method setter)
{
    for (auto& a : c->attributes) {
        if (std::strcmp(a->name->s_name, name) == 0) {
            a->setter = setter;
            return MAX_ERR_NONE;
        }
    }
    return MAX_ERR_GENERIC;
}

void* Host::State::alloc(t_class* c)
{
    // At least a t_object, so o_class can be written even when a class declares a smaller size;
    // calloc leaves the rest zeroed.
    size_t size = std::max<size_t>(size_t(c->size), sizeof(t_object));
    void* p = std::calloc(1, size);
    if (!p) return nullptr;
    static_cast<t_object*>(p)->o_class = c;
    auto r = std::make_unique<ObjectRecord>();
    r->cls = c;
    // The object belongs to whatever patcher is being built, held in creating_in.
    r->patcher = creating_in;
    objects.emplace(p, std::move(r));
    creation_order.push_back(static_cast<t_object*>(p));
    // A constructor's object is the one running from here on: its locks are its own.
    if (!running().empty() && running().back().cls == c && !running().back().object)
        running().back().object = static_cast<t_object*>(p);
    return p;
}

// Drops the object's outlets and, if it sits in a box, the box from its patcher's list and from
// the tables, then the object itself; the patcher is found through the box's record before that
// record is erased.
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

// Only the key "#P" is known, and it yields the patcher the object was allocated in; any other key
// sets *val to NULL and fails.
t_max_err Host::State::obex_lookup(void* x, t_symbol* key, t_object** val)
{
    ObjectRecord& r = record(x, "object_obex_lookup");
    if (key != gensym("#P")) {
        *val = nullptr;
        return MAX_ERR_GENERIC;
    }
    *val = r.patcher;
    return MAX_ERR_NONE;
}

t_symbol* Host::State::class_name_of(void* x) { return record(x, "object_classname").cls->symbol; }

// The label for a post, by precedence: the class of the innermost running call, the first class of
// a loading library, the loading name, else "max". A post from a constructor of class foo is
// labelled foo.
std::string Host::State::source() const
{
    if (!running().empty()) return running().back().cls->name;
    if (loading_class) return loading_class->name;
    if (!loading_name.empty()) return loading_name;
    return "max";
}

void Host::State::emit(ConsoleLine line)
{
    // The sink sees the line before it is logged, and is called without the table lock held.
    if (console_sink) console_sink(line);
    std::lock_guard<std::mutex> lock(tables);
    console.push_back(std::move(line));
}

void Host::State::post(std::string text) { emit({source(), std::move(text), false}); }

void Host::State::post_error(const std::string& from, const std::string& text) { emit({from, text, true}); }

MAXHOST_CALLS_METHODS void Host::State::call_gimme(t_object* x, method fn, t_symbol* s, long ac, const t_atom* av)
{
    std::vector<t_atom> args = with_spare(ac, av);
    ObjectRecord& r = record(x, "message");
    // For the length of the call, x and its class form the running frame that source and mutex_new
    // read.
    Running run(*this, r.cls, x);
    reinterpret_cast<gimme_fn>(fn)(x, s, ac, args.data());
}

t_max_err Host::State::typed(t_object* x, t_symbol* s, long ac, const t_atom* av)
{
    ObjectRecord& r = record(x, "object_method_typed");
    // The guard can veto a message before any lookup; its reason is posted as an error under the
    // class name.
    if (guard) {
        const std::string why = guard->refuse(x, s, ac, av);
        if (!why.empty()) {
            post_error(r.cls->name, why);
            return MAX_ERR_GENERIC;
        }
    }
    // A selector of the class's own goes to its method, else to "anything";
    // an A_CANT method takes no messages, and its selector does not fall
    // through to "anything" either.
    auto it = r.cls->methods.find(s);
    if (it == r.cls->methods.end()) it = r.cls->methods.find(gensym("anything"));
    if (it == r.cls->methods.end() || it->second.type != A_GIMME) {
        post_error(r.cls->name, std::string("doesn't understand \"") + s->s_name + "\"");
        return MAX_ERR_GENERIC;
    }
    call_gimme(x, it->second.fn, s, ac, av);
    return MAX_ERR_NONE;
}

MAXHOST_CALLS_METHODS void* Host::State::construct(t_class* c, t_symbol* s, long ac, const t_atom* av)
{
    std::vector<t_atom> args = with_spare(ac, av);
    // The frame's object stays null until alloc fills it in with the first object of this class
    // allocated during the constructor.
    Running run(*this, c, nullptr);
    return reinterpret_cast<new_fn>(c->mnew)(s, ac, args.data());
}

// Atoms before the first "@name" are skipped. Each "@name" takes the atoms up to the next one:
// with 1 @size 3 4 @mode x, the size setter gets 3 4 and the mode setter gets x. A bad name is
// posted and the rest still processed.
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

// Any method of the class is called, whatever its declared type; an unknown selector returns NULL
// without posting an error.
MAXHOST_CALLS_METHODS void* Host::State::method_imp(t_object* x, t_symbol* s, void* const (&w)[8])
{
    ObjectRecord& r = record(x, "object_method");
    auto it = r.cls->methods.find(s);
    if (it == r.cls->methods.end()) return nullptr;
    Running run(*this, r.cls, x);
    return reinterpret_cast<imp_fn>(it->second.fn)(x, w[0], w[1], w[2], w[3], w[4], w[5], w[6], w[7]);
}

// NULL unless the class has the name as an A_CANT method; the name also labels the abort if x is
// unknown.
method Host::State::cant_method(t_object* x, const char* name)
{
    ObjectRecord& r = record(x, name);
    auto it = r.cls->methods.find(gensym(name));
    if (it == r.cls->methods.end() || it->second.type != A_CANT) return nullptr;
    return it->second.fn;
}

void* Host::State::outlet_new(void* x, const char* type)
{
    ObjectRecord& r = record(x, "outlet_new");
    auto o = std::make_unique<Outlet>();
    o->owner = static_cast<t_object*>(x);
    o->type = type ? type : "";
    Outlet* p = o.get();
    outlets.emplace(p, std::move(o));
    // New outlets go to the front, so the list reads left to right: with outlets made A then B, B
    // is index 0.
    r.outlets.insert(r.outlets.begin(), p);  // made right to left
    return p;
}

// An unknown outlet aborts even when no one is listening; the early return comes only after that
// check.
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
    // The outlet number is its position in the owner's list, counted from the left.
    m.outlet = int(std::find(list.begin(), list.end(), it->second.get()) - list.begin());
    m.selector = s->s_name;
    if (ac > 0) m.atoms.assign(av, av + ac);
    m.during_audio = in_audio;
    if (outlet_sink) outlet_sink(m);
    if (record_outlets) {
        std::lock_guard<std::mutex> lock(tables);
        outlet_log.push_back(std::move(m));
    }
}

t_systhread_mutex Host::State::mutex_new()
{
    auto m = std::make_unique<maxhost_mutex>();
    // The mutex is owned by the object whose call is running on this thread, or by none outside
    // any call.
    m->owner = running().empty() ? nullptr : running().back().object;
    t_systhread_mutex p = m.get();
    mutexes.emplace(p, std::move(m));
    return p;
}

void Host::State::mutex_free(t_systhread_mutex m)
{
    mutex(m, "systhread_mutex_free");
    mutexes.erase(m);
}

void Host::State::mutex_lock(t_systhread_mutex m)
{
    maxhost_mutex& mx = mutex(m, "systhread_mutex_lock");
    // held is the lock itself; guard only protects that flag while waiting on released.
    std::unique_lock<std::mutex> lock(mx.guard);
    mx.released.wait(lock, [&] { return !mx.held; });
    mx.held = true;
}

void Host::State::mutex_unlock(t_systhread_mutex m)
{
    maxhost_mutex& mx = mutex(m, "systhread_mutex_unlock");
    {
        std::lock_guard<std::mutex> lock(mx.guard);
        mx.held = false;
    }
    // Notified after guard is released, so the woken waiter can take it at once.
    mx.released.notify_one();
}

t_max_err Host::State::mutex_trylock(t_systhread_mutex m)
{
    maxhost_mutex& mx = mutex(m, "systhread_mutex_trylock");
    std::lock_guard<std::mutex> lock(mx.guard);
    if (mx.held) return MAX_ERR_GENERIC;
    mx.held = true;
    return MAX_ERR_NONE;
}

t_object* Host::State::first_box(t_object* patcher)
{
    if (!patcher) return nullptr;
    ObjectRecord& r = record(patcher, "jpatcher_get_firstobject");
    return r.boxes.empty() ? nullptr : r.boxes.front();
}

t_object* Host::State::next_box(t_object* box)
{
    ObjectRecord& b = record(box, "jbox_get_nextobject");
    const auto& boxes = record(b.patcher, "jbox_get_nextobject").boxes;
    auto it = std::find(boxes.begin(), boxes.end(), box);
    // NULL when box is the last in its patcher or is not found there.
    return (it == boxes.end() || ++it == boxes.end()) ? nullptr : *it;
}

t_object* Host::State::boxed_object(t_object* box) { return record(box, "jbox_get_object").boxed; }

// NULL for anything but a box, as for a box without a name: callers hand
// over objects where boxes are meant.
t_symbol* Host::State::box_varname(t_object* box)
{
    ObjectRecord& r = record(box, "jbox_get_varname");
    return r.cls == box_class ? r.varname : nullptr;
}

// Only the count is stored; add_to_chain turns it into input buffers.
void Host::State::dsp_setup(t_object* x, long signal_inlets) { record(x, "dsp_setup").signal_inlets = signal_inlets; }

void Host::State::dsp_free(t_object* x)
{
    record(x, "dsp_free");
    remove_from_chain(x);
}

void Host::State::add_to_chain(t_object* x, perfroutine64 fn, long flags, void* userparam)
{
    ObjectRecord& r = record(x, "dsp_add64");
    ChainEntry e;
    e.object = x;
    e.perform = fn;
    e.flags = flags;
    e.userparam = userparam;
    // A negative inlet count gives no inputs; every buffer holds vector_size zeroed samples.
    e.ins.assign(size_t(std::max(0L, r.signal_inlets)), std::vector<double>(size_t(vector_size), 0.0));
    e.outs.assign(r.signal_outlets(), std::vector<double>(size_t(vector_size), 0.0));
    chain.push_back(std::move(e));
    // The channel buffers are the inner vectors' own storage, which stays
    // where it is when the chain grows and moves its entries.
    ChainEntry& last = chain.back();
    for (auto& v : last.ins) last.in_ptrs.push_back(v.data());
    for (auto& v : last.outs) last.out_ptrs.push_back(v.data());
    // An array even with no channels: the routine may look at it.
    last.in_ptrs.push_back(nullptr);
    last.out_ptrs.push_back(nullptr);
}

// Removes every chain entry of x, keeping the order of the rest.
void Host::State::remove_from_chain(t_object* x)
{
    chain.erase(std::remove_if(chain.begin(), chain.end(), [&](const ChainEntry& e) { return e.object == x; }),
                chain.end());
}

}  // namespace maxhost
