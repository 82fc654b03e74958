#!/usr/bin/env bash
# Builds the libFuzzer targets of the package and version parsers and of the install planner
# with clang, AddressSanitizer and UndefinedBehaviorSanitizer, and optionally runs them.
#   tests/fuzz/build.sh [OUT_DIR]              build into OUT_DIR (default build/fuzz)
#   FUZZ_SECONDS=60 tests/fuzz/build.sh        build, then run every target that long in parallel
# Each target keeps its corpus in OUT_DIR/corpus/NAME; crashes land in OUT_DIR/artifacts.
# The table target's corpus is seeded with real packages of every layout (made by the
# build's fwpack, $UPDATE_BUILD_DIR or build/), so that it starts past the count word.
# The build settings header comes from that configured build too (its generated/ directory).
set -euo pipefail
repo=$(cd "$(dirname "$0")/../.." && pwd)
out=${1:-$repo/build/fuzz}
mkdir -p "$out/obj" "$out/artifacts"
cxx=${CXX_FUZZ:-clang++}
build=${UPDATE_BUILD_DIR:-$repo/build}
flags=(-std=c++20 -g -O1 -fno-omit-frame-pointer -fsanitize=address,undefined
       -fno-sanitize-recover=all -Wall -Wextra -Wshadow -Werror -D_FILE_OFFSET_BITS=64
       -D_LARGEFILE64_SOURCE -I"$repo/src" -I"$build/generated")
# The product code the parsers and the planner need (the MTD seam only for the planner's
# measures, never called here, and the scratch directory and progress state that the package
# unpack and the result record name); nothing here runs commands or touches device paths.
lib_src=(package/package.cpp package/pkg_write.cpp package/pkg_link.cpp package/crc.cpp
         version/ver_cmp.cpp version/compat.cpp runtime/log.cpp runtime/text.cpp runtime/fs.cpp
         runtime/outcome.cpp runtime/mtd.cpp runtime/scratch.cpp runtime/progress.cpp
         flash/measure.cpp install/plan.cpp flash/write_plan.cpp)
objs=()
for s in "${lib_src[@]}"; do
    o="$out/obj/$(echo "$s" | tr / _).o"
    "$cxx" "${flags[@]}" -fsanitize=fuzzer-no-link -c "$repo/src/$s" -o "$o"
    objs+=("$o")
done
targets=(fuzz_head_text fuzz_board_list fuzz_table fuzz_version fuzz_plan)
for t in "${targets[@]}"; do
    "$cxx" "${flags[@]}" -fsanitize=fuzzer "$repo/tests/fuzz/$t.cpp" "${objs[@]}" -o "$out/$t"
done
echo "fuzz: built ${targets[*]} in $out"

fwpack=${UPDATE_BUILD_DIR:-$repo/build}/tools/fwpack/fwpack
seeds=$out/corpus/fuzz_table
if [ -x "$fwpack" ] && [ ! -e "$seeds/.seeded" ]; then
    mkdir -p "$seeds" "$out/seed-images"
    img=$out/seed-images
    head -c 3000 /dev/urandom >"$img/kernel"
    head -c 2000 /dev/urandom >"$img/program"
    head -c 500 /dev/urandom >"$img/other"
    printf '#!/bin/sh\nexit 0\n' >"$img/updater"
    # Every layout with what it carries; kinds a layout lacks are refused by fwpack and left out.
    for key in 0 1 2 3 4 5 6 7 8; do
        for set in "--kernel $img/kernel --program $img/program" \
                   "--kernel $img/kernel --program $img/program --activex $img/other --updater $img/updater --custom $img/other" \
                   "--uboot $img/other --config $img/other --tvconfig $img/other"; do
            n=$(ls "$seeds" | wc -l)
            # shellcheck disable=SC2086
            "$fwpack" create --key "$key" --pub BNV21P02 --board N9000 $set \
                -o "$seeds/key$key-$n.bin" >/dev/null 2>&1 || rm -f "$seeds/key$key-$n.bin"
        done
    done
    touch "$seeds/.seeded"
    echo "fuzz: seeded $(ls "$seeds" | wc -l) packages into $seeds"
fi

if [ -n "${FUZZ_SECONDS:-}" ]; then
    pids=()
    for t in "${targets[@]}"; do
        mkdir -p "$out/corpus/$t"
        "$out/$t" -max_total_time="$FUZZ_SECONDS" -artifact_prefix="$out/artifacts/$t-" \
            -print_final_stats=1 "$out/corpus/$t" >"$out/$t.log" 2>&1 &
        pids+=($!)
    done
    status=0
    for i in "${!pids[@]}"; do
        if wait "${pids[$i]}"; then
            echo "fuzz: ${targets[$i]} clean: $(grep -E 'stat::number_of_executed_units' "$out/${targets[$i]}.log" | awk '{print $2}') runs"
        else
            echo "fuzz: ${targets[$i]} FAILED, see $out/${targets[$i]}.log" >&2
            status=1
        fi
    done
    exit $status
fi
