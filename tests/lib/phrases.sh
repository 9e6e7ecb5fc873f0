# The phrases that several of kelvane's hints share, as the tests expect them, each in one place:
# a test spells out only what its own hint adds. kernel.sh sources this.
# shellcheck disable=SC2034 # each is used by the tests that source it

phrase_attached="the partition is already attached to"
phrase_second_device="a second device on it would corrupt the file system"
phrase_cut_short="cut short (an interrupted download or copy?)"
phrase_no_node="has no node in this /dev, and this process may not make one"
