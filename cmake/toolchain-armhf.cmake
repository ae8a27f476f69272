# 32-bit ARM, hard float (Debian armhf: ARMv7). See toolchain-debian-cross.cmake.
set(CMAKE_SYSTEM_PROCESSOR arm)
set(ZORVANE_CROSS_TRIPLET arm-linux-gnueabihf)
set(ZORVANE_CROSS_QEMU_NAME qemu-arm-static)
# GCC notes on every std::vector iterator passed by value that the ARM calling convention for
# such types changed in GCC 7.1; everything here is built by GCC 12, so the notes only bury
# real diagnostics.
set(CMAKE_CXX_FLAGS_INIT "-Wno-psabi")
include(${CMAKE_CURRENT_LIST_DIR}/toolchain-debian-cross.cmake)
