# cmake -P tests/key_lists_test.cmake: the configure-time checks of the key lists
# (cmake/KeyLists.cmake), each case configured in a child cmake so that a refusal is seen.
string(REPEAT "a" 64 A)
string(REPEAT "b" 64 B)
string(REPEAT "c" 64 C)
string(REPEAT "d" 64 D)
string(REPEAT "e" 64 E)
string(TOUPPER "${A}" A_UPPER)
# name; release keys; launcher keys; text of the refusal, or OK
set(cases
  "one of each|${A}|${B}|OK"
  "no launcher key|${A}|<none>|OK"
  "no keys at all|<none>|<none>|OK"
  "rotation overlap|${A},${B}|${C},${D}|OK"
  "a key in both lists|${A},${B}|${C},${B}|is in both"
  "the same key in another letter case|${A}|${A_UPPER}|is in both"
  "five launcher keys|${A}|${B},${C},${D},${E},${A}|more than 4"
  "a short launcher key|${A}|abcd|has 4 digits"
  "a launcher key twice|${A}|${B},${B}|appears twice"
  "an empty entry|${A}|${B},|an empty entry"
  "a malformed release list beside a launcher key|${A},zz|${B}|is not hexadecimal")
set(script "${CMAKE_CURRENT_BINARY_DIR}/key_lists_case.cmake")
foreach(entry IN LISTS cases)
  string(REPLACE "|" ";" fields "${entry}")
  list(GET fields 0 name)
  list(GET fields 1 release)
  list(GET fields 2 launcher)
  list(GET fields 3 expected)
  if(release STREQUAL "<none>")
    set(release "")
  endif()
  if(launcher STREQUAL "<none>")
    set(launcher "")
  endif()
  file(WRITE "${script}" "cmake_minimum_required(VERSION 3.25)\ninclude(\"${CMAKE_CURRENT_LIST_DIR}/../cmake/KeyLists.cmake\")\n"
       "qvn_check_key_lists(\"${release}\" \"${launcher}\")\n")
  execute_process(COMMAND ${CMAKE_COMMAND} -P "${script}" RESULT_VARIABLE code
                  ERROR_VARIABLE output)
  # cmake wraps a message's lines: compare with its white space folded.
  string(REGEX REPLACE "[ \n]+" " " output "${output}")
  if(expected STREQUAL "OK")
    if(NOT code EQUAL 0)
      message(FATAL_ERROR "${name}: refused, expected accepted:\n${output}")
    endif()
  elseif(code EQUAL 0 OR NOT output MATCHES "${expected}")
    message(FATAL_ERROR "${name}: expected a refusal saying '${expected}', got ${code}:\n${output}")
  endif()
endforeach()
file(REMOVE "${script}")
message(STATUS "key list checks: all cases as expected")
