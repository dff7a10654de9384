# Cross build for Windows x64 with Debian's MinGW-w64 compilers, posix thread model (the win32
# model lacks std::jthread and friends). Programs built here run under Wine: CTest starts every
# test program through scripts/wine-run.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(QVN_MINGW_PREFIX x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${QVN_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${QVN_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${QVN_MINGW_PREFIX}-windres)

# Libraries and headers come from the MinGW sysroot and from paths the project names itself,
# never from the build machine's /usr.
set(CMAKE_FIND_ROOT_PATH /usr/${QVN_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Test programs (and anything else CMake runs that was built here) run under Wine.
get_filename_component(QVN_WINE_RUN ${CMAKE_CURRENT_LIST_DIR}/../scripts/wine-run ABSOLUTE)
set(CMAKE_CROSSCOMPILING_EMULATOR ${QVN_WINE_RUN})
