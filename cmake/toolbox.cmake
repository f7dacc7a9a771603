# SPDX-License-Identifier: BSD-3-Clause
# Builds a module twice from the same sources: as an Octave MEX file in the toolbox
# folder, and as a static library on the embedded host for C++ tests and programs.

set(TOOLBOX_OUTPUT_DIR ${PROJECT_BINARY_DIR}/toolbox)

# Cross builds (other processors and systems: cmake/toolchains/) cannot load their
# modules into this machine's Octave. They build each module as the host's platform
# expects it, linked against the host's array and error libraries, and test it with
# the embedded host built as those libraries.
if(CMAKE_CROSSCOMPILING)
  set(host_libraries_default ON)
else()
  set(host_libraries_default OFF)
endif()
option(TOOLBOX_HOST_LIBRARIES "Build the modules against the host libraries libmx and libmex instead of Octave"
       ${host_libraries_default})
set(TOOLBOX_MODULE_LIST "" CACHE STRING "Modules built as module files in this build (empty: all)")

if(WIN32 AND CMAKE_SIZEOF_VOID_P EQUAL 8)
  set(TOOLBOX_MODULE_SUFFIX .mexw64)
elseif(WIN32)
  set(TOOLBOX_MODULE_SUFFIX .dll)
elseif(CMAKE_SIZEOF_VOID_P EQUAL 4)
  set(TOOLBOX_MODULE_SUFFIX .mexglx)
else()
  set(TOOLBOX_MODULE_SUFFIX .mexa64)
endif()

set(OCTAVE_FOUND FALSE)
if(NOT TOOLBOX_HOST_LIBRARIES)
  find_program(MKOCTFILE_EXECUTABLE mkoctfile)
  find_program(OCTAVE_CLI_EXECUTABLE octave-cli)
  if(MKOCTFILE_EXECUTABLE)
    execute_process(COMMAND ${MKOCTFILE_EXECUTABLE} -p OCTINCLUDEDIR
                    OUTPUT_VARIABLE OCTAVE_INCLUDE_DIR OUTPUT_STRIP_TRAILING_WHITESPACE)
  endif()
  if(OCTAVE_INCLUDE_DIR AND EXISTS ${OCTAVE_INCLUDE_DIR}/mex.h)
    set(OCTAVE_FOUND TRUE)
    message(STATUS "Octave MEX headers: ${OCTAVE_INCLUDE_DIR}")
    # Octave 10 and later have their MEX interface in liboctmex and load only modules
    # that export its SOVERSION (host/mexsoversion.cpp): the number in the library's
    # file name after ".so.", as mkoctfile --mex has it built in. Older Octaves have no
    # liboctmex and look for no such export.
    execute_process(COMMAND ${MKOCTFILE_EXECUTABLE} -p OCTLIBDIR
                    OUTPUT_VARIABLE octave_library_dir OUTPUT_STRIP_TRAILING_WHITESPACE)
    set(OCTAVE_MEX_SOVERSION "")
    if(EXISTS ${octave_library_dir}/liboctmex.so)
      get_filename_component(octave_mex_library ${octave_library_dir}/liboctmex.so REALPATH)
      get_filename_component(octave_mex_library ${octave_mex_library} NAME)
      if(octave_mex_library MATCHES "^liboctmex\\.so\\.([0-9]+)")
        set(OCTAVE_MEX_SOVERSION ${CMAKE_MATCH_1})
        message(STATUS "Octave liboctmex SOVERSION: ${OCTAVE_MEX_SOVERSION}")
      else()
        message(FATAL_ERROR "no SOVERSION in the name of ${octave_mex_library}")
      endif()
    endif()
  else()
    message(WARNING "mkoctfile not found: the Octave modules are not built "
                    "(apt-get install -y --no-install-recommends octave liboctave-dev)")
  endif()
endif()

set(TOOLBOX_WARNINGS -Wall -Wextra -Wconversion -Wshadow)
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  # clang's -Wconversion also warns of every signed/unsigned change; g++'s does not.
  list(APPEND TOOLBOX_WARNINGS -Wno-sign-conversion)
endif()

# add_mex_module(NAME SOURCES gateway.cpp... LIBRARIES core...)
function(add_mex_module name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBRARIES" ${ARGN})

  add_library(${name}_embedded STATIC ${ARG_SOURCES})
  target_compile_options(${name}_embedded PRIVATE ${TOOLBOX_WARNINGS})
  target_link_libraries(${name}_embedded PUBLIC embedded_host ${ARG_LIBRARIES})

  if(TOOLBOX_HOST_LIBRARIES)
    if(TOOLBOX_MODULE_LIST AND NOT name IN_LIST TOOLBOX_MODULE_LIST)
      return()
    endif()
    add_library(${name} MODULE ${ARG_SOURCES})
    set_target_properties(${name} PROPERTIES
      PREFIX "" SUFFIX ${TOOLBOX_MODULE_SUFFIX}
      LIBRARY_OUTPUT_DIRECTORY ${TOOLBOX_OUTPUT_DIR})
    target_compile_definitions(${name} PRIVATE MEXHOST_LIBRARIES)
    target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/host)
    target_compile_options(${name} PRIVATE ${TOOLBOX_WARNINGS})
    target_link_libraries(${name} PRIVATE ${ARG_LIBRARIES} host_imports)
    if(WIN32)
      # Exports mexFunction alone, undecorated.
      target_sources(${name} PRIVATE ${PROJECT_SOURCE_DIR}/cmake/mex_exports.def)
    else()
      target_sources(${name} PRIVATE ${PROJECT_SOURCE_DIR}/host/mexversion.cpp)
      set_target_properties(${name} PROPERTIES
        CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON
        LINK_DEPENDS ${PROJECT_SOURCE_DIR}/cmake/mex_exports.map)
      target_link_options(${name} PRIVATE
        -Wl,--version-script=${PROJECT_SOURCE_DIR}/cmake/mex_exports.map)
    endif()
    set_property(GLOBAL APPEND PROPERTY TOOLBOX_MODULES ${name})
  elseif(OCTAVE_FOUND)
    add_library(${name} MODULE ${ARG_SOURCES} ${PROJECT_SOURCE_DIR}/host/mexversion.cpp)
    # The version script leaves exactly mexFunction, mexVersion and, for an Octave with
    # liboctmex, __octave_mex_soversion__.
    set(exports ${PROJECT_SOURCE_DIR}/cmake/mex_exports.map)
    if(OCTAVE_MEX_SOVERSION)
      target_sources(${name} PRIVATE ${PROJECT_SOURCE_DIR}/host/mexsoversion.cpp)
      target_compile_definitions(${name} PRIVATE OCTAVE_MEX_SOVERSION=${OCTAVE_MEX_SOVERSION})
      set(exports ${PROJECT_SOURCE_DIR}/cmake/mex_exports_soversion.map)
    endif()
    set_target_properties(${name} PROPERTIES
      PREFIX "" SUFFIX ".mex"
      LIBRARY_OUTPUT_DIRECTORY ${TOOLBOX_OUTPUT_DIR}
      CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON
      LINK_DEPENDS ${exports})
    target_include_directories(${name} PRIVATE ${OCTAVE_INCLUDE_DIR} ${OCTAVE_INCLUDE_DIR}/..
                                               ${PROJECT_SOURCE_DIR}/host)
    target_compile_options(${name} PRIVATE ${TOOLBOX_WARNINGS})
    # The mx/mex symbols resolve from the running Octave at load time, as with
    # mkoctfile --mex.
    target_link_options(${name} PRIVATE -Wl,--version-script=${exports})
    target_link_libraries(${name} PRIVATE ${ARG_LIBRARIES})
    set_property(GLOBAL APPEND PROPERTY TOOLBOX_MODULES ${name})
  endif()

  # MATLAB, where it is installed: the same sources through CMake's FindMatlab.
  if(TOOLBOX_WITH_MATLAB AND Matlab_FOUND)
    matlab_add_mex(NAME ${name}_matlab MODULE SRC ${ARG_SOURCES} OUTPUT_NAME ${name}
                   LINK_TO ${ARG_LIBRARIES})
    target_include_directories(${name}_matlab PRIVATE ${PROJECT_SOURCE_DIR}/host)
    set_target_properties(${name}_matlab PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${TOOLBOX_OUTPUT_DIR})
  endif()
endfunction()

option(TOOLBOX_WITH_MATLAB "Also build the modules for MATLAB (needs a MATLAB install)" OFF)
if(TOOLBOX_WITH_MATLAB)
  find_package(Matlab COMPONENTS MX_LIBRARY)
endif()
