# 32-bit ARM, hard float (Debian armhf: ARMv7). See toolchain-debian-cross.cmake.
set(CMAKE_SYSTEM_PROCESSOR arm)
set(ZORVANE_CROSS_TRIPLET arm-linux-gnueabihf)
set(ZORVANE_CROSS_QEMU_NAME qemu-arm-static)
include(${CMAKE_CURRENT_LIST_DIR}/toolchain-debian-cross.cmake)
