# SPDX-License-Identifier: BSD-3-Clause
# Windows builds made on Linux: programs and DLLs in one folder, so that programs find
# the host libraries beside them, and tests run under wine in the build's own prefix.
set(CMAKE_RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bin)
# Run-time DLLs of the compiler that the toolchain does not link in, beside the programs
# and the modules.
foreach(dll ${TOOLBOX_RUNTIME_DLLS})
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${dll}
                  OUTPUT_VARIABLE dll_path OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT IS_ABSOLUTE "${dll_path}")
    message(FATAL_ERROR "${CMAKE_CXX_COMPILER} has no ${dll}")
  endif()
  configure_file(${dll_path} ${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/${dll} COPYONLY)
  configure_file(${dll_path} ${TOOLBOX_OUTPUT_DIR}/${dll} COPYONLY)
endforeach()
if(CMAKE_CROSSCOMPILING AND NOT CMAKE_CROSSCOMPILING_EMULATOR)
  find_program(WINE_EXECUTABLE wine)
  find_program(WINESERVER_EXECUTABLE wineserver)
  if(WINE_EXECUTABLE AND WINESERVER_EXECUTABLE)
    set(WINE_PREFIX ${PROJECT_BINARY_DIR}/wineprefix)
    configure_file(${CMAKE_CURRENT_LIST_DIR}/wine_run.sh.in ${PROJECT_BINARY_DIR}/wine_run.sh
                   FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                                    WORLD_READ WORLD_EXECUTE @ONLY)
    set(CMAKE_CROSSCOMPILING_EMULATOR ${PROJECT_BINARY_DIR}/wine_run.sh)
  else()
    message(WARNING "wine not found: the Windows programs are built but their tests cannot run "
                    "(apt-get install -y wine wine64)")
  endif()
endif()
