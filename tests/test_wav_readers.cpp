// The files the real velmor binary writes, opened by an independent reader (libsndfile): format,
// channels, rate and frame count as asked, and the same samples as the bytes say. Covers whole
// runs, an open-ended run, runs stopped by SIGINT, SIGTERM or SIGHUP, runs killed at any moment, a
// named pipe and the wait for its reader, a disk that fills and a file-size limit.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sndfile.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include <gtest/gtest.h>

#include "support.hpp"

namespace {

using namespace velmor_test;

constexpr std::uint32_t unknown_size = 0xFFFFFFFF;
constexpr const char* border = "            ......................................................\n";

std::uint32_t le32(const std::vector<std::uint8_t>& b, std::size_t at) {
    return std::uint32_t(b[at]) | std::uint32_t(b[at + 1]) << 8 | std::uint32_t(b[at + 2]) << 16 |
           std::uint32_t(b[at + 3]) << 24;
}

std::uint64_t le64(const std::vector<std::uint8_t>& b, std::size_t at) {
    return std::uint64_t(le32(b, at)) | std::uint64_t(le32(b, at + 4)) << 32;
}

std::size_t count_of(const std::string& text, const std::string& piece) {
    std::size_t n = 0;
    for (std::size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++n;
    return n;
}

// What libsndfile makes of a file: its info record and every frame it could read.
struct SndRead {
    bool opened = false;
    std::string error;
    SF_INFO info{};
    std::vector<std::int16_t> samples;     // interleaved left, right
};

void read_all(SNDFILE* f, SndRead& r) {
    std::vector<std::int16_t> chunk(2 * 4096);
    for (sf_count_t n; (n = sf_readf_short(f, chunk.data(), 4096)) > 0;)
        r.samples.insert(r.samples.end(), chunk.begin(), chunk.begin() + 2 * n);
    sf_close(f);
}

SndRead sndfile_read(const std::filesystem::path& p) {
    SndRead r;
    SNDFILE* f = sf_open(p.c_str(), SFM_READ, &r.info);
    r.opened = f != nullptr;
    if (!f) {
        r.error = sf_strerror(nullptr);
        return r;
    }
    read_all(f, r);
    return r;
}

// The same from bytes in memory, for what came out of a pipe.
struct Memory {
    const std::vector<std::uint8_t>* bytes;
    sf_count_t at = 0;
};

SndRead sndfile_read(const std::vector<std::uint8_t>& bytes) {
    static SF_VIRTUAL_IO io{
        [](void* m) -> sf_count_t { return sf_count_t(static_cast<Memory*>(m)->bytes->size()); },
        [](sf_count_t offset, int whence, void* m) -> sf_count_t {
            auto* mem = static_cast<Memory*>(m);
            const sf_count_t size = sf_count_t(mem->bytes->size());
            sf_count_t to = whence == SEEK_SET ? offset : whence == SEEK_CUR ? mem->at + offset : size + offset;
            mem->at = std::clamp<sf_count_t>(to, 0, size);
            return mem->at;
        },
        [](void* out, sf_count_t count, void* m) -> sf_count_t {
            auto* mem = static_cast<Memory*>(m);
            const sf_count_t n = std::min(count, sf_count_t(mem->bytes->size()) - mem->at);
            std::memcpy(out, mem->bytes->data() + mem->at, std::size_t(n));
            mem->at += n;
            return n;
        },
        [](const void*, sf_count_t, void*) -> sf_count_t { return 0; },
        [](void* m) -> sf_count_t { return static_cast<Memory*>(m)->at; },
    };
    Memory mem{&bytes};
    SndRead r;
    SNDFILE* f = sf_open_virtual(&io, SFM_READ, &r.info, &mem);
    r.opened = f != nullptr;
    if (!f) {
        r.error = sf_strerror(nullptr);
        return r;
    }
    read_all(f, r);
    return r;
}

// libsndfile saw a 16-bit stereo 44100 Hz file of `container` with `frames` frames, read them all,
// and they are the samples that the file's bytes hold from `data_at` on.
void expect_read_as(const SndRead& r, int container, std::int64_t frames, const std::vector<std::uint8_t>& bytes,
                    std::size_t data_at) {
    ASSERT_TRUE(r.opened) << r.error;
    EXPECT_EQ(r.info.format, container | SF_FORMAT_PCM_16);
    EXPECT_EQ(r.info.channels, 2);
    EXPECT_EQ(r.info.samplerate, 44100);
    EXPECT_EQ(r.info.frames, frames);
    ASSERT_EQ(r.samples.size(), std::size_t(frames) * 2);
    ASSERT_EQ(bytes.size(), data_at + std::size_t(frames) * 4);
    for (std::size_t k = 0; k < r.samples.size(); ++k) {
        const auto raw = std::int16_t(std::uint16_t(bytes[data_at + 2 * k] | bytes[data_at + 2 * k + 1] << 8));
        ASSERT_EQ(r.samples[k], raw) << "sample " << k;
    }
}

std::vector<std::string> names_in(const TempDir& dir) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir.path)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// The temporaries beside `folder`'s out.wav.
std::vector<std::filesystem::path> temporaries_in(const std::filesystem::path& folder) {
    std::vector<std::filesystem::path> found;
    for (const auto& e : std::filesystem::directory_iterator(folder))
        if (e.path().filename().string().starts_with("out.wav.partial-")) found.push_back(e.path());
    return found;
}

// A small piece; `voices` per cluster in 4 clusters, so the long renders below can be made slow
// enough that a signal arrives in their middle.
Params piece(const std::string& duration, int voices = 1) {
    Params p;
    p.duration = duration;
    p.sinesperblock = std::to_string(voices);
    p.sineblocks = "4";
    p.variability = "1";
    return p;
}

// ---- whole runs ----------------------------------------------------------------------------

struct RunCase {
    const char* duration;
    std::int64_t frames;                   // 128 per control block
};
constexpr RunCase run_cases[] = {
    {"0.1", 34 * 128},                     // 34.45 blocks, truncated
    {"0", 0},                              // no block: the header alone
    {"-1", 0},                             // negative, fixed-length mode: no block either
    {"-0.004", 128},                       // until-end mode: the sequencer ends after one block
};

TEST(WavReaders, FinishedRunsReadBackWholly) {
    for (const RunCase& c : run_cases) {
        SCOPED_TRACE(std::string("duration ") + c.duration);
        TempDir dir;
        write_file(dir / "vl_param.txt", piece(c.duration).text());
        const RunResult run = run_velmor(dir.path, {"-f=out.wav", "-s=11"});
        ASSERT_EQ(run.status, 0) << run.out;
        const auto bytes = read_bytes(dir / "out.wav");
        ASSERT_GE(bytes.size(), 44u);
        EXPECT_EQ(le32(bytes, 4), bytes.size() - 8);
        EXPECT_EQ(le32(bytes, 40), bytes.size() - 44);
        expect_read_as(sndfile_read(dir / "out.wav"), SF_FORMAT_WAV, c.frames, bytes, 44);
        EXPECT_EQ(names_in(dir), (std::vector<std::string>{"out.wav", "vl_param.txt"}));
    }
}

// ---- runs stopped by a signal --------------------------------------------------------------

// Reads the child's output; once `bars` progress bars (one per 17 blocks) have been printed it
// sends `sig`, then reads to the end and reaps the child. A child that has not ended two minutes
// after it started is killed, so a lost signal fails the test instead of hanging it.
RunResult stop_after_bars(Running child, int bars, int sig) {
    bool sent = false;
    const RunResult r = finish_within(child, std::chrono::minutes(2), "velmor did not end after the signal",
                                      [&](const std::string& out) {
                                          if (!sent && count_of(out, "\r") >= std::size_t(bars)) {
                                              kill(child.pid, sig);
                                              sent = true;
                                          }
                                      });
    EXPECT_TRUE(!r.signalled) << "ended by signal " << (r.signalled ? r.status - 128 : 0);
    EXPECT_TRUE(sent) << "no progress bar came before the end";
    return r;
}

// The file of a stopped run: whole blocks, fewer than promised, sizes that match its length, and
// every frame readable. RF64 keeps its 32-bit sizes at 0xFFFFFFFF and gives the real ones in ds64.
void expect_stopped_file(const std::filesystem::path& p, bool rf64, std::int64_t promised_blocks) {
    const auto bytes = read_bytes(p);
    const std::size_t data_at = rf64 ? 80 : 44;
    ASSERT_GT(bytes.size(), data_at);
    const std::size_t data = bytes.size() - data_at;
    EXPECT_EQ(data % 512, 0u) << "the file does not end on a whole control block";
    EXPECT_LT(std::int64_t(data / 512), promised_blocks);
    if (rf64) {
        EXPECT_EQ(std::memcmp(bytes.data(), "RF64", 4), 0);
        EXPECT_EQ(le32(bytes, 4), unknown_size);
        EXPECT_EQ(le64(bytes, 20), bytes.size() - 8);
        EXPECT_EQ(le64(bytes, 28), data);
        EXPECT_EQ(le64(bytes, 36), data / 4);
        EXPECT_EQ(le32(bytes, 76), unknown_size);
    } else {
        EXPECT_EQ(std::memcmp(bytes.data(), "RIFF", 4), 0);
        EXPECT_EQ(le32(bytes, 4), bytes.size() - 8);
        EXPECT_EQ(le32(bytes, 40), data);
    }
    expect_read_as(sndfile_read(p), rf64 ? SF_FORMAT_RF64 : SF_FORMAT_WAV, std::int64_t(data / 4), bytes, data_at);
}

struct StopCase {
    int sig;
    int status;
    const char* duration;
    std::int64_t blocks;                   // what the header promised
    bool rf64;
};
constexpr StopCase stop_cases[] = {
    {SIGINT, 130, "100", 34453, false},
    {SIGTERM, 143, "30000", 10335937, true},  // past 8388607 blocks: an RF64 header
    {SIGHUP, 129, "100", 34453, false},        // the terminal was closed
};

TEST(WavReaders, StoppedRunsLeaveAValidShorterFile) {
    for (const StopCase& c : stop_cases) {
        SCOPED_TRACE("signal " + std::to_string(c.sig));
        TempDir dir;
        write_file(dir / "vl_param.txt", piece(c.duration, 256).text());
        const RunResult run = stop_after_bars(start_velmor(dir.path, {"-f=out.wav", "-s=5"}), 3, c.sig);
        EXPECT_EQ(run.status, c.status) << run.out;
        EXPECT_NE(run.out.find("render stopped after"), std::string::npos);
        EXPECT_TRUE(run.out.ends_with(border)) << "no closing border";
        expect_stopped_file(dir / "out.wav", c.rf64, c.blocks);
        EXPECT_EQ(names_in(dir), (std::vector<std::string>{"out.wav", "vl_param.txt"}));
    }
}

// With live output on, the stop drains the device as a normal end does: the test device (an ALSA
// file plugin over a null sink) captures every frame it was handed, and that is the file's audio.
TEST(WavReaders, StoppedLiveRunHandsOverEveryWrittenFrame) {
    const std::filesystem::path config = std::string(VELMOR_SOURCE_DIR) + "/tests/alsa/capture.conf";
    if (!std::filesystem::exists(config)) GTEST_SKIP() << "no capturing test sound device: " << config;
    TempDir dir, elsewhere;
    const auto capture = elsewhere / "capture.raw";
    write_file(dir / "vl_param.txt", piece("100", 256).text());
    const Running child = start_velmor(dir.path, {"-l", "-f=out.wav", "-s=8"},
                                       {"ALSA_CONFIG_PATH=" + config.string(), "VELMOR_TEST_CAPTURE=" + capture.string()});
    const RunResult run = stop_after_bars(child, 3, SIGINT);
    EXPECT_EQ(run.status, 130) << run.out;
    EXPECT_EQ(run.out.find("live output"), std::string::npos) << run.out;
    EXPECT_TRUE(run.out.ends_with(border)) << "no closing border";
    expect_stopped_file(dir / "out.wav", false, 34453);
    const auto file = read_bytes(dir / "out.wav");
    const auto heard = read_bytes(capture);
    ASSERT_GT(file.size(), 44u);
    EXPECT_TRUE(heard == std::vector<std::uint8_t>(file.begin() + 44, file.end()))
        << "captured " << heard.size() << " bytes, the file holds " << file.size() - 44;
}

// ---- runs killed without warning -----------------------------------------------------------

// A file whose header says how many frames it has, read whole by libsndfile: at most the last
// few seconds that came after the header's last update are not counted.
std::int64_t expect_playable_temporary(const std::filesystem::path& p) {
    const auto bytes = read_bytes(p);
    if (bytes.size() < 44) {
        ADD_FAILURE() << p << " holds no whole header (" << bytes.size() << " bytes)";
        return 0;
    }
    const std::uint64_t frames = le32(bytes, 40) / 4;
    EXPECT_EQ(le32(bytes, 4), le32(bytes, 40) + 36);
    EXPECT_EQ(frames % 128, 0u) << "the header does not count whole control blocks";
    EXPECT_GE(bytes.size(), 44 + frames * 4) << "the header promises frames that are not there";
    // The frames after the last update: fewer than one interval's worth and a stream buffer.
    EXPECT_LT(bytes.size() - 44 - frames * 4, (345 * 128 + 128) * 4 + 65536u);
    const std::vector<std::uint8_t> counted(bytes.begin(), bytes.begin() + std::ptrdiff_t(44 + frames * 4));
    SndRead r = sndfile_read(p);
    EXPECT_TRUE(r.opened) << r.error;
    EXPECT_EQ(r.info.frames, std::int64_t(frames));
    EXPECT_GE(r.samples.size(), frames * 2);
    r.samples.resize(frames * 2);
    r.info.frames = std::int64_t(frames);
    expect_read_as(r, SF_FORMAT_WAV, std::int64_t(frames), counted, 44);
    return std::int64_t(frames);
}

// Reads the child's output until `bars` progress bars have come, then kills it; or, with `bars`
// negative, kills it `after_ms` milliseconds after it was started.
void kill_run(Running child, int bars, int after_ms) {
    std::string out;
    if (bars < 0) std::this_thread::sleep_for(std::chrono::milliseconds(after_ms));
    std::array<char, 4096> buf;
    while (bars >= 0 && count_of(out, "\r") < std::size_t(bars)) {
        const ssize_t n = read(child.out, buf.data(), buf.size());
        if (n <= 0) break;
        out.append(buf.data(), std::size_t(n));
    }
    kill(child.pid, SIGKILL);
    close(child.out);
    int st = 0;
    waitpid(child.pid, &st, 0);
}

// SIGKILL cannot be caught: whenever it comes, the name holds the earlier take or the complete
// new one, and a temporary left beside it plays to within the last header update.
TEST(WavReaders, KilledAtAnyMomentTheEarlierTakeIsWholeAndTheTemporaryPlays) {
    struct Case {
        const char* when;
        int bars;                          // kill after this many progress bars, or
        int after_ms;                      // (bars < 0) this long after the start
        std::int64_t counted_at_least;     // frames that the temporary's header must count
    };
    constexpr Case cases[] = {
        {"at once", -1, 0, -1},
        {"after 1 ms", -1, 1, -1},
        {"after 2 ms", -1, 2, -1},
        {"after 5 ms", -1, 5, -1},
        {"after 10 ms", -1, 10, -1},
        {"after 30 ms", -1, 30, -1},
        {"after 100 ms", -1, 100, -1},
        {"after the first progress bar", 1, 0, 0},
        {"past the first header update", 21, 0, 345 * 128},
        {"past the second header update", 41, 0, 2 * 345 * 128},
        {"past the sixth header update", 125, 0, 6 * 345 * 128},
    };
    const std::string earlier = "an earlier take";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.when);
        TempDir dir;
        write_file(dir / "vl_param.txt", piece("100", 256).text());
        write_file(dir / "out.wav", earlier);
        kill_run(start_velmor(dir.path, {"-f=out.wav", "-s=5"}), c.bars, c.after_ms);

        const auto at_name = read_bytes(dir / "out.wav");
        EXPECT_TRUE(std::string(at_name.begin(), at_name.end()) == earlier) << "the earlier take was replaced";
        const auto temps = temporaries_in(dir.path);
        ASSERT_LE(temps.size(), 1u);
        for (const auto& t : temps) {
            const std::int64_t counted = expect_playable_temporary(t);
            EXPECT_GE(counted, c.counted_at_least);
        }
        if (c.counted_at_least >= 0) {
            EXPECT_EQ(temps.size(), 1u) << "no temporary although the run had begun";
        }
    }
}

// ---- waiting for a pipe's reader -----------------------------------------------------------

// Nobody reads the pipe yet: velmor says that it waits, and a stop signal ends the wait at once,
// with its exit status and nothing written.
TEST(WavReaders, StopWhileWaitingForThePipesReader) {
    constexpr StopCase cases[] = {{SIGINT, 130, "1", 0, false}, {SIGHUP, 129, "1", 0, false}};
    for (const StopCase& c : cases) {
        SCOPED_TRACE("signal " + std::to_string(c.sig));
        TempDir dir;
        write_file(dir / "vl_param.txt", piece(c.duration).text());
        ASSERT_EQ(mkfifo((dir / "stream.wav").c_str(), 0600), 0) << std::strerror(errno);
        const Running child = start_velmor(dir.path, {"-f=stream.wav", "-s=3"});
        const std::string announced = "waiting for a program to read stream.wav (Ctrl-C stops)\n";
        std::string out;
        std::array<char, 4096> buf;
        while (out.find('\n') == std::string::npos) {
            const ssize_t n = read(child.out, buf.data(), buf.size());
            if (n <= 0) break;
            out.append(buf.data(), std::size_t(n));
        }
        ASSERT_EQ(out, announced);
        const RunResult run = stop_after_bars(child, 0, c.sig);
        EXPECT_EQ(run.status, c.status);
        EXPECT_EQ(run.out, "") << "more than the announcement was printed";
        EXPECT_EQ(names_in(dir), (std::vector<std::string>{"stream.wav", "vl_param.txt"}));
    }
}

// ---- a named pipe --------------------------------------------------------------------------

struct PipeCase {
    const char* duration;
    std::int64_t frames;
    bool sizes_known;                      // an open-ended run cannot go back to fill them in
};
constexpr PipeCase pipe_cases[] = {
    {"-0.004", 128, false},
    {"0.1", 34 * 128, true},
};

TEST(WavReaders, NamedPipeGetsEveryFrame) {
    for (const PipeCase& c : pipe_cases) {
        SCOPED_TRACE(std::string("duration ") + c.duration);
        TempDir dir;
        write_file(dir / "vl_param.txt", piece(c.duration).text());
        const auto fifo = dir / "stream.wav";
        ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0) << std::strerror(errno);

        std::vector<std::uint8_t> got;
        std::thread reader([&] {
            const int fd = open(fifo.c_str(), O_RDONLY);
            if (fd < 0) return;
            std::array<std::uint8_t, 4096> buf;
            for (ssize_t n; (n = read(fd, buf.data(), buf.size())) > 0;) got.insert(got.end(), buf.begin(), buf.begin() + n);
            close(fd);
        });
        const RunResult run = run_velmor(dir.path, {"-f=stream.wav", "-s=3"});
        // Should velmor never have opened the pipe, this lets the reader's open return.
        if (const int fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK); fd >= 0) close(fd);
        reader.join();

        ASSERT_EQ(run.status, 0) << run.out;
        ASSERT_EQ(got.size(), 44 + std::size_t(c.frames) * 4);
        EXPECT_EQ(le32(got, 4), c.sizes_known ? got.size() - 8 : unknown_size);
        EXPECT_EQ(le32(got, 40), c.sizes_known ? got.size() - 44 : unknown_size);
        // libsndfile takes the placeholder sizes as "up to the end of the stream".
        expect_read_as(sndfile_read(got), SF_FORMAT_WAV, c.frames, got, 44);
    }
}

// A reader that takes the header and goes away: the next writes fail (EPIPE), which is reported as
// lost audio like a full disk, not a silent death by SIGPIPE.
TEST(WavReaders, ReaderLeavingThePipeIsAWriteError) {
    TempDir dir;
    write_file(dir / "vl_param.txt", piece("1").text());  // 176 KiB, more than a pipe holds
    const auto fifo = dir / "stream.wav";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0) << std::strerror(errno);
    std::thread reader([&] {
        const int fd = open(fifo.c_str(), O_RDONLY);
        if (fd < 0) return;
        std::array<std::uint8_t, 44> header;
        for (std::size_t got = 0; got < header.size();) {
            const ssize_t n = read(fd, header.data() + got, header.size() - got);
            if (n <= 0) break;
            got += std::size_t(n);
        }
        close(fd);
    });
    const RunResult run = run_velmor(dir.path, {"-f=stream.wav", "-s=3"});
    if (const int fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK); fd >= 0) close(fd);
    reader.join();
    EXPECT_EQ(run.status, 1) << run.out;
    const std::size_t at = run.out.find(std::string("could not write stream.wav: ") + std::strerror(EPIPE) + "\n");
    ASSERT_NE(at, std::string::npos) << run.out;
    EXPECT_EQ(run.out.find(border, at), std::string::npos) << "success was printed";
}

// ---- a disk that is full, a file-size limit ----------------------------------------------

// A failed write ends the run with the file's name and the system's reason, exit 1, and without
// the closing border that marks success; the next line names the temporary that holds what was
// written. Returns that name ("" if none was named).
std::string expect_write_error(const RunResult& run, const std::string& name, int error) {
    EXPECT_EQ(run.status, 1) << run.out;
    const std::string message = "could not write " + name + ": " + std::strerror(error) + "\n";
    const std::size_t at = run.out.find(message);
    if (at == std::string::npos) {
        ADD_FAILURE() << run.out;
        return "";
    }
    EXPECT_EQ(run.out.find(border, at), std::string::npos) << "success was printed";
    const std::string kept = "what was written is kept in ";
    const std::size_t k = at + message.size();
    if (run.out.compare(k, kept.size(), kept) != 0) return "";
    const std::size_t end = run.out.find('\n', k);
    EXPECT_EQ(end, run.out.size() - 1) << "more came after the message";
    return run.out.substr(k + kept.size(), end - k - kept.size());
}

TEST(WavDiskFull, DevFullFromTheStart) {
    TempDir dir;
    write_file(dir / "vl_param.txt", piece("1").text());
    EXPECT_EQ(expect_write_error(run_velmor(dir.path, {"-f=/dev/full", "-s=1"}), "/dev/full", ENOSPC), "");
}

// A 64 KiB file system holds the header and about 127 blocks; the run asks for 344.
struct SmallDisk {
    TempDir dir;
    std::filesystem::path mount_point = dir / "small";
    bool mounted = false;
    std::string why_not;
    SmallDisk() {
        std::filesystem::create_directory(mount_point);
        mounted = mount("velmor-test", mount_point.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=64k") == 0;
        if (!mounted) why_not = std::strerror(errno);
    }
    ~SmallDisk() {
        if (mounted) umount2(mount_point.c_str(), MNT_DETACH);
    }
};

// The soft file-size limit of the processes started while it lives (ulimit -f).
struct FileSizeLimit {
    rlimit before{};
    explicit FileSizeLimit(rlim_t bytes) {
        getrlimit(RLIMIT_FSIZE, &before);
        rlimit lower = before;
        lower.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &lower);
    }
    ~FileSizeLimit() { setrlimit(RLIMIT_FSIZE, &before); }
};

// The disk fills, or the file reaches the size limit, in the middle of the run: the earlier take
// at the name is untouched, and the temporary keeps the whole blocks that were written with
// sizes that match its length.
TEST(WavDiskFull, WriteErrorKeepsTheEarlierTakeAndWhatWasWritten) {
    struct Case {
        const char* what;
        int error;
        bool small_disk;                   // else a file-size limit of 100 KiB
    };
    constexpr Case cases[] = {
        {"the disk fills", ENOSPC, true},
        {"the file-size limit is reached", EFBIG, false},
    };
    const std::string earlier = "an earlier take";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SmallDisk disk;
        if (c.small_disk && !disk.mounted) {
            ADD_FAILURE() << "cannot mount a small tmpfs here (" << disk.why_not << ")";
            continue;
        }
        const std::filesystem::path folder = c.small_disk ? disk.mount_point : disk.dir / "big";
        if (!c.small_disk) std::filesystem::create_directory(folder);
        write_file(disk.dir / "vl_param.txt", piece("1").text());
        write_file(folder / "out.wav", earlier);
        const std::string name = folder.filename().string() + "/out.wav";
        RunResult run;
        {
            const FileSizeLimit limit(c.small_disk ? RLIM_INFINITY : 100 * 1024);
            run = run_velmor(disk.dir.path, {"-f=" + name, "-s=1"});
        }
        const std::string kept = expect_write_error(run, name, c.error);
        const auto at_name = read_bytes(folder / "out.wav");
        EXPECT_TRUE(std::string(at_name.begin(), at_name.end()) == earlier) << "the earlier take was replaced";
        const auto temps = temporaries_in(folder);
        ASSERT_EQ(temps.size(), 1u);
        EXPECT_EQ(disk.dir / kept, temps[0]);
        const auto bytes = read_bytes(temps[0]);
        ASSERT_GT(bytes.size(), 44u + 17 * 512) << "the failure came before the run was under way";
        EXPECT_EQ((bytes.size() - 44) % 512, 0u);
        EXPECT_EQ(le32(bytes, 4), bytes.size() - 8);
        EXPECT_EQ(le32(bytes, 40), bytes.size() - 44);
        expect_read_as(sndfile_read(temps[0]), SF_FORMAT_WAV, std::int64_t(bytes.size() - 44) / 4, bytes, 44);
    }
}

}  // namespace
