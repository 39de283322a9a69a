# Renders PARAMS (copied into WORK as vl_param.txt) with VELMOR and with KERNEL for two seeds,
# the kernel plain, leaving out silent voices (-q) and on baseline instructions (-b), and fails
# unless every file has velmor's bytes.
cmake_minimum_required(VERSION 3.25)

function(render name)
  execute_process(COMMAND ${ARGN} WORKING_DIRECTORY ${WORK} RESULT_VARIABLE status
                  OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT status EQUAL 0 OR NOT EXISTS ${WORK}/${name})
    string(REPLACE ";" " " command "${ARGN}")
    message(FATAL_ERROR "${command} failed (${status}):\n${out}")
  endif()
endfunction()

file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})
configure_file(${PARAMS} ${WORK}/vl_param.txt COPYONLY)
foreach(seed 1 29)
  render(velmor-${seed}.wav ${VELMOR} -f=velmor-${seed}.wav -s=${seed})
  file(SIZE ${WORK}/velmor-${seed}.wav size)
  if(size LESS_EQUAL 44)
    message(FATAL_ERROR "velmor rendered no frames (${size} bytes)")
  endif()
  foreach(variant plain -q -b)
    set(name kernel${variant}-${seed}.wav)
    if(variant STREQUAL "plain")
      render(${name} ${KERNEL} -f=${name} -s=${seed})
    else()
      render(${name} ${KERNEL} -f=${name} -s=${seed} ${variant})
    endif()
    execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files ${WORK}/velmor-${seed}.wav ${WORK}/${name}
                    RESULT_VARIABLE differ)
    if(NOT differ EQUAL 0)
      message(FATAL_ERROR "${name} differs from velmor-${seed}.wav (${size} bytes)")
    endif()
  endforeach()
  message("seed ${seed}: velmor and the kernel (plain, -q, -b) wrote the same ${size} bytes")
endforeach()
