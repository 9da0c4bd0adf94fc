# Cross-compiling for arm64 (aarch64) with Debian's cross compiler (g++-aarch64-linux-gnu), and
# running what was built through qemu-user (qemu-user-static), since binfmt_misc may not be
# mounted. The emulator is run directly, never through a shell script, so that the real and
# effective user ids of a test's run reach the tool unchanged.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_FIND_ROOT_PATH /usr/aarch64-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
find_program(QUILLFEN_QEMU_AARCH64 qemu-aarch64-static)
if(QUILLFEN_QEMU_AARCH64)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${QUILLFEN_QEMU_AARCH64})
endif()
