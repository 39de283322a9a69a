# find_package(Kestrunix): the imported targets Kestrunix::kestrunix (the static library) and
# Kestrunix::kestrunix_shared (the same code as a shared library), both C++20 with the headers as
# <kestrunix/kestrunix.hpp>, and their one dependency, libsndfile, found through pkg-config as the
# library itself was built.
include(CMakeFindDependencyMacro)
find_dependency(PkgConfig)
if(NOT TARGET PkgConfig::SNDFILE)
  pkg_check_modules(SNDFILE QUIET IMPORTED_TARGET sndfile)
  if(NOT TARGET PkgConfig::SNDFILE)
    set(Kestrunix_FOUND FALSE)
    set(Kestrunix_NOT_FOUND_MESSAGE "Kestrunix needs libsndfile, which pkg-config does not find (sndfile.pc)")
    return()
  endif()
endif()
include(${CMAKE_CURRENT_LIST_DIR}/KestrunixTargets.cmake)
