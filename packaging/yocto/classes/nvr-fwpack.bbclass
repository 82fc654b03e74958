# Packs (and signs) Program.bin at the end of an image build with nvr-update-native's fwpack.
#
#   inherit nvr-fwpack
#   NVR_FWPACK_MANIFEST = "${THISDIR}/files/manifest.toml"   # image files relative to it,
#                                                            # or to DEPLOY_DIR_IMAGE below
#   NVR_FWPACK_SIGNING_KEY = "/secure/release.key"          # empty: an unsigned package
#   NVR_FWPACK_PASSWORD_FILE = "/secure/release.pass"       # for a password-protected key
#   NVR_FWPACK_TRUSTED_COMMENT = "release ${DISTRO_VERSION}"
#
# The package and its signature land in DEPLOY_DIR_IMAGE as Program.bin and
# Program.bin.minisig. The key never enters the task's signature hash.

NVR_FWPACK_MANIFEST ??= ""
NVR_FWPACK_SIGNING_KEY ??= ""
NVR_FWPACK_PASSWORD_FILE ??= ""
NVR_FWPACK_TRUSTED_COMMENT ??= "${IMAGE_NAME}"
NVR_FWPACK_OUTPUT ??= "Program.bin"
do_nvr_fwpack[vardepsexclude] += "NVR_FWPACK_SIGNING_KEY NVR_FWPACK_PASSWORD_FILE"

DEPENDS += "nvr-update-native"

do_nvr_fwpack() {
    if [ -z "${NVR_FWPACK_MANIFEST}" ]; then
        bbfatal "nvr-fwpack: set NVR_FWPACK_MANIFEST"
    fi
    set -- create --manifest "${NVR_FWPACK_MANIFEST}" --force \
        -o "${DEPLOY_DIR_IMAGE}/${NVR_FWPACK_OUTPUT}"
    if [ -n "${NVR_FWPACK_SIGNING_KEY}" ]; then
        set -- "$@" --sign "${NVR_FWPACK_SIGNING_KEY}" --trusted "${NVR_FWPACK_TRUSTED_COMMENT}"
        if [ -n "${NVR_FWPACK_PASSWORD_FILE}" ]; then
            set -- "$@" --password-file "${NVR_FWPACK_PASSWORD_FILE}"
        fi
    fi
    fwpack "$@"
    fwpack verify "${DEPLOY_DIR_IMAGE}/${NVR_FWPACK_OUTPUT}"
}
addtask nvr_fwpack after do_image_complete before do_build
