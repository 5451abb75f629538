# bash completion for rigscan: options, data-type names (the short names that
# "rigscan -list" shows) and file names after the options that take a file.

_rigscan_data_types() {
    local tool=${COMP_WORDS[0]}
    # The list needs no gathering; the bound keeps a stuck tool from holding the shell.
    if command -v timeout >/dev/null 2>&1; then
        timeout 5 "$tool" -list 2>/dev/null
    else
        "$tool" -list 2>/dev/null
    fi | while read -r name _; do
        [ -n "$name" ] && [ "$name" != NAME ] && printf '%s\n' "$name"
    done
}

_rigscan() {
    local cur=${COMP_WORDS[COMP_CWORD]} prev=
    [ "$COMP_CWORD" -gt 0 ] && prev=${COMP_WORDS[COMP_CWORD-1]}
    COMPREPLY=()
    # The two reports of -diff are files (or "-").
    if [ "$COMP_CWORD" -gt 1 ] && [ "${COMP_WORDS[COMP_CWORD-2]}" = -diff ]; then
        prev=-diff
    fi
    case $prev in
        -open | -save | -txt | -rtf | -pdf | -diff)
            compopt -o filenames 2>/dev/null
            mapfile -t COMPREPLY < <(compgen -f -- "$cur")
            return
            ;;
        -detailLevel)
            mapfile -t COMPREPLY < <(compgen -W "mini basic full" -- "$cur")
            return
            ;;
        -section | -xml)
            if [ "$prev" = -section ] || [[ $cur != -* ]]; then
                mapfile -t COMPREPLY < <(compgen -W "$(_rigscan_data_types)" -- "$cur")
                return
            fi
            ;;
        -printer | -upload)
            return
            ;;
    esac
    if [[ $cur == -* ]]; then
        mapfile -t COMPREPLY < <(compgen -W "-xml -json -save -txt -rtf -pdf -print -printer -section -open
            -detailLevel -list -micro -upload -compress -preview -diff -schema -help --help -version --version" -- "$cur")
    else
        mapfile -t COMPREPLY < <(compgen -W "$(_rigscan_data_types)" -- "$cur")
    fi
}

complete -F _rigscan rigscan
