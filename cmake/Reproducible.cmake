# Reproducible binaries: the same sources and settings give the same bytes from any build folder
# at any time, so that anyone can rebuild a shipped launcher.exe from its commit and compare.
# - No absolute paths: source and build folders are mapped to relative names in debug
#   information, __FILE__ and assertion texts.
# - No time stamps: archives are made in deterministic mode (zero times, owners and modes); the
#   Windows linker leaves the PE header's time stamp at zero. Compilers read SOURCE_DATE_EPOCH
#   for __DATE__ and __TIME__ (the release steps set it to the commit's time).
# - Windows release programs are stripped: symbols are not shipped to players.
add_compile_options(-ffile-prefix-map=${CMAKE_SOURCE_DIR}/=
                    -ffile-prefix-map=${CMAKE_BINARY_DIR}/=)
foreach(lang C CXX)
  set(CMAKE_${lang}_ARCHIVE_CREATE "<CMAKE_AR> qcD <TARGET> <LINK_FLAGS> <OBJECTS>")
  set(CMAKE_${lang}_ARCHIVE_APPEND "<CMAKE_AR> qD <TARGET> <LINK_FLAGS> <OBJECTS>")
  set(CMAKE_${lang}_ARCHIVE_FINISH "<CMAKE_RANLIB> -D <TARGET>")
endforeach()
if(WIN32)
  add_link_options(-Wl,--no-insert-timestamp "$<$<CONFIG:Release,MinSizeRel>:-s>")
endif()
