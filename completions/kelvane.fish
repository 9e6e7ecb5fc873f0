# fish completion for kelvane.

# What the words before the cursor leave open, one item a line: the letters of the options
# already given (i b r h V), "image" once the image is given, "--" once the options have
# ended, and "value" when the word under the cursor is the directory of -b or -r. In a group
# of short flags the first letter that takes a value takes the rest of the group as that
# value (-bi is -b i), or else the next word (-ib DIR).
function __kelvane_state
    set -l wants_value no
    for word in (commandline -opc)[2..]
        if test $wants_value = yes
            set wants_value no
            continue
        end
        switch $word
            case --
                printf '%s\n' --
                # The one word after "--" is the image.
                set -l rest (commandline -opc)
                contains -i -- -- $rest | read -l at
                test (count $rest) -gt $at; and echo image
                return
            case --info
                echo i
            case --mboot
                echo b
                set wants_value yes
            case --mroot
                echo r
                set wants_value yes
            case '--mboot=*'
                echo b
            case '--mroot=*'
                echo r
            case --help
                echo h
            case --version
                echo V
            case '--*'
            case -
                echo image
            # (Not '-?*': fish 4 has no ? wildcard, and would take -ib for the image.)
            case '-*'
                for letter in (string split '' -- (string sub -s 2 -- $word))
                    echo $letter
                    contains -- $letter b r; or continue
                    string match -qr -- '^-[^br]*[br]$' $word; and set wants_value yes
                    break
                end
            case '*'
                echo image
        end
    end
    test $wants_value = yes; and echo value
end

# __kelvane_offers WHAT: whether WHAT (an option's letter, "image" or "value") is offered.
function __kelvane_offers
    set -l state (__kelvane_state)
    contains -- h $state; or contains -- V $state; and return 1
    if contains -- value $state
        test $argv[1] = value
        return
    end
    if contains -- -- $state
        test $argv[1] = image; and not contains -- image $state
        return
    end
    switch $argv[1]
        case value
            return 1
        case image
            not contains -- image $state
            return
    end
    not contains -- $argv[1] $state
end

# The word under the cursor, without a "--mboot=" in front of it.
function __kelvane_token
    string replace -r -- '^--[^=]*=' '' (commandline -ct)
end

# The image: *.img files and directories, or any file when none of those match. A word
# that begins with "-" is an option until "--" has been given.
function __kelvane_images
    set -l token (__kelvane_token)
    if string match -q -- '-*' "$token"; and not contains -- -- (__kelvane_state)
        return
    end
    set -l found (__fish_complete_suffix "$token" .img | string match -r -- '^[^\t]*(?:\.img|/)$')
    set -q found[1]; or set found (__fish_complete_path "$token")
    printf '%s\n' $found
end

complete -c kelvane -f
complete -c kelvane -n '__kelvane_offers image' -a '(__kelvane_images)'
complete -c kelvane -n '__kelvane_offers value' -a '(__fish_complete_directories (__kelvane_token))'
complete -c kelvane -n '__kelvane_offers i' -s i -l info \
    -d 'print the offset and length of both partitions'
complete -c kelvane -n '__kelvane_offers b' -s b -l mboot -x \
    -a '(__fish_complete_directories (__kelvane_token))' -d 'mount the boot partition on a directory'
complete -c kelvane -n '__kelvane_offers r' -s r -l mroot -x \
    -a '(__fish_complete_directories (__kelvane_token))' -d 'mount the root partition on a directory'
complete -c kelvane -n '__kelvane_offers h' -s h -l help -d 'print the help screen'
complete -c kelvane -n '__kelvane_offers V' -s V -l version -d 'print the version'
