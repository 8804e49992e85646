// maxhost: a headless stand-in for the Max host, enough to load an external,
// make objects in a patcher, send them messages and run their audio.
//
// One Host owns every table (symbols, classes, objects, boxes, outlets,
// locks, console, signal chain). The Max C API in ext.h and its siblings acts
// on the current Host; there is at most one at a time, and nothing of it
// outlives it. Everything runs on the thread that calls the Host, with the
// one exception Max has too: a second thread may run vectors (run_vector)
// while the first sends messages to existing objects (send, assist,
// dblclick, clear_logs). Loading, making or freeing objects, starting or
// stopping audio and reading the logs must not overlap a vector: that is the
// caller's duty, the host does not wait.

#ifndef MAXHOST_HOST_H
#define MAXHOST_HOST_H

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ext.h"

namespace maxhost {

struct ConsoleLine {
    std::string source;  // class name of the object (or class being loaded) that posted
    std::string text;
    bool error = false;  // said by the host itself, e.g. "doesn't understand"
};

struct OutletMessage {
    t_object* object = nullptr;
    int outlet = 0;  // counted from the left
    std::string selector;
    std::vector<t_atom> atoms;
    bool during_audio = false;  // sent from a perform routine
};

// One message of message-box text, as a message box sends it.
struct Message {
    t_symbol* selector = nullptr;
    std::vector<t_atom> args;
};

// A message delivered to an object, with its atoms.
struct MethodCall {
    t_object* object = nullptr;
    std::string selector;
    std::vector<t_atom> atoms;
};

// What the host holds at a moment: the same tally before an object is made
// and after it is freed means it gave back all it took.
struct Tally {
    // Objects of every class but the host's machinery (its patcher, boxes,
    // signal chain object and attribute objects): an external's objects, and
    // "js" boxes' objects too.
    std::size_t objects = 0;
    std::size_t boxes = 0;          // in the patcher, one per object made from box text
    std::size_t outlets = 0;        // of every object
    std::size_t mutexes = 0;        // made and not yet freed
    std::size_t chain_entries = 0;  // perform routines in the signal chain
    bool operator==(const Tally& o) const
    {
        return objects == o.objects && boxes == o.boxes && outlets == o.outlets && mutexes == o.mutexes &&
               chain_entries == o.chain_entries;
    }
};

enum class Assist : long { inlet = 1, outlet = 2 };

// Longest vector the host runs.
constexpr int kMaxVector = 4096;

// A check the host makes before it hands a typed message to an object, for
// externals whose handlers would mishandle some messages. Installed with
// Host::guard_messages; it runs on the message thread.
class MessageGuard {
  public:
    virtual ~MessageGuard() = default;
    // Why the message must not reach `x`, or "" to let it through. The host
    // posts a refusal as a console error of x's class.
    virtual std::string refuse(t_object* x, t_symbol* selector, long ac, const t_atom* av) = 0;
    // `x` is being freed; its address may come back for a new object.
    virtual void forget(t_object* x) = 0;
};

class Host {
  public:
    // sample_rate: frames per second that sys_getsr() reports, >= 1.
    explicit Host(double sample_rate = 44100.0);
    ~Host();
    Host(const Host&) = delete;
    Host& operator=(const Host&) = delete;

    static Host* current();

    // dlopen + the entry point ext_main. Throws std::runtime_error.
    void load(const std::string& path);

    t_symbol* symbol(const std::string& name);
    // Message-box text to atoms: white space separates; integers are longs,
    // other numbers floats, the rest symbols; double quotes group a symbol
    // that holds spaces (an unclosed quote runs to the end).
    std::vector<t_atom> parse(const std::string& text);
    // One message's text (no commas) as a message box sends it: a leading
    // word is the selector; a lone number is "int" or "float", several are
    // a "list", and nothing is "bang".
    Message message(const std::string& text);

    // Makes a box in the patcher from box text ("noise~ @Gain 0.5"),
    // optionally with a scripting name. NULL (and a console error) when the
    // class is unknown or its constructor fails.
    t_object* create(const std::string& box_text, const std::string& varname = "");
    void free_object(t_object* x);
    t_object* patcher() const;

    // A message as a message box sends it: "Freq 1000", "5" (int), "1 2"
    // (list); messages separated by commas go one after another. false when
    // the host refused one, with a console error: no such method, or the
    // message guard said no.
    bool send(t_object* x, const std::string& text);
    bool send(t_object* x, t_symbol* selector, const std::vector<t_atom>& args);
    // The object's help text for an inlet or outlet ("" without an assist method).
    std::string assist(t_object* x, Assist which, long index);
    void dblclick(t_object* x);
    // Whether x's class has a method of its own for the selector.
    bool responds_to(t_object* x, t_symbol* selector) const;
    // At most one guard; NULL removes it. Not owned: it must stay until
    // removed.
    void guard_messages(MessageGuard* guard);

    // Sends "dsp64" to every signal object, then runs fixed vectors of
    // `vector_size` frames (1 to kMaxVector). Throws std::invalid_argument.
    void start_audio(int vector_size);
    void stop_audio();
    // One vector through every perform routine, with flush-to-zero and
    // denormals-are-zero on for its duration: the whole vector, or only its
    // first `frames` (1 to vector_size()), as a stream that ends there.
    void run_vector();
    void run_vector(int frames);
    int vector_size() const;
    // Signal outlet `index` (from the left) of `x` after the last vector;
    // NULL when `x` is not in the chain.
    const double* signal_out(t_object* x, int index) const;

    const std::vector<ConsoleLine>& console() const;
    const std::vector<OutletMessage>& outlet_log() const;
    void clear_logs();
    // Whether outlet messages go to outlet_log() (on at first). A caller that
    // listens through on_outlet may turn the log off; with the log off and no
    // listener, sending to an outlet allocates nothing.
    void record_outlets(bool on);
    void on_console(std::function<void(const ConsoleLine&)> sink);
    void on_outlet(std::function<void(const OutletMessage&)> sink);

    // What a "js" box has been sent.
    const std::vector<MethodCall>& received(t_object* js) const;
    std::vector<std::string> outlet_types(t_object* x) const;  // left to right; "" for any message
    std::vector<t_systhread_mutex> mutexes_of(t_object* x) const;
    Tally tally() const;

    // The tables, defined inside the library.
    struct State;

  private:
    // The C API in shim.cpp reaches the tables of the current Host here.
    friend State& current_state();
    std::unique_ptr<State> state_;
};

// Message-box text cut at its commas, one message each, as a Max message box
// sends them ("Gain 1, Freq 2" is two); a comma within double quotes belongs
// to a symbol. Each is trimmed of white space; blank ones between commas are
// dropped, and a blank text is one blank message (a bang).
std::vector<std::string> split_messages(const std::string& text);

// Whether a word of message-box text reads as a number: decimal only, as in
// Max ("inf", "nan" and hexadecimal are words).
bool reads_as_number(const std::string& word);

// At most `bytes` bytes of `text`, cut before a UTF-8 character that would
// not fit whole; `mark` follows where it is cut, so that the cut shows.
std::string cut_text(const std::string& text, std::size_t bytes, const char* mark = "");

// Atoms as the Max console shows them: floats with a point ("440."), symbols
// quoted when they hold spaces.
std::string format_atoms(const std::vector<t_atom>& atoms);

}  // namespace maxhost

#endif
