# Bash completion for velmor: its options, the piece names of -p= (asked of the program itself,
# so a new piece needs no change here), the rates of -r=, the keys of --set= (from the piece's
# --template), and file names after -f= and -c=.
_velmor() {
    # The word as typed, "=" and all: bash splits "-p=str" into "-p", "=", "str" at the characters
    # of COMP_WORDBREAKS, so the word is taken from the line itself, up to the cursor.
    local word=${COMP_WORDS[COMP_CWORD]}
    local cur=$word
    if [ -n "${COMP_LINE-}" ]; then
        local line=${COMP_LINE:0:COMP_POINT}
        cur=${line##*[[:space:]]}
    fi
    case "$cur" in
    -p=*)
        local pieces
        pieces=$("${COMP_WORDS[0]}" -p= 2>/dev/null | awk 'NR > 1 { print "-p=" $1 }')
        mapfile -t COMPREPLY < <(compgen -W "$pieces" -- "$cur")
        ;;
    -r=*)
        mapfile -t COMPREPLY < <(compgen -W "-r=8000 -r=11025 -r=16000 -r=22050 -r=24000 -r=32000 -r=44100 -r=48000 -r=88200 -r=96000 -r=176400 -r=192000" -- "$cur")
        ;;
    -b=*)
        mapfile -t COMPREPLY < <(compgen -W "-b=16 -b=24 -b=32" -- "$cur")
        ;;
    --tags=*)
        mapfile -t COMPREPLY < <(compgen -f -- "${cur:7}" | sed "s/^/--tags=/")
        ;;
    --set=*)
        # The keys of the piece named on the line (or the first piece), from its template; the
        # line is read for -p=, which bash has split at its "=".
        local piece= w words
        read -ra words <<< "${COMP_LINE-${COMP_WORDS[*]}}"
        for w in "${words[@]}"; do [[ $w == -p=?* ]] && piece=$w; done
        local keys
        keys=$("${COMP_WORDS[0]}" $piece --template 2>/dev/null |
            awk '/^[a-z][a-z0-9_]* *=/ { sub(/ *=.*/, ""); print "--set=" $0 "=" }')
        mapfile -t COMPREPLY < <(compgen -W "$keys" -- "$cur")
        ;;
    -f=* | -c=*)
        local prefix=${cur:0:3}
        mapfile -t COMPREPLY < <(compgen -f -- "${cur:3}" | sed "s/^/$prefix/")
        ;;
    *)
        mapfile -t COMPREPLY < <(compgen -W "-f= -l -s= -p= -j= -c= -r= -q --template -h --help --version -b= --quality= --tags= --set= --forever" -- "$cur")
        ;;
    esac
    # bash puts each reply in place of its own last word only: what it split off before that word
    # goes from the replies.
    if [ "$cur" != "$word" ] && [[ $cur == *"$word" ]]; then
        local before=${cur%"$word"}
        COMPREPLY=("${COMPREPLY[@]#"$before"}")
    fi
    # An option that takes a value gets no space after its "=".
    [ "${#COMPREPLY[@]}" -eq 1 ] && [[ ${COMPREPLY[0]} == *= ]] && compopt -o nospace 2>/dev/null
    return 0
}
complete -F _velmor velmor
