# The kit as a package of its own: `make install` puts the kestrunix library (static and shared),
# its headers under include/kestrunix/, a CMake package (find_package(Kestrunix) ->
# Kestrunix::kestrunix and Kestrunix::kestrunix_shared) and pkg-config files beside the program,
# so that a piece can be built outside this tree. Nothing here needs the web build's tools.
include(GNUInstallDirs)
include(CheckCXXCompilerFlag)

set(KESTRUNIX_VERSION 1.0.0)   # the version the program's banner shows
string(REGEX MATCH "^[0-9]+" KESTRUNIX_SOVERSION ${KESTRUNIX_VERSION})

# The installed headers include each other relatively, so the one folder above `kestrunix/`
# is all a piece needs. They need C++20, and their inline steps share the library's rounding: a
# piece compiled with contraction on would hear other numbers, so both travel with the targets.
foreach(lib kestrunix kestrunix_shared)
  target_include_directories(${lib} PUBLIC $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
  target_compile_features(${lib} PUBLIC cxx_std_20)
  target_compile_options(${lib} INTERFACE -ffp-contract=off)
endforeach()
set_target_properties(kestrunix PROPERTIES EXPORT_NAME kestrunix)
# libkestrunix.so beside libkestrunix.a; the soname changes with the major version.
set_target_properties(kestrunix_shared PROPERTIES OUTPUT_NAME kestrunix EXPORT_NAME kestrunix_shared
  VERSION ${KESTRUNIX_VERSION} SOVERSION ${KESTRUNIX_SOVERSION})
# Every symbol the shared library uses is found when it is linked, not when a plugin loads it
# (not in a sanitizer build: some compilers link a sanitizer's runtime into programs only).
check_cxx_compiler_flag(-Wl,--no-undefined KESTRUNIX_LINKER_NO_UNDEFINED)
if(KESTRUNIX_LINKER_NO_UNDEFINED AND NOT VELMOR_SANITIZE)
  target_link_options(kestrunix_shared PRIVATE -Wl,--no-undefined)
endif()

set(KESTRUNIX_INCLUDE_DIR ${CMAKE_INSTALL_INCLUDEDIR}/kestrunix)
install(TARGETS kestrunix kestrunix_shared EXPORT KestrunixTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(FILES kestrunix.hpp DESTINATION ${KESTRUNIX_INCLUDE_DIR})
file(GLOB KESTRUNIX_ENGINE_HEADERS CONFIGURE_DEPENDS engine/*.hpp)
file(GLOB KESTRUNIX_KIT_HEADERS CONFIGURE_DEPENDS kit/*.hpp)
install(FILES ${KESTRUNIX_ENGINE_HEADERS} DESTINATION ${KESTRUNIX_INCLUDE_DIR}/engine)
install(FILES ${KESTRUNIX_KIT_HEADERS} DESTINATION ${KESTRUNIX_INCLUDE_DIR}/kit)

set(KESTRUNIX_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/Kestrunix)
install(EXPORT KestrunixTargets NAMESPACE Kestrunix:: DESTINATION ${KESTRUNIX_CMAKE_DIR})
include(CMakePackageConfigHelpers)
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/KestrunixConfigVersion.cmake
  VERSION ${KESTRUNIX_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES cmake/KestrunixConfig.cmake ${CMAKE_CURRENT_BINARY_DIR}/KestrunixConfigVersion.cmake
  DESTINATION ${KESTRUNIX_CMAKE_DIR})

# The .pc files find their prefix from where they lie, so `make install PREFIX=...` (an install
# prefix chosen after configuring) needs no second configure. kestrunix.pc names the static
# library, as the CMake target does: with both installed, -lkestrunix would link the shared one,
# and a program would then need the library's folder at run time. kestrunix-shared.pc is that.
file(RELATIVE_PATH KESTRUNIX_PC_TO_PREFIX /${CMAKE_INSTALL_LIBDIR}/pkgconfig /)
string(REGEX REPLACE "/$" "" KESTRUNIX_PC_TO_PREFIX "${KESTRUNIX_PC_TO_PREFIX}")
configure_file(cmake/kestrunix.pc.in ${CMAKE_CURRENT_BINARY_DIR}/kestrunix.pc @ONLY)
configure_file(cmake/kestrunix-shared.pc.in ${CMAKE_CURRENT_BINARY_DIR}/kestrunix-shared.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/kestrunix.pc ${CMAKE_CURRENT_BINARY_DIR}/kestrunix-shared.pc
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# The guide for people who write pieces, with its example piece.
install(FILES kit/README.md DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/kestrunix)
install(FILES kit/example/piece.cpp kit/example/CMakeLists.txt
  DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/kestrunix/example)
