# Bash completion for velmor: its options, the piece names of -p= (asked of the program itself,
# so a new piece needs no change here), the rates of -r=, and file names after -f= and -c=.
_velmor() {
    local cur=${COMP_WORDS[COMP_CWORD]}
    case "$cur" in
    -p=*)
        local pieces
        pieces=$("${COMP_WORDS[0]}" -p= 2>/dev/null | awk 'NR > 1 { print "-p=" $1 }')
        mapfile -t COMPREPLY < <(compgen -W "$pieces" -- "$cur")
        ;;
    -r=*)
        mapfile -t COMPREPLY < <(compgen -W "-r=8000 -r=11025 -r=16000 -r=22050 -r=24000 -r=32000 -r=44100 -r=48000 -r=88200 -r=96000 -r=176400 -r=192000" -- "$cur")
        ;;
    -f=* | -c=*)
        local prefix=${cur:0:3}
        mapfile -t COMPREPLY < <(compgen -f -- "${cur:3}" | sed "s/^/$prefix/")
        ;;
    *)
        mapfile -t COMPREPLY < <(compgen -W "-f= -l -s= -p= -c= -r= -q --template -h --help --version" -- "$cur")
        ;;
    esac
    # An option that takes a value gets no space after its "=".
    [ "${#COMPREPLY[@]}" -eq 1 ] && [[ ${COMPREPLY[0]} == *= ]] && compopt -o nospace 2>/dev/null
    return 0
}
complete -F _velmor velmor
