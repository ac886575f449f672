# Cross build for the camera: 32-bit ARM, hard float, Debian's
# arm-linux-gnueabihf toolchain (package g++-arm-linux-gnueabihf).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)

set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)

# The cross compiler's own sysroot; nothing of the build machine leaks in.
set(CMAKE_FIND_ROOT_PATH /usr/arm-linux-gnueabihf)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Test programs run through the user-mode emulator with the cross
# compiler's libraries; no binfmt handler is needed or registered.
find_program(FWTOOLS_QEMU_ARM NAMES qemu-arm-static qemu-arm)
if(FWTOOLS_QEMU_ARM)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${FWTOOLS_QEMU_ARM} -L /usr/arm-linux-gnueabihf)
endif()
