# Package signatures: libsodium (the private prefix's static archive, or pkg-config's
# libsodium.pc the way cmake/deps.cmake finds the other libraries) and the trusted public
# keys built into the binary.
#   UPDATE_TRUSTED_KEYS       list of minisign public key files; empty: no signature is
#                             fetched or checked (several keys allow a rotation)
#   UPDATE_REQUIRE_SIGNATURE  with keys: a package without a signature is refused (default ON)
set(UPDATE_TRUSTED_KEYS "" CACHE STRING "Minisign public key files trusted for packages (list)")
option(UPDATE_REQUIRE_SIGNATURE "Refuse a package without a signature when keys are given" ON)

add_library(update_sodium INTERFACE)
target_compile_definitions(update_sodium INTERFACE SODIUM_STATIC)
if(UPDATE_DEPS_FROM STREQUAL "prefix")
  # The static device build: the private prefix's libsodium.a (else the system's archive).
  update_find_dep(UPDATE_SODIUM_LIB libsodium.a)
  if(EXISTS ${UPDATE_DEPS_PREFIX}/include/sodium.h)
    target_include_directories(update_sodium INTERFACE ${UPDATE_DEPS_PREFIX}/include)
  endif()
  target_link_libraries(update_sodium INTERFACE ${UPDATE_SODIUM_LIB})
else()
  # A distribution's or an integrator's build: libsodium.pc, as static or shared as the rest.
  pkg_check_modules(UPDATE_PC_SODIUM IMPORTED_TARGET libsodium)
  if(NOT UPDATE_PC_SODIUM_FOUND)
    message(FATAL_ERROR "libsodium not found through pkg-config (libsodium.pc)")
  endif()
  update_link_pkg(update_sodium UPDATE_PC_SODIUM)
endif()

# Each key file: an untrusted comment line, then the base64 key line. Only the key line is
# embedded; its content is checked again when the binary decodes it.
set(UPDATE_KEY_LINES "")
foreach(keyfile ${UPDATE_TRUSTED_KEYS})
  if(NOT IS_ABSOLUTE "${keyfile}")
    set(keyfile "${PROJECT_SOURCE_DIR}/${keyfile}")
  endif()
  if(NOT EXISTS "${keyfile}")
    message(FATAL_ERROR "trusted key file ${keyfile} not found")
  endif()
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${keyfile}")
  file(STRINGS "${keyfile}" key_lines)
  set(key_b64 "")
  foreach(line ${key_lines})
    if(line MATCHES "^[A-Za-z0-9+/=]+$")
      set(key_b64 "${line}")
      break()
    endif()
  endforeach()
  # "Ed", an 8-byte key id and a 32-byte key: 56 base64 characters starting "RW"
  string(LENGTH "${key_b64}" key_len)
  if(NOT key_b64 MATCHES "^RW" OR NOT key_len EQUAL 56)
    message(FATAL_ERROR "${keyfile} holds no minisign public key line")
  endif()
  string(APPEND UPDATE_KEY_LINES "    \"${key_b64}\",\n")
endforeach()
if(UPDATE_TRUSTED_KEYS AND UPDATE_REQUIRE_SIGNATURE)
  set(UPDATE_REQUIRE_SIGNATURE_VALUE 1)
else()
  set(UPDATE_REQUIRE_SIGNATURE_VALUE 0)
endif()
configure_file(${PROJECT_SOURCE_DIR}/src/signature/trusted_keys.h.in
               ${PROJECT_BINARY_DIR}/generated/trusted_keys.h @ONLY)
