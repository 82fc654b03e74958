################################################################################
#
# nvr-update
#
################################################################################

NVR_UPDATE_VERSION = 2.01
# A checkout of the project; point NVR_UPDATE_OVERRIDE_SRCDIR at it, or replace
# these two lines by a git site and version.
NVR_UPDATE_SITE = $(BR2_EXTERNAL_NVR_PATH)/src/update
NVR_UPDATE_SITE_METHOD = local
NVR_UPDATE_LICENSE = Proprietary
NVR_UPDATE_DEPENDENCIES = host-pkgconf libcurl c-ares mxml libsodium

# Libraries come from the staging directory through pkg-config (an empty
# private prefix asks for that); no tests in a package build.
NVR_UPDATE_CONF_OPTS = \
	-DUPDATE_DEPS_PREFIX= \
	-DBUILD_TESTING=OFF \
	-DUPDATE_BOARD_KEY=$(call qstrip,$(BR2_PACKAGE_NVR_UPDATE_BOARD_KEY)) \
	-DUPDATE_FTP_USER="$(call qstrip,$(BR2_PACKAGE_NVR_UPDATE_FTP_USER))" \
	-DUPDATE_PROGRAM_VERSION="$(call qstrip,$(BR2_PACKAGE_NVR_UPDATE_PROGRAM_VERSION))" \
	-DUPDATE_CA_BUNDLE="$(call qstrip,$(BR2_PACKAGE_NVR_UPDATE_CA_BUNDLE))" \
	-DUPDATE_CA_PATH="$(call qstrip,$(BR2_PACKAGE_NVR_UPDATE_CA_PATH))"

ifneq ($(call qstrip,$(BR2_PACKAGE_NVR_UPDATE_FTP_PASSWORD)),)
NVR_UPDATE_CONF_OPTS += \
	-DUPDATE_FTP_PASSWORD="$(call qstrip,$(BR2_PACKAGE_NVR_UPDATE_FTP_PASSWORD))"
endif

# The trusted keys as a CMake list (the build reads each file's key line).
NVR_UPDATE_TRUSTED_KEYS = $(call qstrip,$(BR2_PACKAGE_NVR_UPDATE_TRUSTED_KEYS))
ifneq ($(NVR_UPDATE_TRUSTED_KEYS),)
NVR_UPDATE_CONF_OPTS += \
	-DUPDATE_TRUSTED_KEYS="$(subst $(space),;,$(strip $(NVR_UPDATE_TRUSTED_KEYS)))"
endif

ifeq ($(BR2_PACKAGE_NVR_UPDATE_REQUIRE_SIGNATURE),y)
NVR_UPDATE_CONF_OPTS += -DUPDATE_REQUIRE_SIGNATURE=ON
else
NVR_UPDATE_CONF_OPTS += -DUPDATE_REQUIRE_SIGNATURE=OFF
endif

ifeq ($(BR2_PACKAGE_NVR_UPDATE_STATIC),y)
NVR_UPDATE_CONF_OPTS += -DUPDATE_STATIC=ON
else
NVR_UPDATE_CONF_OPTS += -DUPDATE_STATIC=OFF
endif

ifeq ($(BR2_PACKAGE_NVR_UPDATE_FWPACK),y)
NVR_UPDATE_CONF_OPTS += -DUPDATE_FWPACK=ON
NVR_UPDATE_DEPENDENCIES += json-for-modern-cpp tomlplusplus
else
NVR_UPDATE_CONF_OPTS += -DUPDATE_FWPACK=OFF
endif

# The package tool for the build machine (host-nvr-update): it packs and signs Program.bin
# at the end of an image build (post-image.sh). It links the same package code as the
# device tool, so it needs the same libraries for the host, and the two header-only
# libraries of its manifest and JSON output. Dynamically linked, tests off.
HOST_NVR_UPDATE_DEPENDENCIES = host-pkgconf host-libcurl host-c-ares host-mxml \
	host-libsodium host-json-for-modern-cpp host-tomlplusplus
HOST_NVR_UPDATE_CONF_OPTS = \
	-DUPDATE_DEPS_PREFIX= \
	-DBUILD_TESTING=OFF \
	-DUPDATE_STATIC=OFF \
	-DUPDATE_FWPACK=ON

$(eval $(cmake-package))
$(eval $(host-cmake-package))
