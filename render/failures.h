// How the renderer stops: main() turns each into its exit status and one
// line on stderr.

#ifndef TOLVANE47_RENDER_FAILURES_H
#define TOLVANE47_RENDER_FAILURES_H

#include <stdexcept>

// Exit status 2: the command line asks for something that cannot be done.
struct BadInvocation : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Exit status 1: the render itself failed.
struct RenderFailure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

#endif
