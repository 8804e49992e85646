// jpatcher_api.h: walking the boxes of a patcher in the stand-in Max host.

#ifndef MAXHOST_JPATCHER_API_H
#define MAXHOST_JPATCHER_API_H

#include "ext.h"

#ifdef __cplusplus
extern "C" {
#endif

// Boxes in the order they were made; NULL after the last (or for a NULL patcher).
t_object* jpatcher_get_firstobject(t_object* patcher);
t_object* jbox_get_nextobject(t_object* box);
// The object inside a box.
t_object* jbox_get_object(t_object* box);
// The box's scripting name, NULL when it has none or when `box` is not a box.
t_symbol* jbox_get_varname(t_object* box);

#ifdef __cplusplus
}
#endif

#endif
