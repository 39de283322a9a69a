#include "piece/templates.hpp"

namespace velmor {

// The sine-cluster piece reads its nine entries by position and nothing before them, but nothing
// after the ninth either: the explanations follow the entries.
const char clusters_template[] =
    "basefreq=220\n"
    "offsetratio=0.25\n"
    "duration=64\n"
    "variability=2\n"
    "sinesperblock=12\n"
    "sineblocks=5\n"
    "sinelen=2.5\n"
    "phasespread=0.1\n"
    "voltilt=0.85\n"
    "\n"
    "vl_param.txt for velmor's sine-cluster piece: the nine entries above, key=value with no blank\n"
    "beside \"=\", in exactly this order, nothing before the first. Nothing after the ninth entry is\n"
    "read, so these notes may stay. The values are the shipped ones.\n"
    "\n"
    "  basefreq=      Hz, pitch of the first cluster; any finite number (the report keeps its\n"
    "                 columns from 0 to 10000 Hz)\n"
    "  offsetratio=   spacing of the clusters as a fraction of basefreq: cluster c starts at\n"
    "                 basefreq x (1 + c x offsetratio); any finite number, negative descends\n"
    "  duration=      seconds, length of the piece; at most 6233059 either way, 0 renders nothing\n"
    "  variability=   Hz, range of the random move of a sine's frequency at each new note; 0 keeps\n"
    "                 every sine on its cluster's pitch\n"
    "  sinesperblock= sines per cluster, a whole number of at least 1\n"
    "  sineblocks=    clusters, a whole number of at least 1; sinesperblock x sineblocks at most 1024\n"
    "  sinelen=       seconds, length of one note: 0.0029025 to 190.2150 (keep it below 47.5)\n"
    "  phasespread=   seconds, extra wait per cluster between notes: 0 keeps the clusters in step\n"
    "  voltilt=       volume ratio between neighbouring clusters; positive (1: all equal)\n";

// The shipped vl_strings.txt already writes out every key with its default, meaning and range.
const char strings_template[] =
    "# vl_strings.txt: the strings piece (velmor -p=strings). One \"key = value\" per line, in any order;\n"
    "# \"#\" starts a comment. A key left out keeps the default shown here.\n"
    "\n"
    "duration = 600          # seconds (1 to 86400)\n"
    "tempo = 72              # beats per minute (30 to 180); a step of the rhythm is half a beat\n"
    "density = 0.6           # share of the rhythm's hits that pluck in the fullest sections (0 to 1)\n"
    "strings = 8             # strings on the scale, from the root upwards (3 to 8)\n"
    "root = random           # Hz of the lowest string (55 to 440), or random: A2 to E3 by the seed\n"
    "scale = random          # major-pentatonic, minor-pentatonic, suspended, hirajoshi,\n"
    "                        # dorian-hexatonic, or random: chosen by the seed\n"
    "ring = 5                # seconds for a plucked string to fall by 60 dB (0.2 to 30)\n"
    "sweep = 90              # seconds of one cycle of the strings' filter sweep (5 to 3600)\n"
    "section = 60            # seconds of a section, on average (10 to 600): the piece opens, builds,\n"
    "                        # fills out, rests, returns and ends, a section for each\n"
    "echo = 0.35             # level of the echoes (0 to 1)\n"
    "bells = 0.2             # chance of a bell in each bar of four beats (0 to 1)\n"
    "clicks = 0.3            # level of the wood clicks (0 to 1)\n"
    "drone = 0.5             # level of the drone (0 to 1)\n"
    "pads = 0.5              # level of the pad swells (0 to 1)\n"
    "samplelevel = 0.5       # level of the sample (0 to 1)\n"
    "sample = builtin        # a WAV file to hear a second of at each section, or builtin: a struck bowl\n";

}  // namespace velmor
