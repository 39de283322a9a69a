# find_package(Velmor): the imported target Velmor::velmor, the shared library libvelmor.so with
# its C header velmor.h (usable from C and C++). Its own dependencies (libsoxr, libsndfile, the C++
# runtime) come with the library, so a program needs nothing else.
include(${CMAKE_CURRENT_LIST_DIR}/VelmorTargets.cmake)
