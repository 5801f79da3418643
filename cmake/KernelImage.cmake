# Real Windows kernel images, made in a tree configured with one of the mingw-w64 toolchain files
# (cmake/x86_64-w64-mingw32.cmake, cmake/i686-w64-mingw32.cmake). The architecture is the tree's.
#
# ft_add_kernel_image(<name>
#     SOURCES <file>...            C and C++ sources of the image
#     [INCLUDES <dir>...]          include directories, searched before the platform's kernel headers
#     [DEFINES <name[=value]>...]  preprocessor definitions
#     [OPTIONS <flag>...]          further compile options of this image only
#     [IMPORTS <library>...]       what the image links: import library names (ntoskrnl, hal, usbd),
#                                  paths or targets (an import library made for the framework loader);
#                                  default: ntoskrnl
#     [ALLOW_IMPORTS <module>...]  modules the image may import besides ntoskrnl.exe, hal.dll and
#                                  usbd.sys (wdfldr.sys for a framework driver)
#     [FRAMEWORK]                  a driver on the binding layer: the check also verifies its bind to
#                                  the framework 1.9 (kernel-image-check --framework 1.9)
#     [ENTRY <symbol>]             the entry as the linker names it; default DriverEntry on x86-64 and
#                                  _DriverEntry@8 on x86 (an NTAPI function of two arguments)
#     [IMAGE_BASE <address>]       preferred base; default 0x140000000 (x86-64), 0x10000 (x86); the
#                                  image is relocatable either way
#     [OUTPUT_NAME <file name>]    default <name>.sys
#     [OBJECTS_ONLY])              compile only, as an object library: code that is checked against the
#                                  platform's headers but is no image of its own
#
# Every image is compiled freestanding (no C or C++ run time, no exceptions, no run-time type
# information) against the cross compiler's kernel headers with FT_REAL_KERNEL defined, linked as a
# native-subsystem image with no start files, and then checked by kernel-image-check (the host tool
# named by FT_KERNEL_IMAGE_CHECK): the image's machine and subsystem, that it is no DLL, that it
# imports only kernel modules, and on x86-64 that it carries unwind data covering the entry. It also
# (re)writes the image's checksum, which the platform's loader verifies for drivers: the linker writes
# one already, and this keeps it right whatever linker made the image. Without FT_KERNEL_IMAGE_CHECK
# the images are built unchecked, with a warning at configuration.
#
# x86-64 images keep their unwind data (.pdata/.xdata): the platform's stack walks and exception
# dispatch need it. x86 has no table-based unwinding, so no unwind tables are made there.

set(FT_KERNEL_IMAGE_CHECK "" CACHE FILEPATH "kernel-image-check, the host tool that checks each kernel image")
if(NOT FT_KERNEL_IMAGE_CHECK)
  message(WARNING "FT_KERNEL_IMAGE_CHECK is not set: kernel images are neither checked nor given a checksum")
endif()

if(CMAKE_SYSTEM_PROCESSOR STREQUAL "x86_64")
  set(FT_KERNEL_ARCH x86-64)
  set(FT_KERNEL_DEFAULT_ENTRY DriverEntry)
  set(FT_KERNEL_DEFAULT_BASE 0x140000000)
  set(FT_KERNEL_ARCH_FLAGS -fasynchronous-unwind-tables)
elseif(CMAKE_SYSTEM_PROCESSOR STREQUAL "x86")
  set(FT_KERNEL_ARCH x86)
  set(FT_KERNEL_DEFAULT_ENTRY _DriverEntry@8)
  set(FT_KERNEL_DEFAULT_BASE 0x10000)
  set(FT_KERNEL_ARCH_FLAGS -fno-asynchronous-unwind-tables)
else()
  message(FATAL_ERROR "kernel images: no Windows kernel target for processor ${CMAKE_SYSTEM_PROCESSOR}")
endif()
if(NOT FT_KERNEL_HEADERS OR NOT EXISTS ${FT_KERNEL_HEADERS}/wdm.h)
  message(FATAL_ERROR "kernel images: the platform's kernel headers are missing (${FT_KERNEL_HEADERS})")
endif()

# Compile settings of every kernel image. -Wno-array-bounds: GCC 12 misreads the segment-register
# read behind KeGetCurrentThread in the cross compiler's headers. The two intrinsic definitions
# settle a clash between C++ and wdm.h over those intrinsics.
function(ft_kernel_compile_settings target)
  set_target_properties(${target} PROPERTIES CXX_STANDARD 17 CXX_STANDARD_REQUIRED ON CXX_EXTENSIONS OFF)
  target_compile_options(${target} PRIVATE -O2 -ffreestanding -fno-exceptions -fno-rtti -Wno-array-bounds
                                           ${FT_KERNEL_ARCH_FLAGS})
  target_compile_definitions(${target} PRIVATE FT_REAL_KERNEL __INTRINSIC_DEFINED_InterlockedBitTestAndSet
                                               __INTRINSIC_DEFINED_InterlockedBitTestAndReset)
  # The platform's headers come after ours: our own headers pick the platform's where they exist.
  target_include_directories(${target} AFTER PRIVATE ${FT_KERNEL_HEADERS})
endfunction()

function(ft_add_kernel_image name)
  cmake_parse_arguments(KI "OBJECTS_ONLY;FRAMEWORK" "ENTRY;IMAGE_BASE;OUTPUT_NAME"
                        "SOURCES;INCLUDES;DEFINES;OPTIONS;IMPORTS;ALLOW_IMPORTS" ${ARGN})
  if(KI_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "ft_add_kernel_image(${name}): unknown arguments ${KI_UNPARSED_ARGUMENTS}")
  endif()
  if(NOT KI_SOURCES)
    message(FATAL_ERROR "ft_add_kernel_image(${name}): no SOURCES")
  endif()

  if(KI_OBJECTS_ONLY)
    add_library(${name} OBJECT ${KI_SOURCES})
  else()
    add_executable(${name} ${KI_SOURCES})
  endif()
  ft_kernel_compile_settings(${name})
  target_include_directories(${name} BEFORE PRIVATE ${KI_INCLUDES})
  target_compile_definitions(${name} PRIVATE ${KI_DEFINES})
  target_compile_options(${name} PRIVATE ${KI_OPTIONS})
  if(KI_OBJECTS_ONLY)
    return()
  endif()

  if(NOT KI_ENTRY)
    set(KI_ENTRY ${FT_KERNEL_DEFAULT_ENTRY})
  endif()
  if(NOT KI_IMAGE_BASE)
    set(KI_IMAGE_BASE ${FT_KERNEL_DEFAULT_BASE})
  endif()
  if(NOT KI_IMPORTS)
    set(KI_IMPORTS ntoskrnl)
  endif()
  if(NOT KI_OUTPUT_NAME)
    set(KI_OUTPUT_NAME ${name}.sys)
  endif()
  get_filename_component(stem ${KI_OUTPUT_NAME} NAME_WE)
  get_filename_component(suffix ${KI_OUTPUT_NAME} EXT)
  set_target_properties(${name} PROPERTIES OUTPUT_NAME ${stem} SUFFIX "${suffix}")
  target_link_options(${name} PRIVATE -nostdlib -nostartfiles -Wl,--subsystem,native
                      -Wl,--image-base,${KI_IMAGE_BASE} -Wl,--dynamicbase -Wl,--nxcompat -Wl,--entry,${KI_ENTRY})
  target_link_libraries(${name} PRIVATE ${KI_IMPORTS})

  if(FT_KERNEL_IMAGE_CHECK)
    set(allowed ntoskrnl.exe hal.dll usbd.sys ${KI_ALLOW_IMPORTS})
    string(REPLACE ";" "," allowed "${allowed}")
    set(framework "")
    if(KI_FRAMEWORK)
      set(framework --framework 1.9)
    endif()
    add_custom_command(TARGET ${name} POST_BUILD
      COMMAND ${FT_KERNEL_IMAGE_CHECK} --arch ${FT_KERNEL_ARCH} --allow ${allowed} ${framework} --write-checksum
              $<TARGET_FILE:${name}>
      VERBATIM)
  endif()
endfunction()
