# Checks that no folder of quorvload/ includes a header of a layer above it: core/ sees only
# core/; check/ and report/ see core/ and themselves; run/ sees core/, check/ and itself; none
# sees the options, the setup or main.cc. Input: SOURCE_DIR.
set(COMPONENT quorvload)
set(LAYERS core check report run)
set(allowed_core core)
set(allowed_check core check)
set(allowed_report core report)
set(allowed_run core check run)
include(${CMAKE_CURRENT_LIST_DIR}/../../support/include_layers.cmake)
