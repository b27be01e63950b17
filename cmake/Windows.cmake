# The Windows x64 build (MinGW-w64, see toolchain-mingw64.cmake): the module is a real DLL
# against the system headers, the test programs and the pass-through check run under Wine.

if(TDN_SANITIZE)
  message(STATUS "TDN_SANITIZE is ignored for Windows builds")
endif()
set(TDN_BUILD_BENCH OFF CACHE BOOL "Build the benchmarks" FORCE)

# Windows 10 headers; the module still looks newer entry points up at run time.
add_compile_definitions(_WIN32_WINNT=0x0A00 WINVER=0x0A00 NTDDI_VERSION=0x0A000000)
# PE images are relocated by the loader; position-independent code is a POSIX matter.
set(CMAKE_POSITION_INDEPENDENT_CODE OFF)

# Programs and DLLs of this build carry their C and C++ runtime (libgcc, libstdc++,
# winpthreads) inside, so that they import system DLLs only and run from any folder.
set(TDN_WIN_STATIC_RUNTIME -static -static-libgcc -static-libstdc++)
add_link_options(${TDN_WIN_STATIC_RUNTIME})
# A DLL exports what its own sources give, never the symbols of the runtime linked into it.
string(APPEND CMAKE_SHARED_LINKER_FLAGS " -Wl,--exclude-libs,ALL")

# tdn_windows_check_imports(target ALLOWED dll...): after linking, fails the build when the
# image imports a DLL outside the list (names compared ignoring case).
function(tdn_windows_check_imports target)
  cmake_parse_arguments(C "" "" "ALLOWED" ${ARGN})
  string(REPLACE ";" "," allowed "${C_ALLOWED}")
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -DOBJDUMP=${CMAKE_OBJDUMP} -DIMAGE=$<TARGET_FILE:${target}>
      "-DALLOWED=${allowed}" -P ${CMAKE_SOURCE_DIR}/cmake/CheckImports.cmake
    VERBATIM)
endfunction()

# The DLLs that ship with Windows and that our images may import.
set(TDN_WIN_SYSTEM_DLLS kernel32.dll msvcrt.dll user32.dll advapi32.dll version.dll gdi32.dll ntdll.dll winmm.dll)

# On Windows a test program is one CTest test that runs every case of it under the
# emulator (Wine); discovering the cases would start Wine once per case at build time.
function(tdn_add_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  tdn_warnings(${name})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  if(T_LABELS)
    set(labels ${T_LABELS})
  else()
    set(labels unit)
  endif()
  add_test(NAME ${name} COMMAND ${name} --gtest_brief=1)
  set_tests_properties(${name} PROPERTIES LABELS "${labels};windows" TIMEOUT 240)
endfunction()
