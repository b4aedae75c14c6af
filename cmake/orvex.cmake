# Shared flags and helper functions of the build.

set(ORVEX_ROOT ${CMAKE_CURRENT_LIST_DIR}/..)

# Code that runs on the bare machine: no library, no exceptions, no unwind tables,
# no SSE/MMX/x87 code generation, nothing the compiler may pull in from libgcc.
set(ORVEX_FREESTANDING_FLAGS
  -ffreestanding -fno-exceptions -fno-rtti -fno-asynchronous-unwind-tables
  -fno-unwind-tables -fno-stack-protector -nostdlib -fno-builtin
  -mgeneral-regs-only -fno-threadsafe-statics -fno-common
  -fno-tree-loop-distribute-patterns
  -O2 -Wall -Wextra -std=c++20)
# The 32-bit part runs wherever it was loaded or copied.
set(ORVEX_FLAGS_32 ${ORVEX_FREESTANDING_FLAGS} -m32 -march=i686 -fPIE -fno-plt -fvisibility=hidden)
# The setup program must run on a 386 so that it can tell the user the CPU is too old.
set(ORVEX_FLAGS_16 ${ORVEX_FREESTANDING_FLAGS} -m16 -march=i386 -fno-pic -Os
  -fomit-frame-pointer -mpreferred-stack-boundary=2 -malign-data=abi)

# Host unit tests and the plain logic they exercise, built 32-bit.
set(ORVEX_HOST32_FLAGS -m32 -g -O1 -Wall -Wextra -DORVEX_HOST_TEST=1)

# GoogleTest from Debian's sources, built -m32 (the packaged libraries are 64-bit).
set(ORVEX_GTEST_SRC /usr/src/googletest)
if(EXISTS ${ORVEX_GTEST_SRC}/googletest/src/gtest-all.cc AND NOT TARGET orvex_gtest)
  add_library(orvex_gtest STATIC
    ${ORVEX_GTEST_SRC}/googletest/src/gtest-all.cc
    ${ORVEX_GTEST_SRC}/googlemock/src/gmock-all.cc)
  target_include_directories(orvex_gtest SYSTEM PUBLIC
    ${ORVEX_GTEST_SRC}/googletest/include ${ORVEX_GTEST_SRC}/googlemock/include)
  target_include_directories(orvex_gtest PRIVATE
    ${ORVEX_GTEST_SRC}/googletest ${ORVEX_GTEST_SRC}/googlemock)
  target_compile_options(orvex_gtest PRIVATE -m32 -O1 -w)
  target_link_options(orvex_gtest INTERFACE -m32)
  target_link_libraries(orvex_gtest PUBLIC pthread)
  add_library(orvex_gtest_main STATIC ${ORVEX_GTEST_SRC}/googletest/src/gtest_main.cc)
  target_compile_options(orvex_gtest_main PRIVATE -m32 -O1 -w)
  target_link_libraries(orvex_gtest_main PUBLIC orvex_gtest)
endif()

include(GoogleTest)

# orvex_host32_library(<name> <sources...>): plain logic compiled for the -m32 host tests.
function(orvex_host32_library name)
  add_library(${name} STATIC ${ARGN})
  target_compile_options(${name} PRIVATE ${ORVEX_HOST32_FLAGS})
  target_link_options(${name} INTERFACE -m32)
  target_include_directories(${name} PUBLIC ${ORVEX_ROOT})
endfunction()

# orvex_unit_test(<name> SOURCES <files...> [LIBS <libs...>]): a -m32 GoogleTest executable
# registered with ctest (label "unit").
function(orvex_unit_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_compile_options(${name} PRIVATE ${ORVEX_HOST32_FLAGS})
  target_link_options(${name} PRIVATE -m32)
  target_include_directories(${name} PRIVATE ${ORVEX_ROOT})
  target_link_libraries(${name} PRIVATE ${T_LIBS} orvex_gtest_main)
  gtest_discover_tests(${name} PROPERTIES LABELS unit DISCOVERY_TIMEOUT 60)
endfunction()

# orvex_freestanding32(<name> <sources...>) / orvex_freestanding16(...): object libraries
# for the bare machine; the stage's own CMakeLists.txt links them with its linker script.
function(orvex_freestanding32 name)
  add_library(${name} OBJECT ${ARGN})
  target_compile_options(${name} PRIVATE ${ORVEX_FLAGS_32})
  target_include_directories(${name} PRIVATE ${ORVEX_ROOT})
endfunction()
function(orvex_freestanding16 name)
  add_library(${name} OBJECT ${ARGN})
  target_compile_options(${name} PRIVATE ${ORVEX_FLAGS_16})
  target_include_directories(${name} PRIVATE ${ORVEX_ROOT})
endfunction()

# orvex_stage_sources(<dir> <host_var> <target_var>): the sources of a stage folder.
# Convention: foo_target.cpp holds the target side of the machine layer (inline asm) and is
# left out of host builds; the host side of the machine layer is a test double under tests/.
function(orvex_stage_sources dir host_var target_var)
  file(GLOB all CONFIGURE_DEPENDS ${dir}/*.cpp ${dir}/*.S)
  set(host ${all})
  list(FILTER host EXCLUDE REGEX "(_target\\.cpp|\\.S)$")
  set(${host_var} ${host} PARENT_SCOPE)
  set(${target_var} ${all} PARENT_SCOPE)
endfunction()
