# 64-bit ARM (Debian arm64). See toolchain-debian-cross.cmake.
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(ZORVANE_CROSS_TRIPLET aarch64-linux-gnu)
set(ZORVANE_CROSS_QEMU_NAME qemu-aarch64-static)
include(${CMAKE_CURRENT_LIST_DIR}/toolchain-debian-cross.cmake)
