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
# ThreadSanitizer runs several times slower unoptimised; -O1 keeps the reports' frames while the tests' time limits
# still hold. TSan does not model std::atomic_thread_fence (g++ warns, -Wtsan), and Boost.Asio's reference counts
# pair a release decrement with an acquire fence, so every object freed by the last of two threads to drop it was
# reported as a race. Without its std::atomic configuration Asio counts with acquire-release operations, which
# TSan follows, and without its fenced blocks it leaves out fences around handlers whose hand-over between threads
# already goes through the scheduler's mutex.
if(BRIVEL_TSAN)
  target_compile_options(brivel_options INTERFACE -fsanitize=thread -O1 -fno-omit-frame-pointer)
  target_compile_definitions(brivel_options INTERFACE BOOST_ASIO_DISABLE_STD_ATOMIC BOOST_ASIO_DISABLE_FENCED_BLOCK)
  target_link_options(brivel_options INTERFACE -fsanitize=thread)
endif()
# How much longer the tests wait for things to become ready (tests/support/ready_wait.hpp): the sanitizers run
# everything several times slower. CTest's time limits grow by the same factor and by BRIVEL_TEST_WAIT_SCALE as it
# was when configuring (scripts/test configures on every run, so setting it there is enough).
if(BRIVEL_SANITIZE OR BRIVEL_TSAN)
  set(BRIVEL_TEST_WAIT_FACTOR 3)
else()
  set(BRIVEL_TEST_WAIT_FACTOR 1)
endif()
set(BRIVEL_TEST_TIME_SCALE ${BRIVEL_TEST_WAIT_FACTOR})
if(NOT "$ENV{BRIVEL_TEST_WAIT_SCALE}" STREQUAL "")
  if(NOT "$ENV{BRIVEL_TEST_WAIT_SCALE}" MATCHES "^[1-9][0-9]?$|^100$")
    message(FATAL_ERROR "BRIVEL_TEST_WAIT_SCALE must be a whole number from 1 to 100")
  endif()
  math(EXPR BRIVEL_TEST_TIME_SCALE "${BRIVEL_TEST_WAIT_FACTOR} * $ENV{BRIVEL_TEST_WAIT_SCALE}")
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

# brivel_test(NAME [LABEL label] [TIMEOUT seconds] [COST number] [SERIAL] DEPENDS ...): one GoogleTest program
# test_NAME from the *.cpp files of the calling folder, every test case registered with CTest under the label (NAME
# when not given), with that CTest time limit when one is given (times BRIVEL_TEST_TIME_SCALE); cases with a COST
# start before cheaper ones (a fresh build has no timings of its own, and long cases started last leave the other
# cores idle at the end); SERIAL cases run with no other test beside them. The target label_LABEL builds every program of the label, with
# the programs they start (their add_dependencies), so a build that runs only some labels (scripts/test --tsan)
# need not build everything.
function(brivel_test name)
  cmake_parse_arguments(ARG "SERIAL" "LABEL;TIMEOUT;COST" "DEPENDS" ${ARGN})
  if(NOT ARG_LABEL)
    set(ARG_LABEL ${name})
  endif()
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  add_executable(test_${name} ${sources})
  target_link_libraries(test_${name} PRIVATE brivel_options ${ARG_DEPENDS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_link_libraries(test_${name} PRIVATE brivel::test_support)
  if(NOT TARGET label_${ARG_LABEL})
    add_custom_target(label_${ARG_LABEL})
  endif()
  add_dependencies(label_${ARG_LABEL} test_${name})
  set(properties)
  if(ARG_TIMEOUT)
    math(EXPR timeout "${ARG_TIMEOUT} * ${BRIVEL_TEST_TIME_SCALE}")
    list(APPEND properties TIMEOUT ${timeout})
  endif()
  if(ARG_COST)
    list(APPEND properties COST ${ARG_COST})
  endif()
  if(ARG_SERIAL)
    list(APPEND properties RUN_SERIAL ON)
  endif()
  # Listing a program's cases is itself a wait for a process: under the sanitizers on a busy machine it took
  # longer than CMake's default of 5 s.
  math(EXPR discovery_timeout "60 * ${BRIVEL_TEST_TIME_SCALE}")
  gtest_discover_tests(test_${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT ${discovery_timeout} PROPERTIES LABELS ${ARG_LABEL} ${properties}
    ENVIRONMENT "BRIVEL_SIGNALING_URL=ws://127.0.0.1:9;BRIVEL_STUN=none")
endfunction()
