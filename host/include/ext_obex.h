// ext_obex.h: classes, object creation, method calls and attributes of the
// stand-in Max host.

#ifndef MAXHOST_EXT_OBEX_H
#define MAXHOST_EXT_OBEX_H

#include "ext.h"

#ifdef __cplusplus
#include <cstdint>
#include <type_traits>
extern "C" {
#endif

// Registers nothing yet: class_register makes the class known by name.
// The variable part is the constructor's argument types, ended by 0; the
// host supports A_GIMME constructors: new(selector, count, atoms).
t_class* class_new(const char* name, method mnew, method mfree, long size, method mmenu, short type, ...);
// Argument types ended by 0: A_GIMME or A_CANT.
t_max_err class_addmethod(t_class* c, method m, const char* name, ...);
t_max_err class_register(t_symbol* name_space, t_class* c);

#define CLASS_BOX gensym("box")

// A zero-filled instance of `c`, `size` bytes as given to class_new.
void* object_alloc(t_class* c);

// Calls the method `sym` of `x` with up to eight pointer-sized arguments;
// NULL when `x` has no such method.
void* object_method_imp(void* x, void* sym, void* p1, void* p2, void* p3, void* p4, void* p5, void* p6, void* p7,
                        void* p8);
// Sends a typed message, as a message box would: the method of that name, or
// "anything" when there is none. A_CANT methods cannot be reached this way.
t_max_err object_method_typed(void* x, t_symbol* s, long ac, t_atom* av, t_atom* rv);
// Only "#P" (the object's patcher) is known.
t_max_err object_obex_lookup(void* x, t_symbol* key, t_object** val);
t_symbol* object_classname(void* x);

// Sets the attributes named in box arguments ("@Gain 0.5").
void attr_args_process(void* x, short ac, t_atom* av);

// Backing for the CLASS_ATTR_* macros. `type` is "float32" or "float64".
t_max_err class_attr_new(t_class* c, const char* name, t_symbol* type, long flags);
// setter: t_max_err (*)(t_object* x, t_object* attr, long ac, t_atom* av).
// The attribute object answers "getname" with its name.
t_max_err class_attr_accessors(t_class* c, const char* name, method getter, method setter);

#ifdef __cplusplus
}
#endif

// Only attributes with a setter are supported (storage in the object is
// not), so the structure and member are not used.
#define CLASS_ATTR_FLOAT(c, attrname, flags, structname, structmember)                                              \
    class_attr_new((c), (attrname), gensym("float32"), (flags))
#define CLASS_ATTR_DOUBLE(c, attrname, flags, structname, structmember)                                             \
    class_attr_new((c), (attrname), gensym("float64"), (flags))
#define CLASS_ATTR_ACCESSORS(c, attrname, getter, setter)                                                           \
    class_attr_accessors((c), (attrname), (method)(getter), (method)(setter))

#ifdef __cplusplus
namespace maxhost_detail {
// One pointer-sized word per argument, as Max passes them.
template <class T>
inline void* as_word(T v)
{
    if constexpr (std::is_pointer_v<T> && std::is_function_v<std::remove_pointer_t<T>>) {
        return reinterpret_cast<void*>(v);
    } else if constexpr (std::is_pointer_v<T>) {
        return const_cast<void*>(static_cast<const void*>(v));
    } else if constexpr (std::is_null_pointer_v<T>) {
        return nullptr;
    } else {
        static_assert(std::is_integral_v<T> || std::is_enum_v<T>, "object_method takes pointers and integers only");
        return reinterpret_cast<void*>(static_cast<std::intptr_t>(v));
    }
}
}  // namespace maxhost_detail

// Max declares this variadic; a template passes each argument as one clean
// word, so no argument is read back with a type it was not passed with.
template <class... Args>
inline void* object_method(void* x, t_symbol* s, Args... args)
{
    static_assert(sizeof...(Args) <= 8, "object_method takes at most eight arguments");
    void* w[8] = {maxhost_detail::as_word(args)...};
    return object_method_imp(x, s, w[0], w[1], w[2], w[3], w[4], w[5], w[6], w[7]);
}
#endif

#endif
