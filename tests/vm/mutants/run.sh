#!/bin/bash
# Deliberately broken builds that the power-cut tests must catch: run.sh NAME applies
# NAME.patch to this tree, rebuilds what the patch touches, runs the virtual-device tests
# that are meant to catch it, then reverts the patch and rebuilds again. It succeeds only
# when those tests fail. Slow (several boots), so CI does not run it; run it after changing
# the cut helpers or the tests that rely on them.
#
#   kill_walks_fake_proc       the guest init's kill helper walks the faked /proc again
#   reseal_erases_both_first   the environment re-seal erases both copies before writing one
set -u
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../../.." && pwd)
name=${1:?usage: run.sh NAME (kill_walks_fake_proc, reseal_erases_both_first)}
patch=$here/$name.patch
[ -f "$patch" ] || { echo "run.sh: no mutant $name" >&2; exit 2; }
build=${UPDATE_BUILD_DIR:-$repo/build}
nor=${UPDATE_NOR_BUILD_DIR:-$repo/build-nor}

case $name in
    kill_walks_fake_proc)
        tests=(tests/vm/test_device.py tests/vm/test_vm_install.py tests/vm/test_vm_signature.py)
        rebuild=false ;;
    reseal_erases_both_first)
        # the in-guest cuts (key 0, the driver) and the real power cuts (key 4, build-nor)
        tests=(tests/vm/test_bootenv.py tests/vm/test_power_loss.py)
        rebuild=true ;;
    *) echo "run.sh: no test list for $name" >&2; exit 2 ;;
esac

cd "$repo" || exit 2
git apply --check "$patch" || { echo "run.sh: $name.patch does not apply" >&2; exit 2; }
rebuild_all() {
    ninja -C "$build" >/dev/null || return 1
    if [ -f "$nor/build.ninja" ]; then ninja -C "$nor" update >/dev/null || return 1; fi
}
revert() {
    git apply -R "$patch" || echo "run.sh: could not revert $name.patch" >&2
    if $rebuild; then
        rebuild_all || echo "run.sh: rebuild after revert failed" >&2
    fi
}
git apply "$patch"
trap revert EXIT
if $rebuild; then
    rebuild_all || { echo "run.sh: the mutant does not build" >&2; exit 2; }
fi

/usr/bin/python3 -m pytest -p no:cacheprovider -rf "${tests[@]}"
rc=$?
case $rc in
    1) echo "run.sh: $name caught (the tests failed)"; exit 0 ;;
    0) echo "run.sh: $name SURVIVED: every test passed with the broken build" >&2; exit 1 ;;
    *) echo "run.sh: the test run broke down (pytest exit $rc)" >&2; exit 2 ;;
esac
