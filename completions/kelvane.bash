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
    local cur=${COMP_WORDS[COMP_CWORD]}
    local i word options=() taken=" "
    COMPREPLY=()

    # bash splits "--mboot=DIR" at the "=" into "--mboot" "=" "DIR".
    [[ $cur == "=" ]] && cur=""

    # Options seen so far, whether the image was given, and whether "--" ends the options
    # before the current word. A group of
    # short flags (-ib) holds several; the first letter in it that takes a value takes the
    # rest of the group as that value (-bi is -b i), or else the next word (-ib DIR).
    local wants_value=no image=no
    for ((i = 1; i < COMP_CWORD; i++)); do
        word=${COMP_WORDS[i]}
        if [[ $wants_value == yes ]]; then
            wants_value=no
            [[ $word == "=" ]] && wants_value=yes
            continue
        fi
        [[ $word == "--" ]] && break
        case $word in
            --info) taken+="-i --info " ;;
            --mboot) taken+="-b --mboot " wants_value=yes ;;
            --mroot) taken+="-r --mroot " wants_value=yes ;;
            --help | --version) return 0 ;;
            -[!-]*)
                local j
                for ((j = 1; j < ${#word}; j++)); do
                    case ${word:j:1} in
                        i) taken+="-i --info " ;;
                        b | r)
                            [[ ${word:j:1} == b ]] && taken+="-b --mboot " || taken+="-r --mroot "
                            ((j == ${#word} - 1)) && wants_value=yes
                            break
                            ;;
                        h | V) return 0 ;;
                    esac
                done
                ;;
            *) image=yes ;;
        esac
    done
    # After "--" the one word that follows is the image.
    ((i < COMP_CWORD - 1)) && return 0
    if ((i == COMP_CWORD)); then
        if [[ $wants_value == yes ]]; then
            compopt -o filenames 2>/dev/null
            _kelvane_compgen -d -- "$cur"
            return 0
        fi
        if [[ $cur == -* || $image == yes ]]; then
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
