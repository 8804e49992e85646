// The Max C API: each function finds the current Host and hands over to it.

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "jpatcher_api.h"
#include "state.h"

using maxhost::Host;
using maxhost::ObjectRecord;

namespace {

Host::State& host()
{
    Host* h = Host::current();
    if (!h) {
        std::fputs("maxhost: Max API called with no host\n", stderr);
        std::abort();
    }
    return h->state();
}

}  // namespace

extern "C" {

t_symbol* gensym(const char* name) { return host().gensym(name); }

long atom_gettype(const t_atom* a) { return a->a_type; }

t_atom_long atom_getlong(const t_atom* a)
{
    if (a->a_type == A_LONG) return a->a_w.w_long;
    if (a->a_type == A_FLOAT) return t_atom_long(a->a_w.w_float);
    return 0;
}

t_max_err atom_setfloat(t_atom* a, double value)
{
    *a = t_atom{};
    a->a_type = A_FLOAT;
    a->a_w.w_float = value;
    return MAX_ERR_NONE;
}

t_max_err atom_setsym(t_atom* a, t_symbol* s)
{
    *a = t_atom{};
    a->a_type = A_SYM;
    a->a_w.w_sym = s;
    return MAX_ERR_NONE;
}

void post(const char* fmt, ...)
{
    Host::State& s = host();
    va_list ap;
    va_start(ap, fmt);
    std::string text = maxhost::format_post(fmt, ap);
    va_end(ap);
    s.post(std::move(text));
}

void* outlet_new(void* x, const char* type)
{
    Host::State& s = host();
    ObjectRecord& r = s.record(x, "outlet_new");
    auto o = std::make_unique<maxhost::Outlet>();
    o->owner = static_cast<t_object*>(x);
    o->type = type ? type : "";
    maxhost::Outlet* p = o.get();
    s.outlets.emplace(p, std::move(o));
    r.outlets.insert(r.outlets.begin(), p);  // right to left
    return p;
}

void* outlet_list(void* outlet, t_symbol* s, short ac, t_atom* av)
{
    Host::State& h = host();
    h.outlet_send(outlet, s ? s : h.gensym("list"), ac, av);
    return outlet;
}

void* outlet_int(void* outlet, t_atom_long n)
{
    t_atom a{};
    a.a_type = A_LONG;
    a.a_w.w_long = n;
    Host::State& h = host();
    h.outlet_send(outlet, h.gensym("int"), 1, &a);
    return outlet;
}

t_max_err systhread_mutex_new(t_systhread_mutex* mutex, long flags)
{
    (void)flags;
    Host::State& s = host();
    auto m = std::make_unique<maxhost_mutex>();
    m->owner = s.running().empty() ? nullptr : s.running().back().object;
    *mutex = m.get();
    s.mutexes.emplace(m.get(), std::move(m));
    return MAX_ERR_NONE;
}

t_max_err systhread_mutex_free(t_systhread_mutex mutex)
{
    Host::State& s = host();
    s.mutex(mutex, "systhread_mutex_free");
    s.mutexes.erase(mutex);
    return MAX_ERR_NONE;
}

t_max_err systhread_mutex_lock(t_systhread_mutex mutex)
{
    maxhost_mutex& m = host().mutex(mutex, "systhread_mutex_lock");
    std::unique_lock<std::mutex> lock(m.guard);
    m.released.wait(lock, [&] { return !m.held; });
    m.held = true;
    return MAX_ERR_NONE;
}

t_max_err systhread_mutex_unlock(t_systhread_mutex mutex)
{
    maxhost_mutex& m = host().mutex(mutex, "systhread_mutex_unlock");
    {
        std::lock_guard<std::mutex> lock(m.guard);
        m.held = false;
    }
    m.released.notify_one();
    return MAX_ERR_NONE;
}

t_max_err systhread_mutex_trylock(t_systhread_mutex mutex)
{
    maxhost_mutex& m = host().mutex(mutex, "systhread_mutex_trylock");
    std::lock_guard<std::mutex> lock(m.guard);
    if (m.held) return MAX_ERR_GENERIC;
    m.held = true;
    return MAX_ERR_NONE;
}

t_class* class_new(const char* name, method mnew, method mfree, long size, method mmenu, short type, ...)
{
    (void)mmenu;
    Host::State& s = host();
    if (type != A_GIMME) {
        s.post_error(name, "only A_GIMME constructors are supported");
        return nullptr;
    }
    t_class* c = s.new_class(name, mnew, mfree, size);
    if (!s.loading_name.empty() && !s.loading_class) s.loading_class = c;
    return c;
}

t_max_err class_addmethod(t_class* c, method m, const char* name, ...)
{
    Host::State& s = host();
    va_list ap;
    va_start(ap, name);
    long type = va_arg(ap, int);  // the first argument type; the host supports one-type methods
    va_end(ap);
    if (type != A_GIMME && type != A_CANT) {
        s.post_error(c->name, std::string("method \"") + name + "\": only A_GIMME and A_CANT are supported");
        return MAX_ERR_GENERIC;
    }
    c->methods[s.gensym(name)] = {m, type};
    return MAX_ERR_NONE;
}

t_max_err class_register(t_symbol* name_space, t_class* c)
{
    Host::State& s = host();
    if (name_space != s.gensym("box") || s.box_classes.count(c->name)) {
        s.post_error(c->name, "class cannot be registered");
        return MAX_ERR_GENERIC;
    }
    s.box_classes[c->name] = c;
    return MAX_ERR_NONE;
}

void* object_alloc(t_class* c) { return host().alloc(c); }

void* object_method_imp(void* x, void* sym, void* p1, void* p2, void* p3, void* p4, void* p5, void* p6, void* p7,
                        void* p8)
{
    void* const w[8] = {p1, p2, p3, p4, p5, p6, p7, p8};
    return host().method_imp(static_cast<t_object*>(x), static_cast<t_symbol*>(sym), w);
}

t_max_err object_method_typed(void* x, t_symbol* s, long ac, t_atom* av, t_atom* rv)
{
    (void)rv;
    return host().typed(static_cast<t_object*>(x), s, ac, av);
}

t_max_err object_obex_lookup(void* x, t_symbol* key, t_object** val)
{
    Host::State& s = host();
    ObjectRecord& r = s.record(x, "object_obex_lookup");
    if (key != s.gensym("#P")) {
        *val = nullptr;
        return MAX_ERR_GENERIC;
    }
    *val = r.patcher;
    return MAX_ERR_NONE;
}

t_symbol* object_classname(void* x) { return host().record(x, "object_classname").cls->symbol; }

void attr_args_process(void* x, short ac, t_atom* av) { host().set_attributes(static_cast<t_object*>(x), ac, av); }

t_max_err class_attr_new(t_class* c, const char* name, t_symbol* type, long flags)
{
    Host::State& s = host();
    auto a = std::make_unique<maxclass::Attribute>();
    a->name = s.gensym(name);
    a->type = type;
    a->flags = flags;
    a->object = static_cast<t_object*>(s.alloc(s.attribute_class));
    s.record(a->object, "class_attr_new").attribute = a.get();
    c->attributes.push_back(std::move(a));
    return MAX_ERR_NONE;
}

t_max_err class_attr_accessors(t_class* c, const char* name, method getter, method setter)
{
    (void)getter;
    for (auto& a : c->attributes) {
        if (std::string(a->name->s_name) == name) {
            a->setter = setter;
            return MAX_ERR_NONE;
        }
    }
    return MAX_ERR_GENERIC;
}

void dsp_setup(t_pxobject* x, long nsignals) { host().record(x, "dsp_setup").signal_inlets = nsignals; }

void dsp_free(t_pxobject* x)
{
    Host::State& s = host();
    s.record(x, "dsp_free");
    s.remove_from_chain(&x->z_ob);
}

void class_dspinit(t_class* c) { c->dsp = true; }

double sys_getsr(void) { return host().sample_rate; }

t_object* jpatcher_get_firstobject(t_object* patcher)
{
    if (!patcher) return nullptr;
    ObjectRecord& r = host().record(patcher, "jpatcher_get_firstobject");
    return r.boxes.empty() ? nullptr : r.boxes.front();
}

t_object* jbox_get_nextobject(t_object* box)
{
    Host::State& s = host();
    ObjectRecord& b = s.record(box, "jbox_get_nextobject");
    const auto& boxes = s.record(b.patcher, "jbox_get_nextobject").boxes;
    auto it = std::find(boxes.begin(), boxes.end(), box);
    return (it == boxes.end() || ++it == boxes.end()) ? nullptr : *it;
}

t_object* jbox_get_object(t_object* box) { return host().record(box, "jbox_get_object").boxed; }

t_symbol* jbox_get_varname(t_object* box)
{
    Host::State& s = host();
    ObjectRecord& r = s.record(box, "jbox_get_varname");
    return r.cls == s.box_class ? r.varname : nullptr;
}

}  // extern "C"
