// ext.h: core of the Max C API as the stand-in host provides it: symbols,
// atoms, objects, outlets, the console and locks.
//
// Written for this project from what the Faust Max/MSP architecture and the
// Faust headers use; it declares that and nothing more. Every function finds
// the current maxhost::Host and acts on its tables.

#ifndef MAXHOST_EXT_H
#define MAXHOST_EXT_H

#ifdef __cplusplus
extern "C" {
#endif

typedef long t_atom_long;     // 64-bit on this platform, as in 64-bit Max
typedef double t_atom_float;  // double, as in 64-bit Max
typedef long t_max_err;

enum { MAX_ERR_NONE = 0, MAX_ERR_GENERIC = -1 };

// Atom types, and the argument types a method is registered with.
enum e_max_atomtypes {
    A_NOTHING = 0,
    A_LONG = 1,
    A_FLOAT = 2,
    A_SYM = 3,
    A_GIMME = 8,  // (object, selector, count, atoms)
    A_CANT = 9    // called with a fixed C signature, never from typed text
};

typedef struct maxclass t_class;  // opaque: owned by the host

typedef struct object {
    t_class* o_class;
} t_object;

// Interned: one symbol per name for the life of the host.
typedef struct symbol {
    const char* s_name;
} t_symbol;

// Unlike Max, the three views do not share storage: only the view that
// matches a_type holds a value, the others read 0 (or NULL), so that a read
// through the wrong view (a symbol argument as a float) is defined and
// harmless.
struct word {
    t_atom_long w_long;
    t_atom_float w_float;
    t_symbol* w_sym;
};

typedef struct atom {
    short a_type;
    struct word a_w;
} t_atom;

// Any method, cast to this and back to its real type before the call. GCC and
// Clang accept a cast from any function type to void (*)(void) silently.
typedef void (*method)(void);

t_symbol* gensym(const char* name);

long atom_gettype(const t_atom* a);
t_atom_long atom_getlong(const t_atom* a);  // a float truncated, anything else 0
t_max_err atom_setfloat(t_atom* a, double value);
t_max_err atom_setsym(t_atom* a, t_symbol* s);

// Console line, printf-style; attributed to the object (or class) the host
// is running at the time.
void post(const char* fmt, ...);

// Outlets are made right to left: the first one an object makes is its
// rightmost. `type` is "signal", "list", or NULL for any message.
void* outlet_new(void* x, const char* type);
void* outlet_list(void* outlet, t_symbol* s, short ac, t_atom* av);
void* outlet_int(void* outlet, t_atom_long n);

typedef struct maxhost_mutex* t_systhread_mutex;
enum { SYSTHREAD_MUTEX_NORMAL = 0 };

// Non-recursive. trylock gives MAX_ERR_NONE when it got the lock, and
// MAX_ERR_GENERIC at once when anyone (its own thread included) holds it.
t_max_err systhread_mutex_new(t_systhread_mutex* mutex, long flags);
t_max_err systhread_mutex_free(t_systhread_mutex mutex);
t_max_err systhread_mutex_lock(t_systhread_mutex mutex);
t_max_err systhread_mutex_unlock(t_systhread_mutex mutex);
t_max_err systhread_mutex_trylock(t_systhread_mutex mutex);

// The external's one export, called once when the host loads it.
__attribute__((visibility("default"))) void ext_main(void* r);

#ifdef __cplusplus
}
#endif

#endif
