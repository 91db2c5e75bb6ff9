# Build-wide options and the helpers every folder uses to add tests and fuzzers.

option(INST_WERROR "Treat warnings as errors" OFF)
option(INST_SANITIZE "Build everything with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)

add_compile_options(-Wall -Wextra)
if(INST_WERROR)
  add_compile_options(-Werror)
endif()

if(INST_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

# ThreadSanitizer build: only the tests labelled "threads" are built (target
# threaded_tests) and run.
option(INST_TSAN "Build with ThreadSanitizer" OFF)
if(INST_TSAN)
  if(INST_SANITIZE)
    message(FATAL_ERROR "INST_TSAN and INST_SANITIZE exclude each other")
  endif()
  # Line tables are all its reports need: full debug info makes the build a
  # quarter slower. g++ refuses -gline-tables-only; its -g1 keeps line tables.
  # One flag for both languages: the install test compiles C with these options.
  include(CheckCCompilerFlag)
  include(CheckCXXCompilerFlag)
  check_c_compiler_flag(-gline-tables-only INST_C_LINE_TABLES_ONLY)
  check_cxx_compiler_flag(-gline-tables-only INST_CXX_LINE_TABLES_ONLY)
  if(INST_C_LINE_TABLES_ONLY AND INST_CXX_LINE_TABLES_ONLY)
    set(inst_line_tables -gline-tables-only)
  else()
    set(inst_line_tables -g1)
  endif()
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer ${inst_line_tables})
  add_link_options(-fsanitize=thread)
endif()
add_custom_target(threaded_tests)

# The clang builds link with lld: linking the sanitized programs is a sixth of
# that build's time with the default linker, three times less with lld.
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  find_program(INST_LLD NAMES ld.lld ld.lld-14)
  if(INST_LLD)
    add_link_options(-fuse-ld=lld)
  else()
    message(STATUS "lld not found: the clang build links with the default linker (tools/install-deps installs lld)")
  endif()
endif()

# libFuzzer needs clang; with gcc the harnesses only replay their corpus.
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  set(INST_HAVE_LIBFUZZER ON)
else()
  set(INST_HAVE_LIBFUZZER OFF)
endif()

# Seconds of fuzzing the test suite spends over all harnesses (sanitizer build
# only): each gets INST_FUZZ_MIN_SECONDS, the rest goes by the number of edges
# libFuzzer sees in each (tools/fuzz/fuzz-budget, the fixture of the fuzz runs).
set(INST_FUZZ_BUDGET 300 CACHE STRING "Seconds of fuzzing shared by all harnesses in the test suite")
set(INST_FUZZ_MIN_SECONDS 2 CACHE STRING "Seconds every fuzz harness runs at least in the test suite")
set(INST_FUZZ_LIST ${CMAKE_BINARY_DIR}/fuzz_harnesses.txt)
set(INST_FUZZ_SHARES ${CMAKE_BINARY_DIR}/fuzz_shares.txt)

# Once all folders are read: the list of every harness of the build, and the
# test that shares the budget among them before any of them runs.
function(_inst_write_fuzz_list)
  get_property(harnesses GLOBAL PROPERTY INST_FUZZ_HARNESSES)
  list(JOIN harnesses "\n" text)
  file(GENERATE OUTPUT ${INST_FUZZ_LIST} CONTENT "${text}\n")
  add_test(NAME fuzz_budget
    COMMAND ${CMAKE_COMMAND} -E env ASAN_OPTIONS=detect_leaks=0
            ${PROJECT_SOURCE_DIR}/tools/fuzz/fuzz-budget ${INST_FUZZ_BUDGET} ${INST_FUZZ_MIN_SECONDS}
            ${INST_FUZZ_LIST} ${INST_FUZZ_SHARES})
  set_tests_properties(fuzz_budget PROPERTIES FIXTURES_SETUP fuzz_budget LABELS fuzz)
endfunction()

include(GoogleTest)

# A test of an optimised build carries line tables only (enough for stack traces
# and the sanitizers' reports): full debug info makes its compile a third
# slower. Its own code is compiled at -Og: -O2 makes a test's compile half as
# long again and buys nothing, since the code under test (the libraries, the
# tools, the platform layer) keeps the build's flags, as does the test kit.
option(INST_TEST_FULL_DEBUG_INFO "Give the tests of a RelWithDebInfo build full debug info" OFF)
option(INST_TEST_FULL_OPTIMIZATION "Compile the tests of a RelWithDebInfo build at the build's -O2" OFF)

# clang at -O0 spends much of a test's compile reading the test framework's
# headers: there they are compiled once per build into a header every test
# reuses (the donor is a program, so that its flags, -fPIE, match the tests').
# g++ at -O2 spends its time generating code and gains nothing from it.
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  set(INST_TEST_PCH ON)
  add_executable(inst_test_pch ${PROJECT_SOURCE_DIR}/tools/test_pch.cc)
  target_link_libraries(inst_test_pch PRIVATE GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  target_precompile_headers(inst_test_pch PRIVATE <gtest/gtest.h> <gmock/gmock.h>)
else()
  set(INST_TEST_PCH OFF)
endif()

# main() of the fuzz harnesses' corpus replays, compiled once for all of them.
add_library(inst_fuzz_replay_main OBJECT ${PROJECT_SOURCE_DIR}/tools/fuzz/replay_main.cc)

# inst_add_test(name SOURCES a.cc ... LIBS x y [LABELS l ...] [ROOT] [PROPERTIES k v ...])
# ROOT marks tests that need root and network namespaces; they skip without root
# but fail under root if the environment is broken.
function(inst_add_test name)
  cmake_parse_arguments(T "ROOT;NO_DISCOVER" "" "SOURCES;LIBS;LABELS;PROPERTIES" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  if(NOT INST_TEST_FULL_DEBUG_INFO)
    target_compile_options(${name} PRIVATE $<$<CONFIG:RelWithDebInfo>:-g1>)
  endif()
  if(NOT INST_TEST_FULL_OPTIMIZATION)
    target_compile_options(${name} PRIVATE $<$<CONFIG:RelWithDebInfo>:-Og>)
  endif()
  if(INST_TEST_PCH)
    target_precompile_headers(${name} REUSE_FROM inst_test_pch)
    # The framework's header is C++; a C source of a test compiles without it.
    foreach(src ${T_SOURCES})
      if(src MATCHES "\\.c$")
        set_source_files_properties(${src} PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
      endif()
    endforeach()
  endif()
  set(labels ${T_LABELS})
  if(T_ROOT)
    list(APPEND labels root)
  endif()
  if("threads" IN_LIST labels)
    add_dependencies(threaded_tests ${name})
  endif()
  # A program on the test bed gets a bed of its own for the run: programs run
  # side by side, the tests of one program one at a time on its bed.
  if("NETBED_SHARED=${INST_BED_NAME}" IN_LIST T_PROPERTIES)
    string(SHA1 bed "${CMAKE_BINARY_DIR}/${name}")
    string(SUBSTRING "${bed}" 0 12 bed)
    set(bed "fx${bed}")
    list(TRANSFORM T_PROPERTIES REPLACE "^netbed$" "netbed_${name}")
    list(TRANSFORM T_PROPERTIES REPLACE "^NETBED_SHARED=.*$" "NETBED_SHARED=${bed}")
    add_test(NAME netbed_setup_${name} COMMAND ${INST_NETBED} fixture-up ${bed} ${INST_BED_CARDS})
    set_tests_properties(netbed_setup_${name} PROPERTIES
      FIXTURES_SETUP netbed_${name} SKIP_RETURN_CODE 77 LABELS root)
    add_test(NAME netbed_cleanup_${name} COMMAND ${INST_NETBED} fixture-down ${bed})
    set_tests_properties(netbed_cleanup_${name} PROPERTIES
      FIXTURES_CLEANUP netbed_${name} SKIP_RETURN_CODE 77 LABELS root)
  endif()
  if(T_NO_DISCOVER)
    add_test(NAME ${name} COMMAND ${name})
    if(labels)
      set_tests_properties(${name} PROPERTIES LABELS "${labels}" ${T_PROPERTIES})
    elseif(T_PROPERTIES)
      set_tests_properties(${name} PROPERTIES ${T_PROPERTIES})
    endif()
  else()
    # An empty LABELS would vanish from the list and take the next word as its
    # value. Several labels do not pass through the discovery's PROPERTIES (it
    # flattens them into the list, and every property after them shifts): a
    # script CTest reads after the discovered tests gives them their labels.
    set(props ${T_PROPERTIES})
    if(labels MATCHES ";")
      set(label_script ${CMAKE_CURRENT_BINARY_DIR}/${name}_labels.cmake)
      file(WRITE ${label_script} "foreach(t IN LISTS ${name}_TESTS)\n"
        "  set_tests_properties(\"\${t}\" PROPERTIES LABELS \"${labels}\")\n"
        "endforeach()\n")
    elseif(labels)
      set(props LABELS "${labels}" ${T_PROPERTIES})
    endif()
    gtest_discover_tests(${name}
      DISCOVERY_MODE PRE_TEST
      DISCOVERY_TIMEOUT 60
      PROPERTIES ${props})
    if(labels MATCHES ";")
      set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${label_script})
    endif()
  endif()
endfunction()

# inst_add_kit_test(name SOURCES a.cc ... [LIBS x ...] [PROPERTIES k v ...]): a
# test of the install side's code that links the morvane objects and the install
# test kit (inst_test_kit); it needs root, as ROOT above.
function(inst_add_kit_test name)
  cmake_parse_arguments(K "" "" "SOURCES;LIBS;LABELS;PROPERTIES" ${ARGN})
  inst_add_test(${name} SOURCES ${K_SOURCES} LIBS inst_src_test_libs inst_test_kit ${K_LIBS} ROOT
    LABELS ${K_LABELS} PROPERTIES ${K_PROPERTIES})
endfunction()

# inst_add_fuzz_objects(name SOURCES a.cc ... [LIBS x ...]): code that several
# harnesses carry (they list it in their LIBS), compiled once; in the sanitizer
# build with libFuzzer's coverage instrumentation, as the harnesses are.
function(inst_add_fuzz_objects name)
  cmake_parse_arguments(O "" "" "SOURCES;LIBS" ${ARGN})
  add_library(${name} OBJECT ${O_SOURCES})
  target_link_libraries(${name} PUBLIC ${O_LIBS} inst_fuzz_input)
  if(INST_HAVE_LIBFUZZER AND INST_SANITIZE)
    target_compile_options(${name} PRIVATE -fsanitize=fuzzer-no-link)
  endif()
endfunction()

# inst_add_fuzzer(name SOURCES harness.cc ... LIBS ... CORPUS dir)
# The harness defines LLVMFuzzerTestOneInput (its input helpers:
# "testkit/fuzz_input.h"). Every build replays the checked-in corpus; a clang
# build also runs libFuzzer for its share of INST_FUZZ_BUDGET.
function(inst_add_fuzzer name)
  cmake_parse_arguments(F "" "CORPUS" "SOURCES;LIBS" ${ARGN})
  # The harness and the code it carries are compiled once for the replay and
  # libFuzzer. In the sanitizer build they carry libFuzzer's coverage
  # instrumentation, whose hooks the replay finds in the sanitizer runtime.
  inst_add_fuzz_objects(${name}_harness SOURCES ${F_SOURCES} LIBS ${F_LIBS} Threads::Threads)
  set(shared_harness OFF)
  if(INST_HAVE_LIBFUZZER AND INST_SANITIZE)
    set(shared_harness ON)
  endif()
  add_executable(${name}_replay $<TARGET_OBJECTS:${name}_harness> $<TARGET_OBJECTS:inst_fuzz_replay_main>)
  target_link_libraries(${name}_replay PRIVATE ${F_LIBS} inst_fuzz_input Threads::Threads)
  add_test(NAME ${name}_replay COMMAND ${name}_replay ${F_CORPUS})
  set_tests_properties(${name}_replay PROPERTIES LABELS fuzz)
  if(INST_HAVE_LIBFUZZER)
    if(shared_harness)
      add_executable(${name} $<TARGET_OBJECTS:${name}_harness>)
    else()
      # Without a sanitizer runtime nothing serves the replay the coverage
      # hooks: libFuzzer's program compiles the harness for itself.
      add_executable(${name} ${F_SOURCES})
      target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
    endif()
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
    target_link_libraries(${name} PRIVATE ${F_LIBS} inst_fuzz_input Threads::Threads)
    set(work ${CMAKE_CURRENT_BINARY_DIR}/${name}_corpus)
    get_property(listed GLOBAL PROPERTY INST_FUZZ_HARNESSES SET)
    if(NOT listed)
      cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL _inst_write_fuzz_list)
    endif()
    set_property(GLOBAL APPEND PROPERTY INST_FUZZ_HARNESSES $<TARGET_FILE:${name}>)
    add_test(NAME ${name}_fuzz
      COMMAND ${CMAKE_COMMAND} -E env ASAN_OPTIONS=detect_leaks=1
              ${PROJECT_SOURCE_DIR}/tools/fuzz/run-fuzzer $<TARGET_FILE:${name}> ${F_CORPUS} ${work}
              ${INST_FUZZ_SHARES})
    set_tests_properties(${name}_fuzz PROPERTIES LABELS fuzz TIMEOUT 600 FIXTURES_REQUIRED fuzz_budget)
  endif()
endfunction()

# The multi-card test bed (system_pkg/install/inst_common/testkit/bed): a test
# program that uses it adds `PROPERTIES ${INST_BED_PROPERTIES}` to
# inst_add_test, which gives the program a bed of its own for the CTest run: up
# before its first test, down after its last, its tests one at a time. Beds are
# namespaces apart, so programs run side by side; each name is unique to the
# build folder and the program.
set(INST_NETBED ${PROJECT_SOURCE_DIR}/system_pkg/install/inst_common/testkit/bed/netbed)
string(SHA1 _inst_bed_hash "${CMAKE_BINARY_DIR}")
string(SUBSTRING "${_inst_bed_hash}" 0 12 _inst_bed_hash)
set(INST_BED_NAME "fx${_inst_bed_hash}")
set(INST_BED_CARDS 5)
set(INST_BED_PROPERTIES FIXTURES_REQUIRED netbed RESOURCE_LOCK netbed ENVIRONMENT NETBED_SHARED=${INST_BED_NAME})
