# fish completion for kelvane.

# The word under the cursor, without a "--mboot=" in front of it.
function __kelvane_token
    string replace -r -- '^--[^=]*=' '' (commandline -ct)
end

# Whether the word before the cursor wants a directory next: -b, -r, --mboot, --mroot, or
# a group of short flags whose first letter that takes a value is its last one (-ib, -rb).
function __kelvane_wants_dir
    set -l words (commandline -opc)
    set -l prev $words[-1]
    contains -- -- $words; and return 1
    contains -- $prev --mboot --mroot; and return 0
    string match -qr -- '^-[^-br]*[br]$' $prev
end

# The image: *.img files and directories, or any file when none of those match.
function __kelvane_images
    set -l token (__kelvane_token)
    set -l found (__fish_complete_suffix "$token" .img | string match -r -- '^[^\t]*(?:\.img|/)$')
    set -q found[1]; or set found (__fish_complete_path "$token")
    printf '%s\n' $found
end

# Nothing more is offered after a help or version request.
set -l no_request 'not __fish_contains_opt -s h help -s V version'

complete -c kelvane -f
complete -c kelvane -n "$no_request; and __kelvane_wants_dir" \
    -a '(__fish_complete_directories (__kelvane_token))'
complete -c kelvane -n "$no_request; and not __kelvane_wants_dir" -a '(__kelvane_images)'
complete -c kelvane -n "$no_request; and not __fish_contains_opt -s i info" \
    -s i -l info -d 'print the offset and length of both partitions'
complete -c kelvane -n "$no_request; and not __fish_contains_opt -s b mboot" \
    -s b -l mboot -x -a '(__fish_complete_directories (__kelvane_token))' -d 'mount the boot partition on a directory'
complete -c kelvane -n "$no_request; and not __fish_contains_opt -s r mroot" \
    -s r -l mroot -x -a '(__fish_complete_directories (__kelvane_token))' -d 'mount the root partition on a directory'
set -l nothing_else "$no_request; and not __fish_seen_argument -s i -l info -s b -l mboot -s r -l mroot"
complete -c kelvane -n "$nothing_else" -s h -l help -d 'print the help screen'
complete -c kelvane -n "$nothing_else" -s V -l version -d 'print the version'
