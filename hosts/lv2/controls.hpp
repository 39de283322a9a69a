// The values of a piece's parameter file that a host shows as control ports: for each key its
// range, and how a port's number becomes the entry's text. The pieces' files say a key's meaning
// and range in prose; this table is that prose for a host, one line per key. A key the table
// does not name (of a piece added later, or a value that is not a number, such as a sound file)
// has no port: it stays as the file has it, and in the saved state.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace velmor::hosts {

enum class ControlKind : std::uint8_t {
    number,                                // any value in the range
    integer,                               // a whole number
    choice,                                // an index into the words of `choices`
};

struct Control {
    const char* key;                       // the file's key, and the port's symbol
    const char* label;
    float minimum, maximum;
    ControlKind kind;
    // A choice's words, by index; of a number, the word its 0 stands for (one entry), if any.
    std::span<const char* const> words{};
    bool rebuilds = true;                  // a change sets the piece up again
};

// The controls of a piece, in port order; none for a piece the table does not know.
std::span<const Control> controls_of(std::string_view piece);

// The keys whose value is a file's path, set by a host as a parameter (patch:Set of an atom:Path
// on the plugin's control port, which follows the control ports) rather than on a port.
std::span<const char* const> path_keys_of(std::string_view piece);
inline constexpr std::size_t max_path = 1024;

// The ports before the controls: the two outputs, then the seed, restart and loop.
enum Port : std::uint32_t { out_left, out_right, seed_port, restart_port, loop_port, first_control };
inline constexpr std::uint32_t max_seed = 16777215;
inline constexpr std::size_t max_controls = 32;

// The entry's text for a port's value: the word of a choice or of a number's 0, a whole number,
// or the shortest decimal that reads back as the same float.
std::string entry_text(const Control& c, float value);

// The text of `key`'s entry in a parameter file (its first "key=" or "key = ", the comment cut),
// or nothing.
std::optional<std::string> entry_of(std::string_view text, std::string_view key);

// The port value standing for an entry's text: a choice's index, 0 for a number's word, the
// number; nothing for a text that is none of these.
std::optional<float> port_value(const Control& c, std::string_view entry);

}  // namespace velmor::hosts
