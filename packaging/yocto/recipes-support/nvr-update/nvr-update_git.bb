SUMMARY = "Firmware update tool of the network video recorder"
DESCRIPTION = "Fetches Program.bin over TFTP, FTP, HTTP(S) or from a directory, \
checks board, version and CRC, writes the images into the MTD flash partitions \
and reboots; also the flashcp and flash_eraseall applets."
LICENSE = "CLOSED"

# Point SRC_URI at the project's repository (or use externalsrc). SRCREV names the release
# this recipe builds, so that a build is reproducible and works offline from a mirror; move
# it with each release.
SRC_URI = "git://git.example.invalid/nvr/update.git;protocol=https;branch=main"
SRCREV = "82903c7289e7b591eb2c07747c15870c8416458b"
PV = "2.01+git${SRCPV}"
S = "${WORKDIR}/git"

# c-ares as libcurl's resolver, so that names resolve with /etc/resolv.conf and
# /etc/hosts only: also set PACKAGECONFIG:append:pn-curl = " ares" in the distro.
# libsodium (package signatures) comes from meta-oe.
DEPENDS = "curl mxml c-ares libsodium scdoc-native"

inherit cmake pkgconfig

# Build settings of the device tool; override them in a bbappend or local.conf.
NVR_UPDATE_BOARD_KEY ??= "0"
NVR_UPDATE_FTP_USER ??= "admin"
NVR_UPDATE_FTP_PASSWORD ??= ""
NVR_UPDATE_PROGRAM_VERSION ??= "v2.01"
NVR_UPDATE_CA_BUNDLE ??= "/etc/ssl/certs/ca-certificates.crt"
NVR_UPDATE_CA_PATH ??= ""
# Trusted minisign public key files (space-separated, absolute paths; made by minisign -G).
# With keys every package must carry Program.bin.minisig made with one of them; empty: no
# signature is fetched or checked. NVR_UPDATE_REQUIRE_SIGNATURE "0" accepts an unsigned
# package (a present signature must still verify).
NVR_UPDATE_TRUSTED_KEYS ??= ""
NVR_UPDATE_REQUIRE_SIGNATURE ??= "1"

PACKAGECONFIG ??= ""
PACKAGECONFIG[static] = "-DUPDATE_STATIC=ON,-DUPDATE_STATIC=OFF"
# fwpack's manifest (toml++) and JSON output (nlohmann-json), both from meta-oe.
PACKAGECONFIG[fwpack] = "-DUPDATE_FWPACK=ON,-DUPDATE_FWPACK=OFF,nlohmann-json tomlplusplus"

# Every value quoted: a setting with a space or a shell character reaches CMake as it is.
EXTRA_OECMAKE = " \
    -DUPDATE_DEPS_PREFIX= \
    -DBUILD_TESTING=OFF \
    -DUPDATE_BOARD_KEY='${NVR_UPDATE_BOARD_KEY}' \
    -DUPDATE_FTP_USER='${NVR_UPDATE_FTP_USER}' \
    -DUPDATE_PROGRAM_VERSION='${NVR_UPDATE_PROGRAM_VERSION}' \
    -DUPDATE_CA_BUNDLE='${NVR_UPDATE_CA_BUNDLE}' \
    -DUPDATE_CA_PATH='${NVR_UPDATE_CA_PATH}' \
    -DUPDATE_REQUIRE_SIGNATURE=${@'ON' if d.getVar('NVR_UPDATE_REQUIRE_SIGNATURE') == '1' else 'OFF'} \
    ${@"-DUPDATE_TRUSTED_KEYS='" + ';'.join(d.getVar('NVR_UPDATE_TRUSTED_KEYS').split()) + "'" if d.getVar('NVR_UPDATE_TRUSTED_KEYS') else ''} \
    ${@"-DUPDATE_FTP_PASSWORD='" + d.getVar('NVR_UPDATE_FTP_PASSWORD') + "'" if d.getVar('NVR_UPDATE_FTP_PASSWORD') else ''} \
"

# nvr-update-native: the package tool of the build machine, for images that pack and sign
# Program.bin themselves (classes/nvr-fwpack.bbclass). Dynamically linked, no keys.
BBCLASSEXTEND = "native"
PACKAGECONFIG:class-native = "fwpack"
EXTRA_OECMAKE:class-native = " \
    -DUPDATE_DEPS_PREFIX= \
    -DBUILD_TESTING=OFF \
    -DUPDATE_STATIC=OFF \
"

# The manual pages go with the documentation package, not onto the device.
FILES:${PN}-doc += "${mandir}/man1/update.1 ${mandir}/man1/fwpack.1"
