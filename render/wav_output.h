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
// and its target is what gets replaced. A pipe, a FIFO or a device (/dev/fd/N
// and process substitution among them), and a regular file handed over open
// (/dev/stdout redirected to it), are written straight through: renaming
// over them would put a file where they were. A regular file must be named
// *.wav; stderr, where the console goes, is refused.
// Errors are thrown as BadInvocation (what may not or cannot be written,
// found before any work) or RenderFailure (writing failed).
class Output {
  public:
    // Refuses what cannot or must not be written, before any work is done.
    explicit Output(const std::string& path);
    // Without commit(), the temporary file goes and the target stays as it was.
    ~Output();
    Output(const Output&) = delete;
    Output& operator=(const Output&) = delete;

    // Whether the WAV goes to the file that stdout writes to.
    bool is_stdout() const;
    // The WAV header goes out here, for a file of `frames` frames.
    void start(int rate, long long frames);
    // The first `frames` samples of each channel, as 32-bit floats.
    void write(const double* left, const double* right, std::size_t frames);
    // The last frames, then the file takes its place.
    void commit();

  private:
    std::unique_ptr<OutputFile> file_;
};

#endif
