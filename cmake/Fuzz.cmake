# Fuzz targets: built with clang's libFuzzer when the compiler offers it (-DTDN_BUILD_FUZZ=ON).
# The module and the file readers the targets drive are instrumented for coverage
# (tdn_fuzz_instrument); the targets themselves link the fuzzer's driver. TDN_FUZZ_ENABLED
# tells tests/fuzz which to build.
include(CheckCXXSourceCompiles)

set(TDN_FUZZ_ENABLED OFF)
if(TDN_BUILD_FUZZ AND NOT WIN32)
  set(CMAKE_REQUIRED_FLAGS "-fsanitize=fuzzer")
  set(CMAKE_REQUIRED_LINK_OPTIONS "-fsanitize=fuzzer")
  check_cxx_source_compiles([=[
    #include <cstddef>
    #include <cstdint>
    extern "C" int LLVMFuzzerTestOneInput(const uint8_t*, size_t) { return 0; }
  ]=] TDN_HAVE_LIBFUZZER)
  unset(CMAKE_REQUIRED_FLAGS)
  unset(CMAKE_REQUIRED_LINK_OPTIONS)
  if(TDN_HAVE_LIBFUZZER)
    set(TDN_FUZZ_ENABLED ON)
  else()
    message(STATUS "The compiler offers no libFuzzer: the fuzz targets are not built")
  endif()
endif()

# tdn_fuzz_instrument(TARGETS t ... SOURCES dir file ...): coverage for the fuzzer in whole
# targets and in single source files (each given with the directory that builds it). The rest of
# the simulated machine stays uninstrumented, so that the fuzzer's coverage is the readers'.
function(tdn_fuzz_instrument)
  cmake_parse_arguments(I "" "" "TARGETS;SOURCES" ${ARGN})
  if(NOT TDN_FUZZ_ENABLED)
    return()
  endif()
  foreach(target ${I_TARGETS})
    target_compile_options(${target} PRIVATE -fsanitize=fuzzer-no-link)
  endforeach()
  list(LENGTH I_SOURCES n)
  math(EXPR last "${n} - 1")
  foreach(i RANGE 0 ${last} 2)
    math(EXPR j "${i} + 1")
    list(GET I_SOURCES ${i} dir)
    list(GET I_SOURCES ${j} file)
    set_source_files_properties(${dir}/${file} DIRECTORY ${dir} PROPERTIES COMPILE_OPTIONS -fsanitize=fuzzer-no-link)
  endforeach()
endfunction()

# tdn_add_fuzz_target(name SOURCES a.cpp ... [LIBS x y])
# With libFuzzer: the program fuzz_<name>. Without it (the ordinary test build): the program
# fuzz_replay_<name>, which runs the target once on every file of its seed corpus
# tests/fuzz/corpus/<name>/, registered with CTest.
function(tdn_add_fuzz_target name)
  cmake_parse_arguments(F "" "" "SOURCES;LIBS" ${ARGN})
  set(corpus ${CMAKE_SOURCE_DIR}/tests/fuzz/corpus/${name})
  if(TDN_FUZZ_ENABLED)
    add_executable(fuzz_${name} ${F_SOURCES})
    target_link_options(fuzz_${name} PRIVATE -fsanitize=fuzzer)
    set(program fuzz_${name})
  else()
    add_executable(fuzz_replay_${name} ${F_SOURCES} ${CMAKE_SOURCE_DIR}/tests/fuzz/replay_main.cpp)
    set(program fuzz_replay_${name})
    add_test(NAME fuzz_replay_${name} COMMAND fuzz_replay_${name} ${corpus})
    set_tests_properties(fuzz_replay_${name} PROPERTIES LABELS "unit;fuzz")
  endif()
  tdn_warnings(${program})
  target_link_libraries(${program} PRIVATE ${F_LIBS})
  # The harnesses derive from the module's classes, which carry no run-time type information.
  target_compile_options(${program} PRIVATE -fno-rtti)
endfunction()
