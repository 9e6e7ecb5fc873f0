# zsh zsh_offers.zsh COMPLETIONS LINE
# Types LINE and a TAB into an interactive zsh (on a pseudo-terminal, as completion needs one)
# that has the completion functions of the folder COMPLETIONS, and prints each word the
# completion offers, one a line, unquoted.
zmodload zsh/zpty || exit 1
zpty shell zsh -f -i
zpty -w shell "fpath=(${(q)1} \$fpath)"
zpty -w shell 'PROMPT= RPROMPT=; autoload -Uz compinit; compinit -u -D'
zpty -w shell 'bindkey "^I" complete-word'
# Every word handed to compadd is printed too (the markers are split so that the echo of
# these lines does not hold them); after the completion the shell exits.
zpty -w shell 'compadd() {
  if [[ ${@[1,(i)(-|--)]} == *-(O|A|D)\ * ]]; then builtin compadd "$@"; return; fi
  local -a hits; local hit
  builtin compadd -A hits "$@"
  for hit in $hits; do print -r -- "OFF""ERED:${(Q)hit}" >&2; done
  builtin compadd "$@"
}'
zpty -w shell 'kelvane_done() { print -r -- "COMPLETION""-DONE" >&2 }'
zpty -w shell 'comppostfuncs=(kelvane_done exit)'
zpty -w shell "$2"$'\t'
output=
integer tries=0
while (( tries++ < 400 )); do
  if zpty -r -t shell chunk 2>/dev/null; then
    output+=$chunk
    [[ $output == *COMPLETION-DONE* ]] && break
  else
    sleep 0.05
  fi
done
zpty -d shell
[[ $output == *COMPLETION-DONE* ]] || { print -u2 "zsh did not complete: $2"; exit 1 }
print -r -- "$output" | tr -d '\r' | sed -n 's/^.*OFFERED:\(.*\)$/\1/p'
