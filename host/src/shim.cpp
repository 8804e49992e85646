// The Max C API: each function hands over to the current Host's tables
// (state.cpp). Only the atom accessors, which need no host, work here.

#include <cstdarg>
#include <string>

#include "jpatcher_api.h"
#include "state.h"

using maxhost::current_state;

extern "C" {

// Interns through the current host's symbol table, so two calls with equal text return the same
// pointer.
t_symbol* gensym(const char* name) { return current_state().gensym(name); }

long atom_gettype(const t_atom* a) { return a->a_type; }

// A float is converted by truncation toward zero, so 2.9 gives 2 and -2.9 gives -2; a symbol or
// any other type gives 0.
t_atom_long atom_getlong(const t_atom* a)
{
    if (a->a_type == A_LONG) return a->a_w.w_long;
    if (a->a_type == A_FLOAT) return t_atom_long(a->a_w.w_float);
    return 0;
}

// The whole atom is zeroed before its type and value are set, so no bytes of an earlier value stay
// in it.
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

// The state is fetched before the arguments are read; format_post copies any unknown conversion as
// text, and State::post labels the line with whichever class is running or loading.
void post(const char* fmt, ...)
{
    maxhost::Host::State& s = current_state();
    va_list ap;
    va_start(ap, fmt);
    std::string text = maxhost::format_post(fmt, ap);
    va_end(ap);
    s.post(std::move(text));
}

void* outlet_new(void* x, const char* type) { return current_state().outlet_new(x, type); }

// A null selector is sent as "list"; the outlet itself is returned.
void* outlet_list(void* outlet, t_symbol* s, short ac, t_atom* av)
{
    maxhost::Host::State& h = current_state();
    h.outlet_send(outlet, s ? s : h.gensym("list"), ac, av);
    return outlet;
}

// Wraps the number in a single zeroed A_LONG atom and sends it with the selector "int".
void* outlet_int(void* outlet, t_atom_long n)
{
    t_atom a{};
    a.a_type = A_LONG;
    a.a_w.w_long = n;
    maxhost::Host::State& h = current_state();
    h.outlet_send(outlet, h.gensym("int"), 1, &a);
    return outlet;
}

// The flags are ignored; the new mutex is owned by whatever object is running on this thread, or
// by none.
t_max_err systhread_mutex_new(t_systhread_mutex* mutex, long flags)
{
    (void)flags;
    *mutex = current_state().mutex_new();
    return MAX_ERR_NONE;
}

t_max_err systhread_mutex_free(t_systhread_mutex mutex)
{
    current_state().mutex_free(mutex);
    return MAX_ERR_NONE;
}

t_max_err systhread_mutex_lock(t_systhread_mutex mutex)
{
    current_state().mutex_lock(mutex);
    return MAX_ERR_NONE;
}

t_max_err systhread_mutex_unlock(t_systhread_mutex mutex)
{
    current_state().mutex_unlock(mutex);
    return MAX_ERR_NONE;
}

// Unlike lock, this does not wait: a held mutex gives MAX_ERR_GENERIC.
t_max_err systhread_mutex_trylock(t_systhread_mutex mutex) { return current_state().mutex_trylock(mutex); }

// The menu function and any arguments after type are never read; any type but A_GIMME makes
// class_new post an error and return NULL.
t_class* class_new(const char* name, method mnew, method mfree, long size, method mmenu, short type, ...)
{
    (void)mmenu;
    return current_state().class_new(name, mnew, mfree, size, type);
}

// add_method accepts only A_GIMME and A_CANT, so a method declared with any other first type is
// refused with MAX_ERR_GENERIC.
t_max_err class_addmethod(t_class* c, method m, const char* name, ...)
{
    va_list ap;
    va_start(ap, name);
    long type = va_arg(ap, int);  // the first argument type; the host supports one-type methods
    va_end(ap);
    return current_state().add_method(c, m, name, type);
}

t_max_err class_register(t_symbol* name_space, t_class* c) { return current_state().register_class(name_space, c); }

void* object_alloc(t_class* c) { return current_state().alloc(c); }

// The eight words are passed on in order; a selector the class has no method for returns NULL.
void* object_method_imp(void* x, void* sym, void* p1, void* p2, void* p3, void* p4, void* p5, void* p6, void* p7,
                        void* p8)
{
    void* const w[8] = {p1, p2, p3, p4, p5, p6, p7, p8};
    return current_state().method_imp(static_cast<t_object*>(x), static_cast<t_symbol*>(sym), w);
}

// The return atom rv is never written.
t_max_err object_method_typed(void* x, t_symbol* s, long ac, t_atom* av, t_atom* rv)
{
    (void)rv;
    return current_state().typed(static_cast<t_object*>(x), s, ac, av);
}

t_max_err object_obex_lookup(void* x, t_symbol* key, t_object** val) { return current_state().obex_lookup(x, key, val); }

t_symbol* object_classname(void* x) { return current_state().class_name_of(x); }

void attr_args_process(void* x, short ac, t_atom* av) { current_state().set_attributes(static_cast<t_object*>(x), ac, av); }

t_max_err class_attr_new(t_class* c, const char* name, t_symbol* type, long flags)
{
    return current_state().attr_new(c, name, type, flags);
}

// Only the setter is kept; it is what attr_args_process calls.
t_max_err class_attr_accessors(t_class* c, const char* name, method getter, method setter)
{
    (void)getter;
    return current_state().attr_accessors(c, name, setter);
}

void dsp_setup(t_pxobject* x, long nsignals) { current_state().dsp_setup(&x->z_ob, nsignals); }

void dsp_free(t_pxobject* x) { current_state().dsp_free(&x->z_ob); }

void class_dspinit(t_class* c) { current_state().dsp_init(c); }

double sys_getsr(void) { return current_state().sample_rate; }

t_object* jpatcher_get_firstobject(t_object* patcher) { return current_state().first_box(patcher); }

t_object* jbox_get_nextobject(t_object* box) { return current_state().next_box(box); }

t_object* jbox_get_object(t_object* box) { return current_state().boxed_object(box); }

t_symbol* jbox_get_varname(t_object* box) { return current_state().box_varname(box); }

}  // extern "C"
