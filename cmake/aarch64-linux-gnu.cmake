# Cross-builds the Linux program and its tests for arm64 (aarch64) with
# Debian's cross toolchain and the :arm64 libraries that
# scripts/setup-arm64.sh installs beside the amd64 ones (multiarch):
#
#   cmake -S . -B build-arm64 -G Ninja \
#         -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake
#
# The settings are the ones debhelper gives CMake for the arm64 package's
# cross build (debian/rules), so the tests are built as the program is. The
# test programs run under qemu-user (CMAKE_CROSSCOMPILING_EMULATOR), which
# ctest and GoogleTest's test discovery start them with; the arm64 loader
# and libraries are the multiarch ones in /lib/ld-linux-aarch64.so.1 and
# /usr/lib/aarch64-linux-gnu.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(triplet aarch64-linux-gnu)
set(CMAKE_C_COMPILER ${triplet}-gcc)
set(CMAKE_CXX_COMPILER ${triplet}-g++)
# pkg-config for the target: it reads the .pc files of
# /usr/lib/aarch64-linux-gnu/pkgconfig, never the build machine's.
set(PKG_CONFIG_EXECUTABLE /usr/bin/${triplet}-pkg-config CACHE FILEPATH "")

find_program(VARNEL_QEMU_AARCH64 qemu-aarch64-static)
if(VARNEL_QEMU_AARCH64)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${VARNEL_QEMU_AARCH64})
endif()
