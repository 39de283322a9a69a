// What a name stands for when it is not a plain file: the program reads its parameter files and
// the strings piece's sample, and writes its output, only where that cannot block or destroy
// anything, and says what it found instead.
#pragma once
#include <sys/stat.h>

#include <cerrno>
#include <optional>
#include <string>

namespace velmor {

// "a named pipe", "a folder", ... for a file of that mode that is not a regular file; nothing for one.
inline std::optional<std::string> kind_of_mode(mode_t mode) {
    if (S_ISREG(mode)) return std::nullopt;
    if (S_ISDIR(mode)) return "a folder";
    if (S_ISFIFO(mode)) return "a named pipe";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    if (S_ISSOCK(mode)) return "a socket";
    return "a special file";
}

// What `path` reaches (through its links) when that is not a regular file, a loop of symbolic
// links included; nothing for a regular file, a name that is not there, or one that cannot be looked at.
inline std::optional<std::string> special_file_kind(const char* path) {
    struct stat st {};
    if (stat(path, &st) == 0) return kind_of_mode(st.st_mode);
    if (errno == ELOOP) return "a loop of symbolic links";
    return std::nullopt;
}

}  // namespace velmor
