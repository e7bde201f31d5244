# Keys of the secure link's built-in users. They are build settings, never
# part of the sources: give each as 32 hexadecimal digits, or leave it out
# and this build tree gets a random key of its own.
#
#   veska_builtin_keys(<output header>)
#
# writes the header that the secure link library compiles its user table from.

set(_veska_key_names TEST_USER_01 TEST_USER_02 TEST_USER_03 ROOT_USER)

function(veska_builtin_keys header)
  set(seen "")
  set(content "// Generated at configure time from the TOVIX_KEY_* cache variables. Do not edit.\n#pragma once\n\n")
  foreach(name IN LISTS _veska_key_names)
    set(var TOVIX_KEY_${name})
    if(NOT DEFINED ${var} OR "${${var}}" STREQUAL "")
      file(READ /dev/urandom random LIMIT 16 HEX)
      string(LENGTH "${random}" random_length)
      if(NOT random_length EQUAL 32)
        message(FATAL_ERROR "${var}: could not read 16 random bytes from /dev/urandom; give the key explicitly")
      endif()
      set(${var} "${random}" CACHE STRING "Key of a built-in secure link user (32 hexadecimal digits)" FORCE)
      message(STATUS "${var} not given: generated a random key for this build tree")
    endif()
    set(value "${${var}}")
    # The value itself never goes into a message: it is a secret.
    if(NOT value MATCHES "^[0-9A-Fa-f]+$")
      message(FATAL_ERROR "${var} must be 32 hexadecimal digits")
    endif()
    string(LENGTH "${value}" length)
    if(NOT length EQUAL 32)
      message(FATAL_ERROR "${var} must be 32 hexadecimal digits")
    endif()
    string(TOLOWER "${value}" value)
    foreach(other IN LISTS seen)
      string(REPLACE "=" ";" pair "${other}")
      list(GET pair 0 other_name)
      list(GET pair 1 other_value)
      if(other_value STREQUAL value)
        message(FATAL_ERROR "TOVIX_KEY_${other_name} and ${var} are equal; every built-in user needs its own key")
      endif()
    endforeach()
    list(APPEND seen "${name}=${value}")
    string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1, " bytes "${value}")
    string(REGEX REPLACE ", $" "" bytes "${bytes}")
    string(APPEND content "#define TOVIX_KEY_${name}_BYTES ${bytes}\n")
  endforeach()
  file(CONFIGURE OUTPUT "${header}" CONTENT "${content}" @ONLY)
endfunction()
