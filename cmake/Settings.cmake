# Build-time settings compiled into the binaries.
set(QVN_RELEASE_KEY_HEX "" CACHE STRING
    "Release verification keys: 1 to 4 Ed25519 public keys of 64 hex digits, comma-separated (empty: the launcher refuses to start)")
set(QVN_LAUNCHER_KEY_HEX "" CACHE STRING
    "Launcher keys, kept offline: 1 to 4 Ed25519 public keys of 64 hex digits, comma-separated, that sign launcher releases only (empty: the launcher never updates itself)")
set(QVN_LAUNCHER_SERIAL "0" CACHE STRING
    "The launcher's own serial: a launcher release with a higher serial replaces it")
set(QVN_UPDATE_BASE_URL "https://updates.quorvane.invalid" CACHE STRING
    "Update server origin: https://host[:port], no trailing slash")
set(QVN_TEST_CA_FILE "" CACHE FILEPATH
    "Tests and the demo only: PEM bundle the HTTP client trusts instead of the system roots")
set(QVN_PRODUCT_VERSION "0.0.0" CACHE STRING
    "Version of the launcher program in its version information: X.Y.Z or X.Y.Z.W")
set(QVN_PRODUCT_NAME "Quorvane" CACHE STRING "Product name in the launcher's version information")
set(QVN_COMPANY_NAME "Quorvane" CACHE STRING "Company name in the launcher's version information")

if(NOT QVN_UPDATE_BASE_URL MATCHES "^https://[^/?#]+$")
  message(FATAL_ERROR
    "QVN_UPDATE_BASE_URL must be an https:// origin with no path and no trailing slash, "
    "got '${QVN_UPDATE_BASE_URL}'")
endif()
if(NOT QVN_PRODUCT_VERSION MATCHES "^[0-9]+\\.[0-9]+\\.[0-9]+(\\.[0-9]+)?$")
  message(FATAL_ERROR "QVN_PRODUCT_VERSION must be X.Y.Z or X.Y.Z.W, got '${QVN_PRODUCT_VERSION}'")
endif()
string(REPLACE "." ";" QVN_VERSION_PARTS "${QVN_PRODUCT_VERSION}")
foreach(part IN LISTS QVN_VERSION_PARTS)
  if(part GREATER 65535)
    message(FATAL_ERROR "QVN_PRODUCT_VERSION: each part must be at most 65535, got '${QVN_PRODUCT_VERSION}'")
  endif()
endforeach()
# The release key is checked by the launcher itself when it starts (a bad key shows the player
# why); here only what could break the compiled-in strings is refused, and key lists that no
# launcher could use as meant.
foreach(setting QVN_RELEASE_KEY_HEX QVN_LAUNCHER_KEY_HEX QVN_TEST_CA_FILE QVN_PRODUCT_NAME
        QVN_COMPANY_NAME)
  if(${setting} MATCHES "[\"\\\\]")
    message(FATAL_ERROR "${setting} must not hold quotes or backslashes")
  endif()
endforeach()

include(${CMAKE_CURRENT_LIST_DIR}/KeyLists.cmake)
qvn_check_key_lists("${QVN_RELEASE_KEY_HEX}" "${QVN_LAUNCHER_KEY_HEX}")
# CMake's regular expressions have no bounded repeats: the length is checked on its own.
string(LENGTH "${QVN_LAUNCHER_SERIAL}" qvn_serial_length)
if(NOT QVN_LAUNCHER_SERIAL MATCHES "^(0|[1-9][0-9]*)$" OR qvn_serial_length GREATER 18)
  message(FATAL_ERROR
    "QVN_LAUNCHER_SERIAL must be a whole number from 0 to 18 digits, got '${QVN_LAUNCHER_SERIAL}'")
endif()

# A release build without a key makes a launcher that can only refuse to start: say so loudly
# (debug builds for tests are configured without one on purpose).
if(QVN_RELEASE_KEY_HEX STREQUAL "" AND CMAKE_BUILD_TYPE MATCHES "^(Release|RelWithDebInfo|MinSizeRel)$")
  message(WARNING
    "QVN_RELEASE_KEY_HEX is empty: this ${CMAKE_BUILD_TYPE} build's launcher has no release "
    "verification key and shows every player \"This launcher has no release verification key\" "
    "instead of starting the game. Configure with -DQVN_RELEASE_KEY_HEX=<public key printed by "
    "qvn-release keygen> before shipping it.")
endif()
