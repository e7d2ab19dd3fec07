#ifndef LUMIVANE_JAIL_LIBRARY_FUNCTION_H
#define LUMIVANE_JAIL_LIBRARY_FUNCTION_H

#include <dlfcn.h>

// The library's own definition of a function that the decoder defines again, to stand
// between the library and its callers: the next definition of name after the program's, in
// the order the objects were loaded.
template <typename Function>
Function LibraryFunction(const char* name) {
  return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

#endif
