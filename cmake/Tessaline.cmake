# One static library per folder: every .cpp beside the CMakeLists.txt goes into
# the library, except *Test.cpp files, which form the folder's test executable.
#
#   tessaline_library(NAME model DEPS tessaline_platform_json ... [TEST_DEPS ...]
#                     [EXCLUDE full paths of .cpp files kept out of the library and
#                      the test executable]
#                     [SOURCES .cpp files of the folder that alone make the library,
#                      which then has no test executable of its own]
#                     [TEST_WRAPPER program that runs each test process, such as
#                      testing/with-keyring])
#
# The library links only what DEPS names, and DEPS may name only libraries the
# dependency direction below allows; the DependencyDirection test checks the
# includes of every folder against the same rules.

# Dependency direction of the architecture: the libraries of ours that each
# library may link, and so include. "platform" stands for every
# tessaline_platform_* library. Test support is only ever a TEST_DEPS of the
# program's libraries: the test doubles of testing/time and testing/mcp sit
# on platform, testing (the fake servers) on the model, and the
# harnesses of testing/support and the stages above them may build any part
# of the program.
set(TESSALINE_MAY_LINK_platform platform)
set(TESSALINE_MAY_LINK_model platform)
set(TESSALINE_MAY_LINK_store model platform)
set(TESSALINE_MAY_LINK_workspace model platform)
set(TESSALINE_MAY_LINK_api model platform)
set(TESSALINE_MAY_LINK_sync store workspace model platform)
set(TESSALINE_MAY_LINK_agents store workspace model platform)
set(TESSALINE_MAY_LINK_desktop model platform)
set(TESSALINE_MAY_LINK_app app desktop api sync agents store workspace model platform)
set(TESSALINE_MAY_LINK_testdoubles platform)
set(TESSALINE_MAY_LINK_testing api model platform)
set(TESSALINE_MAY_LINK_testsupport testdoubles testing app desktop api sync agents store workspace model platform)
set(TESSALINE_MAY_LINK_reliability testdoubles testsupport testing app api sync store workspace model platform)
set(TESSALINE_MAY_LINK_blackbox testdoubles reliability testsupport testing app api store workspace model platform)
set(TESSALINE_MAY_LINK_demo testing model platform)

# The rule name of a library: platform_json -> platform, model -> model.
function(tessaline_rule_name library out)
  if(library MATCHES "^platform_")
    set(${out} platform PARENT_SCOPE)
  elseif(library MATCHES "^app_")
    set(${out} app PARENT_SCOPE)
  elseif(library MATCHES "^testing_")
    set(${out} testdoubles PARENT_SCOPE)
  else()
    set(${out} ${library} PARENT_SCOPE)
  endif()
endfunction()

# Sets out to TRUE when library `from` may link (and include) library `to`.
function(tessaline_may_link from to out)
  tessaline_rule_name(${from} from_rule)
  tessaline_rule_name(${to} to_rule)
  if(NOT DEFINED TESSALINE_MAY_LINK_${from_rule})
    message(FATAL_ERROR "tessaline_${from} has no dependency rule; add one to "
                        "cmake/Tessaline.cmake as the architecture's direction allows.")
  endif()
  if(from STREQUAL to OR to_rule IN_LIST TESSALINE_MAY_LINK_${from_rule})
    set(${out} TRUE PARENT_SCOPE)
  else()
    set(${out} FALSE PARENT_SCOPE)
  endif()
endfunction()

function(tessaline_library)
  cmake_parse_arguments(ARG "" "NAME;TEST_WRAPPER" "DEPS;TEST_DEPS;EXCLUDE;SOURCES" ${ARGN})
  set(target tessaline_${ARG_NAME})
  foreach(dep IN LISTS ARG_DEPS)
    if(dep MATCHES "^tessaline_(.+)$")
      tessaline_may_link(${ARG_NAME} ${CMAKE_MATCH_1} allowed)
      if(NOT allowed)
        message(FATAL_ERROR "${target} may not link ${dep}: against the dependency "
                            "direction of the architecture.")
      endif()
    endif()
  endforeach()
  if(ARG_SOURCES)
    list(TRANSFORM ARG_SOURCES PREPEND ${CMAKE_CURRENT_SOURCE_DIR}/ OUTPUT_VARIABLE sources)
    set(tests "")
  else()
    file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
    file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*Test.cpp)
  endif()
  foreach(file IN LISTS tests ARG_EXCLUDE)
    list(REMOVE_ITEM sources ${file})
  endforeach()
  # An excluded test file is built by the folder's own rules instead.
  foreach(file IN LISTS ARG_EXCLUDE)
    list(REMOVE_ITEM tests ${file})
  endforeach()
  if(sources)
    add_library(${target} STATIC ${sources})
    # The tray module is a shared object made of these libraries.
    set_target_properties(${target} PROPERTIES POSITION_INDEPENDENT_CODE ON)
    target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(${target} PUBLIC ${ARG_DEPS})
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${target} INTERFACE ${ARG_DEPS})
  endif()
  if(TESSALINE_TESTS AND tests)
    add_executable(${target}_tests ${tests})
    target_link_libraries(${target}_tests PRIVATE ${target} ${ARG_TEST_DEPS}
                          tessaline_test_main GTest::gmock)
    if(ARG_TEST_WRAPPER)
      # Test discovery and every test run go through the wrapper.
      set_property(TARGET ${target}_tests PROPERTY CROSSCOMPILING_EMULATOR ${ARG_TEST_WRAPPER})
    endif()
    gtest_discover_tests(${target}_tests DISCOVERY_TIMEOUT 60
                         PROPERTIES TIMEOUT 120)
  endif()
endfunction()
