# The pieces and their examples, for render-example and spectrograms (sourced by both). The pieces
# are those the program lists (velmor -p=), the first of them the default; examples/NAME.txt is an
# example of the default piece, examples/PIECE/NAME.txt one of the piece PIECE. Reads `velmor`,
# the program, and `examples`, the folder of the examples.
# shellcheck shell=bash disable=SC2154

# "NAME FILE" for each piece, the default first: each line of the list ends with the piece's
# parameter file, the default's with "(the default)" after it.
piece_list() {
    "$velmor" -p= | awk 'NR > 1 { print $1, ($NF == "default)" ? $(NF - 2) : $NF) }'
}

# Every example's name, the default piece's first.
example_names() {
    local f piece
    for f in "$examples"/*.txt; do
        if [ -f "$f" ]; then basename "$f" .txt; fi
    done
    piece_list | while read -r piece _; do
        for f in "$examples/$piece"/*.txt; do
            if [ -f "$f" ]; then echo "$piece/$(basename "$f" .txt)"; fi
        done
    done
}

# Example NAME's piece and file: sets `example_piece` (empty for the default piece) and
# `example_file`; fails when there is no such example.
find_example() {
    example_piece=""
    example_file="$examples/$1.txt"
    case "$1" in
        */*/*) return 1 ;;
        */*) example_piece="${1%%/*}"
             piece_list | awk -v p="$example_piece" '$1 == p { found = 1 } END { exit !found }' || return 1 ;;
    esac
    [ -f "$example_file" ]
}
