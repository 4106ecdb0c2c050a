// The XKB protocol header of XCB made usable from C++: it names a struct member "explicit", a C++ keyword.
#pragma once

#include <xcb/xcb.h>

// The member is renamed for this one include; clang refuses a macro named after a keyword unless told.
#if defined(__clang__)
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wkeyword-macro"
#endif
#define explicit explicit_
#include <xcb/xkb.h>
#undef explicit
#if defined(__clang__)
#pragma clang diagnostic pop
#endif
