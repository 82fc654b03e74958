# Helpers for the scenario scripts of the virtual device; /init sources this file before the
# setup, the script and the after-script of every scenario. IN is the scenario's input
# directory and OUT its result directory, both on the host share.

# Block until the given device nodes exist (devtmpfs creates them as the driver registers).
wait_dev() {
    for d in "$@"; do
        i=0
        while [ ! -e "$d" ]; do
            i=$((i + 1))
            [ $i -gt 200 ] && { echo "vmtest: $d did not appear" >&2; return 1; }
            sleep 0.01
        done
    done
}

# A 128 MiB NAND chip (2048-byte pages, 64-byte OOB, 1024 blocks of 128 KiB) as /dev/mtd0.
# Further arguments are nandsim parameters: badblocks=3,7 weakblocks=6:1 weakpages=200:1 ...
nand_load() {
    insmod /lib/modules/$(uname -r)/kernel/drivers/mtd/nand/raw/nandsim.ko \
        id_bytes=0xec,0xf1,0x00,0x15 "$@" && wait_dev /dev/mtd0
}

# A RAM-backed MTD device as /dev/mtd0: nor_load SIZE_KIB ERASE_KIB
nor_load() {
    insmod /lib/modules/$(uname -r)/kernel/drivers/mtd/devices/mtdram.ko \
        total_size="$1" erase_size="$2" && wait_dev /dev/mtd0
}

# phram_load SLOT SIZE ERASE: the flash that QEMU keeps in a host file (the memory window,
# BAR 2, of the ivshmem device in PCI slot SLOT of bus 0) as /dev/mtd0, SIZE bytes in erase
# blocks of ERASE bytes. Every store lands in the host file at once, so it outlives the machine.
phram_load() {
    addr=$(sed -n 3p "/sys/bus/pci/devices/0000:00:$1.0/resource" | cut -d' ' -f1)
    insmod /lib/modules/$(uname -r)/kernel/drivers/mtd/devices/phram.ko \
        phram="flash,$addr,$2,$3" && wait_dev /dev/mtd0
}

# part_add NAME OFFSET SIZE: the next partition of /dev/mtd0 (mtd1, mtd2, ... in call order).
part_add() {
    n=$(grep -c '^mtd' /proc/mtd)
    mtdpart add /dev/mtd0 "$1" "$2" "$3" && wait_dev "/dev/mtd$n"
}

# fill DEVICE [CHAR]: writes CHAR (default U) over the whole device without erasing it. On a
# fresh NAND chip (all 0xff) the program AND-s nothing away; mtdram simply overwrites.
fill() {
    size=$(cat "/sys/class/mtd/${1#/dev/}/size")
    printf '%s' "${2:-U}" >/tmp/.fill
    n=1
    while [ $n -lt "$size" ]; do
        cat /tmp/.fill /tmp/.fill >/tmp/.fill2 && mv /tmp/.fill2 /tmp/.fill
        n=$((n * 2))
    done
    head -c "$size" /tmp/.fill | dd of="$1" bs=64k 2>/dev/null
    rm -f /tmp/.fill
}

# dump DEVICE FILE: the device's data, bad blocks left out (NAND), as a plain file.
# Every write to the host share is one round trip through the emulated transport: written
# page by page or in cat's small pieces, a 100 MiB partition takes a minute; staged in /tmp
# and sent in writes of the share's message size, a few seconds.
dump() {
    if mtdinfo "$1" | grep -q 'Type: *nand'; then
        nanddump -q -f /tmp/.dump "$1" && to_share /tmp/.dump "$2"
        rm -f /tmp/.dump
    else
        to_share "$1" "$2"
    fi
}

# to_share FILE DEST: FILE copied to DEST on the share in large writes.
to_share() {
    dd if="$1" of="$2" bs=262144 2>/dev/null
}

# A TFTP server for the device on port 69 serving DIR (default /srv/tftp). The guest has only
# its loopback; tftpd-hpa refuses to bind 127.0.0.1 by name there, so it binds every address.
tftpd_start() {
    dir=${1:-/srv/tftp}
    mkdir -p "$dir"
    in.tftpd -L -u root -s "$dir" -a :69 </dev/null >/dev/null 2>&1 &
    i=0
    while ! grep -q ':0045 ' /proc/net/udp; do
        i=$((i + 1))
        [ $i -gt 200 ] && { echo "vmtest: tftpd did not start" >&2; return 1; }
        sleep 0.01
    done
}

# After this, a SIGTERM to PID 1 (the device's reboot request) ends every process of the
# scenario at once, as the reset does; the after-script still runs and sees the flash.
reset_on_term() {
    touch /tmp/.vm-reset-on-term
}

# power_cut_after SECONDS: SECONDS from now every process of the scenario ends at once, as the
# power going off would; the after-script still runs and sees the flash as it was left.
# A clock inside the emulated guest is no place for a test of the tool to cut: those cut at
# an event (strace -e inject=SYSCALL:signal=SIGKILL:when=N, the Nth call of SYSCALL).
power_cut_after() {
    (sleep "$1" && kill -USR1 1) </dev/null >/dev/null 2>&1 &
}

# fake_proc NAME=VALUE...: a tmpfs over /proc that holds the given entries as files (the
# device's own kernel entries, board_type, uboot_rev, ...) and links every other entry of the
# real procfs, which stays reachable at /realproc. Processes started afterwards are not listed.
fake_proc() {
    mount -t tmpfs fakeproc /proc
    for e in /realproc/*; do
        ln -s "$e" "/proc/${e#/realproc/}"
    done
    for kv in "$@"; do
        rm -f "/proc/${kv%%=*}"
        mkdir -p "$(dirname "/proc/${kv%%=*}")"
        printf '%s\n' "${kv#*=}" >"/proc/${kv%%=*}"
    done
}

# proc_mirror (after fake_proc): from now on every new process also gets its entry in the fake
# /proc, a link to /realproc/PID made within about 50 ms of its start, so a tool that looks
# at its child under /proc/PID finds it. The fake kernel entries stay as they are.
proc_mirror() {
    (
        while :; do
            for e in /realproc/[0-9]*; do
                p=/proc/${e#/realproc/}
                [ -e "$p" ] || [ -L "$p" ] || ln -s "$e" "$p" 2>/dev/null
            done
            sleep 0.05
        done
    ) </dev/null >/dev/null 2>&1 &
}

# device_applets: from now on this scenario's commands (the tool's shell commands too) find
# busybox's own pidof and killall first on PATH, as the device has them, instead of the
# sandbox's recording stand-ins: shell scripts of a dozen processes each, whose cost a
# benchmark would charge to the tool. They read /proc, which after fake_proc lists the
# processes of its time (proc_mirror adds later ones). The links live in the scenario's /tmp.
device_applets() {
    mkdir -p /tmp/.applets
    for t in pidof killall; do ln -sf /bin/busybox.real "/tmp/.applets/$t"; done
    PATH=/tmp/.applets:$PATH
    export PATH
}

# device_shell: /bin/sh is busybox's own shell for the rest of this scenario, as the device's
# is (init gives every scenario dash again). The tool runs every command line through
# /bin/sh; from busybox's shell cat, rm, cp, pidof and killall are its own applets, as there,
# where dash is a dynamically linked program that finds the recording stand-ins on PATH.
# Stand-ins named like a busybox applet (pidof, killall, mount, reboot) are not reached from
# it: for benchmarks, whose scenarios need none of them.
device_shell() {
    ln -sf busybox.real /bin/sh
}

# Benchmarks: now prints the guest's monotonic clock in nanoseconds (the kernel's timer list);
# timed NAME CMD... runs CMD and appends "NAME START END" to $OUT/times, and a failing
# command ends the scenario with its output's tail.
now() { sed -n 's/^now at \([0-9]*\) nsecs$/\1/p' /proc/timer_list | head -1; }
timed() {
    name=$1; shift
    t0=$(now)
    "$@" >/tmp/last.out 2>&1 || { echo "failed: $*" >&2; tail -c 2000 /tmp/last.out >&2; exit 1; }
    t1=$(now)
    echo "$name $t0 $t1" >>$OUT/times
}
