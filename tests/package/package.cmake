# The package tests, one step per MODE, run by CTest (cmake -P) with:
#   BUILD_DIR (this build), WORK (a folder of the test's own), PREFIX (the temporary install),
#   LIBDIR, CXX, FLAGS (compiler flags the library was built with that a program must share, such
#   as the sanitizers), SOURCE_DIR, PKG_CONFIG and WAV_CHECK.
# install:   installs this build into PREFIX, afresh.
# cmake:     builds tests/package/consumer with find_package(Kestrunix) and runs its chain check.
# pkgconfig: builds the same chain check with the flags of `pkg-config kestrunix` and runs it.
# example:   builds kit/example as shipped, renders it twice, compares the files and checks one.
cmake_minimum_required(VERSION 3.25)

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT status EQUAL 0)
    string(REPLACE ";" " " command "${ARGN}")
    message(FATAL_ERROR "${command}\nfailed (${status}):\n${out}")
  endif()
  message("${out}")
endfunction()

# A CMake project of its own, configured against PREFIX only and built.
function(build_project source build)
  file(REMOVE_RECURSE ${build})
  run(${CMAKE_COMMAND} -S ${source} -B ${build} -DCMAKE_PREFIX_PATH=${PREFIX}
      -DCMAKE_CXX_COMPILER=${CXX} "-DCMAKE_CXX_FLAGS=${FLAGS}" "-DCMAKE_EXE_LINKER_FLAGS=${FLAGS}")
  run(${CMAKE_COMMAND} --build ${build} -j 2)
endfunction()

if(MODE STREQUAL "install")
  file(REMOVE_RECURSE ${PREFIX})
  run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${PREFIX})
  foreach(file include/kestrunix/kestrunix.hpp ${LIBDIR}/libkestrunix.a
          ${LIBDIR}/cmake/Kestrunix/KestrunixConfig.cmake ${LIBDIR}/pkgconfig/kestrunix.pc)
    if(NOT EXISTS ${PREFIX}/${file})
      message(FATAL_ERROR "not installed: ${file}")
    endif()
  endforeach()
elseif(MODE STREQUAL "cmake")
  build_project(${SOURCE_DIR}/tests/package/consumer ${WORK}/build)
  run(${WORK}/build/kit_chain)
elseif(MODE STREQUAL "pkgconfig")
  file(REMOVE_RECURSE ${WORK})
  file(MAKE_DIRECTORY ${WORK})
  set(ENV{PKG_CONFIG_PATH} ${PREFIX}/${LIBDIR}/pkgconfig)
  execute_process(COMMAND ${PKG_CONFIG} --cflags --libs kestrunix RESULT_VARIABLE status
                  OUTPUT_VARIABLE pc ERROR_VARIABLE error OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "pkg-config kestrunix: ${error}")
  endif()
  message("pkg-config kestrunix: ${pc}")
  separate_arguments(pc UNIX_COMMAND "${pc}")
  separate_arguments(flags UNIX_COMMAND "${FLAGS}")
  run(${CXX} -std=c++20 -O2 ${flags} ${SOURCE_DIR}/tests/package/consumer/kit_chain.cpp ${pc}
      -o ${WORK}/kit_chain)
  run(${WORK}/kit_chain)
elseif(MODE STREQUAL "example")
  build_project(${SOURCE_DIR}/kit/example ${WORK}/build)
  run(${WORK}/build/kestrunix_example ${WORK}/a.wav 4)
  run(${WORK}/build/kestrunix_example ${WORK}/b.wav 4)
  run(${CMAKE_COMMAND} -E compare_files ${WORK}/a.wav ${WORK}/b.wav)
  # 4 s: 1378 blocks of 128 frames. The strings alone reach a few thousand; 32767 is the clip.
  run(${WAV_CHECK} ${WORK}/a.wav 176384 2000 30000)
else()
  message(FATAL_ERROR "unknown MODE '${MODE}'")
endif()
