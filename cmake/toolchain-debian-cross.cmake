# Cross compiling with Debian's cross compilers (crossbuild-essential-<arch>) against the
# target's libraries installed through multiarch (the same -dev packages with :<arch>), so
# the sysroot is / and every library lives in /usr/lib/<triplet>. Included by
# toolchain-arm64.cmake and toolchain-armhf.cmake after they set ZORVANE_CROSS_TRIPLET and
# CMAKE_SYSTEM_PROCESSOR. scripts/cross-deps.sh installs what this needs.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER ${ZORVANE_CROSS_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${ZORVANE_CROSS_TRIPLET}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${ZORVANE_CROSS_TRIPLET})

# Package configs and libraries from the target's multiarch folders only; the host's sit in
# /usr/lib/x86_64-linux-gnu, which a search for this triplet never visits. pkg-config (used
# by some of CMake's find modules) is pointed the same way.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/${ZORVANE_CROSS_TRIPLET}/pkgconfig:/usr/share/pkgconfig)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)

# Test executables (and gtest's test discovery) run through qemu's user-mode emulator.
find_program(ZORVANE_CROSS_QEMU ${ZORVANE_CROSS_QEMU_NAME})
if(ZORVANE_CROSS_QEMU)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${ZORVANE_CROSS_QEMU})
endif()

# libyaml-cpp-dev conflicts with itself across architectures, so only the target's library
# is installed; its headers are the native package's (the same on every architecture). A
# small package config stands in for the one the target's -dev package would bring.
set(_yaml_dir ${CMAKE_BINARY_DIR}/cross/yaml-cpp)
if(NOT EXISTS ${_yaml_dir}/yaml-cpp-config.cmake)
  file(WRITE ${_yaml_dir}/yaml-cpp-config.cmake "\
if(NOT TARGET yaml-cpp)
  add_library(yaml-cpp SHARED IMPORTED)
  set_target_properties(yaml-cpp PROPERTIES
    IMPORTED_LOCATION /usr/lib/${ZORVANE_CROSS_TRIPLET}/libyaml-cpp.so.0.7)
endif()
")
endif()
set(yaml-cpp_DIR ${_yaml_dir} CACHE PATH "yaml-cpp for the cross target")
