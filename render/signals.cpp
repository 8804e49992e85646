// The renderer's signal handler. It does only what is async-signal-safe:
// unlink, ftruncate, write and sigaction on data set up beforehand.

#include "signals.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <vector>

namespace signals {

namespace {

sigset_t g_caught;
struct sigaction g_before[NSIG];
char g_said[NSIG][96];  // "PROGRAM: interrupted by SIGNAME"

char g_temporary[PATH_MAX + 1];
volatile sig_atomic_t g_temporary_named = 0;
volatile sig_atomic_t g_to_empty = -1;
volatile sig_atomic_t g_kept = 0;

void say(const char* text)
{
    for (size_t left = std::strlen(text); left > 0;) {
        const ssize_t done = write(STDERR_FILENO, text, left);
        if (done <= 0) return;
        text += done;
        left -= size_t(done);
    }
}

bool is_fault(int sig) { return sig == SIGSEGV || sig == SIGBUS || sig == SIGILL || sig == SIGFPE || sig == SIGTRAP; }

extern "C" void on_signal(int sig, siginfo_t* info, void*)
{
    const int saved = errno;
    if (g_temporary_named) unlink(g_temporary);
    if (g_to_empty >= 0) {
        // A file that will not be emptied stays as it is: nothing more can
        // be done about it here.
        [[maybe_unused]] const int emptied = ftruncate(g_to_empty, 0);
    }
    say(g_said[sig]);
    say(g_kept ? "\n" : "; no file written\n");
    sigaction(sig, &g_before[sig], nullptr);
    // A fault the kernel raised comes back when the instruction runs again,
    // to the action from before; any other signal is sent again.
    if (!is_fault(sig) || info->si_code <= 0) raise(sig);
    errno = saved;
}

void name_of(int sig, char* out, size_t size)
{
    if (sig >= SIGRTMIN && sig <= SIGRTMAX) {
        std::snprintf(out, size, "SIGRTMIN+%d", sig - SIGRTMIN);
    } else {
        const char* abbrev = sigabbrev_np(sig);
        if (abbrev) std::snprintf(out, size, "SIG%s", abbrev);
        else std::snprintf(out, size, "signal %d", sig);
    }
}

}  // namespace

void install(const char* program)
{
    std::vector<int> ends = {SIGHUP,  SIGINT,  SIGQUIT, SIGILL,    SIGTRAP, SIGABRT, SIGBUS,
                             SIGFPE,  SIGUSR1, SIGSEGV, SIGUSR2,   SIGALRM, SIGTERM, SIGSTKFLT,
                             SIGXCPU, SIGIO,   SIGPWR,  SIGVTALRM, SIGPROF, SIGSYS};
    for (int sig = SIGRTMIN; sig <= SIGRTMAX; sig++) ends.push_back(sig);

    sigemptyset(&g_caught);
    for (int sig : ends) sigaddset(&g_caught, sig);
    struct sigaction action {};
    action.sa_sigaction = on_signal;
    action.sa_flags = SA_SIGINFO;
    action.sa_mask = g_caught;  // one clean-up at a time
    for (int sig : ends) {
        if (sigaction(sig, nullptr, &g_before[sig]) != 0 || g_before[sig].sa_handler == SIG_IGN) continue;
        char name[32];
        name_of(sig, name, sizeof name);
        std::snprintf(g_said[sig], sizeof g_said[sig], "%s: interrupted by %s", program, name);
        sigaction(sig, &action, nullptr);
    }
    signal(SIGPIPE, SIG_IGN);
    signal(SIGXFSZ, SIG_IGN);
}

Held::Held() { sigprocmask(SIG_BLOCK, &g_caught, &before_); }
Held::~Held() { sigprocmask(SIG_SETMASK, &before_, nullptr); }

void remove_on_signal(const char* path)
{
    g_temporary_named = 0;
    // A name cut short could be another file's.
    if (!path || std::strlen(path) >= sizeof g_temporary) return;
    std::memcpy(g_temporary, path, std::strlen(path) + 1);
    g_temporary_named = 1;
}

void empty_on_signal(int fd) { g_to_empty = fd; }

void output_kept() { g_kept = 1; }

}  // namespace signals
