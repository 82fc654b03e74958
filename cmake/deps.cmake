# Static libcurl (from devkit/build-deps.sh), OpenSSL, zlib and Mini-XML as imported targets.
find_library(UPDATE_CURL_LIB NAMES libcurl.a PATHS ${UPDATE_DEPS_PREFIX}/lib NO_DEFAULT_PATH)
if(NOT UPDATE_CURL_LIB)
  message(FATAL_ERROR "static libcurl not found under ${UPDATE_DEPS_PREFIX}; run devkit/build-deps.sh ${UPDATE_DEPS_PREFIX}")
endif()
find_library(UPDATE_SSL_LIB NAMES libssl.a REQUIRED)
find_library(UPDATE_CRYPTO_LIB NAMES libcrypto.a REQUIRED)
find_library(UPDATE_Z_LIB NAMES libz.a REQUIRED)
find_library(UPDATE_MXML_LIB NAMES libmxml.a REQUIRED)
find_path(UPDATE_MXML_INCLUDE mxml.h REQUIRED)

add_library(update_curl INTERFACE)
target_include_directories(update_curl INTERFACE ${UPDATE_DEPS_PREFIX}/include)
target_compile_definitions(update_curl INTERFACE CURL_STATICLIB)
target_link_libraries(update_curl INTERFACE ${UPDATE_CURL_LIB} ${UPDATE_SSL_LIB} ${UPDATE_CRYPTO_LIB} ${UPDATE_Z_LIB} Threads::Threads ${CMAKE_DL_LIBS})

add_library(update_mxml INTERFACE)
target_include_directories(update_mxml INTERFACE ${UPDATE_MXML_INCLUDE})
target_link_libraries(update_mxml INTERFACE ${UPDATE_MXML_LIB} Threads::Threads)
