// The host's own classes: the top patcher and its boxes, the signal chain
// object that takes perform routines, the attribute objects, and "js", a
// box that keeps what it is sent.

#include <cstdint>

#include "state.h"

namespace maxhost {

namespace {

void js_anything(t_object* x, t_symbol* s, long ac, t_atom* av)
{
    ObjectRecord& r = current_state().record(x, "js");
    r.received.push_back({x, s->s_name, std::vector<t_atom>(av, av + ac)});
}

void* js_new(t_symbol*, long, t_atom*)
{
    Host::State& s = current_state();
    return s.alloc(s.box_classes.at("js"));
}

void* attr_getname(void* x, void*, void*, void*, void*, void*, void*, void*, void*)
{
    return current_state().record(x, "getname").attribute->name;
}

void* chain_dsp_add64(void*, void* x, void* fn, void* flags, void* userparam, void*, void*, void*, void*)
{
    current_state().add_to_chain(static_cast<t_object*>(x), reinterpret_cast<perfroutine64>(fn),
                                 long(reinterpret_cast<std::intptr_t>(flags)), userparam);
    return nullptr;
}

}  // namespace

void Host::State::add_builtin_classes()
{
    // Made by the host alone, never from box text.
    patcher_class = new_class("jpatcher", nullptr, nullptr, sizeof(t_object));
    box_class = new_class("jbox", nullptr, nullptr, sizeof(t_object));
    chain_class = new_class("dsp64", nullptr, nullptr, sizeof(t_object));
    attribute_class = new_class("attr", nullptr, nullptr, sizeof(t_object));
    for (t_class* c : {patcher_class, box_class, chain_class, attribute_class}) c->machinery = true;
    chain_class->methods[gensym("dsp_add64")] = {reinterpret_cast<method>(chain_dsp_add64), A_CANT};
    attribute_class->methods[gensym("getname")] = {reinterpret_cast<method>(attr_getname), A_CANT};

    t_class* js = new_class("js", reinterpret_cast<method>(js_new), nullptr, sizeof(t_object));
    js->methods[gensym("anything")] = {reinterpret_cast<method>(js_anything), A_GIMME};
    box_classes["js"] = js;

    top_patcher = static_cast<t_object*>(alloc(patcher_class));
    chain_object = static_cast<t_object*>(alloc(chain_class));
}

}  // namespace maxhost
