#ifndef LUMIVANE_SYSTEM_SANITIZERS_H
#define LUMIVANE_SYSTEM_SANITIZERS_H

// LUMIVANE_ADDRESS_SANITIZER is 1 in a build under AddressSanitizer, as GCC
// (__SANITIZE_ADDRESS__) and Clang (__has_feature) each tell it, and 0 otherwise.
#if defined(__SANITIZE_ADDRESS__)
#define LUMIVANE_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define LUMIVANE_ADDRESS_SANITIZER 1
#endif
#endif
#ifndef LUMIVANE_ADDRESS_SANITIZER
#define LUMIVANE_ADDRESS_SANITIZER 0
#endif

#endif
