#include "output/wav.hpp"

#include "output/encoded.hpp"

#include "engine/frame.hpp"
#include "engine/numeric.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <stdio_ext.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <bit>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <algorithm>
#include <random>
#include <thread>

namespace velmor {

namespace {

void put32(std::vector<std::uint8_t>& b, std::uint32_t v) {
    for (int k = 0; k < 4; ++k) b.push_back(std::uint8_t(v >> (8 * k)));
}

void put64(std::vector<std::uint8_t>& b, std::uint64_t v) {
    put32(b, std::uint32_t(v));
    put32(b, std::uint32_t(v >> 32));
}

void put_text(std::vector<std::uint8_t>& b, const char* four) {
    for (int k = 0; k < 4; ++k) b.push_back(std::uint8_t(four[k]));
}

// "fmt " chunk (with a float file's fact chunk, which counts its frames) and the "data" tag: the
// bytes that every header of this writer shares.
void put_format_and_data_tag(std::vector<std::uint8_t>& b, WavDepth depth, std::uint32_t fact_frames) {
    const int frame = wav_frame_bytes(depth);
    const bool is_float = depth == WavDepth::float32;
    put_text(b, "fmt ");
    put32(b, is_float ? 18 : 16);
    // 1: integer PCM; 3: IEEE float, whose format chunk ends in an empty extension (its size, 0).
    for (std::uint8_t byte : {is_float ? 3 : 1, 0, kestrunix::channels, 0}) b.push_back(std::uint8_t(byte));
    put32(b, kestrunix::sample_rate);
    put32(b, std::uint32_t(kestrunix::sample_rate * frame));      // bytes per second
    for (int byte : {frame, 0, wav_bits(depth), 0}) b.push_back(std::uint8_t(byte));
    if (is_float) {
        for (int k = 0; k < 2; ++k) b.push_back(0);
        put_text(b, "fact");
        put32(b, 4);
        put32(b, fact_frames);
    }
    put_text(b, "data");
}

std::vector<std::uint8_t> riff_header(std::uint32_t riff_size, std::uint32_t data_size, WavDepth depth,
                                      std::uint32_t fact_frames) {
    std::vector<std::uint8_t> b;
    put_text(b, "RIFF");
    put32(b, riff_size);
    put_text(b, "WAVE");
    put_format_and_data_tag(b, depth, fact_frames);
    put32(b, data_size);
    return b;
}

}  // namespace

std::int32_t wav_sample24(float v) { return kestrunix::trunc_i32(double(kestrunix::clip_sample(v)) * 256.0); }

float wav_sample_float(float v) { return kestrunix::store(double(v) / 32768.0); }

std::vector<std::uint8_t> wav_header_for_frames(std::uint64_t frames, bool rf64, WavDepth depth) {
    const std::uint64_t data = frames * std::uint64_t(wav_frame_bytes(depth));
    const std::uint64_t counted = std::uint64_t(wav_header_length(depth, rf64)) - 8;  // what RIFF's size counts
    if (!rf64) return riff_header(std::uint32_t(counted + data), std::uint32_t(data), depth, std::uint32_t(frames));
    std::vector<std::uint8_t> b;
    put_text(b, "RF64");
    put32(b, wav_unknown_size);
    put_text(b, "WAVE");
    put_text(b, "ds64");
    put32(b, 28);
    put64(b, counted + data);              // file length less 8: the header bytes, then the data
    put64(b, data);
    put64(b, frames);
    put32(b, 0);                           // no table of further chunk sizes
    put_format_and_data_tag(b, depth, wav_unknown_size);
    put32(b, wav_unknown_size);
    return b;
}

std::vector<std::uint8_t> wav_header_bytes(std::int32_t block_count, WavDepth depth) {
    if (block_count == -1) return riff_header(wav_unknown_size, wav_unknown_size, depth, wav_unknown_size);
    const std::uint64_t blocks = block_count < 0 ? 0 : std::uint64_t(block_count);
    return wav_header_for_frames(blocks * kestrunix::block_frames, block_count > wav_max_riff_blocks_for(depth), depth);
}

namespace {

// ---- where the file goes ----------------------------------------------------------------------

std::string folder_of(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

std::string base_of(const std::string& path) { return path.substr(folder_of(path).size()); }

// Whether the system lets the user follow the link `st` in `folder`: in a sticky folder that
// others may write (/tmp), only a link of the user's own or of the folder's owner is followed,
// so that a link planted there by another user cannot turn the take against a file of the user's.
bool may_follow(const std::string& folder, const struct stat& link) {
    struct stat dir {};
    if (stat(folder.empty() ? "." : folder.c_str(), &dir) != 0) return true;
    if (!(dir.st_mode & S_ISVTX) || !(dir.st_mode & S_IWOTH)) return true;
    return link.st_uid == geteuid() || link.st_uid == dir.st_uid;
}

// The file that opening `path` would reach: symbolic links followed one at a time, so that the
// file a link points to is replaced and the link stays. Empty, with errno ELOOP for a loop of
// links and EACCES for a link the system would not follow.
std::optional<std::string> follow_links(std::string path) {
    for (int hop = 0; hop < 40; ++hop) {
        struct stat st {};
        if (lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
        if (!may_follow(folder_of(path), st)) {
            errno = EACCES;
            return std::nullopt;
        }
        std::array<char, PATH_MAX> link;
        const ssize_t n = readlink(path.c_str(), link.data(), link.size());
        if (n <= 0 || std::size_t(n) >= link.size()) return path;
        const std::string to(link.data(), std::size_t(n));
        path = to[0] == '/' ? to : folder_of(path) + to;
    }
    errno = ELOOP;
    return std::nullopt;
}

constexpr std::size_t temp_tag_length = 6;
constexpr std::size_t temp_hash_length = 8;
constexpr std::size_t longest_extension = 5;  // ".flac", ".opus"
// ".partial-" + the tag + the extension: what a temporary's name adds to the stem.
constexpr std::size_t temp_suffix_length = 9 + temp_tag_length + longest_extension;

// The extension of the format the name asks for, which its temporary ends in as well.
const char* temp_extension(const std::string& target) {
    switch (format_of(target)) {
    case OutputFormat::flac: return ".flac";
    case OutputFormat::ogg: return ".ogg";
    case OutputFormat::opus: return ".opus";
    case OutputFormat::wav: break;
    }
    return ".wav";
}

// 32 bits of FNV-1a over the name, as 8 hexadecimal digits.
std::string name_hash(const std::string& name) {
    std::uint32_t h = 2166136261u;
    for (char c : name) h = (h ^ std::uint8_t(c)) * 16777619u;
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (int k = 28; k >= 0; k -= 4) out += digits[(h >> k) & 15];
    return out;
}

// The part of the temporaries' names that comes from the target: its whole name ("out.wav" ->
// "out.wav"), so that the temporaries, and with them the lock, belong to that one name. Where the
// folder's longest name would not take the suffix as well, the name is cut short (at a
// character's start) and ends in "~" and a hash of the whole name instead.
std::string temp_stem(const std::string& target) {
    std::string base = base_of(target);
    const std::string folder = folder_of(target).empty() ? "." : folder_of(target);
    const long name_max = pathconf(folder.c_str(), _PC_NAME_MAX);
    const std::size_t room = name_max > long(temp_suffix_length) ? std::size_t(name_max) - temp_suffix_length : 1;
    if (base.size() > room) {
        const std::string hash = "~" + name_hash(base);
        std::size_t cut = room > hash.size() ? room - hash.size() : 0;
        while (cut > 0 && (std::uint8_t(base[cut]) & 0xC0) == 0x80) --cut;
        base.resize(cut);
        base += hash;
    }
    return base;
}

// "out.wav" -> "out.wav.partial-Xy12Ab.wav", "a.flac" -> "a.flac.partial-Xy12Ab.flac", in the
// same folder.
std::string temp_name_for(const std::string& target) {
    static constexpr char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    static std::minstd_rand pick(std::random_device{}() ^ std::uint32_t(getpid()));
    std::string tag;
    for (std::size_t k = 0; k < temp_tag_length; ++k) tag += letters[pick() % (sizeof letters - 1)];
    return folder_of(target) + temp_stem(target) + ".partial-" + tag + temp_extension(target);
}

// The temporaries of `target` in its folder (other than `own`): each is either being written by a
// run that holds its lock, or was left by a run that ended without finishing it.
void find_other_temps(WavFile& w, const std::string& own) {
    const std::string folder = folder_of(w.target).empty() ? "." : folder_of(w.target);
    const std::string prefix = temp_stem(w.target) + ".partial-";
    const std::string extension = temp_extension(w.target);
    const std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(folder.c_str()), closedir);
    if (!dir) return;
    while (const dirent* e = readdir(dir.get())) {
        const std::string n = e->d_name;
        if (n.size() != prefix.size() + temp_tag_length + extension.size() || n.compare(0, prefix.size(), prefix) != 0 ||
            n.compare(n.size() - extension.size(), extension.size(), extension) != 0)
            continue;
        const std::string path = folder_of(w.target) + n;
        if (path == own) continue;
        const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) continue;
        struct stat st {};
        if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
            if (flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK) w.rival = path;
            else w.earlier_takes.push_back(path);
        }
        close(fd);
    }
}

// Gives the temporary a name in its folder. Where the system can make a file without a name, it
// gets one only once its header is written, so that no header-less file is ever left behind.
bool name_temp(WavFile& w) {
    const int fd = fileno(w.stream.get());
    for (int tries = 0; tries < 100; ++tries) {
        w.temp_name = temp_name_for(w.target);
        const std::string self = "/proc/self/fd/" + std::to_string(fd);
        if (linkat(AT_FDCWD, self.c_str(), AT_FDCWD, w.temp_name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
            w.linked = true;
            return true;
        }
        if (errno != EEXIST) break;
    }
    w.temp_name.clear();
    return false;
}

// A new file in the target's folder: without a name where the system allows it, else under a
// fresh temporary name. Its mode is the existing file's (`keep`), or what creating the file would
// give; a file that changes owner or group loses its set-user-id and set-group-id bits, as a copy
// by cp does.
int create_temp(WavFile& w, const std::optional<struct stat>& keep) {
    const std::string folder = folder_of(w.target).empty() ? "." : folder_of(w.target);
    int fd = -1;
#if defined(__linux__) && defined(O_TMPFILE)
    // Naming it later goes through /proc, which a chroot may lack.
    if (access("/proc/self/fd", F_OK) == 0) {
        fd = open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
        // Other errors (no such folder, no permission) would stop a named file just the same.
        if (fd < 0 && errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return -1;
    }
#endif
    for (int tries = 0; fd < 0 && tries < 100; ++tries) {
        w.temp_name = temp_name_for(w.target);
        fd = open(w.temp_name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0) w.linked = true;
        else if (errno != EEXIST) break;
    }
    if (fd < 0) {
        w.temp_name.clear();
        return -1;
    }
    if (keep) {
        mode_t mode = keep->st_mode & 07777;
        struct stat made {};
        if (fstat(fd, &made) != 0 || made.st_uid != keep->st_uid || made.st_gid != keep->st_gid)
            mode &= ~mode_t(S_ISUID | S_ISGID);
        fchmod(fd, mode);
    }
    // Held until the file is closed: another run on the same name finds the temporary taken.
    // Where the system has no such locks the run goes on without.
    flock(fd, LOCK_EX | LOCK_NB);
    return fd;
}

void sleep_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// A named pipe: opening it for writing waits until a program opens it for reading. The wait is
// made of short tries, so that `wait` can end it at once instead of a restarted blocking open.
int open_pipe(const std::string& name, const WavWait* wait) {
    int fd = open(name.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0 && errno == ENXIO && wait && wait->announce) wait->announce(name);
    for (; fd < 0 && errno == ENXIO; fd = open(name.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) {
        if (wait && wait->stopped && wait->stopped()) {
            errno = EINTR;
            return -1;
        }
        sleep_ms(20);
        errno = ENXIO;
    }
    if (fd >= 0) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

std::unique_ptr<WavFile> with_stream(std::FILE* f, const std::string& name) {
    if (!f) return nullptr;
    auto w = std::make_unique<WavFile>();
    w->stream.reset(f);
    w->name = name;
    return w;
}

}  // namespace

WavFile::~WavFile() {
    if (stream && linked && !temp_name.empty()) unlink(temp_name.c_str());
}

int wav_check_target(const std::string& name) {
    const std::optional<std::string> target = follow_links(name);
    // A loop of links is told for what it is when the output is opened.
    if (!target) return errno == ELOOP ? 0 : errno;
    struct stat st {};
    if (stat(target->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
    if (faccessat(AT_FDCWD, target->c_str(), W_OK, AT_EACCESS) != 0) return errno;
    const std::string folder = folder_of(*target).empty() ? "." : folder_of(*target);
    struct stat dir {};
    if (stat(folder.c_str(), &dir) != 0) return 0;
    // The new take is made beside the file and renamed over it.
    if (faccessat(AT_FDCWD, folder.c_str(), W_OK | X_OK, AT_EACCESS) != 0) return errno;
    // In a sticky folder (/tmp) only the file's or the folder's owner may replace the file; the
    // superuser is left to the system.
    const uid_t me = geteuid();
    if ((dir.st_mode & S_ISVTX) && me != 0 && st.st_uid != me && dir.st_uid != me) return EPERM;
    return 0;
}

std::unique_ptr<WavFile> wav_open(const std::string& name, const WavWait* wait) {
    const std::optional<std::string> target = follow_links(name);
    if (!target) return nullptr;
    struct stat st {};
    if (stat(name.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
        if (S_ISDIR(st.st_mode)) {
            errno = EISDIR;
            return nullptr;
        }
        if (S_ISFIFO(st.st_mode)) {
            const int fd = open_pipe(name, wait);
            std::FILE* f = fd < 0 ? nullptr : fdopen(fd, "wb");
            if (fd >= 0 && !f) close(fd);
            return with_stream(f, name);
        }
        // A character device (a terminal, /dev/null) takes the stream; a disk or a socket does not.
        if (!S_ISCHR(st.st_mode)) {
            errno = EINVAL;
            return nullptr;
        }
        return with_stream(std::fopen(name.c_str(), "wb"), name);
    }
    if (base_of(*target).empty()) {
        errno = ENOENT;
        return nullptr;
    }
    // Found now, not at the rename after the whole render.
    const std::string folder = folder_of(*target).empty() ? "." : folder_of(*target);
    if (const long name_max = pathconf(folder.c_str(), _PC_NAME_MAX); name_max > 0 && base_of(*target).size() > std::size_t(name_max)) {
        errno = ENAMETOOLONG;
        return nullptr;
    }
    std::optional<struct stat> keep;
    if (stat(target->c_str(), &st) == 0) keep = st;
    WavFile probe;
    probe.target = *target;
    const int fd = create_temp(probe, keep);
    if (fd < 0) return nullptr;
    std::FILE* f = fdopen(fd, "wb");
    if (!f) {
        if (probe.linked) unlink(probe.temp_name.c_str());
        close(fd);
        return nullptr;
    }
    // A disk file takes 128 blocks at a time rather than the stream's few kilobytes: fewer
    // system calls for a file that is written far faster than it plays.
    constexpr std::size_t buffer_bytes = std::size_t(1) << 16;
    auto w = with_stream(f, name);
    w->buffer = std::make_unique<char[]>(buffer_bytes);
    std::setvbuf(f, w->buffer.get(), _IOFBF, buffer_bytes);
    w->temp_name = probe.temp_name;
    w->target = probe.target;
    w->linked = probe.linked;
    return w;
}

namespace {

bool fits_riff(std::uint64_t frames, WavDepth depth) {
    return frames * std::uint64_t(wav_frame_bytes(depth)) + std::uint64_t(wav_header_length(depth, false) - 8) <=
           0xFFFFFFFFull;
}

// The header for what has been written: the real sizes where they fit the header, else the
// placeholders that readers take as "to the end".
std::vector<std::uint8_t> header_now(const WavFile& w) {
    if (w.rf64 || fits_riff(w.frames_written, w.depth)) return wav_header_for_frames(w.frames_written, w.rf64, w.depth);
    return wav_header_bytes(-1, w.depth);
}

void record_error(WavFile& w) {
    if (w.error == 0) w.error = errno != 0 ? errno : EIO;
}

// Flushes the stream; a failure is recorded with the reason of that very flush.
bool flush(WavFile& w) {
    errno = 0;
    if (std::fflush(w.stream.get()) != 0) record_error(w);
    return wav_check(w);
}

// Puts the sizes of what has been written into the header, behind the frames themselves: a reader
// never finds the header promising frames that are not yet in the file.
void update_header(WavFile& w) {
    if (!flush(w)) return;
    const std::vector<std::uint8_t> h = header_now(w);
    errno = 0;
    if (pwrite(fileno(w.stream.get()), h.data(), h.size(), 0) != ssize_t(h.size())) record_error(w);
    w.header_frames = w.frames_written;
#if defined(__linux__)
    // Starts the disk on what is written so far, without waiting for it: the fsync before the
    // rename then has little left to wait for, and a machine that loses power keeps more.
    // Failures show at that fsync.
    sync_file_range(fileno(w.stream.get()), 0, 0, SYNC_FILE_RANGE_WRITE);
#endif
}

}  // namespace

void wav_claim(WavFile& w) {
    if (w.target.empty()) return;
    // The folder's lock, held for the few calls that name the temporary and look for others:
    // two runs that claim the name at once do it one after the other, so the second finds the
    // first. Where the folder cannot be locked the run goes on without.
    const std::string folder = folder_of(w.target).empty() ? "." : folder_of(w.target);
    const int dir = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // Some other program might hold it for long: after a second the run goes on without.
    bool locked = false;
    for (int tries = 0; dir >= 0 && !locked && tries < 1000; ++tries) {
        locked = flock(dir, LOCK_EX | LOCK_NB) == 0;
        if (!locked && errno != EWOULDBLOCK) break;
        if (!locked) sleep_ms(1);
    }
    if (!w.linked && flush(w) && !name_temp(w)) record_error(w);
    if (w.linked) {
        find_other_temps(w, w.temp_name);
        // Another run writes this very file: this one gives way before it renders anything.
        if (!w.rival.empty()) {
            unlink(w.temp_name.c_str());
            w.temp_name.clear();
            w.linked = false;
        }
    }
    if (dir >= 0) close(dir);
}

void wav_write_header(WavFile& w, std::int32_t block_count) {
    w.rf64 = block_count > wav_max_riff_blocks_for(w.depth);
    if (!w.target.empty()) {
        // Sized for no frame: whenever the run ends, the header never claims more than is there.
        w.header_frames = 0;
        const std::vector<std::uint8_t> h = wav_header_for_frames(0, w.rf64, w.depth);
        std::fwrite(h.data(), 1, h.size(), w.stream.get());
        wav_claim(w);
        return;
    }
    if (block_count == -1) w.header_frames.reset();
    else w.header_frames = block_count < 0 ? 0 : std::uint64_t(block_count) * kestrunix::block_frames;
    const std::vector<std::uint8_t> h = wav_header_bytes(block_count, w.depth);
    std::fwrite(h.data(), 1, h.size(), w.stream.get());
}

namespace {

// Counts what was appended; a temporary's header follows about every second.
void written(WavFile& w, std::size_t frames) {
    w.frames_written += frames;
    if (w.linked && w.error == 0 && w.frames_written - w.header_frames.value_or(0) >= wav_sync_frames) update_header(w);
}

}  // namespace

void wav_write_block(const std::int16_t* samples, std::size_t frames, WavFile& w) {
    if (w.encoded) return;
    if constexpr (std::endian::native == std::endian::little) {
        // The samples' own bytes are the file's, low byte first.
        std::fwrite(samples, 1, wav_bytes_per_frame * frames, w.stream.get());
    } else {
        constexpr std::size_t chunk = kestrunix::block_frames;
        std::array<std::uint8_t, wav_bytes_per_block> bytes;
        for (std::size_t done = 0; done < frames;) {
            const std::size_t n = frames - done < chunk ? frames - done : chunk;
            for (std::size_t k = 0; k < kestrunix::channels * n; ++k) {
                const auto v = std::uint16_t(samples[kestrunix::channels * done + k]);
                bytes[2 * k] = std::uint8_t(v & 0xFF);
                bytes[2 * k + 1] = std::uint8_t(v >> 8);
            }
            std::fwrite(bytes.data(), 1, wav_bytes_per_frame * n, w.stream.get());
            done += n;
        }
    }
    written(w, frames);
}

void wav_write_floats(const float* samples, std::size_t frames, WavFile& w) {
    if (w.encoded) return;
    if (w.depth == WavDepth::pcm16) {
        std::array<std::int16_t, kestrunix::block_samples> ints;
        for (std::size_t done = 0; done < frames;) {
            const std::size_t n = std::min(frames - done, std::size_t(kestrunix::block_frames));
            for (std::size_t k = 0; k < kestrunix::channels * n; ++k)
                ints[k] = kestrunix::trunc16(kestrunix::clip_sample(samples[kestrunix::channels * done + k]));
            wav_write_block(ints.data(), n, w);
            done += n;
        }
        return;
    }
    constexpr std::size_t chunk = kestrunix::block_frames;
    std::array<std::uint8_t, kestrunix::block_samples * 4> bytes;
    const std::size_t width = std::size_t(wav_frame_bytes(w.depth)) / kestrunix::channels;
    for (std::size_t done = 0; done < frames;) {
        const std::size_t n = frames - done < chunk ? frames - done : chunk;
        for (std::size_t k = 0; k < kestrunix::channels * n; ++k) {
            const float v = samples[kestrunix::channels * done + k];
            std::uint32_t word;
            if (w.depth == WavDepth::pcm24) {
                word = std::uint32_t(wav_sample24(v));
            } else {
                const float f = wav_sample_float(v);
                std::memcpy(&word, &f, sizeof word);
            }
            for (std::size_t b = 0; b < width; ++b) bytes[width * k + b] = std::uint8_t(word >> (8 * b));
        }
        std::fwrite(bytes.data(), 1, width * kestrunix::channels * n, w.stream.get());
        done += n;
    }
    written(w, frames);
}

bool wav_check(WavFile& w) {
    if (w.error == 0 && std::ferror(w.stream.get())) record_error(w);
    return w.error == 0;
}

namespace {

// After a failed write: the temporary keeps the whole blocks that reached the disk, and a header
// that says so where the disk still takes it. One that holds not even its header is removed.
void keep_what_was_written(WavFile& w) {
    // Whatever the stream still holds goes out (or fails to) before the file is cut; what fails
    // is dropped, so that closing the stream writes nothing behind the cut. The file is cut through
    // the stream's own descriptor while it is open: a second descriptor made with dup does not
    // outlive the stream in every build (WebAssembly under node).
    std::FILE* f = w.stream.get();
    std::fflush(f);
    __fpurge(f);
    const int fd = fileno(f);
    struct stat st {};
    const std::uint64_t header = std::uint64_t(wav_header_length(w.depth, w.rf64));
    const std::uint64_t block_bytes = std::uint64_t(wav_frame_bytes(w.depth)) * kestrunix::block_frames;
    if (fstat(fd, &st) != 0 || std::uint64_t(st.st_size) < header || !w.linked) {
        std::fclose(w.stream.release());
        if (w.linked) unlink(w.temp_name.c_str());
        w.temp_name.clear();
        return;
    }
    w.frames_written = (std::uint64_t(st.st_size) - header) / block_bytes * kestrunix::block_frames;
    if (ftruncate(fd, off_t(header + w.frames_written * std::uint64_t(wav_frame_bytes(w.depth)))) == 0) {
        const std::vector<std::uint8_t> h = header_now(w);
        [[maybe_unused]] const ssize_t n = pwrite(fd, h.data(), h.size(), 0);
    }
    std::fclose(w.stream.release());
}

// An encoder's take that failed: no whole frames to cut to, so the temporary goes.
void remove_temp(WavFile& w) {
    std::FILE* f = w.stream.get();
    std::fflush(f);
    __fpurge(f);
    std::fclose(w.stream.release());
    if (w.linked && !w.temp_name.empty()) unlink(w.temp_name.c_str());
    w.temp_name.clear();
    w.linked = false;
}

bool close_temp(WavFile& w) {
    if (!w.encoded && wav_check(w) && w.header_frames != w.frames_written) update_header(w);
    if (flush(w) && fsync(fileno(w.stream.get())) != 0) record_error(w);
    if (w.error != 0) {
        if (w.encoded) remove_temp(w);
        else keep_what_was_written(w);
        return false;
    }
    errno = 0;
    if (std::fclose(w.stream.release()) != 0) record_error(w);
    if (w.error == 0 && std::rename(w.temp_name.c_str(), w.target.c_str()) != 0) record_error(w);
    if (w.error != 0) {
        if (w.encoded && w.linked && !w.temp_name.empty()) unlink(w.temp_name.c_str());
        if (w.encoded) w.temp_name.clear();
        return false;
    }
    w.temp_name.clear();
    // The new name is on disk only once the folder is: a power loss right after the rename could
    // otherwise bring back the earlier take, or no file at all.
    const std::string folder = folder_of(w.target).empty() ? "." : folder_of(w.target);
    if (const int dir = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
        fsync(dir);
        close(dir);
    }
    return true;
}

}  // namespace

bool wav_close(WavFile& w) {
    if (!w.stream) return w.error == 0;
    if (!w.target.empty()) return close_temp(w);
    std::FILE* f = w.stream.get();
    if (!w.encoded && w.header_frames != w.frames_written && (w.rf64 || fits_riff(w.frames_written, w.depth)) && wav_check(w) &&
        flush(w) && std::fseek(f, 0, SEEK_SET) == 0) {
        const std::vector<std::uint8_t> h = wav_header_for_frames(w.frames_written, w.rf64, w.depth);
        std::fwrite(h.data(), 1, h.size(), f);
    }
    flush(w);
    errno = 0;
    if (std::fclose(w.stream.release()) != 0) record_error(w);
    return w.error == 0;
}

}  // namespace velmor
