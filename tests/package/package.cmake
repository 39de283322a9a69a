# The package tests, one step per MODE, run by CTest (cmake -P) with:
#   BUILD_DIR (this build), WORK (a folder of the test's own), PREFIX (the temporary install),
#   LIBDIR, CXX, CC, FLAGS (compiler flags the library was built with that a program must share,
#   such as the sanitizers), SOURCE_DIR, PKG_CONFIG, WAV_CHECK, NM and AR.
# install:   installs this build into PREFIX, afresh.
# cmake:     builds tests/package/consumer with find_package(Kestrunix) and runs its chain check,
#            on the static and on the shared library.
# pkgconfig: builds the same chain check with the flags of `pkg-config kestrunix` (static) and of
#            `pkg-config kestrunix-shared`, and runs both.
# example:   builds kit/example as shipped, renders it twice, compares the files and checks one.
# symbols:   the installed static library holds no writable data of its own.
# whole:     the installed static library links whole into a shared object.
# velmor_cmake:     builds tests/package/velmor_c (C) with find_package(Velmor) and runs it.
# velmor_pkgconfig: compiles the same C program as C with the flags of `pkg-config velmor` and runs it.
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
      -DCMAKE_CXX_COMPILER=${CXX} "-DCMAKE_CXX_FLAGS=${FLAGS}" -DCMAKE_C_COMPILER=${CC} "-DCMAKE_C_FLAGS=${FLAGS}"
      --no-warn-unused-cli "-DCMAKE_EXE_LINKER_FLAGS=${FLAGS}"
      "-DCMAKE_SHARED_LINKER_FLAGS=${FLAGS}")
  run(${CMAKE_COMMAND} --build ${build} -j 2)
endfunction()

# `program` loads libkestrunix.so from PREFIX (`shared` true) or does not load it at all.
function(check_kestrunix_loaded program shared)
  file(GET_RUNTIME_DEPENDENCIES EXECUTABLES ${program} DIRECTORIES ${PREFIX}/${LIBDIR}
       RESOLVED_DEPENDENCIES_VAR resolved UNRESOLVED_DEPENDENCIES_VAR unresolved)
  set(found "")
  foreach(library ${resolved} ${unresolved})
    if(library MATCHES "libkestrunix\\.so")
      set(found ${library})
    endif()
  endforeach()
  if(shared AND NOT found MATCHES "^${PREFIX}/${LIBDIR}/libkestrunix\\.so\\.[0-9]+$")
    message(FATAL_ERROR "${program} does not load the installed libkestrunix.so (it loads: ${resolved})")
  elseif(NOT shared AND found)
    message(FATAL_ERROR "${program}, linked with the static library, loads ${found}")
  endif()
endfunction()

# `program` loads libvelmor.so from PREFIX.
function(check_velmor_loaded program)
  file(GET_RUNTIME_DEPENDENCIES EXECUTABLES ${program} DIRECTORIES ${PREFIX}/${LIBDIR}
       RESOLVED_DEPENDENCIES_VAR resolved UNRESOLVED_DEPENDENCIES_VAR unresolved)
  set(found "")
  foreach(library ${resolved} ${unresolved})
    if(library MATCHES "libvelmor\\.so")
      set(found ${library})
    endif()
  endforeach()
  if(NOT found MATCHES "^${PREFIX}/${LIBDIR}/libvelmor\\.so\\.[0-9]+$")
    message(FATAL_ERROR "${program} does not load the installed libvelmor.so (it loads: ${resolved})")
  endif()
endfunction()

# The pkg-config flags of `package` from PREFIX, as a list.
function(pkg_flags package out)
  set(ENV{PKG_CONFIG_PATH} ${PREFIX}/${LIBDIR}/pkgconfig)
  execute_process(COMMAND ${PKG_CONFIG} --cflags --libs ${package} RESULT_VARIABLE status
                  OUTPUT_VARIABLE pc ERROR_VARIABLE error OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "pkg-config ${package}: ${error}")
  endif()
  message("pkg-config ${package}: ${pc}")
  if(NOT pc MATCHES "(^| )-std=c\\+\\+20( |$)" OR NOT pc MATCHES "(^| )-ffp-contract=off( |$)")
    message(FATAL_ERROR "pkg-config ${package} does not carry -std=c++20 and -ffp-contract=off: ${pc}")
  endif()
  separate_arguments(pc UNIX_COMMAND "${pc}")
  set(${out} ${pc} PARENT_SCOPE)
endfunction()

# The symbols of `archive` that are writable data: nm's classes B, b, D and d (the uninitialised
# and initialised data sections, global and local), and weak or unique objects (V, v, u) placed in
# a section the program can write (.data*, .bss* and their thread-local forms, but not
# .data.rel.ro, which the loader relocates and then makes read-only). Each as "name (class,
# section)".
function(writable_symbols archive out)
  execute_process(COMMAND ${NM} --defined-only --format=sysv ${archive} RESULT_VARIABLE status
                  OUTPUT_VARIABLE table ERROR_VARIABLE error)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "nm ${archive}: ${error}")
  endif()
  string(REPLACE "\n" ";" lines "${table}")
  set(found "")
  foreach(line ${lines})
    if(NOT line MATCHES "^([^|]+)\\|[^|]*\\| *([A-Za-z?-]) *\\|[^|]*\\|[^|]*\\|[^|]*\\|(.*)$")
      continue()
    endif()
    string(STRIP "${CMAKE_MATCH_1}" name)
    set(class ${CMAKE_MATCH_2})
    string(STRIP "${CMAKE_MATCH_3}" section)
    set(writable_section FALSE)
    if(section MATCHES "^\\.(data|bss|tdata|tbss)" AND NOT section MATCHES "^\\.data\\.rel\\.ro")
      set(writable_section TRUE)
    endif()
    if(class MATCHES "^[BbDd]$" OR (class MATCHES "^[Vvu]$" AND writable_section))
      list(APPEND found "${name} (${class}, ${section})")
    endif()
  endforeach()
  set(${out} "${found}" PARENT_SCOPE)
endfunction()

if(MODE STREQUAL "install")
  file(REMOVE_RECURSE ${PREFIX})
  run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${PREFIX})
  foreach(file include/kestrunix/kestrunix.hpp include/kestrunix/kit/wav_writer.hpp
          ${LIBDIR}/libkestrunix.a ${LIBDIR}/libkestrunix.so
          ${LIBDIR}/cmake/Kestrunix/KestrunixConfig.cmake ${LIBDIR}/pkgconfig/kestrunix.pc
          ${LIBDIR}/pkgconfig/kestrunix-shared.pc share/doc/kestrunix/README.md
          share/doc/kestrunix/example/piece.cpp
          include/velmor.h ${LIBDIR}/libvelmor.so ${LIBDIR}/cmake/Velmor/VelmorConfig.cmake
          ${LIBDIR}/pkgconfig/velmor.pc share/doc/velmor/capi.md)
    if(NOT EXISTS ${PREFIX}/${file})
      message(FATAL_ERROR "not installed: ${file}")
    endif()
  endforeach()
elseif(MODE STREQUAL "cmake")
  build_project(${SOURCE_DIR}/tests/package/consumer ${WORK}/build)
  run(${WORK}/build/kit_chain)
  check_kestrunix_loaded(${WORK}/build/kit_chain FALSE)
  run(${WORK}/build/kit_chain_shared)
  check_kestrunix_loaded(${WORK}/build/kit_chain_shared TRUE)
elseif(MODE STREQUAL "pkgconfig")
  file(REMOVE_RECURSE ${WORK})
  file(MAKE_DIRECTORY ${WORK})
  separate_arguments(flags UNIX_COMMAND "${FLAGS}")
  set(source ${SOURCE_DIR}/tests/package/consumer/kit_chain.cpp)
  pkg_flags(kestrunix static)
  run(${CXX} -O2 ${flags} ${source} ${static} -o ${WORK}/kit_chain)
  run(${WORK}/kit_chain)
  check_kestrunix_loaded(${WORK}/kit_chain FALSE)
  pkg_flags(kestrunix-shared shared)
  run(${CXX} -O2 ${flags} ${source} ${shared} -o ${WORK}/kit_chain_shared)
  # Without a run path of its own the program finds the library where the loader is told to look.
  set(ENV{LD_LIBRARY_PATH} ${PREFIX}/${LIBDIR})
  run(${WORK}/kit_chain_shared)
  check_kestrunix_loaded(${WORK}/kit_chain_shared TRUE)
elseif(MODE STREQUAL "example")
  build_project(${SOURCE_DIR}/kit/example ${WORK}/build)
  run(${WORK}/build/kestrunix_example ${WORK}/a.wav 4)
  run(${WORK}/build/kestrunix_example ${WORK}/b.wav 4)
  run(${CMAKE_COMMAND} -E compare_files ${WORK}/a.wav ${WORK}/b.wav)
  # 4 s: 1378 blocks of 128 frames. The strings alone reach a few thousand; 32767 is the clip.
  run(${WAV_CHECK} ${WORK}/a.wav 176384 2000 30000)
elseif(MODE STREQUAL "symbols")
  # The check itself first, on an archive of its own with the kinds of state the library must not
  # have: a global, a file-local variable, a function's static and an inline variable.
  file(REMOVE_RECURSE ${WORK})
  file(MAKE_DIRECTORY ${WORK})
  file(WRITE ${WORK}/state.cpp [[
int probe_global;
static int probe_local = 3;
int probe_count() { static int calls = 0; return ++calls + probe_local++; }
inline int probe_shared = 0;
int probe_read() { return ++probe_shared; }
]])
  separate_arguments(flags UNIX_COMMAND "${FLAGS}")
  run(${CXX} -std=c++20 -O2 -fPIC ${flags} -c ${WORK}/state.cpp -o ${WORK}/state.o)
  run(${AR} rcs ${WORK}/libstate.a ${WORK}/state.o)
  writable_symbols(${WORK}/libstate.a probe)
  foreach(name probe_global probe_local _ZZ11probe_countvE5calls probe_shared)
    if(NOT probe MATCHES "${name} ")
      message(FATAL_ERROR "the check misses `${name}` in an archive that has it; it found: ${probe}")
    endif()
  endforeach()

  # The library: what the compiler adds for the C++ runtime is allowed, by name, and nothing else.
  # DW.ref.__gxx_personality_v0: in position-independent code every object file that can throw
  # carries a pointer to the runtime's exception personality routine, which the loader fills in.
  set(runtime_symbols DW.ref.__gxx_personality_v0)
  writable_symbols(${PREFIX}/${LIBDIR}/libkestrunix.a symbols)
  set(ours "")
  set(runtime "")
  foreach(symbol ${symbols})
    string(REGEX REPLACE " \\(.*$" "" name "${symbol}")
    if(name IN_LIST runtime_symbols)
      list(APPEND runtime ${name})
    else()
      list(APPEND ours "${symbol}")
    endif()
  endforeach()
  list(REMOVE_DUPLICATES runtime)
  if(ours)
    string(REPLACE ";" "\n  " ours "${ours}")
    message(FATAL_ERROR "libkestrunix.a holds writable data:\n  ${ours}")
  endif()
  message("no writable data of the library's own; the C++ runtime's: ${runtime}")
elseif(MODE STREQUAL "whole")
  file(REMOVE_RECURSE ${WORK})
  file(MAKE_DIRECTORY ${WORK})
  set(ENV{PKG_CONFIG_PATH} ${PREFIX}/${LIBDIR}/pkgconfig)
  execute_process(COMMAND ${PKG_CONFIG} --libs sndfile OUTPUT_VARIABLE sndfile OUTPUT_STRIP_TRAILING_WHITESPACE)
  separate_arguments(sndfile UNIX_COMMAND "${sndfile}")
  separate_arguments(flags UNIX_COMMAND "${FLAGS}")
  # Every object of the archive, with every symbol it needs resolved: code that is not
  # position-independent would be refused here.
  set(no_undefined -Wl,--no-undefined)
  if(FLAGS MATCHES "-fsanitize")
    set(no_undefined "")                 # some compilers link a sanitizer's runtime into programs only
  endif()
  run(${CXX} ${flags} -shared -o ${WORK}/libwhole.so
      -Wl,--whole-archive ${PREFIX}/${LIBDIR}/libkestrunix.a -Wl,--no-whole-archive ${sndfile} ${no_undefined})
elseif(MODE STREQUAL "velmor_cmake")
  build_project(${SOURCE_DIR}/tests/package/velmor_c ${WORK}/build)
  run(${WORK}/build/velmor_render)
  check_velmor_loaded(${WORK}/build/velmor_render)
elseif(MODE STREQUAL "velmor_pkgconfig")
  file(REMOVE_RECURSE ${WORK})
  file(MAKE_DIRECTORY ${WORK})
  separate_arguments(flags UNIX_COMMAND "${FLAGS}")
  set(ENV{PKG_CONFIG_PATH} ${PREFIX}/${LIBDIR}/pkgconfig)
  execute_process(COMMAND ${PKG_CONFIG} --cflags --libs velmor RESULT_VARIABLE status
                  OUTPUT_VARIABLE pc ERROR_VARIABLE error OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "pkg-config velmor: ${error}")
  endif()
  message("pkg-config velmor: ${pc}")
  separate_arguments(pc UNIX_COMMAND "${pc}")
  # As C, strictly: the header must be C as much as C++.
  run(${CC} -std=c11 -pedantic -Wall -Wextra -Werror -O2 ${flags} ${SOURCE_DIR}/tests/package/velmor_c/render.c
      ${pc} -lm -o ${WORK}/velmor_render)
  set(ENV{LD_LIBRARY_PATH} ${PREFIX}/${LIBDIR})
  run(${WORK}/velmor_render)
  check_velmor_loaded(${WORK}/velmor_render)
else()
  message(FATAL_ERROR "unknown MODE '${MODE}'")
endif()
