/*
 * Encodes 16-bit stereo frames into a temporary file beside the target and renames it into place
 * once everything has succeeded. encoded_open builds the handle; encoded_write passes frames
 * straight to libsndfile, or through soxr first when the input and output rates differ;
 * encoded_close drains soxr, closes the sound file and renames it. The first write failure stays
 * in the handle and blocks later writes. Dropping the handle without a successful close removes
 * the temporary, so an existing target keeps its contents until the rename.
 */
#include "output/encoded.hpp"

#include <fcntl.h>
#include <sndfile.h>
#include <soxr.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <vector>

namespace velmor {

struct EncodedFile {
    SNDFILE* sound = nullptr;
    soxr_t resampler = nullptr;
    std::string name;
    // Set once mkstemp has succeeded and cleared after the rename; while it is non-empty the
    // deleter unlinks this file.
    std::string temp_name;
    mode_t mode = 0644;
    std::vector<std::int16_t> resampled;
    std::string error;
};

namespace {

int sndfile_format(OutputFormat f) {
    switch (f) {
    case OutputFormat::flac: return SF_FORMAT_FLAC | SF_FORMAT_PCM_16;
    case OutputFormat::ogg: return SF_FORMAT_OGG | SF_FORMAT_VORBIS;
    case OutputFormat::opus: return SF_FORMAT_OGG | SF_FORMAT_OPUS;
    case OutputFormat::wav: break;
    }
    return SF_FORMAT_WAV | SF_FORMAT_PCM_16;
}

// The permission bits a new file gets from the process's umask, or the ones of the file replaced.
mode_t file_mode(const std::string& name) {
    struct stat st {};
    if (stat(name.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return st.st_mode & 07777;
    // The mask can be read only by setting it, so it is set to 0 and put back at once; a mask of
    // 022 gives a new file 0644.
    const mode_t mask = umask(0);
    umask(mask);
    return 0666 & ~mask;
}

bool put(EncodedFile& f, const std::int16_t* samples, std::size_t frames) {
    // The resampler may make nothing from a block while its filter fills, which is no failure.
    if (frames == 0) return true;
    if (sf_writef_short(f.sound, samples, sf_count_t(frames)) != sf_count_t(frames)) {
        f.error = sf_strerror(f.sound);
        return false;
    }
    return true;
}

// Runs `frames` input frames (none: the end of the input) through the resampler into the file.
bool resample(EncodedFile& f, const std::int16_t* samples, std::size_t frames) {
    // With samples the body runs once. With null it repeats, each pass handing over at most 16384
    // frames, until soxr makes none; the null input is what tells soxr that the stream has ended.
    for (bool first = true;; first = false) {
        std::size_t used = 0, made = 0;
        const soxr_error_t e = soxr_process(f.resampler, first ? samples : nullptr, first ? frames : 0,
                                            &used, f.resampled.data(), f.resampled.size() / 2, &made);
        if (e) {
            f.error = e;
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
    if (!f->temp_name.empty()) unlink(f->temp_name.c_str());
    delete f;
}

EncodedHandle encoded_open(const std::string& name, OutputFormat format, int input_rate, int rate,
                           std::string& reason) {
    EncodedHandle f(new EncodedFile);
    f->name = name;
    f->mode = file_mode(name);
    const std::filesystem::path target(name);
    // "music/take.flac" gives "music/.take.flac.velmor-XXXXXX", whose X's mkstemp replaces in
    // place; sharing the target's folder keeps the final rename within one file system.
    std::string pattern = (target.parent_path() / ("." + target.filename().string() + ".velmor-XXXXXX")).string();
    const int fd = mkstemp(pattern.data());
    if (fd < 0) {
        reason = std::strerror(errno);
        return nullptr;
    }
    f->temp_name = pattern;
    // mkstemp gives access to the owner alone, so the wanted permissions are set here.
    fchmod(fd, f->mode);
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = 2;
    info.format = sndfile_format(format);
    f->sound = sf_open_fd(fd, SFM_WRITE, &info, SF_TRUE);
    if (!f->sound) {
        reason = sf_strerror(nullptr);
        close(fd);
        return nullptr;
    }
    if (format == OutputFormat::flac || format == OutputFormat::wav) {
        // Frames are given as 16-bit integers and stored as such: nothing to scale or clip.
    } else {
        double quality = 0.7;
        sf_command(f->sound, SFC_SET_VBR_ENCODING_QUALITY, &quality, sizeof quality);
    }
    if (rate != input_rate) {
        // Very high quality, no dither: the same frames in give the same file on every run.
        soxr_io_spec_t io = soxr_io_spec(SOXR_INT16_I, SOXR_INT16_I);
        io.flags |= SOXR_NO_DITHER;
        const soxr_quality_spec_t q = soxr_quality_spec(SOXR_VHQ, 0);
        soxr_error_t e = nullptr;
        f->resampler = soxr_create(double(input_rate), double(rate), 2, &e, &io, &q, nullptr);
        if (e) {
            reason = e;
            return nullptr;
        }
        f->resampled.resize(2 * 16384);
    }
    return f;
}

bool encoded_write(EncodedFile& f, const std::int16_t* samples, std::size_t frames) {
    if (!f.error.empty()) return false;
    return f.resampler ? resample(f, samples, frames) : put(f, samples, frames);
}

bool encoded_close(EncodedFile& f) {
    bool ok = f.error.empty() && (!f.resampler || resample(f, nullptr, 0));
    const int closed = sf_close(f.sound);
    // Cleared whatever sf_close returned, so that the deleter does not close the sound file a
    // second time.
    f.sound = nullptr;
    if (ok && closed != 0) {
        f.error = sf_error_number(closed);
        ok = false;
    }
    if (ok && std::rename(f.temp_name.c_str(), f.name.c_str()) != 0) {
        f.error = std::strerror(errno);
        ok = false;
    }
    if (ok) f.temp_name.clear();
    return ok;
}

const std::string& encoded_error(const EncodedFile& f) { return f.error; }

std::string encoder_version() { return sf_version_string(); }

}  // namespace velmor
