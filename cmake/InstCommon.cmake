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
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()
add_custom_target(threaded_tests)

# libFuzzer needs clang; with gcc the harnesses only replay their corpus.
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  set(INST_HAVE_LIBFUZZER ON)
else()
  set(INST_HAVE_LIBFUZZER OFF)
endif()

# Seconds each fuzzer runs in the test suite (sanitizer build only).
set(INST_FUZZ_SECONDS 20 CACHE STRING "Bounded fuzz time per harness in the test suite")

include(GoogleTest)

# inst_add_test(name SOURCES a.cc ... LIBS x y [LABELS l ...] [ROOT] [PROPERTIES k v ...])
# ROOT marks tests that need root and network namespaces; they skip without root
# but fail under root if the environment is broken.
function(inst_add_test name)
  cmake_parse_arguments(T "ROOT;NO_DISCOVER" "" "SOURCES;LIBS;LABELS;PROPERTIES" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  set(labels ${T_LABELS})
  if(T_ROOT)
    list(APPEND labels root)
  endif()
  if("threads" IN_LIST labels)
    add_dependencies(threaded_tests ${name})
  endif()
  # An empty LABELS would vanish from the list and take the next word as its value.
  set(props ${T_PROPERTIES})
  if(labels)
    set(props LABELS "${labels}" ${T_PROPERTIES})
  endif()
  if(T_NO_DISCOVER)
    add_test(NAME ${name} COMMAND ${name})
    if(labels)
      set_tests_properties(${name} PROPERTIES LABELS "${labels}" ${T_PROPERTIES})
    elseif(T_PROPERTIES)
      set_tests_properties(${name} PROPERTIES ${T_PROPERTIES})
    endif()
  else()
    gtest_discover_tests(${name}
      DISCOVERY_MODE PRE_TEST
      DISCOVERY_TIMEOUT 60
      PROPERTIES ${props})
  endif()
endfunction()

# inst_add_kit_test(name SOURCES a.cc ... [LIBS x ...] [PROPERTIES k v ...]): a
# test of the install side's code that links the morvane objects and the install
# test kit (inst_test_kit); it needs root, as ROOT above.
function(inst_add_kit_test name)
  cmake_parse_arguments(K "" "" "SOURCES;LIBS;PROPERTIES" ${ARGN})
  inst_add_test(${name} SOURCES ${K_SOURCES} LIBS inst_src_test_libs inst_test_kit ${K_LIBS} ROOT
    PROPERTIES ${K_PROPERTIES})
endfunction()

# inst_add_fuzzer(name SOURCES harness.cc ... LIBS ... CORPUS dir)
# The harness defines LLVMFuzzerTestOneInput. Every build replays the checked-in
# corpus; a clang build also runs libFuzzer for INST_FUZZ_SECONDS.
function(inst_add_fuzzer name)
  cmake_parse_arguments(F "" "CORPUS" "SOURCES;LIBS" ${ARGN})
  add_executable(${name}_replay ${F_SOURCES} ${PROJECT_SOURCE_DIR}/tools/fuzz/replay_main.cc)
  target_link_libraries(${name}_replay PRIVATE ${F_LIBS} Threads::Threads)
  add_test(NAME ${name}_replay COMMAND ${name}_replay ${F_CORPUS})
  set_tests_properties(${name}_replay PROPERTIES LABELS fuzz)
  if(INST_HAVE_LIBFUZZER)
    add_executable(${name} ${F_SOURCES})
    target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
    target_link_libraries(${name} PRIVATE ${F_LIBS} Threads::Threads)
    set(work ${CMAKE_CURRENT_BINARY_DIR}/${name}_corpus)
    add_test(NAME ${name}_fuzz
      COMMAND ${CMAKE_COMMAND} -E env ASAN_OPTIONS=detect_leaks=1
              ${PROJECT_SOURCE_DIR}/tools/fuzz/run-fuzzer $<TARGET_FILE:${name}> ${F_CORPUS} ${work} ${INST_FUZZ_SECONDS})
    set_tests_properties(${name}_fuzz PROPERTIES LABELS fuzz TIMEOUT 600)
  endif()
endfunction()

# The multi-card test bed that one CTest run shares (tools/bed): a test that
# uses it adds `PROPERTIES ${INST_BED_PROPERTIES}`, so the bed comes up once
# before it and goes after the last one, and such tests run one at a time. The
# name is unique to the build folder, so the two builds never share a bed.
string(SHA1 _inst_bed_hash "${CMAKE_BINARY_DIR}")
string(SUBSTRING "${_inst_bed_hash}" 0 12 _inst_bed_hash)
set(INST_BED_NAME "fx${_inst_bed_hash}")
set(INST_BED_CARDS 5)
set(INST_BED_PROPERTIES FIXTURES_REQUIRED netbed RESOURCE_LOCK netbed ENVIRONMENT NETBED_SHARED=${INST_BED_NAME})
