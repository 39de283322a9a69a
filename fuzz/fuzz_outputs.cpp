// libFuzzer target for the output paths: a name, a format, a rate and a depth, a length and a
// writer that fails at its n-th write, all from the input. Into a folder of its own the take must come out
// whole at its name with no temporary beside it, or be refused with a reason, the folder as it
// was; into the failing writer a run must fail with that writer's reason and never claim success.
#include <dirent.h>
#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "engine/format.hpp"
#include "output/encoded.hpp"
#include "output/wav.hpp"

namespace {

void require(bool ok, const char* what) {
    if (ok) return;
    std::fprintf(stderr, "outputs: %s\n", what);
    std::abort();
}

const std::string& folder() {
    static const std::string made = [] {
        std::string pattern = "/tmp/velmor-fuzz-outputs-XXXXXX";
        require(mkdtemp(pattern.data()) != nullptr, "no folder to write in");
        return pattern;
    }();
    return made;
}

std::vector<std::string> entries() {
    std::vector<std::string> names;
    DIR* d = opendir(folder().c_str());
    require(d != nullptr, "the folder is gone");
    while (const dirent* e = readdir(d))
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
    closedir(d);
    return names;
}

void empty_folder() {
    for (const std::string& n : entries()) unlink((folder() + "/" + n).c_str());
}

// A writer whose `fail_at`-th write (counting from 1; 0: none) and every one after it fail with
// ENOSPC, as a disk that fills does.
struct Failing {
    unsigned writes = 0, fail_at = 0;
    bool failed = false;
};

ssize_t failing_write(void* c, const char*, size_t n) {
    auto& f = *static_cast<Failing*>(c);
    ++f.writes;
    if (f.fail_at != 0 && f.writes >= f.fail_at) {
        f.failed = true;
        errno = ENOSPC;
        return -1;
    }
    return ssize_t(n);
}

constexpr int rates[] = {8000, 11025, 16000, 22050, 24000, 32000, 44100, 48000, 88200, 96000, 176400, 192000};
constexpr const char* extensions[] = {".wav", ".flac", ".ogg", ".opus", ".wav"};

struct Input {
    velmor::OutputFormat format;
    int rate;
    bool failing;
    unsigned fail_at;
    bool earlier;                          // a file at the name before the run
    int blocks;
    velmor::WavDepth depth;                // WAV any; FLAC 16 or 24; Ogg and Opus 16
    std::string name;
    std::vector<std::int16_t> frames;
    std::vector<float> floats;             // the same frames as the mix's floats, some past the clip
};

Input read_input(const std::uint8_t* data, std::size_t size) {
    std::uint8_t head[6] = {};
    for (std::size_t k = 0; k < 6 && k < size; ++k) head[k] = data[k];
    Input in;
    const int way = head[0] % 5;
    in.rate = way == 4 ? rates[head[1] % 12] : 44100;
    in.failing = head[2] & 1;
    in.earlier = head[2] & 2;
    in.fail_at = head[3];
    in.blocks = head[4] % 6;
    // The rest is the name: any bytes but the folder separator and NUL, up to the first NUL;
    // the samples follow it.
    std::size_t k = 6;
    for (; k < size && data[k] != 0 && in.name.size() < 300; ++k) in.name += data[k] == '/' ? '_' : char(data[k]);
    in.name += extensions[way];
    in.format = velmor::format_of(in.name);
    if (way == 4 && in.format != velmor::OutputFormat::wav) in.rate = 44100;
    constexpr velmor::WavDepth depths[] = {velmor::WavDepth::pcm16, velmor::WavDepth::pcm24, velmor::WavDepth::float32};
    in.depth = depths[head[5] % 3];
    if (in.format == velmor::OutputFormat::flac && in.depth == velmor::WavDepth::float32) in.depth = velmor::WavDepth::pcm24;
    if (in.format == velmor::OutputFormat::ogg || in.format == velmor::OutputFormat::opus) in.depth = velmor::WavDepth::pcm16;
    in.frames.resize(std::size_t(in.blocks) * kestrunix::block_frames * 2);
    in.floats.resize(in.frames.size());
    for (std::size_t s = 0; s < in.frames.size(); ++s) {
        const std::size_t at = k + 1 + s;
        in.frames[s] = std::int16_t(at < size ? (data[at] << 8) | data[(at * 7) % size] : int(s * 37));
        in.floats[s] = float(in.frames[s]) * (1.0f + float(head[5] >> 2) / 16.0f);
    }
    return in;
}

bool encode(const velmor::OutputFormat f, int rate) { return f != velmor::OutputFormat::wav || rate != 44100; }

// Writes the input's frames through the output `w` as the program does; true if every step held.
bool render(velmor::WavFile& w, const Input& in, std::string& reason, std::string& kept) {
    using namespace velmor;
    const std::size_t block = kestrunix::block_frames * 2;
    const bool floats = in.depth != WavDepth::pcm16;
    if (!encode(in.format, in.rate)) {
        w.depth = in.depth;
        wav_write_header(w, in.blocks);
        for (int b = 0; b < in.blocks; ++b) {
            if (floats) wav_write_floats(in.floats.data() + std::size_t(b) * block, kestrunix::block_frames, w);
            else wav_write_block(in.frames.data() + std::size_t(b) * block, kestrunix::block_frames, w);
        }
        const bool ok = wav_close(w);
        reason = std::strerror(w.error);
        // A WAV take that failed is kept, cut to whole blocks, and named to the user.
        if (!ok && !w.temp_name.empty()) kept = w.temp_name.substr(w.temp_name.rfind('/') + 1);
        return ok;
    }
    EncodeOptions options;
    options.depth = in.depth;
    if (in.format != OutputFormat::wav) options.tags = RunTags{"clusters", "a title", 7, "velmor 1.00", in.name};
    EncodedHandle e = encoded_open_with(w, in.format, 44100, encoded_rate(in.format, in.rate), 7, options, reason);
    if (!e) {
        // The output is not closed by a failed start; dropping it takes its temporary along.
        return false;
    }
    bool ok = true;
    for (int b = 0; b < in.blocks && ok; ++b)
        ok = floats ? encoded_write_floats(*e, in.floats.data() + std::size_t(b) * block, kestrunix::block_frames)
                    : encoded_write(*e, in.frames.data() + std::size_t(b) * block, kestrunix::block_frames);
    ok = encoded_close(*e) && ok;
    if (!ok) reason = encoded_error(*e);
    return ok;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace velmor;
    const Input in = read_input(data, size);
    std::string reason;
    if (in.failing) {
        Failing state;
        state.fail_at = in.fail_at;
        cookie_io_functions_t io{};
        io.write = failing_write;
        std::FILE* stream = fopencookie(&state, "wb", io);
        require(stream != nullptr, "no stream");
        std::setvbuf(stream, nullptr, _IOFBF, 512);
        WavFile w;
        w.stream.reset(stream);
        w.name = "a failing writer";
        std::string kept;
        const bool ok = render(w, in, reason, kept);
        require(!(ok && state.failed), "a run whose writes failed ended well");
        if (state.failed && !ok) require(reason == std::strerror(ENOSPC), "the failure is told with another reason");
        return 0;
    }
    empty_folder();
    const std::string path = folder() + "/" + in.name;
    if (in.earlier) {
        std::FILE* f = std::fopen(path.c_str(), "wb");
        if (f) {
            std::fputs("earlier", f);
            std::fclose(f);
        }
    }
    const std::vector<std::string> before = entries();
    bool ok = false;
    std::string kept;
    {
        std::unique_ptr<WavFile> w = wav_open(path);
        if (w) ok = render(*w, in, reason, kept);
    }
    std::vector<std::string> after = entries();
    if (!ok) {
        if (!kept.empty()) std::erase(after, kept);
        require(after == before, "a refused or failed run changed the folder");
        return 0;
    }
    require(after.size() == 1 && after[0] == in.name, "the take is not alone at its name");
    struct stat st {};
    require(stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode), "no file at the name");
    if (!encode(in.format, in.rate)) {
        require(st.st_size == wav_header_length(in.depth, false) + off_t(in.blocks) * wav_frame_bytes(in.depth) * 128,
                "the WAV file is not its header and frames");
    } else {
        SF_INFO info{};
        SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
        require(f != nullptr || in.blocks == 0, "the take does not decode");
        if (f && in.format == OutputFormat::flac && in.rate == 44100)
            require(info.frames == sf_count_t(in.blocks) * kestrunix::block_frames, "the FLAC take lost frames");
        // FLAC and Opus write their tags with the first frames: a take of none has none.
        if (f && in.format != OutputFormat::wav && in.blocks > 0) {
            std::string why;
            sf_close(f);
            f = nullptr;
            const std::optional<RunTags> t = read_run_tags(path, why);
            require(t && t->seed == 7 && t->piece == "clusters", "the tags are not read back");
            // A name that is not UTF-8 text is left out of the tags.
            const bool fits = tags_unfit(in.format, RunTags{"clusters", "a title", 7, "velmor 1.00", in.name}).empty();
            require(t->parameters_kept == fits && (!fits || t->parameters == in.name), "the parameter text is not read back");
        }
        if (f) sf_close(f);
    }
    return 0;
}
