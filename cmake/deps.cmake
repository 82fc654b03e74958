# libcurl (with its TLS library and resolver) and Mini-XML as the targets update_curl and
# update_mxml, found one of two ways:
# - a private prefix of static archives made by devkit/build-deps.sh or
#   devkit/build-cross-deps.sh (UPDATE_DEPS_PREFIX; the fully static device build), or
# - the libraries of the system or of a sysroot: find_package(CURL) and pkg-config, shared or
#   static as UPDATE_STATIC asks (a distribution's or an integrator's build).
# The private prefix wins when it holds libcurl.a; an empty UPDATE_DEPS_PREFIX asks for the
# second way.
set(UPDATE_DEPS_PREFIX_DEFAULT "${PROJECT_SOURCE_DIR}/build/deps")
set(UPDATE_DEPS_PREFIX "${UPDATE_DEPS_PREFIX_DEFAULT}" CACHE PATH
    "Prefix of the static libraries built by devkit/build-deps.sh; empty: pkg-config")

# A library from the private prefix, else from the usual places.
function(update_find_dep var name)
  find_library(${var} NAMES ${name} PATHS ${UPDATE_DEPS_PREFIX}/lib NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
  if(NOT ${var})
    find_library(${var} NAMES ${name})
  endif()
  if(NOT ${var})
    message(FATAL_ERROR "${name} not found (looked in ${UPDATE_DEPS_PREFIX}/lib); run devkit/build-deps.sh")
  endif()
endfunction()

# Links TARGET to what pkg-config found under PREFIX (pkg_check_modules(PREFIX IMPORTED_TARGET
# ...)): the static link line when the build is static, the imported target otherwise.
function(update_link_pkg target prefix)
  if(UPDATE_STATIC)
    target_include_directories(${target} INTERFACE ${${prefix}_STATIC_INCLUDE_DIRS})
    target_link_directories(${target} INTERFACE ${${prefix}_STATIC_LIBRARY_DIRS})
    target_link_libraries(${target} INTERFACE ${${prefix}_STATIC_LIBRARIES})
  else()
    target_link_libraries(${target} INTERFACE PkgConfig::${prefix})
  endif()
endfunction()

if(UPDATE_DEPS_PREFIX AND EXISTS "${UPDATE_DEPS_PREFIX}/lib/libcurl.a")
  set(UPDATE_DEPS_FROM prefix)
elseif(NOT UPDATE_DEPS_PREFIX OR UPDATE_DEPS_PREFIX STREQUAL UPDATE_DEPS_PREFIX_DEFAULT)
  set(UPDATE_DEPS_FROM system)
else()
  message(FATAL_ERROR "no libcurl.a in UPDATE_DEPS_PREFIX=${UPDATE_DEPS_PREFIX}; run "
                      "devkit/build-deps.sh there, or leave it empty to use pkg-config")
endif()
message(STATUS "update: libraries from the ${UPDATE_DEPS_FROM}")

add_library(update_curl INTERFACE)
add_library(update_mxml INTERFACE)

if(UPDATE_DEPS_FROM STREQUAL "prefix")
  # Host builds use OpenSSL; cross builds for the device use mbed TLS.
  if(CMAKE_CROSSCOMPILING)
    set(UPDATE_TLS_DEFAULT mbedtls)
  else()
    set(UPDATE_TLS_DEFAULT openssl)
  endif()
  set(UPDATE_TLS ${UPDATE_TLS_DEFAULT} CACHE STRING "TLS library of libcurl in the private prefix: openssl or mbedtls")

  update_find_dep(UPDATE_CURL_LIB libcurl.a)
  # c-ares, libcurl's resolver, when the prefix's libcurl was built with it
  find_library(UPDATE_CARES_LIB NAMES libcares.a PATHS ${UPDATE_DEPS_PREFIX}/lib NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
  if(NOT UPDATE_CARES_LIB)
    set(UPDATE_CARES_LIB "")
  endif()
  update_find_dep(UPDATE_MXML_LIB libmxml.a)
  find_path(UPDATE_MXML_INCLUDE mxml.h PATHS ${UPDATE_DEPS_PREFIX}/include NO_CMAKE_FIND_ROOT_PATH)
  if(UPDATE_TLS STREQUAL "mbedtls")
    update_find_dep(UPDATE_MBEDTLS_LIB libmbedtls.a)
    update_find_dep(UPDATE_MBEDX509_LIB libmbedx509.a)
    update_find_dep(UPDATE_MBEDCRYPTO_LIB libmbedcrypto.a)
    set(UPDATE_TLS_LIBS ${UPDATE_MBEDTLS_LIB} ${UPDATE_MBEDX509_LIB} ${UPDATE_MBEDCRYPTO_LIB})
  else()
    update_find_dep(UPDATE_SSL_LIB libssl.a)
    update_find_dep(UPDATE_CRYPTO_LIB libcrypto.a)
    update_find_dep(UPDATE_Z_LIB libz.a)
    set(UPDATE_TLS_LIBS ${UPDATE_SSL_LIB} ${UPDATE_CRYPTO_LIB} ${UPDATE_Z_LIB})
  endif()

  target_include_directories(update_curl INTERFACE ${UPDATE_DEPS_PREFIX}/include)
  target_compile_definitions(update_curl INTERFACE CURL_STATICLIB)
  target_link_libraries(update_curl INTERFACE ${UPDATE_CURL_LIB} ${UPDATE_CARES_LIB} ${UPDATE_TLS_LIBS}
                                              Threads::Threads ${CMAKE_DL_LIBS})
  target_include_directories(update_mxml INTERFACE ${UPDATE_MXML_INCLUDE})
  target_link_libraries(update_mxml INTERFACE ${UPDATE_MXML_LIB} Threads::Threads)
  return()
endif()

# The system's or the sysroot's libraries. A static link takes pkg-config's --static view
# (the libraries behind libcurl as well); a shared one CMake's own FindCURL.
find_package(PkgConfig REQUIRED)
if(UPDATE_STATIC)
  pkg_check_modules(UPDATE_PC_CURL REQUIRED libcurl)
  target_include_directories(update_curl INTERFACE ${UPDATE_PC_CURL_STATIC_INCLUDE_DIRS})
  target_compile_options(update_curl INTERFACE ${UPDATE_PC_CURL_STATIC_CFLAGS_OTHER})
  target_link_directories(update_curl INTERFACE ${UPDATE_PC_CURL_STATIC_LIBRARY_DIRS})
  target_link_libraries(update_curl INTERFACE ${UPDATE_PC_CURL_STATIC_LIBRARIES} Threads::Threads)
else()
  find_package(CURL REQUIRED)
  target_link_libraries(update_curl INTERFACE CURL::libcurl)
endif()

# Mini-XML ships mxml.pc; a small search by name where it does not.
pkg_check_modules(UPDATE_PC_MXML IMPORTED_TARGET mxml)
if(UPDATE_PC_MXML_FOUND)
  update_link_pkg(update_mxml UPDATE_PC_MXML)
else()
  find_path(UPDATE_MXML_INCLUDE mxml.h REQUIRED)
  find_library(UPDATE_MXML_LIB NAMES mxml REQUIRED)
  target_include_directories(update_mxml INTERFACE ${UPDATE_MXML_INCLUDE})
  target_link_libraries(update_mxml INTERFACE ${UPDATE_MXML_LIB})
endif()
target_link_libraries(update_mxml INTERFACE Threads::Threads)
