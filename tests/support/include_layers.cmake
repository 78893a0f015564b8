# Checks that no folder of a component includes a header of a layer above it, run as a test by
# `cmake -P` on a component's layers.cmake, which sets COMPONENT (the folder under SOURCE_DIR),
# LAYERS (its folders) and, for each, allowed_<folder>: the folders it may include. A header at
# the component's top (its program's own) is above every layer. The libraries' link order
# catches a call upwards; this catches an include that calls nothing yet.
set(faults "")
foreach(layer ${LAYERS})
  file(GLOB files ${SOURCE_DIR}/${COMPONENT}/${layer}/*.cc ${SOURCE_DIR}/${COMPONENT}/${layer}/*.h)
  foreach(file ${files})
    file(STRINGS ${file} includes REGEX "^#include \"${COMPONENT}/")
    foreach(line ${includes})
      if(line MATCHES "^#include \"${COMPONENT}/([a-z_]+)/")
        set(target ${CMAKE_MATCH_1})
      else()
        set(target "the top")
      endif()
      list(FIND allowed_${layer} "${target}" found)
      if(found EQUAL -1)
        file(RELATIVE_PATH name ${SOURCE_DIR} ${file})
        string(APPEND faults "  ${name}: ${line} (${layer}/ may include ${allowed_${layer}})\n")
      endif()
    endforeach()
  endforeach()
endforeach()
if(faults)
  message(FATAL_ERROR "${COMPONENT}'s layers include upwards:\n${faults}")
endif()
message(STATUS "${COMPONENT}'s layers include only downwards")
