// What a signal that ends the renderer does first: remove the temporary file
// or empty the caller's file it was writing, say so, and end the process by
// the same signal, so that a shell sees a death by signal and nothing is
// left behind.

#ifndef TOLVANE47_RENDER_SIGNALS_H
#define TOLVANE47_RENDER_SIGNALS_H

#include <signal.h>

namespace signals {

// Catches every signal whose default action ends the process, but for
// those the caller ignores (as nohup does), SIGKILL and SIGSTOP, which
// cannot be caught, and SIGPIPE and SIGXFSZ, which are ignored from here on,
// so that a reader gone or a file past its size limit is a write error to
// report. A caught signal removes the file named by remove_on_signal(),
// empties the one given to empty_on_signal(), says "PROGRAM: interrupted by
// SIGNAME" on stderr, restores the action the signal had before and sends it
// again.
void install(const char* program);

// While one lives, the caught signals wait: a named temporary file and the
// record of its name come and go together.
class Held {
  public:
    Held();
    ~Held();
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;

  private:
    sigset_t before_;
};

// The named temporary file that a signal removes (nullptr: none). Call it
// with the signals held.
void remove_on_signal(const char* path);

// The caller's open file, written in place, that a signal cuts back to empty
// (-1: none): as the shell's > left it.
void empty_on_signal(int fd);

// From here on what was written stays (it went straight through to a device
// or a pipe, or the file is in place): a signal no longer says that no file
// was written.
void output_kept();

}  // namespace signals

#endif
