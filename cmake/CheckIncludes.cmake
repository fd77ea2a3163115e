# Checks that every source and header of a library's folder includes only
# folders its library may link (the rules of Tessaline.cmake), that only
# app/ui includes Qt, and that test support stays in testing/: no production
# file includes it, no production folder holds a *Testing.h and none declares
# a test double (the manual clock, scheduler, pool and main queue, the memory
# transport). The test support of testing/ is held to its own rules too. The
# include root is the repository, so without this check a header-only include
# against the direction would compile unnoticed.
#
#   cmake -DROOT=<repository> -P cmake/CheckIncludes.cmake

cmake_minimum_required(VERSION 3.25)
include(${CMAKE_CURRENT_LIST_DIR}/Tessaline.cmake)

# The library a repository path belongs to, or "" for paths outside the
# libraries (the tests' main, benchmarks, system headers).
function(library_of path out)
  if(path MATCHES "^platform/([^/]+)/")
    set(${out} platform_${CMAKE_MATCH_1} PARENT_SCOPE)
  elseif(path MATCHES "^core/([^/]+)/")
    set(${out} ${CMAKE_MATCH_1} PARENT_SCOPE)
  elseif(path MATCHES "^(api|desktop|app)/")
    set(${out} ${CMAKE_MATCH_1} PARENT_SCOPE)
  elseif(path MATCHES "^testing/(time|mcp)/")
    set(${out} testing_${CMAKE_MATCH_1} PARENT_SCOPE)
  elseif(path MATCHES "^testing/support/")
    set(${out} testsupport PARENT_SCOPE)
  elseif(path MATCHES "^testing/(reliability|blackbox|demo)/")
    set(${out} ${CMAKE_MATCH_1} PARENT_SCOPE)
  elseif(path MATCHES "^testing/[^/]+$")
    set(${out} testing PARENT_SCOPE)
  else()
    set(${out} "" PARENT_SCOPE)
  endif()
endfunction()

file(GLOB_RECURSE files RELATIVE ${ROOT}
     ${ROOT}/platform/*.h ${ROOT}/platform/*.cpp ${ROOT}/core/*.h ${ROOT}/core/*.cpp
     ${ROOT}/api/*.h ${ROOT}/api/*.cpp ${ROOT}/desktop/*.h ${ROOT}/desktop/*.cpp
     ${ROOT}/app/*.h ${ROOT}/app/*.cpp ${ROOT}/testing/*.h ${ROOT}/testing/*.cpp)
list(FILTER files EXCLUDE REGEX "node_modules/")

# The doubles tests put in place of time, threads and transports.
set(test_doubles "ManualClock|ManualScheduler|ManualWorkerPool|ManualMainQueue|MemoryTransport")

set(violations "")
foreach(file IN LISTS files)
  library_of(${file} from)
  if(from STREQUAL "")
    continue()
  endif()
  set(test_support FALSE)
  if(file MATCHES "^testing/")
    set(test_support TRUE)
  elseif(file MATCHES "Testing\\.h$")
    string(APPEND violations "  ${file}: test support belongs in testing/\n")
  endif()
  # The test doubles are declared in testing/ only, so no program library can
  # build or link one.
  if(NOT test_support)
    file(STRINGS ${ROOT}/${file} doubles
         REGEX "^[ \t]*(class|struct)[ \t]+(${test_doubles})([^A-Za-z0-9_]|$)")
    foreach(line IN LISTS doubles)
      string(STRIP "${line}" line)
      string(APPEND violations "  ${file}: ${line} (test doubles belong in testing/)\n")
    endforeach()
  endif()
  # Only the tray interface touches Qt (and the test support of its tests).
  if(NOT file MATCHES "^app/ui/" AND NOT test_support)
    file(STRINGS ${ROOT}/${file} qt_includes REGEX "^[ \t]*#[ \t]*include[ \t]*<Q")
    foreach(line IN LISTS qt_includes)
      string(STRIP "${line}" line)
      string(APPEND violations "  ${file}: ${line} (Qt belongs to app/ui)\n")
    endforeach()
  endif()
  file(STRINGS ${ROOT}/${file} includes REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
  foreach(line IN LISTS includes)
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]*)\".*$" "\\1" included "${line}")
    # A folder's tests may use any test support; its code none.
    if(NOT test_support AND included MATCHES "^testing/")
      if(NOT file MATCHES "Test\\.cpp$")
        string(APPEND violations "  ${file} includes test support ${included}\n")
      endif()
      continue()
    endif()
    library_of(${included} to)
    if(to STREQUAL "")
      continue()
    endif()
    tessaline_may_link(${from} ${to} allowed)
    if(NOT allowed)
      string(APPEND violations "  ${file} includes ${included}\n")
    endif()
  endforeach()
endforeach()

list(LENGTH files count)
if(violations)
  message(FATAL_ERROR "Includes against the dependency direction:\n${violations}")
endif()
message(STATUS "${count} files include only what their library may link")
