# Compile settings of the fuzz configuration (QVN_FUZZ=ON), applied to the whole tree before the
# libraries are defined.
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  message(FATAL_ERROR "QVN_FUZZ needs clang and its libFuzzer: use the linux-fuzz preset")
endif()
# Coverage and comparison tracing in every library that the targets link.
add_compile_options(-fsanitize=fuzzer-no-link)
# clang 16 to 18 implement what libstdc++'s <expected> needs but still announce the older level
# of concepts, which hides std::expected from them.
if(CMAKE_CXX_COMPILER_VERSION VERSION_LESS 19)
  add_compile_options(-D__cpp_concepts=202002L -Wno-macro-redefined)
endif()
