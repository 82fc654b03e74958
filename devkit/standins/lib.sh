# Shared part of the recording stand-ins of the device sandbox; sourced by each stand-in
# after it sets NAME. A call leaves /standin/run/calls/<seq>.<NAME>.argv holding the argv
# (the script path first), each word followed by a NUL byte. <seq> orders all calls of a run.

STANDIN_CALLS=/standin/run/calls

# Claims the next sequence number; the noclobber redirection is an O_EXCL create, so two
# stand-ins running at once never share a number.
standin_claim()
{
    set -- "$STANDIN_CALLS"/*.argv
    if [ -e "$1" ]; then n=$#; else n=0; fi
    set -C
    while ! true 2>/dev/null >"$STANDIN_CALLS/$n.$NAME.argv"; do
        n=$((n + 1))
    done
    set +C
    STANDIN_SEQ=$n
    STANDIN_REC=$STANDIN_CALLS/$n.$NAME
}

# Records this call: standin_record "$0" "$@".
standin_record()
{
    mkdir -p "$STANDIN_CALLS"
    standin_claim
    printf '%s\000' "$@" >"$STANDIN_REC.argv"
}

# Keeps a copy of a file the caller handed over (missing files leave no copy).
standin_keep()
{
    [ -f "$1" ] && cat "$1" >"$STANDIN_REC.file"
    return 0
}

# Exit status the test chose for this stand-in: /standin/exit/<NAME> holds one code per call
# in call order, the last one repeating; without the file, $1 (default 0).
standin_status()
{
    dflt=${1:-0}
    [ -f "/standin/exit/$NAME" ] || return "$dflt"
    set -- "$STANDIN_CALLS"/*."$NAME".argv
    k=$#
    read -r codes <"/standin/exit/$NAME" || true
    set -- $codes
    [ $# -gt 0 ] || return "$dflt"
    while [ "$k" -gt 1 ] && [ $# -gt 1 ]; do
        shift
        k=$((k - 1))
    done
    return "$1"
}

# Prints, space-separated on one line, the ids of the processes that go by the name $1: the
# kernel's short name, argument 0, or argument 0 without its directory. Nothing when none.
# Reads /realproc: the sandbox's /proc is a tmpfs of fake kernel entries.
standin_pids()
{
    want=$1
    out=
    for p in /realproc/[0-9]*; do
        pid=${p##*/}
        [ "$pid" = "$$" ] && continue
        comm=
        read -r comm 2>/dev/null <"$p/comm" || continue
        a0=$(tr '\0' '\n' 2>/dev/null <"$p/cmdline" | head -n 1)
        hit=0
        if [ "$comm" = "$want" ] || [ "$a0" = "$want" ] || [ "${a0##*/}" = "$want" ]; then
            hit=1
        elif [ ${#comm} -eq 15 ]; then
            # the kernel keeps 15 characters of a longer name
            case $want in "$comm"*) hit=1 ;; esac
        fi
        [ $hit = 1 ] && out="$out${out:+ }$pid"
    done
    [ -n "$out" ] && echo "$out"
    return 0
}

# What a NAND writer that succeeded leaves behind: standin_nand_write ARGS... with the
# device's command line (-p|-o DEVICE -g OFFSET -l LENGTH -m FILE) puts the byte range of FILE
# into DEVICE, which is a plain file here (the host kernel has no MTD), so the tool's
# read-back finds what a device's flash would hold.
standin_nand_write()
{
    dev= skip=0 len= file=
    while [ $# -gt 1 ]; do
        case $1 in
        -p | -o) dev=$2 ;;
        -g) skip=$2 ;;
        -l) len=$2 ;;
        -m) file=$2 ;;
        esac
        shift 2
    done
    if [ -n "$dev" ] && [ -n "$len" ] && [ -r "$file" ]; then
        tail -c +$((skip + 1)) "$file" | head -c "$len" >"$dev"
    fi
}
