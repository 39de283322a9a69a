# The kit as a package of its own: `make install` puts the kestrunix library, its headers under
# include/kestrunix/, a CMake package (find_package(Kestrunix) -> Kestrunix::kestrunix) and a
# pkg-config file beside the program, so that a piece can be built outside this tree.
include(GNUInstallDirs)

set(KESTRUNIX_VERSION 1.0.0)   # the version the program's banner shows

# The installed headers include each other relatively, so the one folder above `kestrunix/`
# is all a piece needs. The header inlines share the library's rounding: a piece compiled with
# contraction on would hear other numbers, so the option travels with the target.
target_include_directories(kestrunix PUBLIC $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
target_compile_features(kestrunix PUBLIC cxx_std_20)
target_compile_options(kestrunix INTERFACE -ffp-contract=off)
set_target_properties(kestrunix PROPERTIES EXPORT_NAME kestrunix)

set(KESTRUNIX_INCLUDE_DIR ${CMAKE_INSTALL_INCLUDEDIR}/kestrunix)
install(TARGETS kestrunix EXPORT KestrunixTargets ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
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

# The .pc file finds its prefix from where it lies, so `make install PREFIX=...` (an install
# prefix chosen after configuring) needs no second configure.
file(RELATIVE_PATH KESTRUNIX_PC_TO_PREFIX /${CMAKE_INSTALL_LIBDIR}/pkgconfig /)
string(REGEX REPLACE "/$" "" KESTRUNIX_PC_TO_PREFIX "${KESTRUNIX_PC_TO_PREFIX}")
configure_file(cmake/kestrunix.pc.in ${CMAKE_CURRENT_BINARY_DIR}/kestrunix.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/kestrunix.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# The guide for people who write pieces, with its example piece.
install(FILES kit/README.md DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/kestrunix)
install(FILES kit/example/piece.cpp kit/example/CMakeLists.txt
  DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/kestrunix/example)
