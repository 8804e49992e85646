// Guards against faults of the Faust Max/MSP architecture that a patch's
// messages would set off. The architecture is a dependency and stays as it is
// installed; whoever loads a Faust external into the stand-in host installs
// these guards on it, and the host then refuses, with a console error, each
// message that would crash the object, corrupt its memory or leave its DSP
// broken until a rebuild.
//
// The guards also say, before a message is sent, whether the object would
// take it at all: what its handlers need of their arguments, and which names
// its controls answer to.

#ifndef MAXHOST_FAUST_GUARDS_H
#define MAXHOST_FAUST_GUARDS_H

#include <set>
#include <string>
#include <unordered_map>

#include "maxhost/host.h"

namespace maxhost {

// Most voices a "polyphony" message may ask for: the architecture makes all
// of them at once and catches no failed allocation.
constexpr int kMaxVoices = 1024;

// The names that one Faust object's input controls answer to, read from the
// JSON description that the architecture sends to every "js" box in the
// object's patcher when it builds or rebuilds its DSP. Made by
// FaustGuards::controls.
class FaustControls {
  public:
    FaustControls() = default;
    bool has(const std::string& name) const { return names_.count(name) != 0; }

  private:
    friend class FaustGuards;
    std::set<std::string> names_;
};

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

    // The host's check: harm() on the message; for a "polyphony" it lets
    // through, the rebuild is recorded (record_rebuild) for later checks.
    std::string refuse(t_object* x, t_symbol* selector, long ac, const t_atom* av) override;
    void forget(t_object* x) override;

    // Why the message would harm `x` (see faust_guards.cpp), or "".
    std::string harm(t_object* x, t_symbol* selector, long ac, const t_atom* av) const;

    // Why `x` would not take the message, or "" when it would: harm(), a
    // selector that is neither one of x's messages nor one of `controls`,
    // or arguments other than what the handler needs: one number for a
    // control, one integer for "mute" and "polyphony", none for "init" and
    // "dump". Records nothing.
    std::string unfit(t_object* x, const FaustControls& controls, t_symbol* selector, long ac,
                      const t_atom* av) const;

    // The controls of `x` as `json`, the description it last sent to the
    // "js" boxes, declares them: each input control's label and address,
    // and its short name until x's first "polyphony" message (the
    // architecture's table of short names goes wrong at a rebuild). Throws
    // std::invalid_argument when the text is not such a description.
    FaustControls controls(t_object* x, const std::string& json) const;

    // The voices of x's DSP, as the architecture read the last "polyphony"
    // count: 0 or less for one plain instance.
    int voices(t_object* x) const;

  private:
    // What "polyphony" has done to one object.
    struct Rebuilds {
        bool rebuilt = false;      // it has had a "polyphony" message
        int voices = 0;            // as the architecture read the last count
        bool stale_panic = false;  // a freed polyphonic DSP's "Panic" zone is still saved
    };
    const Rebuilds* rebuilds_of(t_object* x) const;
    // What the "polyphony" message (ac, av) that x is about to get does.
    void record_rebuild(t_object* x, long ac, const t_atom* av);

    Host& host_;
    t_symbol* const polyphony_;
    t_symbol* const init_;
    t_symbol* const dump_;
    t_symbol* const mute_;
    t_symbol* const anything_;
    std::unordered_map<t_object*, Rebuilds> rebuilds_;
};

}  // namespace maxhost

#endif
