# SPDX-License-Identifier: GPL-2.0-or-later
# Prints the words zsh's completion system offers for the command line $2, completed at its
# end, with the completion functions in directory $1: an interactive zsh on a pseudo-terminal
# gets the line and a tab, and its compadd writes the words down instead of showing them.
zmodload zsh/zpty || exit 2
out=$(mktemp)
cat > $out.rc <<END
fpath=(${(q)1} \$fpath)
autoload -U compinit && compinit -u -D
compadd() {
    # The calls that only collect words for the completion system itself pass through.
    if [[ \${@[1,(i)(-|--)]} == *-(O|A|D)\\ * ]]; then
        builtin compadd "\$@"
        return
    fi
    local -a hits
    builtin compadd -A hits "\$@"
    (( \$#hits )) || return 1
    print -rl -- \${(Q)hits} >> ${(q)out}
}
# The tab completes, then says it is done.
_complete_and_tell() {
    zle complete-word
    : > ${(q)out}.done
}
zle -N _complete_and_tell
bindkey '^I' _complete_and_tell
END
zpty z zsh -f -i
zpty -w z "source ${(q)out}.rc"
zpty -n -w z "$2"$'\t'
for i in {1..600}; do [[ -e $out.done ]] && break; sleep 0.05; done
zpty -d z
[[ -e $out.done ]] || { print -u2 "zsh did not complete '$2'"; exit 1 }
sort -u $out
rm -f $out $out.rc $out.done
