// z_dsp.h: signal objects and the signal chain of the stand-in Max host.

#ifndef MAXHOST_Z_DSP_H
#define MAXHOST_Z_DSP_H

#include "ext.h"

#ifdef __cplusplus
extern "C" {
#endif

// First member of every signal object.
typedef struct t_pxobject {
    t_object z_ob;
    short z_misc;  // Z_NO_INPLACE: the host's input and output buffers never alias (they never do here)
} t_pxobject;

enum { Z_NO_INPLACE = 1 };

// Makes `x` a signal object with `nsignals` signal inlets.
void dsp_setup(t_pxobject* x, long nsignals);
// Takes `x` out of the signal chain; its free method must call this first.
void dsp_free(t_pxobject* x);
// Marks the class as a signal class: its objects get "dsp64" when audio starts.
void class_dspinit(t_class* c);

// The host's sample rate in frames per second.
double sys_getsr(void);

#ifdef __cplusplus
}
#endif

#endif
