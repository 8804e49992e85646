// The renderer's output: a 2-channel 32-bit float WAV at a path.

#ifndef TOLVANE47_RENDER_WAV_OUTPUT_H
#define TOLVANE47_RENDER_WAV_OUTPUT_H

#include <cstddef>
#include <memory>
#include <string>

class OutputFile;

// Where the WAV goes. An ordinary file, or a new one, is written to a
// temporary file beside it and renamed into place at the end, so a failed
// render leaves whatever was there; a symbolic link is followed and stays,
// and its target is what gets replaced. A descriptor already open ("-" for
// stdout, /dev/stdout, /dev/fd/N) is used as it is. What is open, or named
// and not a regular file, is written to where it is: a pipe, a FIFO or a
// device straight through; a regular file in place, replaced whole only once
// the render starts, and emptied again when it fails or a signal ends it.
// A regular file must be named *.wav; stderr, where the console goes, is
// refused.
// Errors are thrown as BadInvocation (what may not or cannot be written,
// found before any work) or RenderFailure (writing failed).
class Output {
  public:
    // Refuses what cannot or must not be written, before any work is done;
    // writes nothing.
    explicit Output(const std::string& path);
    // Without commit(), the temporary file goes and the target stays as it
    // was; a file written in place is left empty.
    ~Output();
    Output(const Output&) = delete;
    Output& operator=(const Output&) = delete;

    // Whether the WAV goes to the file that stdout writes to.
    bool is_stdout() const;
    // The WAV header goes out here, for a file of `frames` frames.
    void start(int rate, long long frames);
    // The first `frames` samples of each channel, as 32-bit floats.
    void write(const double* left, const double* right, std::size_t frames);
    // The last frames: the WAV is whole where it is written.
    void finish();
    // After finish(), the file takes its place and stays.
    void commit();

  private:
    std::unique_ptr<OutputFile> file_;
};

#endif
