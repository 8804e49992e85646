// The renderer's output: where the WAV goes, and libsndfile writing it
// strictly in order.

#include "wav_output.h"

#include <fcntl.h>
#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "failures.h"
#include "signals.h"

namespace {

// Frames go out in blocks of this many: at small vectors, a write per vector
// would take most of the render's time.
constexpr size_t kBlockFrames = 16384;

// A WAV as libsndfile writes it, sent to a descriptor strictly in order, as
// a pipe needs it. libsndfile writes the header first and again, with the
// final sizes, at the end; the sizes follow from the number of frames, which
// is known before the first one. So a dry run finds the final header, and
// libsndfile's own writes into the header's bytes are kept aside, to be
// checked against it at the end. A pipe gets the final header first. A
// regular file gets libsndfile's first header, whose sizes claim no frames,
// and the final one over it at the end, so that a render killed outright
// never leaves a header that claims frames the file lacks.
class Stream {
  public:
    // fd < 0: the dry run, which keeps the header's bytes and counts the rest.
    // `seekable`: fd is a regular file, which can be written at an offset.
    Stream(int fd, std::vector<unsigned char> header, bool seekable = false)
        : fd_(fd), seekable_(seekable), final_header_(std::move(header)), header_end_(final_header_.size())
    {
        if (fd_ < 0) header_end_ = SIZE_MAX;  // until the header is written
    }

    static SF_VIRTUAL_IO* io()
    {
        static SF_VIRTUAL_IO calls = {
            [](void* s) { return static_cast<Stream*>(s)->end_; },
            [](sf_count_t offset, int whence, void* s) { return static_cast<Stream*>(s)->seek(offset, whence); },
            [](void*, sf_count_t, void*) { return sf_count_t(0); },
            [](const void* p, sf_count_t n, void* s) { return static_cast<Stream*>(s)->write(p, n); },
            [](void* s) { return static_cast<Stream*>(s)->position_; },
        };
        return &calls;
    }

    // Dry run: libsndfile has written its first header; frames come next.
    void first_header_written() { header_end_ = size_t(position_); }

    // The header that goes before any frame. false with error() when the
    // descriptor fails.
    bool send_header()
    {
        const std::vector<unsigned char>& first = seekable_ ? written_header_ : final_header_;
        if (first.size() != final_header_.size()) {
            error_ = EINVAL;
            return false;
        }
        return send(first.data(), first.size());
    }

    // A regular file: the final header over the first, once every frame is
    // written. false with error() when the descriptor fails.
    bool put_final_header()
    {
        if (!seekable_) return true;
        // pwrite() ignores its offset on a file opened for appending: the
        // caller's open file stops appending for this one write.
        signals::Held held;
        const int flags = fcntl(fd_, F_GETFL);
        const bool appends = flags >= 0 && (flags & O_APPEND);
        if (flags < 0 || (appends && fcntl(fd_, F_SETFL, flags & ~O_APPEND) != 0)) {
            error_ = errno;
            return false;
        }
        bool put = send_at(final_header_.data(), final_header_.size(), 0);
        if (appends && fcntl(fd_, F_SETFL, flags) != 0 && put) {
            error_ = errno;
            put = false;
        }
        return put;
    }

    // What libsndfile last wrote into the header's bytes: after sf_close,
    // the final header.
    const std::vector<unsigned char>& written_header() const { return written_header_; }
    bool header_as_sent() const { return written_header_ == final_header_; }

    int error() const { return error_; }

  private:
    sf_count_t seek(sf_count_t offset, int whence)
    {
        const sf_count_t base = whence == SEEK_CUR ? position_ : whence == SEEK_END ? end_ : 0;
        if (base + offset < 0) return -1;
        return position_ = base + offset;
    }

    sf_count_t write(const void* p, sf_count_t n)
    {
        const auto* bytes = static_cast<const unsigned char*>(p);
        const size_t at = size_t(position_);
        if (at < header_end_) {
            if (at + size_t(n) > header_end_) return failed(EINVAL);
            if (written_header_.size() < at + size_t(n)) written_header_.resize(at + size_t(n));
            std::memcpy(written_header_.data() + at, bytes, size_t(n));
        } else if (fd_ >= 0 && (position_ != sent_ || !send(bytes, size_t(n)))) {
            return failed(error_ ? error_ : EINVAL);
        }
        position_ += n;
        end_ = std::max(end_, position_);
        return n;
    }

    bool send(const unsigned char* p, size_t n) { return send_at(p, n, -1); }

    // At `offset`; where the descriptor stands, in order, when it is -1.
    bool send_at(const unsigned char* p, size_t n, off_t offset)
    {
        while (n > 0) {
            const ssize_t done = offset < 0 ? ::write(fd_, p, n) : ::pwrite(fd_, p, n, offset);
            // A signal the renderer ends on never comes back here.
            if (done < 0 && errno == EINTR) continue;
            if (done <= 0) {
                error_ = done < 0 ? errno : EIO;
                return false;
            }
            p += done;
            n -= size_t(done);
            if (offset < 0) sent_ += done;
            else offset += done;
        }
        return true;
    }

    sf_count_t failed(int err)
    {
        error_ = err;
        return 0;
    }

    int fd_;
    bool seekable_;
    std::vector<unsigned char> final_header_;    // sent first, or last over the first
    size_t header_end_;                          // where the header's bytes end
    std::vector<unsigned char> written_header_;  // libsndfile's writes into them
    sf_count_t position_ = 0;                    // where libsndfile writes next
    sf_count_t end_ = 0;                         // the furthest it has written
    sf_count_t sent_ = 0;                        // bytes that went to the descriptor
    int error_ = 0;
};

SNDFILE* open_wav(Stream& stream, int rate)
{
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = 2;
    info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    SNDFILE* file = sf_open_virtual(Stream::io(), SFM_WRITE, &info, &stream);
    // No PEAK chunk: it holds a time stamp, and equal renders should give
    // equal files.
    if (file) sf_command(file, SFC_SET_ADD_PEAK_CHUNK, nullptr, SF_FALSE);
    return file;
}

// The header libsndfile ends a WAV of `frames` frames with: the frames go
// nowhere, and cost no copy (libsndfile hands native floats straight on).
std::vector<unsigned char> final_header(int rate, long long frames, size_t block_frames)
{
    Stream dry(-1, {});
    SNDFILE* file = open_wav(dry, rate);
    if (!file) throw RenderFailure(std::string("cannot make a WAV header: ") + sf_strerror(nullptr));
    dry.first_header_written();
    const std::vector<float> silence(block_frames * 2, 0.0f);
    for (long long left = frames; left > 0;) {
        const sf_count_t n = sf_count_t(std::min<long long>(left, (long long)block_frames));
        sf_writef_float(file, silence.data(), n);
        left -= n;
    }
    sf_close(file);
    return dry.written_header();
}

}  // namespace

// What Output does, on the file it names.
class OutputFile {
  public:
    // Refuses what cannot or must not be written, before any work is done.
    // Nothing is written to, or cut from, the output until start().
    explicit OutputFile(const std::string& path) : path_(path)
    {
        if (path == "-") {
            take_open(copy_of(STDOUT_FILENO));
            return;
        }
        if (path.back() == '/') throw BadInvocation("cannot write " + path_ + ": a name ending in / is a folder");
        bool in_proc = false;
        target_ = follow_links(path, in_proc);
        if (in_proc) {
            // /dev/stdout and /dev/fd/N name a descriptor already open: it is
            // used as it is, whoever may open its file by name. Another
            // process's, in /proc, can only be opened.
            const int fd = own_descriptor(target_);
            take_open(fd >= 0 ? copy_of(fd) : open_by_name(target_));
            return;
        }
        struct stat st;
        const bool exists = stat(target_.c_str(), &st) == 0;
        if (!exists && errno != ENOENT) cannot_write(errno);
        if (exists && !S_ISREG(st.st_mode)) {
            // A pipe, a FIFO or a device is written to.
            if (S_ISDIR(st.st_mode)) cannot_write(EISDIR);
            take_open(open_by_name(target_));
            return;
        }
        check_wav_name(target_);
        if (exists) {
            if (faccessat(AT_FDCWD, target_.c_str(), W_OK, AT_EACCESS) != 0) cannot_write(errno);
            if (is_file_of(st, STDERR_FILENO)) refuse_stderr();
            // Renamed over, the file that stdout writes to would take the
            // summary away with it.
            to_stdout_ = is_file_of(st, STDOUT_FILENO);
        }
        check_folder(exists ? &st : nullptr);
        if (exists) {
            mode_ = st.st_mode & 07777;
        } else {
            const mode_t mask = umask(0);
            umask(mask);
            mode_ = 0666 & ~mask;
        }
        open_temporary();
    }

    ~OutputFile()
    {
        if (file_) sf_close(file_);
        if (emptied_) {
            signals::Held held;
            [[maybe_unused]] const int emptied = ftruncate(fd_, 0);
            signals::empty_on_signal(-1);
        }
        if (fd_ >= 0) close(fd_);
        if (!temp_.empty()) {
            signals::Held held;
            unlink(temp_.c_str());
            signals::remove_on_signal(nullptr);
        }
    }

    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    // Whether the WAV goes to the file that stdout writes to.
    bool is_stdout() const { return to_stdout_; }

    // The WAV header goes out here, once the messages before audio are
    // taken, for a file of `frames` frames.
    void start(int rate, long long frames)
    {
        if (in_place_) {
            // The caller's file is replaced whole, as the shell's > would,
            // only now that the render starts; a failure or a signal cuts it
            // back to empty.
            signals::empty_on_signal(fd_);
            emptied_ = true;
            if (ftruncate(fd_, 0) != 0 || lseek(fd_, 0, SEEK_SET) != 0) fail(std::strerror(errno));
        }
        stream_ = std::make_unique<Stream>(fd_, final_header(rate, frames, kBlockFrames), in_place_ || replaces_);
        file_ = open_wav(*stream_, rate);
        if (!file_) fail(sf_strerror(nullptr));
        if (!stream_->send_header()) fail(std::strerror(stream_->error()));
        block_.reserve(kBlockFrames * 2);
    }

    // The first `frames` samples of each channel, as 32-bit floats.
    void write(const double* left, const double* right, size_t frames)
    {
        for (size_t i = 0; i < frames; i++) {
            block_.push_back(float(left[i]));
            block_.push_back(float(right[i]));
        }
        if (block_.size() >= kBlockFrames * 2) flush();
    }

    void finish()
    {
        flush();
        const int rc = sf_close(file_);
        file_ = nullptr;
        if (rc != 0) fail(stream_->error() ? std::strerror(stream_->error()) : sf_error_number(rc));
        if (!stream_->header_as_sent()) fail("libsndfile ended the file with another header than the one sent");
        if (!stream_->put_final_header()) fail(std::strerror(stream_->error()));
        if (!replaces_) return;
        if (fchmod(fd_, mode_) != 0) fail(std::strerror(errno));
        if (unnamed_) name_unnamed();
        const int closed = close(fd_);
        fd_ = -1;
        if (closed != 0) fail(std::strerror(errno));
    }

    void commit()
    {
        signals::Held held;
        if (!temp_.empty()) {
            if (std::rename(temp_.c_str(), target_.c_str()) != 0) fail(std::strerror(errno));
            temp_.clear();
            signals::remove_on_signal(nullptr);
        }
        emptied_ = false;
        signals::empty_on_signal(-1);
        signals::output_kept();
    }

  private:
    // A copy of descriptor `fd`, above the standard streams.
    int copy_of(int fd) const
    {
        const int copy = fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
        if (copy < 0) cannot_write(errno);
        return copy;
    }

    int open_by_name(const std::string& path) const
    {
        const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
        if (fd < 0) cannot_write(errno);
        return fd;
    }

    // An open file the WAV goes to as it is: a regular file is written in
    // place, and must be a WAV by its own name; anything else straight
    // through.
    void take_open(int fd)
    {
        fd_ = fd;
        struct stat st;
        if (fstat(fd_, &st) != 0) cannot_write(errno);
        in_place_ = S_ISREG(st.st_mode);
        if (in_place_) check_wav_name(opened_file_name());
        const int flags = fcntl(fd_, F_GETFL);
        if (flags < 0) cannot_write(errno);
        if ((flags & O_ACCMODE) == O_RDONLY)
            throw BadInvocation("cannot write " + path_ + ": it is open for reading only");
        // A terminal or /dev/null keeps nothing that the console could mix
        // into the samples.
        if (is_file_of(st, STDERR_FILENO) && !S_ISCHR(st.st_mode)) refuse_stderr();
        to_stdout_ = is_file_of(st, STDOUT_FILENO);
        // What goes through to a pipe or a device has gone.
        if (!in_place_) signals::output_kept();
    }

    // The console writes to stderr: in the same file or pipe, its text
    // would land inside the samples.
    [[noreturn]] void refuse_stderr() const
    {
        throw BadInvocation("cannot write " + path_ + ": it is stderr, where the console goes");
    }

    static bool is_file_of(const struct stat& st, int fd)
    {
        struct stat theirs;
        return fstat(fd, &theirs) == 0 && st.st_dev == theirs.st_dev && st.st_ino == theirs.st_ino;
    }

    // The descriptor of this process that a name in /proc stands for, or -1.
    static int own_descriptor(const std::string& path)
    {
        char* real = realpath(folder_of(path).c_str(), nullptr);
        const std::string folder = real ? real : "";
        std::free(real);
        const std::string process = "/proc/" + std::to_string(getpid());
        const bool own = folder == process + "/fd" ||
                         (folder.rfind(process + "/task/", 0) == 0 && folder.size() > 3 &&
                          folder.compare(folder.size() - 3, 3, "/fd") == 0);
        const std::string name = path.substr(path.find_last_of('/') + 1);
        if (!own || name.empty() || name.size() > 9 ||
            !std::all_of(name.begin(), name.end(), [](unsigned char c) { return std::isdigit(c) != 0; }))
            return -1;
        return std::atoi(name.c_str());
    }

    // The name of the regular file that the open descriptor writes to.
    std::string opened_file_name() const
    {
        const std::string link = "/proc/self/fd/" + std::to_string(fd_);
        std::vector<char> buf(PATH_MAX + 1);
        const ssize_t n = readlink(link.c_str(), buf.data(), buf.size() - 1);
        return n > 0 ? std::string(buf.data(), size_t(n)) : path_;
    }

    // The file is replaced by a new one made beside it and renamed over it:
    // its folder must let that happen. `st`: the file there now, if any.
    void check_folder(const struct stat* st) const
    {
        const std::string folder = folder_of(target_);
        if (faccessat(AT_FDCWD, folder.c_str(), W_OK | X_OK, AT_EACCESS) != 0) {
            const int err = errno;
            std::string why = "cannot write " + path_ + ": its folder " + folder + ": " + std::strerror(err);
            if (err == EACCES || err == EROFS) why += "; the file is made anew there and renamed into place";
            throw BadInvocation(why);
        }
        struct stat dir;
        // In a sticky folder (as /tmp) only the file's owner, the folder's
        // owner or root may rename over a file.
        const uid_t me = geteuid();
        if (st && stat(folder.c_str(), &dir) == 0 && (dir.st_mode & S_ISVTX) && me != 0 && me != st->st_uid &&
            me != dir.st_uid)
            throw BadInvocation("cannot write " + path_ +
                                ": in a sticky folder only the file's owner, the folder's owner or root may replace it");
    }

    // The file is written without a name beside the target (O_TMPFILE),
    // where the file system allows it, so that a render killed outright
    // leaves nothing; it is named just before the rename. Elsewhere a named
    // temporary file, which a caught signal removes.
    void open_temporary()
    {
        std::string name = temporary_name();  // refuses a name too long for one
        replaces_ = true;
        if (access("/proc/self/fd", X_OK) == 0) {
            fd_ = open(folder_of(target_).c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
            if (fd_ >= 0) {
                unnamed_ = true;
                return;
            }
        }
        signals::Held held;
        fd_ = mkstemp(name.data());
        if (fd_ < 0) cannot_write(errno);
        temp_ = name;
        signals::remove_on_signal(temp_.c_str());
    }

    // Links the unnamed file in under a free temporary name, which a caught
    // signal removes until the rename.
    void name_unnamed()
    {
        const std::string proc = "/proc/self/fd/" + std::to_string(fd_);
        std::random_device random;
        signals::Held held;
        for (int tries = 0; tries < 100; tries++) {
            std::string name = temporary_name();
            for (size_t i = name.size() - 6; i < name.size(); i++) name[i] = kNameCharacters[random() % 62];
            if (linkat(AT_FDCWD, proc.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
                temp_ = name;
                unnamed_ = false;
                signals::remove_on_signal(temp_.c_str());
                return;
            }
            if (errno != EEXIST) fail(std::strerror(errno));
        }
        fail("no free temporary name");
    }

    static constexpr const char kNameCharacters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

    static std::string folder_of(const std::string& path)
    {
        const size_t slash = path.find_last_of('/');
        return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    }

    // The path with its symbolic links followed to the name they end at,
    // which need not exist yet. A name in /proc (/dev/stdout and /dev/fd/N
    // end there) stands for a file that is already open: `in_proc` says so,
    // and the name is kept as it is.
    std::string follow_links(std::string path, bool& in_proc) const
    {
        for (int hops = 0; hops < 40; hops++) {
            char* folder = realpath(folder_of(path).c_str(), nullptr);
            in_proc = folder && std::strncmp(folder, "/proc/", 6) == 0;
            std::free(folder);
            if (in_proc) return path;
            struct stat st;
            if (lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
            std::vector<char> buf(PATH_MAX + 1);
            const ssize_t n = readlink(path.c_str(), buf.data(), buf.size() - 1);
            if (n < 0) cannot_write(errno);
            std::string target(buf.data(), size_t(n));
            const size_t slash = path.find_last_of('/');
            if (target[0] != '/' && slash != std::string::npos) target = path.substr(0, slash + 1) + target;
            path = target;
        }
        cannot_write(ELOOP);
    }

    // Only WAV is written: a name that promises another format is refused
    // rather than filled with WAV data.
    void check_wav_name(const std::string& file) const
    {
        const std::string name = file.substr(file.find_last_of('/') + 1);
        std::string ext = name.size() >= 4 ? name.substr(name.size() - 4) : "";
        for (char& c : ext) c = char(std::tolower(static_cast<unsigned char>(c)));
        if (ext != ".wav") throw BadInvocation("cannot write " + path_ + ": the file is WAV; name it *.wav");
    }

    // ".NAME.XXXXXX" beside the target, NAME cut short where the whole would
    // not fit the file system's longest name.
    std::string temporary_name() const
    {
        const std::string dir = folder_of(target_);
        const std::string name = target_.substr(target_.find_last_of('/') + 1);
        const long longest = pathconf(dir.c_str(), _PC_NAME_MAX);
        const size_t fits = longest > 0 ? size_t(longest) : size_t(NAME_MAX);
        if (name.size() > fits) cannot_write(ENAMETOOLONG);
        const std::string suffix = ".XXXXXX";
        return dir + "/." + name.substr(0, std::min(name.size(), fits - suffix.size() - 1)) + suffix;
    }

    void flush()
    {
        const sf_count_t frames = sf_count_t(block_.size() / 2);
        if (frames > 0 && sf_writef_float(file_, block_.data(), frames) != frames)
            fail(stream_->error() ? std::strerror(stream_->error()) : sf_strerror(file_));
        block_.clear();
    }

    [[noreturn]] void cannot_write(int err) const
    {
        // A full disk is a failure of the render, not of the command line.
        const std::string why = "cannot write " + path_ + ": " + std::strerror(err);
        if (err == ENOSPC || err == EDQUOT || err == EIO) throw RenderFailure(why);
        throw BadInvocation(why);
    }
    [[noreturn]] void fail(const std::string& why) const { throw RenderFailure("cannot write " + path_ + ": " + why); }

    std::string path_;    // as given
    std::string target_;  // the file it names, links followed
    std::string temp_;    // the named temporary file, while there is one
    bool replaces_ = false;  // written to a file of its own, renamed over the target
    bool unnamed_ = false;   // that file has no name yet
    bool in_place_ = false;  // written to the caller's open regular file
    bool emptied_ = false;   // that file is cut, to be emptied again unless committed
    bool to_stdout_ = false;
    mode_t mode_ = 0;
    int fd_ = -1;
    std::unique_ptr<Stream> stream_;
    SNDFILE* file_ = nullptr;
    std::vector<float> block_;
};

Output::Output(const std::string& path) : file_(std::make_unique<OutputFile>(path)) {}
Output::~Output() = default;
bool Output::is_stdout() const { return file_->is_stdout(); }
void Output::start(int rate, long long frames) { file_->start(rate, frames); }
void Output::write(const double* left, const double* right, std::size_t frames) { file_->write(left, right, frames); }
void Output::finish() { file_->finish(); }
void Output::commit() { file_->commit(); }
