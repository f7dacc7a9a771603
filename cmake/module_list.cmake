# SPDX-License-Identifier: BSD-3-Clause
# read_module_list(FILE) sets, from the module list FILE (modules.txt):
#   TOOLBOX_MODULE_NAMES      every module, in the list's order
#   TOOLBOX_MODULE_FOLDERS    the folders of their sources, each once
#   TOOLBOX_MODULE_GROUP_<N>  the index group of module N
#   TOOLBOX_MODULE_FOLDER_<N> the folder of module N's sources
function(read_module_list file)
  file(STRINGS ${file} lines REGEX "^[^#]")
  set(names "")
  set(folders "")
  foreach(line IN LISTS lines)
    if(NOT line MATCHES "^([A-Za-z0-9_]+) +([A-Za-z0-9_]+) +(.+)$")
      message(FATAL_ERROR "${file}: not FOLDER NAME GROUP: ${line}")
    endif()
    list(APPEND names ${CMAKE_MATCH_2})
    list(APPEND folders ${CMAKE_MATCH_1})
    set(TOOLBOX_MODULE_GROUP_${CMAKE_MATCH_2} "${CMAKE_MATCH_3}" PARENT_SCOPE)
    set(TOOLBOX_MODULE_FOLDER_${CMAKE_MATCH_2} "${CMAKE_MATCH_1}" PARENT_SCOPE)
  endforeach()
  list(REMOVE_DUPLICATES folders)
  set(TOOLBOX_MODULE_NAMES ${names} PARENT_SCOPE)
  set(TOOLBOX_MODULE_FOLDERS ${folders} PARENT_SCOPE)
endfunction()
