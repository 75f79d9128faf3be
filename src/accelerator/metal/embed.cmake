# Wraps one kernel source file in a C++ raw string literal, so that the
# program embeds the file's text unchanged. Run as
#   cmake -DINPUT=<file.metal> -DOUTPUT=<file.metal.inc> -P embed.cmake
file(READ "${INPUT}" text)
string(FIND "${text}" ")ostrel_msl\"" clash)
if(NOT clash EQUAL -1)
  message(FATAL_ERROR "${INPUT} contains the raw-string delimiter")
endif()
set(wrapped "R\"ostrel_msl(${text})ostrel_msl\"\n")
# Rewrite only on change, so an unchanged kernel recompiles nothing.
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" old)
  if(old STREQUAL wrapped)
    return()
  endif()
endif()
file(WRITE "${OUTPUT}" "${wrapped}")
