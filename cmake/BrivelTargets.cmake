# Common flags for every target of ours.
add_library(brivel_options INTERFACE)
target_compile_options(brivel_options INTERFACE -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor
  -Wno-missing-field-initializers)
if(BRIVEL_WERROR)
  target_compile_options(brivel_options INTERFACE -Werror)
endif()
# Asio's and Beast's non-template parts are compiled once (libs/async, libs/signaling), not in every file.
target_compile_definitions(brivel_options INTERFACE BOOST_ASIO_NO_DEPRECATED BOOST_ASIO_HAS_CO_AWAIT
  BOOST_ASIO_SEPARATE_COMPILATION BOOST_BEAST_SEPARATE_COMPILATION)
# Line tables are enough for backtraces, crash lines and sanitizer reports, and compile about a third faster than
# full debug information; configure with -DBRIVEL_FULL_DEBUG_INFO=ON for a debugger session that needs variables.
option(BRIVEL_FULL_DEBUG_INFO "Full debug information (-g) instead of line tables (-g1)" OFF)
if(NOT BRIVEL_FULL_DEBUG_INFO)
  target_compile_options(brivel_options INTERFACE $<$<CONFIG:Debug,RelWithDebInfo>:-g1>)
endif()
if(BRIVEL_SANITIZE)
  target_compile_options(brivel_options INTERFACE -fsanitize=address,undefined -fno-omit-frame-pointer
    -fno-sanitize-recover=undefined)
  target_link_options(brivel_options INTERFACE -fsanitize=address,undefined)
endif()
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # g++ 12 warns falsely about coroutine frames and std::expected internals, and at -O3 about std::string's
  # own copies (-Wrestrict inside char_traits).
  target_compile_options(brivel_options INTERFACE -Wno-maybe-uninitialized -Wno-mismatched-new-delete -Wno-restrict)
  # In a batch every file but the first counts as an included header, so types of a file's anonymous namespace
  # held by coroutine frames draw a warning meant for headers.
  if(BRIVEL_UNITY_BUILD)
    target_compile_options(brivel_options INTERFACE -Wno-subobject-linkage)
  endif()
endif()

# brivel_library(NAME DEPENDS ...): a static library from libs/NAME/src with headers in libs/NAME/include.
function(brivel_library name)
  cmake_parse_arguments(ARG "" "" "DEPENDS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp)
  add_library(brivel_${name} STATIC ${sources})
  add_library(brivel::${name} ALIAS brivel_${name})
  target_include_directories(brivel_${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include
    PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
  target_link_libraries(brivel_${name} PUBLIC brivel_options ${ARG_DEPENDS})
endfunction()

# brivel_test(NAME [LABEL label] [TIMEOUT seconds] [SERIAL] DEPENDS ...): one GoogleTest program test_NAME from
# the *.cpp files of the calling folder, every test case registered with CTest under the label (NAME when not
# given), with that CTest time limit when one is given; SERIAL cases run with no other test beside them.
function(brivel_test name)
  cmake_parse_arguments(ARG "SERIAL" "LABEL;TIMEOUT" "DEPENDS" ${ARGN})
  if(NOT ARG_LABEL)
    set(ARG_LABEL ${name})
  endif()
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  add_executable(test_${name} ${sources})
  target_link_libraries(test_${name} PRIVATE brivel_options ${ARG_DEPENDS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_link_libraries(test_${name} PRIVATE brivel::test_support)
  set(properties)
  if(ARG_TIMEOUT)
    list(APPEND properties TIMEOUT ${ARG_TIMEOUT})
  endif()
  if(ARG_SERIAL)
    list(APPEND properties RUN_SERIAL ON)
  endif()
  gtest_discover_tests(test_${name} DISCOVERY_MODE PRE_TEST PROPERTIES LABELS ${ARG_LABEL} ${properties}
    ENVIRONMENT "BRIVEL_SIGNALING_URL=ws://127.0.0.1:9;BRIVEL_STUN=none")
endfunction()
