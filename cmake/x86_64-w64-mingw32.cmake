# 64-bit Windows (x86-64) with mingw-w64: brevicom and the Wine bench's kernel images (made with
# ft_add_kernel_image, cmake/KernelImage.cmake) and the bench's Win32 programs.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(FT_MINGW_TRIPLET x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${FT_MINGW_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${FT_MINGW_TRIPLET}-g++)
set(CMAKE_RC_COMPILER ${FT_MINGW_TRIPLET}-windres)
set(CMAKE_FIND_ROOT_PATH /usr/${FT_MINGW_TRIPLET})
# The platform's kernel headers of the cross compiler: for the real images only.
set(FT_KERNEL_HEADERS /usr/${FT_MINGW_TRIPLET}/include/ddk)
# No Win32 libraries by default: a kernel image imports only what it names, and a Win32 program
# gets the usual ones from the compiler driver.
set(CMAKE_C_STANDARD_LIBRARIES "" CACHE STRING "" FORCE)
set(CMAKE_CXX_STANDARD_LIBRARIES "" CACHE STRING "" FORCE)
# No link-time stamp in any image or program: two builds of the same sources give the same bytes.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-Wl,--no-insert-timestamp")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
