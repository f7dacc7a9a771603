# SPDX-License-Identifier: BSD-3-Clause
# The Octave package NAME-VERSION.tar.gz that `pkg install` builds offline.
#
# Included from CMakeLists.txt it adds the target `octave_package` (part of the default
# build): build/${TOOLBOX_PACKAGE}-${PROJECT_VERSION}.tar.gz. Run with `cmake -P` (which
# that target does) it stages and packs the tarball:
#
#   NAME-VERSION/DESCRIPTION, COPYING (the LICENSE file), NEWS, INDEX
#   NAME-VERSION/inst/import_forest.py   the forest importer, installed in the package's folder
#   NAME-VERSION/inst/                   filled by the build: pkg install keeps nothing else
#   NAME-VERSION/src/Makefile            builds every module with toolbox/build_toolbox.m
#   NAME-VERSION/src/host, coefsolve, bulkpivot, forest, cmake   the sources
#   NAME-VERSION/src/toolbox/            build_toolbox.m and the help files, each followed
#                                        by its module's in-Octave tests, which `pkg test`
#                                        and `test NAME` run against the installed copy

if(NOT CMAKE_SCRIPT_MODE_FILE)
  set(TOOLBOX_PACKAGE sparsetoolbox)
  set(package_file ${PROJECT_BINARY_DIR}/${TOOLBOX_PACKAGE}-${PROJECT_VERSION}.tar.gz)
  set(source_patterns "")
  foreach(dir host ${TOOLBOX_MODULE_FOLDERS})
    list(APPEND source_patterns ${PROJECT_SOURCE_DIR}/${dir}/*.cpp ${PROJECT_SOURCE_DIR}/${dir}/*.h)
  endforeach()
  file(GLOB_RECURSE package_inputs CONFIGURE_DEPENDS ${source_patterns}
       ${PROJECT_SOURCE_DIR}/toolbox/*.m ${PROJECT_SOURCE_DIR}/tests/*/test_*.m)
  list(APPEND package_inputs ${PROJECT_SOURCE_DIR}/LICENSE ${PROJECT_SOURCE_DIR}/NEWS
              ${PROJECT_SOURCE_DIR}/forest/import_forest.py)
  add_custom_command(OUTPUT ${package_file}
    COMMAND ${CMAKE_COMMAND} -DROOT=${PROJECT_SOURCE_DIR} -DOUT=${PROJECT_BINARY_DIR}
            -DNAME=${TOOLBOX_PACKAGE} -DVERSION=${PROJECT_VERSION}
            -P ${PROJECT_SOURCE_DIR}/cmake/octave_package.cmake
    DEPENDS ${package_inputs} ${PROJECT_SOURCE_DIR}/cmake/octave_package.cmake
            ${PROJECT_SOURCE_DIR}/cmake/mex_exports.map
            ${PROJECT_SOURCE_DIR}/cmake/mex_exports_soversion.map
            ${PROJECT_SOURCE_DIR}/cmake/module_list.cmake ${PROJECT_SOURCE_DIR}/modules.txt
            ${PROJECT_SOURCE_DIR}/cmake/exact_flags.txt
    COMMENT "Octave package ${TOOLBOX_PACKAGE}-${PROJECT_VERSION}.tar.gz")
  add_custom_target(octave_package ALL DEPENDS ${package_file})
  set(TOOLBOX_PACKAGE_FILE ${package_file})
  return()
endif()

set(package ${NAME}-${VERSION})
set(stage_root ${OUT}/octave_package)
set(stage ${stage_root}/${package})
file(REMOVE_RECURSE ${stage_root})

include(${ROOT}/cmake/module_list.cmake)
read_module_list(${ROOT}/modules.txt)
foreach(dir host ${TOOLBOX_MODULE_FOLDERS})
  file(GLOB sources ${ROOT}/${dir}/*.cpp ${ROOT}/${dir}/*.h)
  file(COPY ${sources} DESTINATION ${stage}/src/${dir})
endforeach()
file(COPY ${ROOT}/modules.txt DESTINATION ${stage}/src)
file(COPY ${ROOT}/cmake/mex_exports.map ${ROOT}/cmake/mex_exports_soversion.map ${ROOT}/cmake/exact_flags.txt
     DESTINATION ${stage}/src/cmake)
file(COPY ${ROOT}/toolbox/build_toolbox.m DESTINATION ${stage}/src/toolbox)

file(GLOB help_files ${ROOT}/toolbox/*.m)
list(REMOVE_ITEM help_files ${ROOT}/toolbox/build_toolbox.m)
set(functions "")
foreach(help ${help_files})
  get_filename_component(name ${help} NAME_WE)
  string(APPEND functions " ${name}")
  file(READ ${help} text)
  file(GLOB tests ${ROOT}/tests/*/test_${name}.m)
  foreach(test ${tests})
    file(READ ${test} test_text)
    string(APPEND text "\n" "${test_text}")
  endforeach()
  file(WRITE ${stage}/src/toolbox/${name}.m "${text}")
endforeach()

string(TIMESTAMP date "%Y-%m-%d" UTC)
file(WRITE ${stage}/DESCRIPTION
"Name: ${NAME}
Version: ${VERSION}
Date: ${date}
Title: Sparse coding and forest leaf lookup
Author: The sparse-coding toolbox developers
Maintainer: The sparse-coding toolbox developers
Description: Compiled modules with exact, reproducible arithmetic: sparse
 coefficients of signals over a basis by conjugate gradients (coefsolve),
 sparse codes by greedy coordinate descent with L1 and ridge penalties
 (bulkPivotSolveRidge), and the leaf that every sample reaches in every tree
 of a forest with axis-aligned or projection splits (axisgrove_leafmap,
 skewgrove_leafmap), and the proximities and nearest neighbours of samples by
 the leaves they share (grove_proximity, grove_neighbors).
Categories: Sparse coding
License: BSD-3-Clause
")
# The index: each group of modules.txt, in order of first mention, and its modules.
set(index "${NAME} >> Sparse coding, forest leaf lookup and similarity\n")
set(groups "")
foreach(module IN LISTS TOOLBOX_MODULE_NAMES)
  list(APPEND groups "${TOOLBOX_MODULE_GROUP_${module}}")
endforeach()
list(REMOVE_DUPLICATES groups)
foreach(group IN LISTS groups)
  string(APPEND index "${group}\n")
  foreach(module IN LISTS TOOLBOX_MODULE_NAMES)
    if(TOOLBOX_MODULE_GROUP_${module} STREQUAL group)
      string(APPEND index " ${module}")
    endif()
  endforeach()
  string(APPEND index "\n")
endforeach()
file(WRITE ${stage}/INDEX "${index}")
configure_file(${ROOT}/LICENSE ${stage}/COPYING COPYONLY)
file(COPY ${ROOT}/NEWS DESTINATION ${stage})
file(COPY ${ROOT}/forest/import_forest.py DESTINATION ${stage}/inst)

# pkg install runs make in src/ with MKOCTFILE and OCTAVE set, then moves the .mex files
# of src/ into the package's architecture folder. Help files placed in
# inst/<architecture>/ land beside them, where `help NAME` finds them.
file(WRITE ${stage}/src/Makefile
"MKOCTFILE ?= mkoctfile
OCTAVE ?= octave
ARCH := $(shell $(MKOCTFILE) -p CANONICAL_HOST_TYPE)-$(shell $(MKOCTFILE) -p API_VERSION)

all:
\t$(OCTAVE) --no-gui --no-window-system --no-history --norc --eval \"addpath (fullfile (pwd, 'toolbox')); build_toolbox ('built', pwd);\"
\tcp built/*.mex .
\tmkdir -p ../inst/$(ARCH)
\tcp built/*.m ../inst/$(ARCH)/

clean:
\trm -rf built *.mex

.PHONY: all clean
")

# Packed from the staging folder, so that the archive's top folder is NAME-VERSION/.
execute_process(COMMAND ${CMAKE_COMMAND} -E tar czf ${OUT}/${package}.tar.gz --format=gnutar
                        ${package}
                WORKING_DIRECTORY ${stage_root} RESULT_VARIABLE packed)
if(NOT packed EQUAL 0)
  message(FATAL_ERROR "packing ${package}.tar.gz failed: ${packed}")
endif()
