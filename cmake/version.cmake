# Writes the version header: the project's version and, in a git checkout, the revision it was
# built from ("0.1.0 (git 1a2b3c4d5e6f, modified)"). Run at every build by the quorv_version
# target; the file is rewritten only when its text changes, so nothing rebuilds for nothing.
# Inputs: SOURCE_DIR, OUTPUT, VERSION.
# Outside a git checkout (an exported tree, a tarball) it says that no revision is known rather
# than leaving the reader to guess.
set(text "${VERSION} (no git revision known)")
find_program(GIT_EXECUTABLE git)
if(GIT_EXECUTABLE AND EXISTS "${SOURCE_DIR}/.git")
  execute_process(COMMAND "${GIT_EXECUTABLE}" -C "${SOURCE_DIR}" rev-parse --short=12 HEAD
    OUTPUT_VARIABLE revision OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE failed)
  if(NOT failed AND revision)
    execute_process(COMMAND "${GIT_EXECUTABLE}" -C "${SOURCE_DIR}" status --porcelain
      --untracked-files=no OUTPUT_VARIABLE changes ERROR_QUIET)
    if(changes)
      set(text "${VERSION} (git ${revision}, modified)")
    else()
      set(text "${VERSION} (git ${revision})")
    endif()
  endif()
endif()
set(content "// Made by cmake/version.cmake at build time.
#pragma once
#define QUORV_VERSION \"${VERSION}\"
#define QUORV_VERSION_TEXT \"${text}\"
")
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" old)
endif()
if(NOT old STREQUAL content)
  file(WRITE "${OUTPUT}" "${content}")
endif()
