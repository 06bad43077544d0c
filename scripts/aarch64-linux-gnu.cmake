# Cross-builds for 64-bit Arm Linux with Debian's cross compiler, against the
# arm64 packages of the multiarch folders (libtbb-dev:arm64, libgtest-dev:arm64;
# `scripts/install-deps.sh --aarch64` installs them). The test binary runs
# under qemu's user-mode emulation, also when the tests are discovered.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64)
