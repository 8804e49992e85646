// Guards against faults of the Faust Max/MSP architecture that a patch's
// messages would set off. The architecture is a dependency and stays as it is
// installed; whoever loads a Faust external into the stand-in host installs
// these guards on it, and the host then refuses, with a console error, each
// message that would crash the object, corrupt its memory or leave its DSP
// broken until a rebuild.

#ifndef MAXHOST_FAUST_GUARDS_H
#define MAXHOST_FAUST_GUARDS_H

#include <string>
#include <unordered_map>

#include "maxhost/host.h"

namespace maxhost {

// Most voices a "polyphony" message may ask for: the architecture makes all
// of them at once and catches no failed allocation.
constexpr int kMaxVoices = 1024;

// Installed on a host from construction to destruction; it guards the
// objects of every class that handles "polyphony", which is how a Faust
// object is told apart from the host's own. Like every message, it runs on
// the host's message thread.
class FaustGuards : public MessageGuard {
  public:
    explicit FaustGuards(Host& host);
    ~FaustGuards() override;
    FaustGuards(const FaustGuards&) = delete;
    FaustGuards& operator=(const FaustGuards&) = delete;

    std::string refuse(t_object* x, t_symbol* selector, long ac, const t_atom* av) override;
    void forget(t_object* x) override;

  private:
    // What "polyphony" has done to one object.
    struct Rebuilds {
        int voices = 0;            // as the architecture read the last count
        bool stale_panic = false;  // a freed polyphonic DSP's "Panic" zone is still saved
    };

    Host& host_;
    t_symbol* const polyphony_;
    t_symbol* const init_;
    std::unordered_map<t_object*, Rebuilds> rebuilds_;
};

}  // namespace maxhost

#endif
