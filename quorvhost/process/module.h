// Loading the extension module into a worker process.
#pragma once

#include <string>

#include "host/isapi.h"

namespace quorvhost::process {

struct LoadedModule {
    void* handle = nullptr;
    PFN_HTTPEXTENSIONPROC proc = nullptr;
    DWORD version = 0;
    std::string description;
};

// dlopens the module, finds both exports and calls GetExtensionVersion once. false, with the
// reason in error, when the file cannot be loaded, an export is missing or the module refuses.
bool LoadModule(const std::string& path, LoadedModule& out, std::string& error);

}  // namespace quorvhost::process
