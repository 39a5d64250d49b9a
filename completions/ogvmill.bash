# bash completion for ogvmill                                   -*- shell-script -*-
# SPDX-License-Identifier: GPL-2.0-or-later

# One entry per option: its names, then "=KIND" when it takes an argument, KIND saying what the
# argument completes to: file (file names), preset, encoding (iconv's), or value (nothing).
_ogvmill_options=(
    '-o --output =file'
    '-k --skeleton'
    '--no-skeleton'
    '--seek-index'
    '--index-interval =value'
    '--theora-index-reserve =value'
    '--vorbis-index-reserve =value'
    '--kate-index-reserve =value'
    '-s --starttime =value'
    '-e --endtime =value'
    '-p --preset =preset'
    '-f --format =value'
    '--inputfps =value'
    '--audiostream =value'
    '--videostream =value'
    '--nosync'
    '--deinterlace'
    '--no-autorotate'
    '--no-tonemap'
    '-x --width =value'
    '-y --height =value'
    '--max_size =value'
    '--aspect =value'
    '--pixel-aspect =value'
    '-F --framerate =value'
    '--croptop =value'
    '--cropbottom =value'
    '--cropleft =value'
    '--cropright =value'
    '--no-upscaling'
    '--threads =value'
    '--plan =file'
    '--part =value'
    '--join'
    '-v --videoquality =value'
    '-V --videobitrate =value'
    '--soft-target'
    '--two-pass'
    '--first-pass =file'
    '--second-pass =file'
    '--optimize'
    '--speedlevel =value'
    '-K --keyint =value'
    '-d --buf-delay =value'
    '--pp =value'
    '-C --contrast =value'
    '-B --brightness =value'
    '-G --gamma =value'
    '-Z --saturation =value'
    '-a --audioquality =value'
    '-A --audiobitrate =value'
    '-c --channels =value'
    '-H --samplerate =value'
    '--noaudio'
    '--nosound'
    '--novideo'
    '--subtitles =file'
    '--subtitles-encoding =encoding'
    '--subtitles-language =value'
    '--subtitles-category =value'
    '--subtitles-ignore-non-utf8'
    '--nosubtitles'
    '--artist =value'
    '--title =value'
    '--date =value'
    '--location =value'
    '--organization =value'
    '--copyright =value'
    '--license =value'
    '--contact =value'
    '--source-hash =value'
    '--nometadata'
    '--no-oshash'
    '-N --nice =value'
    '-P --pid =file'
    '--frontend'
    '--frontendfile =file'
    '--info'
    '-h --help'
    '-D =value'
    '-q --quiet'
    '--version'
)

_ogvmill_presets='preview pro marlow tessel tessel-stream info'

# Prints the argument kind of option $1, nothing when it takes none or is unknown.
_ogvmill_kind() {
    local entry word kind
    for entry in "${_ogvmill_options[@]}"; do
        kind=
        for word in $entry; do
            [[ $word == =* ]] && kind=${word#=}
        done
        for word in $entry; do
            if [[ $word == "$1" ]]; then
                printf '%s' "$kind"
                return 0
            fi
        done
    done
}

_ogvmill_files() {
    compopt -o filenames 2>/dev/null
    mapfile -t COMPREPLY < <(compgen -f -- "$1")
}

_ogvmill() {
    local cur=${COMP_WORDS[COMP_CWORD]} prev= i
    ((COMP_CWORD > 0)) && prev=${COMP_WORDS[COMP_CWORD - 1]}
    # "--name=value" arrives as three words, since "=" breaks words.
    if [[ $cur == = ]]; then
        cur=
    elif [[ $prev == = ]] && ((COMP_CWORD > 1)); then
        prev=${COMP_WORDS[COMP_CWORD - 2]}
    fi

    # After "--" every word is an input.
    for ((i = 1; i < COMP_CWORD; i++)); do
        if [[ ${COMP_WORDS[i]} == -- ]]; then
            _ogvmill_files "$cur"
            return 0
        fi
    done

    COMPREPLY=()
    if [[ $prev == -* ]]; then
        case $(_ogvmill_kind "$prev") in
            file)
                _ogvmill_files "$cur"
                return 0
                ;;
            preset)
                mapfile -t COMPREPLY < <(compgen -W "$_ogvmill_presets" -- "$cur")
                return 0
                ;;
            encoding)
                # iconv names its encodings in capitals; match what is typed in any case.
                local name
                while read -r name; do
                    [[ ${name,,} == "${cur,,}"* ]] && COMPREPLY+=("$name")
                done < <(iconv -l 2>/dev/null | tr ',' '\n' | sed 's/[[:space:]]//g; s,//$,,; /^$/d')
                return 0
                ;;
            value)
                return 0
                ;;
        esac
    fi

    if [[ $cur == -* ]]; then
        local entry word words=()
        for entry in "${_ogvmill_options[@]}"; do
            for word in $entry; do
                [[ $word == -* ]] && words+=("$word")
            done
        done
        mapfile -t COMPREPLY < <(compgen -W "${words[*]}" -- "$cur")
        return 0
    fi
    _ogvmill_files "$cur"
}

complete -F _ogvmill ogvmill
