# The host tree builds the two Windows trees of the same sources as part of its own build, so that its
# tests check the very images the release ships: build/<tree>/kernel-x86_64 (x86-64 kernel images
# and the Win32 programs) and build/<tree>/kernel-x86 (32-bit x86 kernel code).
#
# ft_add_kernel_image_test(<test name> <x86-64|x86> <image path in its tree> [ALLOW <module>...]
# [FRAMEWORK]): the ctest test that checks a built image again (what it is, its imports, unwind data,
# checksum and, with FRAMEWORK, its bind to the framework 1.9); it
# reports itself skipped where the cross compiler is not installed or the trees are switched off.

option(FT_CROSS_TREES "Build the real Windows images in cross trees (needs mingw-w64)" ON)

# kernel-image-check (tools/kernel_image) is built into bin/, where the Windows trees run it.
set(FT_KERNEL_IMAGE_CHECK_TOOL ${CMAKE_BINARY_DIR}/bin/kernel-image-check)

set(FT_CROSS_TREE_x86-64 ${CMAKE_BINARY_DIR}/kernel-x86_64)
set(FT_CROSS_TREE_x86 ${CMAKE_BINARY_DIR}/kernel-x86)
set(FT_CROSS_TREES_BUILT OFF)

find_program(FT_MINGW64_CXX x86_64-w64-mingw32-g++)
find_program(FT_MINGW32_CXX i686-w64-mingw32-g++)
if(FT_CROSS_TREES AND FT_MINGW64_CXX AND FT_MINGW32_CXX AND EXISTS /usr/x86_64-w64-mingw32/include/ddk/wdm.h
   AND EXISTS /usr/i686-w64-mingw32/include/ddk/wdm.h)
  set(FT_CROSS_TREES_BUILT ON)
else()
  message(STATUS "Cross trees: off or mingw-w64 missing; the real-image tests report themselves skipped")
endif()

function(ft_add_kernel_image_test name arch image)
  cmake_parse_arguments(KT "FRAMEWORK" "" "ALLOW" ${ARGN})
  set(allowed ntoskrnl.exe hal.dll usbd.sys ${KT_ALLOW})
  string(REPLACE ";" "," allowed "${allowed}")
  set(framework "")
  if(KT_FRAMEWORK)
    set(framework --framework 1.9)
  endif()
  if(FT_CROSS_TREES_BUILT)
    add_test(NAME ${name} COMMAND kernel-image-check --arch ${arch} --allow ${allowed} ${framework}
                                  ${FT_CROSS_TREE_${arch}}/${image})
  else()
    add_test(NAME ${name} COMMAND ${CMAKE_COMMAND} -E echo "SKIP: the Windows trees are not built here")
    set_tests_properties(${name} PROPERTIES SKIP_REGULAR_EXPRESSION "SKIP:")
  endif()
  set_tests_properties(${name} PROPERTIES LABELS "real-target;no-sanitizer")
endfunction()

# The two trees themselves; called once every host tool they run is defined.
function(ft_add_cross_trees)
  if(NOT FT_CROSS_TREES_BUILT)
    return()
  endif()
  include(ExternalProject)
  # The cross builds share the machine with this one: a bounded number of jobs.
  cmake_host_system_information(RESULT cores QUERY NUMBER_OF_LOGICAL_CORES)
  if(cores GREATER 6)
    set(cores 6)
  endif()
  foreach(arch x86-64 x86)
    if(arch STREQUAL "x86-64")
      set(toolchain ${PROJECT_SOURCE_DIR}/cmake/x86_64-w64-mingw32.cmake)
      set(tree kernel-x86_64)
    else()
      set(toolchain ${PROJECT_SOURCE_DIR}/cmake/i686-w64-mingw32.cmake)
      set(tree kernel-x86)
    endif()
    # Host tools the Windows trees run while they build.
    set(host_tools kernel-image-check winebench_handset_descriptors)
    set(host_tool_args -DFT_KERNEL_IMAGE_CHECK=${FT_KERNEL_IMAGE_CHECK_TOOL}
                       -DFT_HANDSET_DESCRIPTORS_TOOL=${CMAKE_BINARY_DIR}/bin/winebench_handset_descriptors)
    ExternalProject_Add(${tree}
      SOURCE_DIR ${PROJECT_SOURCE_DIR}
      BINARY_DIR ${FT_CROSS_TREE_${arch}}
      PREFIX ${CMAKE_BINARY_DIR}/cross-stamps
      CMAKE_ARGS -DCMAKE_TOOLCHAIN_FILE=${toolchain} -DCMAKE_BUILD_TYPE=Release ${host_tool_args}
      BUILD_COMMAND ${CMAKE_COMMAND} --build <BINARY_DIR> --parallel ${cores}
      INSTALL_COMMAND ""
      BUILD_ALWAYS ON
      DEPENDS ${host_tools}
      USES_TERMINAL_BUILD ON)
  endforeach()
endfunction()
