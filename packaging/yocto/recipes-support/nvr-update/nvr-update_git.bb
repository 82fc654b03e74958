SUMMARY = "Firmware update tool of the network video recorder"
DESCRIPTION = "Fetches Program.bin over TFTP, FTP, HTTP(S) or from a directory, \
checks board, version and CRC, writes the images into the MTD flash partitions \
and reboots; also the flashcp and flash_eraseall applets."
LICENSE = "CLOSED"

# Point SRC_URI and SRCREV at the project's repository (or use externalsrc).
SRC_URI = "git://git.example.invalid/nvr/update.git;protocol=https;branch=main"
SRCREV = "${AUTOREV}"
PV = "2.01+git${SRCPV}"
S = "${WORKDIR}/git"

# c-ares as libcurl's resolver, so that names resolve with /etc/resolv.conf and
# /etc/hosts only: also set PACKAGECONFIG:append:pn-curl = " ares" in the distro.
DEPENDS = "curl mxml c-ares scdoc-native"

inherit cmake pkgconfig

# Build settings of the device tool; override them in a bbappend or local.conf.
NVR_UPDATE_BOARD_KEY ??= "0"
NVR_UPDATE_FTP_USER ??= "admin"
NVR_UPDATE_FTP_PASSWORD ??= ""
NVR_UPDATE_PROGRAM_VERSION ??= "v2.01"
NVR_UPDATE_CA_BUNDLE ??= "/etc/ssl/certs/ca-certificates.crt"
NVR_UPDATE_CA_PATH ??= ""

PACKAGECONFIG ??= ""
PACKAGECONFIG[static] = "-DUPDATE_STATIC=ON,-DUPDATE_STATIC=OFF"
PACKAGECONFIG[fwpack] = "-DUPDATE_FWPACK=ON,-DUPDATE_FWPACK=OFF"

EXTRA_OECMAKE = " \
    -DUPDATE_DEPS_PREFIX= \
    -DBUILD_TESTING=OFF \
    -DUPDATE_BOARD_KEY=${NVR_UPDATE_BOARD_KEY} \
    -DUPDATE_FTP_USER=${NVR_UPDATE_FTP_USER} \
    -DUPDATE_PROGRAM_VERSION=${NVR_UPDATE_PROGRAM_VERSION} \
    -DUPDATE_CA_BUNDLE=${NVR_UPDATE_CA_BUNDLE} \
    -DUPDATE_CA_PATH=${NVR_UPDATE_CA_PATH} \
    ${@'-DUPDATE_FTP_PASSWORD=' + d.getVar('NVR_UPDATE_FTP_PASSWORD') if d.getVar('NVR_UPDATE_FTP_PASSWORD') else ''} \
"

FILES:${PN} += "${mandir}/man1/update.1"
