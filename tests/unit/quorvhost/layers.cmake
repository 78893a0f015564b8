# Checks that no folder of quorvhost/ includes a header of a layer above it: core/ sees only
# core/; http/ and fastcgi/ see core/ and themselves; process/ sees all four.
# Input: SOURCE_DIR.
set(COMPONENT quorvhost)
set(LAYERS core http fastcgi process)
set(allowed_core core)
set(allowed_http core http)
set(allowed_fastcgi core fastcgi)
set(allowed_process core http fastcgi process)
include(${CMAKE_CURRENT_LIST_DIR}/../../support/include_layers.cmake)
