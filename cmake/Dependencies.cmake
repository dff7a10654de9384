# Third-party libraries, all from Debian's packages. The Windows build compiles GoogleTest from
# Debian's source copy and links a static libcrypto built by scripts/build-mingw-openssl.

# Header-only libraries live in /usr/include, which a cross build must not search as a whole:
# expose only their own folders through a private include directory of links.
set(QVN_HEADER_LINKS ${CMAKE_BINARY_DIR}/header-links)
file(MAKE_DIRECTORY ${QVN_HEADER_LINKS})
foreach(header_dir nlohmann CLI)
  if(EXISTS /usr/include/${header_dir} AND NOT EXISTS ${QVN_HEADER_LINKS}/${header_dir})
    file(CREATE_LINK /usr/include/${header_dir} ${QVN_HEADER_LINKS}/${header_dir} SYMBOLIC)
  endif()
endforeach()
add_library(qvn_header_libs INTERFACE)
target_include_directories(qvn_header_libs SYSTEM INTERFACE ${QVN_HEADER_LINKS})

if(WIN32)
  set(QVN_MINGW_OPENSSL_ROOT ${CMAKE_SOURCE_DIR}/third_party/openssl-mingw64 CACHE PATH
      "OpenSSL source tree built for MinGW-w64 (headers in include/, libcrypto.a at its top)")
  if(NOT EXISTS ${QVN_MINGW_OPENSSL_ROOT}/libcrypto.a)
    message(FATAL_ERROR "No static libcrypto at ${QVN_MINGW_OPENSSL_ROOT}: run scripts/install-deps")
  endif()
  add_library(qvn_crypto_lib STATIC IMPORTED GLOBAL)
  set_target_properties(qvn_crypto_lib PROPERTIES
    IMPORTED_LOCATION ${QVN_MINGW_OPENSSL_ROOT}/libcrypto.a
    INTERFACE_INCLUDE_DIRECTORIES ${QVN_MINGW_OPENSSL_ROOT}/include
    INTERFACE_LINK_LIBRARIES "ws2_32;crypt32;advapi32;user32;bcrypt")
else()
  find_package(OpenSSL 3 REQUIRED COMPONENTS Crypto)
  add_library(qvn_crypto_lib INTERFACE)
  target_link_libraries(qvn_crypto_lib INTERFACE OpenSSL::Crypto)
endif()

set(gtest_force_shared_crt ON CACHE BOOL "" FORCE)
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)

# One CTest test per test program; tests run through CMAKE_CROSSCOMPILING_EMULATOR (Wine)
# in the Windows build.
function(qvn_add_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gtest_main)
  add_test(NAME ${name} COMMAND ${name})
endfunction()
