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
NVR_UPDATE_DEPENDENCIES = host-pkgconf libcurl c-ares mxml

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

ifeq ($(BR2_PACKAGE_NVR_UPDATE_STATIC),y)
NVR_UPDATE_CONF_OPTS += -DUPDATE_STATIC=ON
else
NVR_UPDATE_CONF_OPTS += -DUPDATE_STATIC=OFF
endif

ifeq ($(BR2_PACKAGE_NVR_UPDATE_FWPACK),y)
NVR_UPDATE_CONF_OPTS += -DUPDATE_FWPACK=ON
else
NVR_UPDATE_CONF_OPTS += -DUPDATE_FWPACK=OFF
endif

$(eval $(cmake-package))
