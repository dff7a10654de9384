# Build-time settings compiled into the binaries.
set(QVN_RELEASE_KEY_HEX "" CACHE STRING
    "Release verification key: Ed25519 public key as 64 hex digits (empty: the launcher refuses to start)")
set(QVN_UPDATE_BASE_URL "https://updates.quorvane.invalid" CACHE STRING
    "Update server origin: https://host[:port], no trailing slash")
set(QVN_TEST_CA_FILE "" CACHE FILEPATH
    "Tests and the demo only: PEM bundle the HTTP client trusts instead of the system roots")

if(NOT QVN_UPDATE_BASE_URL MATCHES "^https://[^/?#]+$")
  message(FATAL_ERROR
    "QVN_UPDATE_BASE_URL must be an https:// origin with no path and no trailing slash, "
    "got '${QVN_UPDATE_BASE_URL}'")
endif()
# The key is checked by the launcher itself when it starts (a bad key shows the player why);
# here only what could break the compiled-in string is refused.
foreach(setting QVN_RELEASE_KEY_HEX QVN_TEST_CA_FILE)
  if(${setting} MATCHES "[\"\\\\]")
    message(FATAL_ERROR "${setting} must not hold quotes or backslashes")
  endif()
endforeach()
