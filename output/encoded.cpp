#include "output/encoded.hpp"

#include <sndfile.h>
#include <soxr.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "output/wav.hpp"

namespace velmor {

struct EncodedFile {
    SNDFILE* sound = nullptr;
    soxr_t resampler = nullptr;
    WavFile* out = nullptr;
    bool seekable = false;                 // the output takes seeks (a disk file, /dev/null)
    sf_count_t position = 0;               // where the encoder's next byte goes
    sf_count_t length = 0;                 // the encoder's file as far as it has written it
    bool ogg = false;                      // pages are gathered to set their serial number
    bool wav = false;                      // a WAV file through the encoder (another rate)
    std::uint32_t serial = 0;
    std::vector<std::uint8_t> page;        // the Ogg page being gathered
    std::vector<std::int16_t> resampled;
    WavDepth depth = WavDepth::pcm16;
    std::vector<float> resampled_floats;   // the resampler's output at 24 bits or float
    std::vector<std::int32_t> words;       // 24-bit samples as the library takes them
    std::vector<float> scaled;             // floats with full scale 1.0, as a float file holds them
    // Input frames since the stream last went to the file; the first block goes at once, so that
    // a run killed in its first second leaves a file with the stream's headers at least.
    std::uint64_t unflushed_frames = wav_sync_frames;
    std::string error;
};

namespace {

constexpr std::size_t channels_of_frame = 2;

int sndfile_depth(WavDepth d) {
    return d == WavDepth::pcm16 ? SF_FORMAT_PCM_16 : d == WavDepth::pcm24 ? SF_FORMAT_PCM_24 : SF_FORMAT_FLOAT;
}

int sndfile_format(OutputFormat f, WavDepth depth) {
    switch (f) {
    case OutputFormat::flac: return SF_FORMAT_FLAC | sndfile_depth(depth);
    case OutputFormat::ogg: return SF_FORMAT_OGG | SF_FORMAT_VORBIS;
    case OutputFormat::opus: return SF_FORMAT_OGG | SF_FORMAT_OPUS;
    case OutputFormat::wav: break;
    }
    return SF_FORMAT_WAV | sndfile_depth(depth);
}

// The command line of the tags' COMMENT, before the parameter text.
std::string command_line(const RunTags& t) { return "velmor -p=" + t.piece + " -s=" + std::to_string(t.seed); }

std::string tag_comment(const RunTags& t, bool with_parameters) {
    return with_parameters ? command_line(t) + "\n" + t.parameters : command_line(t);
}

// The command alone, without a line feed, where the parameter text did not fit.
bool set_tags(SNDFILE* sound, const RunTags& t, OutputFormat format) {
    const std::string title = t.title + ", seed " + std::to_string(t.seed);
    const std::string comment = tag_comment(t, tags_unfit(format, t).empty());
    return sf_set_string(sound, SF_STR_TITLE, title.c_str()) == 0 &&
           sf_set_string(sound, SF_STR_SOFTWARE, t.version.c_str()) == 0 &&
           sf_set_string(sound, SF_STR_COMMENT, comment.c_str()) == 0;
}

// ---- the encoder's file: the output's stream ---------------------------------------------------

void record_errno(EncodedFile& f) {
    if (f.out->error == 0) f.out->error = errno != 0 ? errno : EIO;
}

bool put_bytes(EncodedFile& f, const std::uint8_t* bytes, std::size_t n) {
    errno = 0;
    if (std::fwrite(bytes, 1, n, f.out->stream.get()) == n) return true;
    record_errno(f);
    return false;
}

// The CRC of Ogg pages: polynomial 0x04C11DB7, not reflected, starting from 0.
constexpr std::array<std::uint32_t, 256> ogg_crc_table = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
        std::uint32_t r = i << 24;
        for (int k = 0; k < 8; ++k) r = (r & 0x80000000u) ? (r << 1) ^ 0x04C11DB7u : r << 1;
        t[i] = r;
    }
    return t;
}();

// The library picks a stream's serial number at random; set to the run's own and the page's CRC
// made anew, the same frames give the same file.
void set_serial(std::vector<std::uint8_t>& page, std::size_t length, std::uint32_t serial) {
    for (int k = 0; k < 4; ++k) page[14 + std::size_t(k)] = std::uint8_t(serial >> (8 * k));
    for (int k = 0; k < 4; ++k) page[22 + std::size_t(k)] = 0;
    std::uint32_t crc = 0;
    for (std::size_t k = 0; k < length; ++k) crc = (crc << 8) ^ ogg_crc_table[((crc >> 24) ^ page[k]) & 0xFF];
    for (int k = 0; k < 4; ++k) page[22 + std::size_t(k)] = std::uint8_t(crc >> (8 * k));
}

// Writes out every whole page gathered so far. Anything that does not start like a page goes
// out as it is.
bool put_pages(EncodedFile& f) {
    std::vector<std::uint8_t>& p = f.page;
    while (p.size() >= 27) {
        if (std::memcmp(p.data(), "OggS", 4) != 0) {
            const bool ok = put_bytes(f, p.data(), p.size());
            p.clear();
            return ok;
        }
        const std::size_t segments = p[26];
        if (p.size() < 27 + segments) return true;
        std::size_t length = 27 + segments;
        for (std::size_t k = 0; k < segments; ++k) length += p[27 + k];
        if (p.size() < length) return true;
        set_serial(p, length, f.serial);
        if (!put_bytes(f, p.data(), length)) return false;
        p.erase(p.begin(), p.begin() + std::ptrdiff_t(length));
    }
    return true;
}

sf_count_t io_length(void* user) { return static_cast<EncodedFile*>(user)->length; }

// On a pipe or a terminal the encoder's going back (FLAC puts its totals into the stream's first
// bytes at the end) is let be: what it writes over bytes that are out already is dropped, and
// the stream stays one that is read to its end.
sf_count_t io_seek(sf_count_t offset, int whence, void* user) {
    auto& f = *static_cast<EncodedFile*>(user);
    const sf_count_t to = whence == SEEK_SET ? offset : whence == SEEK_CUR ? f.position + offset : f.length + offset;
    if (to == f.position) return to;
    // Gathered Ogg pages stand for bytes not out yet (the Ogg encoders never go back).
    if (to < 0 || to > f.length || f.ogg) return -1;
    if (f.seekable && std::fseek(f.out->stream.get(), long(to), SEEK_SET) != 0) return -1;
    f.position = to;
    return to;
}

sf_count_t io_read(void*, sf_count_t, void*) { return 0; }

sf_count_t io_write(const void* data, sf_count_t count, void* user) {
    auto& f = *static_cast<EncodedFile*>(user);
    if (f.out->error != 0 || count <= 0) return 0;
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    sf_count_t n = count;
    if (!f.seekable && f.position < f.length) {
        const sf_count_t dropped = std::min(n, f.length - f.position);
        f.position += dropped;
        bytes += dropped;
        n -= dropped;
    }
    // A WAV header on a pipe cannot get its sizes at the end: they say "to the end" instead, as
    // the WAV writer's do, rather than the library's first zeros.
    std::vector<std::uint8_t> header;
    if (n >= 44 && f.wav && !f.seekable && f.position == 0 && std::memcmp(bytes, "RIFF", 4) == 0) {
        header.assign(bytes, bytes + n);
        std::memset(header.data() + 4, 0xFF, 4);
        for (std::size_t at = 12; at + 8 <= header.size(); ++at) {
            if (std::memcmp(header.data() + at, "data", 4) == 0) {
                std::memset(header.data() + at + 4, 0xFF, 4);
                break;
            }
        }
        bytes = header.data();
    }
    if (n > 0 && f.ogg) {
        f.page.insert(f.page.end(), bytes, bytes + n);
        if (!put_pages(f)) return 0;
    } else if (n > 0 && !put_bytes(f, bytes, std::size_t(n))) {
        return 0;
    }
    f.position += n;
    if (f.position > f.length) f.length = f.position;
    return count;
}

sf_count_t io_tell(void* user) { return static_cast<EncodedFile*>(user)->position; }

SF_VIRTUAL_IO output_io() {
    SF_VIRTUAL_IO io{};
    io.get_filelen = io_length;
    io.seek = io_seek;
    io.read = io_read;
    io.write = io_write;
    io.tell = io_tell;
    return io;
}

// The real reason where the output failed, the library's text where the encoder did.
void note_failure(EncodedFile& f, const char* library_text) {
    if (!f.error.empty()) return;
    f.error = f.out->error != 0 ? std::strerror(f.out->error) : library_text;
}

bool put(EncodedFile& f, const std::int16_t* samples, std::size_t frames) {
    if (frames == 0) return true;
    if (sf_writef_short(f.sound, samples, sf_count_t(frames)) != sf_count_t(frames) || f.out->error != 0) {
        note_failure(f, sf_strerror(f.sound));
        return false;
    }
    return true;
}

// Floats of the mix at the file's depth: 24-bit samples in the top 24 bits of the library's
// 32-bit integers, or floats with full scale 1.0.
bool put_floats(EncodedFile& f, const float* samples, std::size_t frames) {
    if (frames == 0) return true;
    sf_count_t done;
    if (f.depth == WavDepth::pcm24) {
        f.words.resize(frames * channels_of_frame);
        for (std::size_t k = 0; k < f.words.size(); ++k)
            f.words[k] = std::int32_t(std::uint32_t(wav_sample24(samples[k])) << 8);
        done = sf_writef_int(f.sound, f.words.data(), sf_count_t(frames));
    } else {
        f.scaled.resize(frames * channels_of_frame);
        for (std::size_t k = 0; k < f.scaled.size(); ++k) f.scaled[k] = wav_sample_float(samples[k]);
        done = sf_writef_float(f.sound, f.scaled.data(), sf_count_t(frames));
    }
    if (done != sf_count_t(frames) || f.out->error != 0) {
        note_failure(f, sf_strerror(f.sound));
        return false;
    }
    return true;
}

// The same through the resampler, in floats on the mix's scale.
bool resample_floats(EncodedFile& f, const float* samples, std::size_t frames) {
    for (bool first = true;; first = false) {
        std::size_t used = 0, made = 0;
        const soxr_error_t e = soxr_process(f.resampler, first ? samples : nullptr, first ? frames : 0, &used,
                                            f.resampled_floats.data(), f.resampled_floats.size() / 2, &made);
        if (e) {
            note_failure(f, e);
            return false;
        }
        if (!put_floats(f, f.resampled_floats.data(), made)) return false;
        if (samples || made == 0) return true;
    }
}

// Runs `frames` input frames (none: the end of the input) through the resampler into the file.
bool resample(EncodedFile& f, const std::int16_t* samples, std::size_t frames) {
    for (bool first = true;; first = false) {
        std::size_t used = 0, made = 0;
        const soxr_error_t e = soxr_process(f.resampler, first ? samples : nullptr, first ? frames : 0,
                                            &used, f.resampled.data(), f.resampled.size() / 2, &made);
        if (e) {
            note_failure(f, e);
            return false;
        }
        if (!put(f, f.resampled.data(), made)) return false;
        // A block in gives its output in one call; at the end the resampler is drained dry.
        if (samples || made == 0) return true;
    }
}

}  // namespace

void EncodedDeleter::operator()(EncodedFile* f) const {
    if (!f) return;
    if (f->sound) sf_close(f->sound);
    if (f->resampler) soxr_delete(f->resampler);
    delete f;
}

namespace {

// Well-formed UTF-8: no stray continuation byte, no overlong form, no surrogate, nothing past
// U+10FFFF.
bool is_utf8(const std::string& text) {
    for (std::size_t k = 0; k < text.size();) {
        const auto b = std::uint8_t(text[k]);
        const std::size_t n = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
        if (n == 0 || k + n > text.size()) return false;
        std::uint32_t c = n == 1 ? b : b & (0x7F >> n);
        for (std::size_t j = 1; j < n; ++j) {
            const auto m = std::uint8_t(text[k + j]);
            if ((m >> 6) != 2) return false;
            c = (c << 6) | (m & 0x3F);
        }
        constexpr std::uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
        if (c < least[n] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return false;
        k += n;
    }
    return true;
}

}  // namespace

std::string tags_unfit(OutputFormat format, const RunTags& tags) {
    if (!is_utf8(tags.parameters)) return "is not UTF-8 text, which tags must be";
    if (format == OutputFormat::opus && tag_comment(tags, true).size() > opus_tags_limit)
        return "is longer than Opus tags hold (" + std::to_string(opus_tags_limit / 1024) + " KiB)";
    return {};
}

double default_quality(OutputFormat format) { return format == OutputFormat::opus ? 0.25 : 0.7; }

EncodedHandle encoded_open(WavFile& out, OutputFormat format, int input_rate, int rate, std::uint32_t serial,
                           std::string& reason) {
    return encoded_open_with(out, format, input_rate, rate, serial, EncodeOptions{}, reason);
}

EncodedHandle encoded_open_with(WavFile& out, OutputFormat format, int input_rate, int rate, std::uint32_t serial,
                                const EncodeOptions& options, std::string& reason) {
    EncodedHandle f(new EncodedFile);
    f->out = &out;
    out.encoded = true;
    f->seekable = lseek(fileno(out.stream.get()), 0, SEEK_CUR) >= 0;
    f->ogg = format == OutputFormat::ogg || format == OutputFormat::opus;
    f->serial = serial;
    f->wav = format == OutputFormat::wav;
    f->depth = f->ogg ? WavDepth::pcm16 : options.depth;
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = 2;
    info.format = sndfile_format(format, f->depth);
    SF_VIRTUAL_IO io = output_io();
    f->sound = sf_open_virtual(&io, SFM_WRITE, &info, f.get());
    if (!f->sound) {
        reason = out.error != 0 ? std::strerror(out.error) : sf_strerror(nullptr);
        return nullptr;
    }
    if (f->ogg) {
        double quality = options.quality.value_or(default_quality(format));
        sf_command(f->sound, SFC_SET_VBR_ENCODING_QUALITY, &quality, sizeof quality);
    }
    // Frames given as integers are stored as such (nothing to scale or clip); floats go into a
    // float file as they are, not clipped.
    if (f->depth == WavDepth::float32) sf_command(f->sound, SFC_SET_CLIPPING, nullptr, SF_FALSE);
    // A float file without the library's PEAK chunk: its layout is then the WAV writer's.
    if (f->wav && f->depth == WavDepth::float32) sf_command(f->sound, SFC_SET_ADD_PEAK_CHUNK, nullptr, SF_FALSE);
    if (options.tags && !f->wav && !set_tags(f->sound, *options.tags, format)) {
        reason = sf_strerror(f->sound);
        return nullptr;
    }
    if (rate != input_rate) {
        // Very high quality, no dither: the same frames in give the same file on every run. At
        // 24 bits or float the mix's floats are resampled, on their own scale.
        const bool floats = f->depth != WavDepth::pcm16;
        soxr_io_spec_t io = floats ? soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I) : soxr_io_spec(SOXR_INT16_I, SOXR_INT16_I);
        io.flags |= SOXR_NO_DITHER;
        if (floats) io.scale = 1.0;
        const soxr_quality_spec_t q = soxr_quality_spec(SOXR_VHQ, 0);
        soxr_error_t e = nullptr;
        f->resampler = soxr_create(double(input_rate), double(rate), 2, &e, &io, &q, nullptr);
        if (e) {
            reason = e;
            return nullptr;
        }
        if (floats) f->resampled_floats.resize(2 * 16384);
        else f->resampled.resize(2 * 16384);
    }
    wav_claim(out);
    if (out.error != 0) {
        reason = std::strerror(out.error);
        return nullptr;
    }
    return f;
}

namespace {

// As often as the WAV writer brings its header up to date (about a second of audio): a run
// killed without warning leaves a temporary that holds all but about its last second.
bool flush_now_and_then(EncodedFile& f, std::size_t frames) {
    f.unflushed_frames += frames;
    if (f.unflushed_frames < wav_sync_frames) return true;
    f.unflushed_frames = 0;
    errno = 0;
    if (std::fflush(f.out->stream.get()) == 0) return true;
    record_errno(f);
    note_failure(f, "");
    return false;
}

}  // namespace

bool encoded_write(EncodedFile& f, const std::int16_t* samples, std::size_t frames) {
    if (!f.error.empty()) return false;
    if (!(f.resampler ? resample(f, samples, frames) : put(f, samples, frames))) return false;
    return flush_now_and_then(f, frames);
}

bool encoded_write_floats(EncodedFile& f, const float* samples, std::size_t frames) {
    if (!f.error.empty()) return false;
    if (!(f.resampler ? resample_floats(f, samples, frames) : put_floats(f, samples, frames))) return false;
    return flush_now_and_then(f, frames);
}

bool encoded_close(EncodedFile& f) {
    bool ok = f.error.empty() &&
              (!f.resampler || (f.depth == WavDepth::pcm16 ? resample(f, nullptr, 0) : resample_floats(f, nullptr, 0)));
    const int closed = sf_close(f.sound);
    f.sound = nullptr;
    if (ok && (closed != 0 || f.out->error != 0)) {
        note_failure(f, sf_error_number(closed));
        ok = false;
    }
    // Bytes that never made a whole page (there are none from a sound encoder) go out as they are.
    if (ok && !f.page.empty() && !put_bytes(f, f.page.data(), f.page.size())) {
        note_failure(f, "");
        ok = false;
    }
    // A failed encoder leaves a file that must not take the name: the output is told so.
    if (!ok && f.out->error == 0) f.out->error = EIO;
    if (!wav_close(*f.out) && ok) {
        note_failure(f, "");
        ok = false;
    }
    return ok;
}

const std::string& encoded_error(const EncodedFile& f) { return f.error; }

std::optional<RunTags> read_run_tags(const std::string& name, std::string& reason) {
    SF_INFO info{};
    SNDFILE* sound = sf_open(name.c_str(), SFM_READ, &info);
    if (!sound) {
        reason = sf_strerror(nullptr);
        return std::nullopt;
    }
    const auto text = [&](int which) {
        const char* v = sf_get_string(sound, which);
        return std::string(v ? v : "");
    };
    const std::string title = text(SF_STR_TITLE), software = text(SF_STR_SOFTWARE), comment = text(SF_STR_COMMENT);
    sf_close(sound);
    // "velmor -p=PIECE -s=N", then the parameter text.
    const std::size_t line_end = comment.find('\n');
    const std::string line = comment.substr(0, line_end);
    RunTags t;
    const std::string lead = "velmor -p=";
    const std::size_t seed_at = line.find(" -s=");
    bool ok = line.compare(0, lead.size(), lead) == 0 && seed_at != std::string::npos && seed_at > lead.size() &&
              seed_at + 4 < line.size();
    if (ok) {
        t.piece = line.substr(lead.size(), seed_at - lead.size());
        std::uint64_t seed = 0;
        for (char c : line.substr(seed_at + 4)) {
            ok = ok && c >= '0' && c <= '9' && (seed = seed * 10 + std::uint64_t(c - '0')) <= 0xFFFFFFFFull;
        }
        t.seed = std::uint32_t(seed);
    }
    if (!ok) {
        reason = "it holds no tags of a velmor run";
        return std::nullopt;
    }
    t.parameters_kept = line_end != std::string::npos;
    if (t.parameters_kept) t.parameters = comment.substr(line_end + 1);
    // The library adds its own name to the version: " (libsndfile-1.2.0)".
    t.version = software.substr(0, software.find(" ("));
    const std::string seed_part = ", seed " + std::to_string(t.seed);
    t.title = title.size() >= seed_part.size() && title.compare(title.size() - seed_part.size(), seed_part.size(), seed_part) == 0
                  ? title.substr(0, title.size() - seed_part.size())
                  : title;
    return t;
}

std::string encoder_version() { return sf_version_string(); }

}  // namespace velmor
