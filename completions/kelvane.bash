# bash completion for kelvane.
# Needs nothing from the bash-completion package, which loads it on demand when
# installed as completions/kelvane.

_kelvane_compgen() {
    # compgen prints one candidate a line; names holding blanks stay whole.
    local line
    while IFS= read -r line; do
        COMPREPLY+=("$line")
    done < <(compgen "$@")
}

_kelvane() {
    local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD-1]}
    local i word options=() taken=" "
    COMPREPLY=()

    # bash splits "--mboot=DIR" at the "=" into "--mboot" "=" "DIR".
    if [[ $cur == "=" ]]; then
        prev=${COMP_WORDS[COMP_CWORD-1]}
        cur=""
    elif [[ $prev == "=" && $COMP_CWORD -ge 2 ]]; then
        prev=${COMP_WORDS[COMP_CWORD-2]}
    fi

    # Options seen so far, and whether "--" ends them before the current word.
    for ((i = 1; i < COMP_CWORD; i++)); do
        word=${COMP_WORDS[i]}
        [[ $word == "--" ]] && break
        case $word in
            -i | --info) taken+="-i --info " ;;
            -b | --mboot) taken+="-b --mboot " ;;
            -r | --mroot) taken+="-r --mroot " ;;
            -h | --help | -V | --version) return 0 ;;
        esac
    done
    if ((i == COMP_CWORD)); then
        case $prev in
            -b | --mboot | -r | --mroot)
                compopt -o filenames 2>/dev/null
                _kelvane_compgen -d -- "$cur"
                return 0
                ;;
        esac
        if [[ $cur == -* ]]; then
            for word in --info --mboot --mroot --help --version -i -b -r -h -V; do
                [[ $taken == *" $word "* ]] || options+=("$word")
            done
            _kelvane_compgen -W "${options[*]}" -- "$cur"
            return 0
        fi
    fi

    # The image: *.img files and directories, or any file when none of those match.
    compopt -o filenames 2>/dev/null
    _kelvane_compgen -f -X '!*.img' -- "$cur"
    _kelvane_compgen -d -- "$cur"
    ((${#COMPREPLY[@]})) || _kelvane_compgen -f -- "$cur"
    return 0
}

complete -F _kelvane kelvane
