/*
 * Opens libarchive at run time and fills one function pointer per name in the header's list, so
 * the rest of the program calls the library through an object whose lifetime decides how long it
 * stays loaded.
 */
#include "programs/archive_library.h"

#include <dlfcn.h>

namespace zorvane::programs {

namespace {
// The ABI of libarchive 3 (the header this is built with).
constexpr const char* kSoname = "libarchive.so.13";
}  // namespace

std::unique_ptr<ArchiveLibrary> ArchiveLibrary::load(std::string& error) {
  void* handle = ::dlopen(kSoname, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* text = ::dlerror();
    error = text != nullptr ? text : std::string("cannot load ") + kSoname;
    return nullptr;
  }
  // The object owns the handle before the lookups start, so an early return from the macro below
  // also closes the library.
  std::unique_ptr<ArchiveLibrary> lib(new ArchiveLibrary(handle));
#define ZORVANE_ARCHIVE_RESOLVE(name)                                        \
  lib->name = reinterpret_cast<decltype(lib->name)>(::dlsym(handle, #name)); \
  if (lib->name == nullptr) {                                                \
    error = std::string(kSoname) + " has no " #name;                         \
    return nullptr;                                                          \
  }
  ZORVANE_ARCHIVE_FUNCTIONS(ZORVANE_ARCHIVE_RESOLVE)
#undef ZORVANE_ARCHIVE_RESOLVE
  return lib;
}

// Readers must be freed before this runs, since their deleter calls through this object.
ArchiveLibrary::~ArchiveLibrary() {
  ::dlclose(handle_);
}

std::string ArchiveLibrary::error_text(archive* a) const {
  const char* text = archive_error_string(a);
  return text != nullptr ? text : "unknown archive error";
}

}  // namespace zorvane::programs
