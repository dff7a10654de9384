# Configure-time checks of the two key lists, QVN_RELEASE_KEY_HEX and QVN_LAUNCHER_KEY_HEX.
#
# A launcher release must be signed by a launcher key and a game release by a release key. A key
# in both lists would let the key kept in the build pipeline sign a new launcher, which is what
# the offline launcher key is for: such a configuration is refused. Each list holds at most 4
# keys, none twice. The release list may be empty or malformed here (the launcher then tells
# the player why it cannot start); the launcher list, new with launcher releases, must be well
# formed when given.

# The keys of a comma-separated list, lowercased, into `out`; `problem` is set when the list is
# not 1 to 4 distinct keys of 64 hexadecimal digits.
function(qvn_parse_key_list text out problem)
  string(TOLOWER "${text}" lowered)
  string(REPLACE "," ";" entries "${lowered}")
  set(keys "")
  set(fault "")
  foreach(entry IN LISTS entries)
    if(entry STREQUAL "")
      set(fault "an empty entry")
    elseif(NOT entry MATCHES "^[0-9a-f]+$")
      set(fault "'${entry}' is not hexadecimal")
    else()
      string(LENGTH "${entry}" digits)
      if(NOT digits EQUAL 64)
        set(fault "'${entry}' has ${digits} digits, not 64")
      elseif(entry IN_LIST keys)
        set(fault "'${entry}' appears twice")
      endif()
    endif()
    list(APPEND keys "${entry}")
  endforeach()
  list(LENGTH keys count)
  if(count GREATER 4)
    set(fault "${count} keys, more than 4")
  endif()
  set(${out} "${keys}" PARENT_SCOPE)
  set(${problem} "${fault}" PARENT_SCOPE)
endfunction()

function(qvn_check_key_lists release_keys launcher_keys)
  if(launcher_keys STREQUAL "")
    return()
  endif()
  qvn_parse_key_list("${launcher_keys}" launcher launcher_problem)
  if(launcher_problem)
    message(FATAL_ERROR "QVN_LAUNCHER_KEY_HEX must be 1 to 4 keys of 64 hexadecimal digits, "
                        "comma-separated: ${launcher_problem}")
  endif()
  qvn_parse_key_list("${release_keys}" release release_problem)
  if(release_problem AND NOT release_keys STREQUAL "")
    message(FATAL_ERROR "QVN_RELEASE_KEY_HEX must be 1 to 4 keys of 64 hexadecimal digits, "
                        "comma-separated, beside a launcher key: ${release_problem}")
  endif()
  foreach(key IN LISTS launcher)
    if(key IN_LIST release)
      message(FATAL_ERROR
        "Key ${key} is in both QVN_RELEASE_KEY_HEX and QVN_LAUNCHER_KEY_HEX: a launcher key "
        "signs launcher releases only and must not be a release key (make one with "
        "qvn-release keygen --kind launcher)")
    endif()
  endforeach()
endfunction()
