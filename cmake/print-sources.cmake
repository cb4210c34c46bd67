# Prints the sources of the lists named in SOURCE_LISTS (common, posix,
# win32, x86, neon, main, pools), one path a line, for scripts:
#   cmake -DSOURCE_LISTS="common;posix" -P cmake/print-sources.cmake
include(${CMAKE_CURRENT_LIST_DIR}/sources.cmake)
set(sources)
foreach(name IN LISTS SOURCE_LISTS)
  if(NOT DEFINED eolconv_sources_${name})
    message(FATAL_ERROR "no source list '${name}'")
  endif()
  list(APPEND sources ${eolconv_sources_${name}})
endforeach()
list(JOIN sources "\n" text)
execute_process(COMMAND ${CMAKE_COMMAND} -E echo "${text}")
